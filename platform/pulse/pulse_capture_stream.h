#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture.h"
#include "platform/pulse/pulse_loop.h"
#include "platform/pulse/record_route.h"
#include "platform/pulse/server_connection.h"

namespace quillmere::pulse {

// A capture stream on the sound server that lives through a desktop session: one route per
// registered output, each recording from the device it wants now. System audio follows the
// default output (the chosen one at start), the microphone the default input that is not a
// monitor. When devices change, the routes move; when the server goes away, the stream
// reconnects for up to ten seconds and resumes on the new server's devices. What could not be
// captured in between reaches the output as silence of the right length. A failure it cannot
// recover from is told once to the first output (didStopWithError), after the audio before it.
//
// Audio leaves as 16-bit mono at the configured rate (the device's when it is 0).
class PulseCaptureStream final : public CaptureStream,
                                 public RecordRoute::Owner,
                                 private ServerConnection::Listener,
                                 public std::enable_shared_from_this<PulseCaptureStream> {
 public:
  // Without a connection the stream reports `unreachable` when it is used.
  PulseCaptureStream(std::shared_ptr<ServerConnection> connection, std::optional<Error> unreachable,
                     std::string sinkName, const StreamConfiguration& configuration);
  ~PulseCaptureStream() override;

  std::optional<Error> addStreamOutput(StreamOutput& output, StreamOutputType type,
                                       SerialQueue& queue) override;
  void startCapture(CaptureCompletion completion) override;
  void stopCapture(CaptureCompletion completion) override;

 private:
  struct Channel {
    std::shared_ptr<RecordRoute> route;
    bool capture = true;      // false: registered, but the microphone was not asked for
    bool wantsDevice = true;  // false: no device to record from, so silence keeps the pace
    DeviceInfo firstDevice;   // what it records from when capture starts
  };

  // --- All on the loop's thread, or with the lock held.
  void onRouteStateChanged(RecordRoute& route) override;
  void onDevicesChanged() override;
  void onConnectionLost(const std::string& reason) override;
  void onReconnected() override;
  // Asks the server what it offers now and moves the routes to the devices they want.
  void resolve();
  void follow(const ServerSnapshot& snapshot);
  void onTick();
  void updateTickPeriod();
  // Stops following for good and tells the first output why.
  void fail(Error error);

  std::shared_ptr<ServerConnection> connection_;
  std::optional<Error> unreachable_;
  std::string sinkName_;
  StreamConfiguration configuration_;
  std::vector<Channel> channels_;
  std::unique_ptr<LoopTimer> ticker_;
  // False once the stream is gone, for answers from the server still on their way.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool running_ = false;
  bool finished_ = false;  // stopped, or failed for good
  bool resolving_ = false;
  bool resolveAgain_ = false;
  std::int64_t lostAt_ = -1;  // when the connection was lost; -1 while connected
  std::string lossReason_;
  std::int64_t lastAttemptAt_ = 0;
};

}  // namespace quillmere::pulse
