#include "capture/pipewire/pipewire_backend.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <pthread.h>
#include <signal.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/param.h>
#include <spa/pod/builder.h>
#include <spa/utils/json.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <utility>

#include "util/system_clock.h"

namespace quillmere::pipewire {

using engine::StreamId;

namespace {

bool isOutput(const std::string& mediaClass) {
  return mediaClass == "Audio/Sink" || mediaClass == "Audio/Duplex";
}

bool isApplication(const std::string& mediaClass) {
  return mediaClass == "Stream/Output/Audio";
}

bool isInput(const std::string& mediaClass) {
  return mediaClass == "Audio/Source" || mediaClass == "Audio/Source/Virtual" ||
         mediaClass == "Audio/Duplex";
}

constexpr std::string_view monitorSuffix = ".monitor";

// Four cycles of 1024 frames: this many frames more than the driver's position counts is its
// clock set anew, not a cycle that ended between reading the time and the buffers.
constexpr std::int64_t gapAtLeast = 4096;

// As many buffers as a stream may hold (the graph's converter gives no more than 32), so a loop
// held still keeps as much of what played as the graph lets a client keep.
constexpr int mostBuffers = 32;

std::uint64_t framesOf(const pw_buffer* buffer) {
  const spa_data& data = buffer->buffer->datas[0];
  if (!data.chunk || data.chunk->stride <= 0)
    return 0;
  return std::min(data.chunk->size, data.maxsize) / std::uint32_t(data.chunk->stride);
}

const char* lookup(const spa_dict* props, const char* key) {
  const char* value = props ? spa_dict_lookup(props, key) : nullptr;
  return value ? value : "";
}

}  // namespace

std::optional<std::string> defaultNodeName(const char* json) {
  if (!json)
    return std::nullopt;
  spa_json it[2];
  spa_json_init(&it[0], json, std::strlen(json));
  if (spa_json_enter_object(&it[0], &it[1]) <= 0)
    return std::nullopt;
  char key[64];
  while (spa_json_get_string(&it[1], key, sizeof key) > 0) {
    if (std::strcmp(key, "name") == 0) {
      char value[1024];
      if (spa_json_get_string(&it[1], value, sizeof value) > 0)
        return std::string(value);
      return std::nullopt;
    }
    const char* skipped = nullptr;
    if (spa_json_next(&it[1], &skipped) <= 0)
      break;
  }
  return std::nullopt;
}

// The live connection: the core, its registry, the "default" metadata, and the questions out.
struct PipeWireBackend::Core {
  pw_core* core = nullptr;
  spa_hook coreListener{};
  pw_registry* registry = nullptr;
  spa_hook registryListener{};
  pw_metadata* metadata = nullptr;
  std::uint32_t metadataId = SPA_ID_INVALID;
  spa_hook metadataListener{};
  int connectSeq = -1;  // answered: the connection is up
  bool up = false;
  // Answered: the registry holds every change before the question. `rounds`: the round trips
  // taken so far for the streams' own properties.
  struct Question {
    int seq;
    int rounds = 0;
  };
  std::deque<Question> snapshotSeqs;
};

// An application's stream node, bound for its own properties (its program and process).
struct PipeWireBackend::Bound {
  PipeWireBackend* backend = nullptr;
  std::uint32_t id = 0;
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
};

// One capture stream, targeting one node; `closing` once the engine let it go.
struct PipeWireBackend::Stream {
  PipeWireBackend* backend = nullptr;
  StreamId id = 0;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  bool closing = false;
  bool streaming = false;
  bool toldReady = false;
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
  // Where the driver stood at the last read, on its own clock and on the system's, and how far
  // it has moved beyond what came.
  std::optional<std::uint64_t> lastTicks;
  std::int64_t lastNow = 0;  // ns, CLOCK_MONOTONIC
  std::int64_t handed = 0;   // frames handed on (holes included), on the driver's count
};

PipeWireBackend::PipeWireBackend() = default;

PipeWireBackend::~PipeWireBackend() {
  shutdown();
}

void PipeWireBackend::start(engine::BackendEvents& events) {
  loop_ = std::make_unique<PipeWireLoop>();
  call([this, &events](OnLoop) {
    // This thread writes standard output: a reader that closes it ends the process by SIGPIPE
    // here, as anywhere else.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
    context_ = pw_context_new(loop_->loop(), nullptr, 0);
    events_ = &events;
  });
}

void PipeWireBackend::post(std::function<void(OnLoop)> work) {
  loop_->post([work = std::move(work)] { work(token()); });
}

void PipeWireBackend::call(std::function<void(OnLoop)> work) {
  runAndWait(*loop_, work);
}

void PipeWireBackend::shutdown() {
  if (!loop_)
    return;
  call([this](OnLoop) {
    events_ = nullptr;
    loop_->setTickPeriod(0, nullptr);
    dropCore("Connection terminated");
    if (context_)
      pw_context_destroy(context_);
    context_ = nullptr;
  });
  loop_.reset();
}

Micros PipeWireBackend::now() const {
  return bootMicros();
}

void PipeWireBackend::tell(engine::BackendEvent event) {
  if (events_)
    events_->tell(token(), std::move(event));
}

void PipeWireBackend::setTickPeriod(OnLoop, Micros period) {
  loop_->setTickPeriod(period, [this] { tell(engine::Tick{}); });
}

// --- The connection.

void PipeWireBackend::connect(OnLoop) {
  if (core_ || !context_) {
    tell(engine::ServerDown{context_ ? "Already connected" : "cannot create a connection"});
    return;
  }
  pw_core* core = pw_context_connect(context_, nullptr, 0);
  if (!core) {
    tell(engine::ServerDown{std::strerror(errno)});
    return;
  }
  core_ = std::make_unique<Core>();
  core_->core = core;
  static const pw_core_events coreEvents = {
      .version = PW_VERSION_CORE_EVENTS,
      .done = [](void* data, std::uint32_t id,
                 int seq) { static_cast<PipeWireBackend*>(data)->onCoreDone(id, seq); },
      .error =
          [](void* data, std::uint32_t id, int, int res, const char* message) {
            static_cast<PipeWireBackend*>(data)->onCoreError(id, res, message);
          },
  };
  pw_core_add_listener(core, &core_->coreListener, &coreEvents, this);
  core_->registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
  static const pw_registry_events registryEvents = {
      .version = PW_VERSION_REGISTRY_EVENTS,
      .global =
          [](void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
             const spa_dict* props) {
            static_cast<PipeWireBackend*>(data)->onGlobal(id, type, props);
          },
      .global_remove =
          [](void* data, std::uint32_t id) {
            static_cast<PipeWireBackend*>(data)->onGlobalRemove(id);
          },
  };
  pw_registry_add_listener(core_->registry, &core_->registryListener, &registryEvents, this);
  // Answered once every object that exists has been announced.
  core_->connectSeq = pw_core_sync(core, PW_ID_CORE, 0);
}

void PipeWireBackend::onCoreDone(std::uint32_t id, int seq) {
  if (id != PW_ID_CORE || !core_)
    return;
  if (!core_->up && seq == core_->connectSeq) {
    core_->up = true;
    tell(engine::ServerUp{});
    return;
  }
  // An application's stream found in this round trip was bound then, and its own properties
  // (its program and process) come one round trip later: the answer waits for them (a few
  // round trips at most, so streams that keep coming never hold it back).
  const bool undescribed = std::any_of(bound_.begin(), bound_.end(), [&](const auto& entry) {
    const auto node = nodes_.find(entry.first);
    return node != nodes_.end() && !node->second.described;
  });
  while (!core_->snapshotSeqs.empty() && core_->snapshotSeqs.front().seq <= seq) {
    const Core::Question question = core_->snapshotSeqs.front();
    core_->snapshotSeqs.pop_front();
    if (undescribed && question.rounds < 3) {
      core_->snapshotSeqs.push_back(
          {pw_core_sync(core_->core, PW_ID_CORE, 0), question.rounds + 1});
      continue;
    }
    tell(engine::SnapshotAnswer{snapshot(), {}});
  }
}

void PipeWireBackend::onCoreError(std::uint32_t id, int res, const char* message) {
  // An error about one of our streams reaches that stream itself; one about the core is the
  // connection's end.
  if (id != PW_ID_CORE || !core_)
    return;
  std::string reason = res == -EPIPE ? "Connection terminated"
                                     : (message && *message ? message : std::strerror(-res));
  if (!reason.empty())
    reason[0] = char(std::toupper(static_cast<unsigned char>(reason[0])));
  // Not from inside the core's own callback: the core goes on a later turn of the loop.
  loop_->post([this, reason] { dropCore(reason); });
}

void PipeWireBackend::dropCore(const std::string& reason) {
  if (!core_)
    return;
  // Every stream went with the connection (and would be freed with the core).
  std::vector<StreamId> ids;
  for (const auto& [id, stream] : streams_)
    ids.push_back(id);
  for (const StreamId id : ids) {
    auto owned = std::move(streams_.at(id));
    streams_.erase(id);
    spa_hook_remove(&owned->listener);
    pw_stream_destroy(owned->stream);
    if (owned->closing)
      tell(engine::StreamEnded{id});
    else
      tell(engine::StreamFailed{id, reason});
  }
  while (!bound_.empty())
    unbind(bound_.begin()->first);
  std::unique_ptr<Core> core = std::move(core_);
  if (core->metadata) {
    spa_hook_remove(&core->metadataListener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(core->metadata));
  }
  spa_hook_remove(&core->registryListener);
  pw_proxy_destroy(reinterpret_cast<pw_proxy*>(core->registry));
  spa_hook_remove(&core->coreListener);
  const bool wasUp = core->up;
  pw_core_disconnect(core->core);
  nodes_.clear();
  defaultSink_.reset();
  defaultSource_.reset();
  subscribed_ = false;
  if (wasUp || events_)
    tell(engine::ServerDown{reason});
}

void PipeWireBackend::subscribe(OnLoop) {
  subscribed_ = true;
}

void PipeWireBackend::devicesChanged() {
  if (subscribed_)
    tell(engine::DevicesChanged{});
}

// --- The graph.

void PipeWireBackend::onGlobal(std::uint32_t id, const char* type, const spa_dict* props) {
  if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
    if (const std::int64_t pid = std::atoll(lookup(props, PW_KEY_SEC_PID)); pid > 0)
      clientProcesses_[id] = pid;
    return;
  }
  if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
    Node node{id, lookup(props, PW_KEY_OBJECT_SERIAL), lookup(props, PW_KEY_NODE_NAME),
              lookup(props, PW_KEY_NODE_DESCRIPTION), lookup(props, PW_KEY_MEDIA_CLASS)};
    if (node.description.empty())
      node.description = node.name;
    node.applicationName = lookup(props, PW_KEY_APP_NAME);
    const bool device = isOutput(node.mediaClass) || isInput(node.mediaClass);
    const bool application = isApplication(node.mediaClass);
    nodes_[id] = std::move(node);
    if (application && core_) {
      // Its program and process are in the node's own properties, not the registry's.
      auto bound = std::make_unique<Bound>();
      bound->backend = this;
      bound->id = id;
      bound->proxy = static_cast<pw_proxy*>(
          pw_registry_bind(core_->registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
      static const pw_node_events nodeEvents = {
          .version = PW_VERSION_NODE_EVENTS,
          .info =
              [](void* data, const pw_node_info* info) {
                auto* b = static_cast<Bound*>(data);
                b->backend->onNodeInfo(b->id, info);
              },
      };
      if (bound->proxy) {
        pw_proxy_add_object_listener(bound->proxy, &bound->listener, &nodeEvents, bound.get());
        bound_[id] = std::move(bound);
      }
    }
    if (device || application)
      devicesChanged();
    return;
  }
  if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
    // Which output an application's stream plays on is where its links go.
    const auto out =
        std::uint32_t(std::strtoul(lookup(props, PW_KEY_LINK_OUTPUT_NODE), nullptr, 10));
    const auto in = std::uint32_t(std::strtoul(lookup(props, PW_KEY_LINK_INPUT_NODE), nullptr, 10));
    links_[id] = {out, in};
    const auto from = nodes_.find(out);
    if (from != nodes_.end() && isApplication(from->second.mediaClass))
      devicesChanged();
    return;
  }
  if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0 &&
      std::strcmp(lookup(props, PW_KEY_METADATA_NAME), "default") == 0 && core_ &&
      !core_->metadata) {
    core_->metadata = static_cast<pw_metadata*>(
        pw_registry_bind(core_->registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
    core_->metadataId = id;
    static const pw_metadata_events metadataEvents = {
        .version = PW_VERSION_METADATA_EVENTS,
        .property =
            [](void* data, std::uint32_t subject, const char* key, const char*, const char* value) {
              if (subject == PW_ID_CORE)
                static_cast<PipeWireBackend*>(data)->onDefault(key, value);
              return 0;
            },
    };
    // The server replays every property it holds to a new listener.
    pw_metadata_add_listener(core_->metadata, &core_->metadataListener, &metadataEvents, this);
  }
}

void PipeWireBackend::onGlobalRemove(std::uint32_t id) {
  clientProcesses_.erase(id);
  if (const auto link = links_.find(id); link != links_.end()) {
    const auto from = nodes_.find(link->second.first);
    links_.erase(link);
    if (from != nodes_.end() && isApplication(from->second.mediaClass))
      devicesChanged();
    return;
  }
  if (core_ && id == core_->metadataId && core_->metadata) {
    // The session manager went (it restarts): the defaults are unknown until it is back.
    spa_hook_remove(&core_->metadataListener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(core_->metadata));
    core_->metadata = nullptr;
    core_->metadataId = SPA_ID_INVALID;
    defaultSink_.reset();
    defaultSource_.reset();
    devicesChanged();
    return;
  }
  const auto found = nodes_.find(id);
  if (found == nodes_.end())
    return;
  const bool device = isOutput(found->second.mediaClass) || isInput(found->second.mediaClass) ||
                      isApplication(found->second.mediaClass);
  nodes_.erase(found);
  unbind(id);
  if (device)
    devicesChanged();
}

void PipeWireBackend::onNodeInfo(std::uint32_t id, const pw_node_info* info) {
  const auto found = nodes_.find(id);
  if (found == nodes_.end() || !info)
    return;
  Node& node = found->second;
  node.described = true;
  if (info->props) {
    const char* name = spa_dict_lookup(info->props, PW_KEY_APP_NAME);
    const char* binary = spa_dict_lookup(info->props, PW_KEY_APP_PROCESS_BINARY);
    const char* pid = spa_dict_lookup(info->props, PW_KEY_APP_PROCESS_ID);
    if (name)
      node.applicationName = name;
    if (binary)
      node.binary = binary;
    if (pid)
      node.processId = std::atoll(pid);
    if (const char* client = spa_dict_lookup(info->props, PW_KEY_CLIENT_ID))
      node.clientId = std::uint32_t(std::strtoul(client, nullptr, 10));
    const char* api = spa_dict_lookup(info->props, PW_KEY_CLIENT_API);
    node.bridged = api && std::strcmp(api, "pipewire-pulse") == 0;
  }
  node.playing = info->state == PW_NODE_STATE_RUNNING || info->state == PW_NODE_STATE_IDLE;
}

void PipeWireBackend::unbind(std::uint32_t id) {
  const auto found = bound_.find(id);
  if (found == bound_.end())
    return;
  spa_hook_remove(&found->second->listener);
  pw_proxy_destroy(found->second->proxy);
  bound_.erase(found);
}

void PipeWireBackend::onDefault(const char* key, const char* value) {
  if (!key) {
    defaultSink_.reset();
    defaultSource_.reset();
  } else if (std::strcmp(key, "default.audio.sink") == 0) {
    defaultSink_ = defaultNodeName(value);
  } else if (std::strcmp(key, "default.audio.source") == 0) {
    defaultSource_ = defaultNodeName(value);
  } else {
    return;
  }
  devicesChanged();
}

void PipeWireBackend::requestSnapshot(OnLoop) {
  if (!core_ || !core_->up) {
    tell(engine::SnapshotAnswer{.why = "Connection terminated"});
    return;
  }
  // After a round trip the registry and the metadata hold every change made before it.
  core_->snapshotSeqs.push_back({pw_core_sync(core_->core, PW_ID_CORE, 0)});
}

std::string PipeWireBackend::outputOf(std::uint32_t node) const {
  for (const auto& [id, link] : links_) {
    const auto to = nodes_.find(link.second);
    if (link.first == node && to != nodes_.end() && isOutput(to->second.mediaClass))
      return to->second.name;
  }
  return "";
}

std::int64_t PipeWireBackend::processOf(const Node& node) const {
  // The server's own record of the process, where it has one for this client; a bridge's
  // clients all connect through the bridge's process, so only their word is left.
  const auto found = clientProcesses_.find(node.clientId);
  if (!node.bridged && found != clientProcesses_.end())
    return found->second;
  return node.processId;
}

policy::ServerSnapshot PipeWireBackend::snapshot() const {
  policy::ServerSnapshot snapshot;
  for (const auto& [id, node] : nodes_) {
    if (isOutput(node.mediaClass)) {
      const std::string monitor = node.name + std::string(monitorSuffix);
      snapshot.sinks.push_back(
          {.name = node.name, .description = node.description, .monitorSourceName = monitor});
      snapshot.sources.push_back(
          {.name = monitor, .description = "Monitor of " + node.description, .isMonitor = true});
    }
    if (isInput(node.mediaClass))
      snapshot.sources.push_back({.name = node.name, .description = node.description});
    if (isApplication(node.mediaClass)) {
      snapshot.apps.push_back({.id = std::strtoull(node.serial.c_str(), nullptr, 10),
                               .applicationName = node.applicationName,
                               .binary = node.binary,
                               .processId = processOf(node),
                               .playing = node.playing,
                               .output = outputOf(id)});
    }
  }
  snapshot.defaultSinkName = defaultSink_.value_or("");
  // The default source may name an output: its monitor, which is never taken for a microphone.
  snapshot.defaultSourceName = defaultSource_.value_or("");
  const bool namesOutput = std::any_of(nodes_.begin(), nodes_.end(), [&](const auto& entry) {
    return entry.second.name == snapshot.defaultSourceName && isOutput(entry.second.mediaClass) &&
           !isInput(entry.second.mediaClass);
  });
  if (namesOutput)
    snapshot.defaultSourceName += monitorSuffix;
  return snapshot;
}

// --- Streams.

void PipeWireBackend::openStream(OnLoop, StreamId id, const engine::StreamRequest& request) {
  if (!core_ || !core_->up) {
    tell(engine::StreamFailed{id, "Connection terminated"});
    return;
  }
  // An output's monitor is the output node itself, captured as such; an application's stream
  // is its own node, wherever it plays.
  std::string device = request.device;
  bool monitor = false;
  if (request.app) {
    const auto app = std::find_if(nodes_.begin(), nodes_.end(), [&](const auto& entry) {
      return isApplication(entry.second.mediaClass) &&
             entry.second.serial == std::to_string(*request.app);
    });
    if (app == nodes_.end()) {
      tell(engine::StreamFailed{id, "No such entity"});
      return;
    }
    device = app->second.name;
  }
  if (device.size() > monitorSuffix.size() && device.ends_with(monitorSuffix)) {
    const std::string output = device.substr(0, device.size() - monitorSuffix.size());
    if (std::any_of(nodes_.begin(), nodes_.end(), [&](const auto& entry) {
          return entry.second.name == output && isOutput(entry.second.mediaClass);
        })) {
      device = output;
      monitor = true;
    }
  }
  const auto target = std::find_if(nodes_.begin(), nodes_.end(), [&](const auto& entry) {
    if (request.app)
      return entry.second.serial == std::to_string(*request.app);
    return entry.second.name == device &&
           (monitor ? isOutput(entry.second.mediaClass) : isInput(entry.second.mediaClass));
  });
  if (target == nodes_.end()) {
    tell(engine::StreamFailed{id, "No such entity"});
    return;
  }
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_NODE_NAME, "quillmere",
      PW_KEY_NODE_DESCRIPTION, request.name.c_str(), PW_KEY_TARGET_OBJECT,
      target->second.serial.c_str(), nullptr);
  if (monitor)
    pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
  // Who records, on the node itself as a PulseAudio client's streams say it, so a mixer (and
  // pactl) can tell whose stream this is.
  pw_properties_set(props, PW_KEY_APP_NAME, "Quillmere");
  pw_properties_setf(props, PW_KEY_APP_PROCESS_ID, "%d", int(::getpid()));
  pw_stream* stream = pw_stream_new(core_->core, request.name.c_str(), props);
  if (!stream) {
    tell(engine::StreamFailed{id, std::strerror(errno)});
    return;
  }
  auto owned = std::make_unique<Stream>();
  Stream* raw = owned.get();
  raw->backend = this;
  raw->id = id;
  raw->stream = stream;
  static const pw_stream_events streamEvents = {
      .version = PW_VERSION_STREAM_EVENTS,
      .state_changed =
          [](void* data, pw_stream_state, pw_stream_state state, const char* error) {
            auto* s = static_cast<Stream*>(data);
            s->backend->onStreamState(*s, state, error);
          },
      .param_changed =
          [](void* data, std::uint32_t id, const spa_pod* param) {
            auto* s = static_cast<Stream*>(data);
            if (id == SPA_PARAM_Format)
              s->backend->onStreamFormat(*s, param);
          },
      .process =
          [](void* data) {
            auto* s = static_cast<Stream*>(data);
            if (!s->closing)
              s->backend->tell(engine::StreamReadable{s->id});
          },
  };
  pw_stream_add_listener(stream, &raw->listener, &streamEvents, raw);
  // Float32 at the graph's rate (so the graph resamples nothing for it) and the device's
  // channels, or two when they are not known.
  std::uint8_t buffer[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  spa_audio_info_raw format{};
  format.format = SPA_AUDIO_FORMAT_F32;
  format.channels = request.channels;
  // More buffers than the two the graph gives by default, asked for from the start (asked for
  // later, they are made anew, and the stream stops meanwhile): audio waits in them while the
  // loop is busy with something else, instead of being lost.
  const spa_pod* params[] = {
      spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &format),
      static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
          SPA_POD_CHOICE_RANGE_Int(mostBuffers, 2, mostBuffers)))};
  // Never moved elsewhere when its node goes: a vanished output must not turn into another
  // source. The engine picks the next one itself.
  const auto flags = pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                     PW_STREAM_FLAG_DONT_RECONNECT);
  if (pw_stream_connect(stream, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, std::size(params)) <
      0) {
    const std::string reason = std::strerror(errno);
    spa_hook_remove(&raw->listener);
    pw_stream_destroy(stream);
    tell(engine::StreamFailed{id, reason});
    return;
  }
  streams_[id] = std::move(owned);
}

