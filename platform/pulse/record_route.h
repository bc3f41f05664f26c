#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture.h"
#include "platform/chunk_backlog.h"
#include "platform/pulse/server_connection.h"
#include "platform/pulse/stream_resampler.h"

namespace quillmere::pulse {

// What one registered output captures, and how its audio reaches the output: the record stream
// it has now (if any), that stream's resampler, the converted audio waiting for the output's
// queue, and a timeline that keeps the output at the pace of the wall clock when the device
// changes, vanishes or comes back.
//
// Threads: the loop's thread (or a thread holding the lock) makes, reads and ends the record
// stream and pushes audio; the output's queue takes it. The two meet only in the backlog.
class RecordRoute {
 public:
  // Told of a record stream that got ready, failed or ended, on the loop's thread.
  class Owner {
   public:
    virtual ~Owner() = default;
    virtual void onRouteStateChanged(RecordRoute& route) = 0;
  };

  RecordRoute(Owner& owner, CaptureStream& stream, StreamOutput& output, StreamOutputType type,
              SerialQueue& queue, std::uint32_t outRate, std::uint32_t outChannels);
  ~RecordRoute();
  RecordRoute(const RecordRoute&) = delete;
  RecordRoute& operator=(const RecordRoute&) = delete;

  StreamOutputType type() const { return type_; }
  SerialQueue& queue() { return queue_; }
  StreamOutput& output() { return output_; }

  // --- On the loop's thread, or with the lock held.

  // Records from `device` from now on; any earlier record stream is ended first.
  std::optional<Error> connect(ServerConnection& connection, const DeviceInfo& device);
  // Ends the record stream, if any, taking nothing more from it.
  void disconnect(ServerConnection& connection);
  bool hasStream() const { return stream_ != nullptr; }
  pa_stream_state_t streamState() const;
  const std::string& deviceName() const { return deviceName_; }
  // When audio last came from the server (or the record stream was made), monotonic µs.
  std::int64_t lastAudioAt() const { return lastAudioAt_; }
  // Restarts the wait for audio, e.g. after the server came back.
  void expectAudioFrom(std::int64_t now) { lastAudioAt_ = now; }
  // With no device to record from: silence up to `now`, at the output's rate, so the output
  // keeps pace with the wall clock.
  void fillSilenceUntil(std::int64_t now);
  // Nothing reaches the output from now on.
  void detach() { detached_ = true; }

  // --- On the output's queue.

  // Hands every waiting chunk to the output, one buffer each.
  void drain();

  // For tests and measurements: the audio the route holds and has dropped.
  const ChunkBacklog& backlog() const { return backlog_; }

 private:
  // The record stream is ready: its resampler, and silence for what came before it.
  void onReady();
  void onRead();
  // Queues converted samples for the output.
  void deliver(std::span<const std::int16_t> samples, std::int64_t now);
  void pushSilence(std::uint64_t samples);
  void scheduleDrain();
  // Samples the output should have had by `now` since the timeline's anchor.
  std::uint64_t dueAt(std::int64_t now) const;

  Owner& owner_;
  CaptureStream& captureStream_;
  StreamOutput& output_;
  const StreamOutputType type_;
  SerialQueue& queue_;
  const std::uint32_t outRate_;
  const std::uint32_t outChannels_;
  const StreamBasicDescription deliveryFormat_;

  // Loop side.
  pa_stream* stream_ = nullptr;
  std::string deviceName_;
  std::unique_ptr<StreamResampler> resampler_;  // made from the stream's own format once ready
  std::vector<std::int16_t> converted_;         // scratch for one read
  std::vector<std::byte> zeros_;                // stands in for a hole in the stream
  bool firstChunk_ = false;                     // nothing has come yet from this stream
  std::int64_t lastAudioAt_ = 0;
  // The timeline: samples queued in all, and the last moment a stream's audio arrived (or a
  // stream got ready) with the count at that moment. Silence fills up to what the wall clock
  // says since then.
  std::uint64_t queued_ = 0;
  std::int64_t anchorAt_ = -1;  // none yet
  std::uint64_t anchorSamples_ = 0;

  // Shared with the queue.
  ChunkBacklog backlog_;
  std::atomic<bool> drainScheduled_{false};
  std::atomic<bool> detached_{false};

  // Queue side.
  std::vector<std::int16_t> taken_;
};

}  // namespace quillmere::pulse
