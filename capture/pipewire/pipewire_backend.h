#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/engine/backend.h"
#include "capture/pipewire/pipewire_loop.h"

struct pw_context;
struct pw_core;
struct pw_registry;
struct pw_metadata;
struct spa_dict;
struct pw_node_info;
struct spa_pod;

namespace quillmere::pipewire {

using engine::OnLoop;

// The capture engine's backend on PipeWire's own API: the only code beside pipewire_loop that
// includes libpipewire. The graph's registry gives the outputs and inputs (an output's monitor
// is the output node itself, captured with "stream.capture.sink"), the "default" metadata the
// defaults, and each capture stream targets its node by serial and is never moved elsewhere:
// the engine picks the next one itself. A stream's audio comes with the graph's own clock: a
// jump of the driver's position is audio the stream never got, told as a hole of its length,
// and the cycle's time is when its last sample was captured. It decides nothing. Everything but
// start(), post(), call() and shutdown() runs on the loop's thread, and so do its callbacks.
class PipeWireBackend final : public engine::Backend, private engine::LoopThread {
 public:
  PipeWireBackend();
  ~PipeWireBackend() override;

  void start(engine::BackendEvents& events) override;
  void post(std::function<void(OnLoop)> work) override;
  void call(std::function<void(OnLoop)> work) override;
  void shutdown() override;
  Micros now() const override;

  void setTickPeriod(OnLoop on, Micros period) override;
  void connect(OnLoop on) override;
  void subscribe(OnLoop on) override;
  void requestSnapshot(OnLoop on) override;
  void openStream(OnLoop on, engine::StreamId id, const engine::StreamRequest& request) override;
  void closeStream(OnLoop on, engine::StreamId id) override;
  void read(OnLoop on, engine::StreamId id, engine::ChunkSink& sink) override;

  // One node of the graph, as the registry announced it (and, for an application's stream, as
  // its own properties say).
  struct Node {
    std::uint32_t id = 0;
    std::string serial;
    std::string name;
    std::string description;
    std::string mediaClass;
    std::string applicationName;
    std::string binary;
    std::int64_t processId = 0;  // as the client declares it
    // The client that made it, and whether that client is a bridge that speaks for others
    // (pipewire-pulse's clients all come through its own process).
    std::uint32_t clientId = 0xffffffff;
    bool bridged = false;
    bool playing = true;
    bool described = false;  // an application's: its own properties have come
  };

 private:
  struct Core;
  struct Stream;
  struct Bound;

  void tell(engine::BackendEvent event);
  void onCoreDone(std::uint32_t id, int seq);
  void onCoreError(std::uint32_t id, int res, const char* message);
  void onGlobal(std::uint32_t id, const char* type, const spa_dict* props);
  void onGlobalRemove(std::uint32_t id);
  void onDefault(const char* key, const char* value);
  void onNodeInfo(std::uint32_t id, const pw_node_info* info);
  void unbind(std::uint32_t id);
  void onStreamState(Stream& stream, int state, const char* error);
  void onStreamFormat(Stream& stream, const spa_pod* param);
  // The connection is gone: every stream with it, told so; `reason` for the engine.
  void dropCore(const std::string& reason);
  void devicesChanged();
  policy::ServerSnapshot snapshot() const;

  std::unique_ptr<PipeWireLoop> loop_;
  pw_context* context_ = nullptr;
  // Everything below: on the loop's thread only.
  engine::BackendEvents* events_ = nullptr;
  std::unique_ptr<Core> core_;
  bool subscribed_ = false;
  std::int64_t processOf(const Node& node) const;
  // The output an application's node plays on, by its links; empty while it has none.
  std::string outputOf(std::uint32_t node) const;

  std::map<std::uint32_t, Node> nodes_;  // by global id
  // Each client's process as the server saw it connect (pipewire.sec.pid), by global id.
  std::map<std::uint32_t, std::int64_t> clientProcesses_;
  // Each link of the graph, by its id: the node it goes out of and the one it goes into.
  std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> links_;
  // Applications' streams bound for the properties the registry does not carry, by global id.
  std::map<std::uint32_t, std::unique_ptr<Bound>> bound_;
  std::optional<std::string> defaultSink_, defaultSource_;
  std::map<engine::StreamId, std::unique_ptr<Stream>> streams_;
};

// The node name a "default.audio.*" value names ({"name":"..."}), or nothing.
std::optional<std::string> defaultNodeName(const char* json);

}  // namespace quillmere::pipewire
