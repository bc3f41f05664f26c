#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "capture/engine/on_loop.h"
#include "capture/policy/server_snapshot.h"
#include "capture/policy/time.h"

// What the capture engine asks of a sound server, and what the server tells it. A backend
// (libpulse, PipeWire's own API) turns its server's callbacks into these events and carries out
// these operations; the engine holds every decision.
namespace quillmere::engine {

using policy::Micros;
using StreamId = std::uint64_t;

// A record stream to make.
struct StreamRequest {
  std::string device;  // the source to record from: an input, or an output's monitor
  // Or, when set, one application's stream alone (by the server's id for it, as the snapshot
  // gives it), wherever it plays.
  std::optional<std::uint64_t> app;
  // The device's own format, asked for so that the server converts nothing.
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
  std::string name;  // as the server lists the stream
};

// --- Events, told on the loop's thread; the engine queues them, so a backend may tell one from
// inside one of its own operations.

// The connection under way is ready.
struct ServerUp {};
// The connection under way failed, or the live one died.
struct ServerDown {
  std::string reason;
};
// An output or input came or went, or a default changed.
struct DevicesChanged {};
// The answer to requestSnapshot(): what the server offers, or why it could not say.
struct SnapshotAnswer {
  std::optional<policy::ServerSnapshot> snapshot;
  std::string why;
};
// The stream records, in this format (interleaved float32). Told again when the server changes
// the stream's format: from then on it is a new stream, placed and measured afresh.
struct StreamReady {
  StreamId id;
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
};
// The server refused the stream or ended it (its device went, it was killed).
struct StreamFailed {
  StreamId id;
  std::string reason;
};
// After closeStream(): the server holds the stream no more.
struct StreamEnded {
  StreamId id;
};
// The stream has audio to read.
struct StreamReadable {
  StreamId id;
};
// The loop's timer.
struct Tick {};

using BackendEvent = std::variant<ServerUp, ServerDown, DevicesChanged, SnapshotAnswer, StreamReady,
                                  StreamFailed, StreamEnded, StreamReadable, Tick>;

class BackendEvents {
 public:
  virtual ~BackendEvents() = default;
  virtual void tell(OnLoop on, BackendEvent event) = 0;
};

// What a stream hands over while it is read.
class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  // Interleaved float32 frames in the stream's format; `capturedAt`, when the server says it,
  // the moment their last frame was captured (CLOCK_BOOTTIME, as now()). `empty`: the server
  // marks them as holding nothing from the device (its graph had no audio for the stream in that
  // cycle: the first after the stream was linked, or a device upstream that gave none). They are
  // silence on the clock like any other, but no proof that the device is heard.
  virtual void frames(std::span<const float> interleaved,
                      std::optional<Micros> capturedAt = std::nullopt, bool empty = false) = 0;
  // Frames the server has no samples for (a hole): silence of their length keeps the clock.
  virtual void hole(std::size_t frames) = 0;
  // The server's clock for the stream was set anew before what follows (it moved to another
  // device or driver): the stream is placed afresh by its capture times.
  virtual void clockReset() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Starts the loop's thread; from then on events go to `events`. Throws Error when the loop
  // cannot start.
  virtual void start(BackendEvents& events) = 0;
  // From any thread: `work` runs on the loop's thread, after everything posted before it.
  virtual void post(std::function<void(OnLoop)> work) = 0;
  // The same, returning once it has run; at once when called on the loop's thread.
  virtual void call(std::function<void(OnLoop)> work) = 0;
  // Lets go of the server (streams, connection) and ends the loop's thread; from another
  // thread. No event is told after it returns.
  virtual void shutdown() = 0;

  // CLOCK_BOOTTIME: real time, which runs on while the machine sleeps.
  virtual Micros now() const = 0;

  // --- On the loop's thread.

  // Tick every `period` from now on; 0 stops the ticks.
  virtual void setTickPeriod(OnLoop on, Micros period) = 0;
  // Starts a connection (the first, or one after a loss): ServerUp or ServerDown follows. Never
  // starts a server.
  virtual void connect(OnLoop on) = 0;
  // The live connection reports device changes (DevicesChanged) from now on.
  virtual void subscribe(OnLoop on) = 0;
  // SnapshotAnswer follows, after every device change reported so far.
  virtual void requestSnapshot(OnLoop on) = 0;
  // StreamReady or StreamFailed follows, then StreamReadable as audio comes.
  virtual void openStream(OnLoop on, StreamId id, const StreamRequest& request) = 0;
  // The stream is not wanted: nothing more is told of it but StreamEnded, once the server holds
  // it no more (which, for a stream still being made, is once the server has answered).
  virtual void closeStream(OnLoop on, StreamId id) = 0;
  // Hands over everything the stream has to read now.
  virtual void read(OnLoop on, StreamId id, ChunkSink& sink) = 0;
};

}  // namespace quillmere::engine
