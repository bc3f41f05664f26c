#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture/api/capture.h"
#include "capture/policy/route_machine.h"
#include "capture/policy/timeline.h"
#include "capture/pulse/record_stream.h"
#include "capture/pulse/server_connection.h"
#include "io/chunk_backlog.h"

namespace quillmere::pulse {

// One source on its way from the server to its output: the machine that says what it records
// from, the record stream it has (if any), the time line that places its audio, and the
// converted audio waiting for the output's queue.
//
// Threads: everything but the backlog's far end belongs to the loop's thread; the output's
// queue takes the waiting audio. The two meet only in the backlog.
class RecordRoute final : private RecordStream::Listener {
 public:
  // Told, on the loop's thread, what the route's machine leaves to the capture stream: ask the
  // server which devices are wanted, the source is lost for good; and that its state changed.
  class Owner {
   public:
    virtual ~Owner() = default;
    virtual void onRouteChanged(OnLoop on, RecordRoute& route,
                                const RouteMachine::Actions& actions) = 0;
  };

  RecordRoute(Owner& owner, ServerConnection& connection, CaptureStream& stream,
              StreamOutput& output, StreamOutputType type, SerialQueue& queue,
              std::uint32_t outRate);
  ~RecordRoute() override;
  RecordRoute(const RecordRoute&) = delete;
  RecordRoute& operator=(const RecordRoute&) = delete;

  StreamOutputType type() const { return type_; }
  SerialQueue& queue() { return queue_; }
  StreamOutput& output() { return output_; }

  // --- On the loop's thread.

  // Feeds the route's machine and carries out what it says about the stream; the rest goes to
  // the owner.
  void handle(OnLoop on, const RouteMachine::Event& event);
  // The device the route should record from now, from a fresh look at the server.
  void want(OnLoop on, Micros now, std::optional<DeviceInfo> device);
  // The one instant the time line starts from.
  void startTimeline(OnLoop on, Micros now);
  // A tick: the machine's watch, and silence where no audio comes.
  void tick(OnLoop on, Micros now);
  const RouteMachine& machine(OnLoop) const { return machine_; }
  // Why the last stream failed, in the server's words.
  const std::string& lastFailure(OnLoop) const { return lastFailure_; }
  // Whether silence is due at every tick: no stream delivers.
  bool needsSilence(OnLoop) const { return !machine_.expectsAudio() || timeline_.inGap(); }
  // Placed audio, silence included, goes to `stage` instead of straight to the output's backlog
  // (nothing: straight); the stage hands it on with deliver(), as it is or changed.
  using Stage = std::function<void(OnLoop, std::span<const std::int16_t>)>;
  void setStage(OnLoop, Stage stage) { stage_ = std::move(stage); }
  // Into the backlog, for the output's queue.
  void deliver(OnLoop, std::span<const std::int16_t> samples);
  // Nothing reaches the output from now on.
  void detach() { detached_ = true; }

  // --- On the output's queue.

  // Hands every waiting chunk to the output, one buffer each.
  void drain();

  // For tests and measurements: the audio the route holds and has dropped.
  const ChunkBacklog& backlog() const { return backlog_; }

 private:
  void onStreamReady(OnLoop on) override;
  void onStreamFailed(OnLoop on, const std::string& reason) override;
  void onStreamBroken(OnLoop on, const Error& error) override;
  void onAudio(OnLoop on, std::span<const std::int16_t> samples, Micros now) override;

  void carryOut(OnLoop on, const RouteMachine::Actions& actions);
  // Placed audio, on its way to the stage or the backlog.
  void emit(OnLoop on, std::span<const std::int16_t> samples);
  void emitSilence(OnLoop on, std::uint64_t samples);
  void scheduleDrain();

  Owner& owner_;
  ServerConnection& connection_;
  CaptureStream& captureStream_;
  StreamOutput& output_;
  const StreamOutputType type_;
  SerialQueue& queue_;
  const std::uint32_t outRate_;
  const StreamBasicDescription deliveryFormat_;

  // Loop side.
  RouteMachine machine_;
  std::optional<DeviceInfo> wanted_;
  std::unique_ptr<RecordStream> stream_;
  Timeline timeline_;
  std::string lastFailure_;
  Stage stage_;

  // Shared with the queue.
  ChunkBacklog backlog_;
  std::atomic<bool> drainScheduled_{false};
  std::atomic<bool> detached_{false};

  // Queue side.
  std::vector<std::int16_t> taken_;
};

}  // namespace quillmere::pulse