void PipeWireBackend::onStreamFormat(Stream& stream, const spa_pod* param) {
  if (!param)
    return;
  spa_audio_info_raw info{};
  std::uint32_t mediaType = 0, mediaSubtype = 0;
  if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_audio ||
      mediaSubtype != SPA_MEDIA_SUBTYPE_raw || spa_format_audio_raw_parse(param, &info) < 0)
    return;
  const bool changed =
      stream.toldReady && (info.rate != stream.rate || info.channels != stream.channels);
  stream.rate = info.rate;
  stream.channels = info.channels;
  if (changed && !stream.closing) {
    // Another format (the node moved to a driver of another rate): a new stream from here on,
    // on a clock of its own.
    stream.lastTicks.reset();
    tell(engine::StreamReady{stream.id, stream.rate, stream.channels});
  }
  if (stream.streaming && !stream.toldReady && !stream.closing) {
    stream.toldReady = true;
    tell(engine::StreamReady{stream.id, stream.rate, stream.channels});
  }
}

void PipeWireBackend::onStreamState(Stream& stream, int state, const char* error) {
  if (stream.closing)
    return;
  switch (pw_stream_state(state)) {
    case PW_STREAM_STATE_STREAMING:
      stream.streaming = true;
      if (stream.rate && !stream.toldReady) {
        stream.toldReady = true;
        tell(engine::StreamReady{stream.id, stream.rate, stream.channels});
      }
      return;
    case PW_STREAM_STATE_ERROR:
      tell(engine::StreamFailed{stream.id, error && *error ? error : "Stream error"});
      return;
    case PW_STREAM_STATE_UNCONNECTED:
      // Its node went (the session manager ended a stream that must not move), or it never
      // found its target.
      tell(engine::StreamFailed{stream.id, error && *error ? error : "No such entity"});
      return;
    case PW_STREAM_STATE_CONNECTING:
    case PW_STREAM_STATE_PAUSED:
      return;
  }
}

