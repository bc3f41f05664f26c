/*
 * Wraps a PipeWireBackend in an EngineCaptureService, and separately checks once whether a running
 * graph has audio devices. The check runs a main loop on the calling thread: it connects, listens
 * to the registry, sends a sync, and blocks until the sync is answered, the core reports an error
 * or a timer fires. The callbacks share one Probe on the stack, which has to be torn down before
 * the library is.
 */
#include "capture/pipewire/pipewire_capture_service.h"

#include <pipewire/pipewire.h>

#include <cstring>
#include <string>

#include "capture/engine/engine_service.h"
#include "capture/pipewire/pipewire_backend.h"

namespace quillmere {

std::unique_ptr<CaptureService> makePipeWireCaptureService() {
  return std::make_unique<engine::EngineCaptureService>(
      std::make_unique<pipewire::PipeWireBackend>());
}

namespace {

// One look at a graph: connect, list what it has, and leave.
struct Probe {
  pw_main_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  spa_hook coreListener{}, registryListener{};
  // Number of the sync sent last, which the done callback waits for; -1 until it is sent.
  int seq = -1;
  bool audio = false;

  // Frees in the reverse order of creation, since each object lives on the one before it. Setup
  // can stop at any step, hence the null checks. A hook is unlinked before its proxy goes, as it
  // sits in that proxy's listener list.
  ~Probe() {
    if (registry) {
      spa_hook_remove(&registryListener);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    }
    if (core) {
      spa_hook_remove(&coreListener);
      pw_core_disconnect(core);
    }
    if (context)
      pw_context_destroy(context);
    if (loop)
      pw_main_loop_destroy(loop);
  }
};

}  // namespace

bool pipewireServesAudio(std::chrono::milliseconds timeout) {
  pw_init(nullptr, nullptr);
  bool audio = false;
  {
    // The inner scope ends the Probe before pw_deinit(), so its destructor still has a working
    // library.
    Probe probe;
    probe.loop = pw_main_loop_new(nullptr);
    if (probe.loop)
      probe.context = pw_context_new(pw_main_loop_get_loop(probe.loop), nullptr, 0);
    if (probe.context)
      probe.core = pw_context_connect(probe.context, nullptr, 0);
    if (probe.core) {
      static const pw_core_events coreEvents = {
          .version = PW_VERSION_CORE_EVENTS,
          .done =
              [](void* data, std::uint32_t id, int seq) {
                auto* p = static_cast<Probe*>(data);
                // Every global that existed when the registry was bound is announced ahead of this
                // answer, so by now the listing is complete.
                if (id == PW_ID_CORE && seq == p->seq)
                  pw_main_loop_quit(p->loop);
              },
          .error =
              [](void* data, std::uint32_t id, int, int, const char*) {
                if (id == PW_ID_CORE)
                  pw_main_loop_quit(static_cast<Probe*>(data)->loop);
              },
      };
      pw_core_add_listener(probe.core, &probe.coreListener, &coreEvents, &probe);
      probe.registry = pw_core_get_registry(probe.core, PW_VERSION_REGISTRY, 0);
      static const pw_registry_events registryEvents = {
          .version = PW_VERSION_REGISTRY_EVENTS,
          .global =
              [](void* data, std::uint32_t, std::uint32_t, const char* type, std::uint32_t,
                 const spa_dict* props) {
                if (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0 || !props)
                  return;
                const char* mediaClass = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
                if (!mediaClass)
                  return;
                const std::string c = mediaClass;
                // Exact matches only: a shared screen's "Video/Source" or a player's
                // "Stream/Output/Audio" does not make the graph one that serves audio.
                if (c == "Audio/Sink" || c == "Audio/Source" || c == "Audio/Source/Virtual" ||
                    c == "Audio/Duplex")
                  static_cast<Probe*>(data)->audio = true;
              },
      };
      pw_registry_add_listener(probe.registry, &probe.registryListener, &registryEvents, &probe);
      // Has to follow the registry request: the server answers in order, and a sync sent earlier
      // could end the loop before any node was listed.
      probe.seq = pw_core_sync(probe.core, PW_ID_CORE, 0);
      // A graph that does not answer in time does not serve anything.
      spa_source* timer = pw_loop_add_timer(
          pw_main_loop_get_loop(probe.loop),
          [](void* data, std::uint64_t) { pw_main_loop_quit(static_cast<pw_main_loop*>(data)); },
          probe.loop);
      // 1500 ms becomes 1 s and 500,000,000 ns. With no interval and no absolute flag below, it
      // fires once, counted from now.
      timespec wait{};
      wait.tv_sec = time_t(timeout.count() / 1000);
      wait.tv_nsec = long(timeout.count() % 1000) * 1'000'000;
      pw_loop_update_timer(pw_main_loop_get_loop(probe.loop), timer, &wait, nullptr, false);
      pw_main_loop_run(probe.loop);
      pw_loop_destroy_source(pw_main_loop_get_loop(probe.loop), timer);
      audio = probe.audio;
    }
  }
  pw_deinit();
  return audio;
}

}  // namespace quillmere
