#include "platform/pulse/stream_resampler.h"

#include "platform/sample_conversion.h"

namespace quillmere::pulse {

StreamResampler::StreamResampler(double inRate, std::uint32_t inChannels, double outRate,
                                 std::uint32_t outChannels)
    : inFormat_(CommonFormat::float32, inRate, inChannels, true),
      outFormat_(CommonFormat::float32, outRate, outChannels == 1 ? 1 : inChannels, true) {
  if (inRate != outRate) {
    // A live stream: as little delay as the filter allows.
    resampler_ =
        Resampler::make(inRate, outRate, outFormat_.channelCount(), Resampler::Phase::minimum);
  }
}

void StreamResampler::process(std::span<const std::byte> chunk, std::vector<float>& out) {
  const auto frames = std::uint32_t(chunk.size() / inFormat_.bytesPerFrameInBuffer());
  const std::span<const std::byte> planes[] = {chunk};
  if (!resampler_) {
    appendAsFloat(inFormat_, planes, frames, outFormat_.channelCount(), out);
    return;
  }
  mixed_.clear();
  appendAsFloat(inFormat_, planes, frames, outFormat_.channelCount(), mixed_);
  resampler_->process(mixed_, out);
}

void StreamResampler::flush(std::vector<float>& out) {
  if (resampler_)
    resampler_->flush(out);
}

}  // namespace quillmere::pulse