void PipeWireBackend::closeStream(OnLoop, StreamId id) {
  const auto found = streams_.find(id);
  if (found == streams_.end()) {
    tell(engine::StreamEnded{id});
    return;
  }
  found->second->closing = true;
  // Not from inside one of the stream's own callbacks, which may be running: a later turn of
  // the loop frees it.
  loop_->post([this, id] {
    const auto it = streams_.find(id);
    if (it == streams_.end())
      return;  // the connection took it
    auto owned = std::move(it->second);
    streams_.erase(it);
    spa_hook_remove(&owned->listener);
    pw_stream_destroy(owned->stream);
    tell(engine::StreamEnded{id});
  });
}

void PipeWireBackend::read(OnLoop, StreamId id, engine::ChunkSink& sink) {
  const auto found = streams_.find(id);
  if (found == streams_.end() || found->second->closing || !found->second->channels)
    return;
  Stream& s = *found->second;
  // The graph's time first, then every buffer waiting. The graph hands a cycle's buffer over
  // just before it copies that cycle's time, so a buffer may be newer than the time read, never
  // older.
  pw_time time{};
  const bool timed = pw_stream_get_time_n(s.stream, &time, sizeof time) == 0 &&
                     time.rate.denom == s.rate && time.rate.num == 1;
  pw_buffer* buffers[64];
  std::size_t count = 0;
  std::int64_t frames = 0;
  while (count < std::size(buffers)) {
    pw_buffer* buffer = pw_stream_dequeue_buffer(s.stream);
    if (!buffer)
      break;
    frames += std::int64_t(framesOf(buffer));
    buffers[count++] = buffer;
  }
  if (count == 0)
    return;
  std::optional<Micros> capturedAt;
  if (timed) {
    // The driver's position (`ticks`) counts from the stream's first cycle, as `handed` counts
    // the frames handed on: what is handed beyond the position are the frames from the timed
    // cycle's start on. Fewer than the newest buffer holds: cycles this stream never got (its
    // process was held still, or the graph had no buffer for it), silence of their exact
    // length before what came after them. A driver that moved further than the time that
    // passed, or counts far fewer frames than came, had its clock set anew; one that stood
    // still while time passed and audio came is a new driver (it takes up the old one's
    // position). Then the stream is placed afresh by its capture times.
    const std::int64_t last = std::int64_t(framesOf(buffers[count - 1]));
    s.handed += frames;
    if (s.lastTicks) {
      const std::int64_t moved = std::int64_t(time.ticks - *s.lastTicks);
      const std::int64_t passed = (time.now - s.lastNow) * std::int64_t(s.rate) / 1'000'000'000;
      const std::int64_t beyond = s.handed - std::int64_t(time.ticks);
      const bool newDriver = moved == 0 && time.now != s.lastNow;
      if (moved > passed + last || beyond > last + gapAtLeast || newDriver) {
        s.handed = std::int64_t(time.ticks) + last;
        sink.clockReset();
      } else if (last - beyond >= last / 2) {
        sink.hole(std::size_t(last - beyond));
        s.handed += last - beyond;
      }
    } else {
      s.handed = std::int64_t(time.ticks) + frames;
    }
    s.lastTicks = time.ticks;
    s.lastNow = time.now;
    // The timed cycle's audio is what the graph moves from its start on (`delay` before it, the
    // driver's own time for the cycle): what an output plays then, what an input gives then.
    // The newest frame is as many frames after that start as were handed from there on. Every
    // node carries one quantum a cycle, so these moments follow the frames whatever the
    // quantum.
    const std::int64_t beyond = s.handed - std::int64_t(time.ticks);
    capturedAt = (time.now + (beyond - time.delay) * 1'000'000'000 / std::int64_t(s.rate)) / 1000 +
                 monotonicToBoot();
  }
  for (std::size_t i = 0; i < count; ++i) {
    const spa_data& data = buffers[i]->buffer->datas[0];
    if (data.data && data.chunk && data.chunk->stride > 0) {
      const std::uint32_t offset = std::min(data.chunk->offset, data.maxsize);
      const std::uint32_t size = std::min(data.chunk->size, data.maxsize - offset);
      const auto* samples =
          reinterpret_cast<const float*>(static_cast<const std::byte*>(data.data) + offset);
      const std::size_t n = size / std::uint32_t(data.chunk->stride) * s.channels;
      sink.frames(std::span(samples, n), i + 1 == count ? capturedAt : std::nullopt,
                  (data.chunk->flags & SPA_CHUNK_FLAG_EMPTY) != 0);
    }
    pw_stream_queue_buffer(s.stream, buffers[i]);
  }
}

}  // namespace quillmere::pipewire
