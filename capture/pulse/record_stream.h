#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture/policy/route_machine.h"
#include "capture/policy/server_snapshot.h"
#include "capture/pulse/pulse_loop.h"
#include "dsp/stream_resampler.h"
#include "util/error.h"

namespace quillmere::pulse {

// One record stream on the server, from one device at the device's own rate and channels, its
// audio brought to 16-bit mono at the output's rate as it comes. libpulse's own states rule it
// (creating, ready, failed or terminated); this adds what a client may do in each. Made, used
// and ended on the loop's thread.
class RecordStream {
 public:
  // Told on the loop's thread, while the stream is wanted.
  class Listener {
   public:
    virtual ~Listener() = default;
    virtual void onStreamReady(OnLoop on) = 0;
    // The server refused the stream, or ended it (its device went); `reason` says why.
    virtual void onStreamFailed(OnLoop on, const std::string& reason) = 0;
    // Its format cannot be resampled: no audio of it can be used.
    virtual void onStreamBroken(OnLoop on, const Error& error) = 0;
    // Audio that came at `now`, converted.
    virtual void onAudio(OnLoop on, std::span<const std::int16_t> samples, Micros now) = 0;
  };

  // Asks the server for a stream from `device`. Nothing, and `why` set, when it refuses at once.
  static std::unique_ptr<RecordStream> open(OnLoop on, pa_context* context,
                                            const DeviceInfo& device, const char* name,
                                            std::uint32_t outRate, Listener& listener,
                                            std::string& why);
  ~RecordStream();
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;

  const std::string& device() const { return device_; }
  // The server holds the stream no more: it failed, or it ended.
  bool finished() const;

  // Follows a device whose clock is not the time line's (see StreamResampler::setRateScale).
  void setRateScale(OnLoop on, double scale);

  // The stream is not wanted any more: the listener hears nothing from now on, and the server
  // is told to end the stream as soon as it can, which for a stream still being created is
  // once it is ready. `done` is called once the server holds it no more.
  void retire(OnLoop on, std::function<void(OnLoop)> done);

 private:
  RecordStream(pa_stream* stream, std::string device, std::uint32_t outRate, Listener& listener);
  void onState(OnLoop on);
  void onRead(OnLoop on);

  pa_stream* stream_;
  const std::string device_;
  const std::uint32_t outRate_;
  Listener* listener_;  // null once retired
  std::function<void(OnLoop)> retired_;
  std::unique_ptr<StreamResampler> resampler_;  // made from the stream's own format once ready
  std::vector<std::int16_t> converted_;         // scratch for one read
  std::vector<std::byte> zeros_;                // stands in for a hole in the stream
};

}  // namespace quillmere::pulse
