#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/capture.h"
#include "platform/pulse/pulse_connection.h"

namespace quillmere::pulse {

// A capture stream on the sound server: one record stream per registered output, each on the
// device's own rate and channels, converted to the configured ones by a resampler that lives as
// long as the record stream. The loop's thread only copies chunks out and hands them to the
// output's queue; conversion and delivery happen there.
class PulseCaptureStream final : public CaptureStream,
                                 public std::enable_shared_from_this<PulseCaptureStream> {
 public:
  // `connection` may be empty when the server could not be reached; the stream then reports it.
  PulseCaptureStream(std::shared_ptr<PulseConnection> connection, std::string sinkName,
                     const StreamConfiguration& configuration);
  ~PulseCaptureStream() override;

  std::optional<Error> addStreamOutput(StreamOutput& output, StreamOutputType type,
                                       SerialQueue& queue) override;
  void startCapture(CaptureCompletion completion) override;
  void stopCapture(CaptureCompletion completion) override;

  struct Channel;

 private:
  std::shared_ptr<PulseConnection> server();
  std::optional<Error> connectChannel(Channel& channel);
  // With the lock held: ends every record stream, taking in what they still hold.
  void disconnectAll();

  std::shared_ptr<PulseConnection> connection_;
  std::string sinkName_;
  StreamConfiguration configuration_;
  std::vector<std::shared_ptr<Channel>> channels_;
};

}  // namespace quillmere::pulse
