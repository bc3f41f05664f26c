/*
 * Turns the float chunks of one stream into 16-bit samples. process() copies or mixes a chunk into
 * `mixed_`, runs it through the speex filter if there is one, and lets append() convert the result
 * onto the end of the caller's vector. The filter's state lives on between calls, so chunks must
 * be fed in order.
 */
#include "platform/pulse/stream_resampler.h"

#include <speex/speex_resampler.h>

#include <cstring>

#include "platform/sample_conversion.h"

namespace quillmere::pulse {

namespace {
// The lowest quality whose band stays flat to 7 kHz; lower ones lose up to 0.4 dB there.
constexpr int quality = 6;
}  // namespace

// Only a request for one channel changes the channel count; any other request keeps the input's.
// Mixing comes before filtering, so the filter is made for the output's channels.
StreamResampler::StreamResampler(std::uint32_t inRate, std::uint32_t inChannels,
                                 std::uint32_t outRate, std::uint32_t outChannels)
    : inChannels_(inChannels),
      outFormat_(CommonFormat::int16, outRate, outChannels == 1 ? 1 : inChannels, true) {
  if (inRate != outRate) {
    int error = 0;
    resampler_ = speex_resampler_init(outFormat_.channelCount(), inRate, outRate, quality, &error);
    // Without this the output would open with the filter's length of zeros.
    if (resampler_)
      speex_resampler_skip_zeros(resampler_);
  }
}

StreamResampler::~StreamResampler() {
  if (resampler_)
    speex_resampler_destroy(resampler_);
}

void StreamResampler::process(std::span<const std::byte> chunk, std::vector<std::int16_t>& out) {
  const std::uint32_t outChannels = outFormat_.channelCount();
  // Counts whole frames; leftover bytes are ignored. 7680 bytes of stereo are 7680 / (4 x 2) = 960
  // frames.
  const std::size_t frames = chunk.size() / (sizeof(float) * inChannels_);
  mixed_.resize(frames * outChannels);
  const auto* in = chunk.data();
  if (outChannels == inChannels_) {
    std::memcpy(mixed_.data(), in, mixed_.size() * sizeof(float));
  } else {
    // An average, not a sum, so the mix is no louder than the loudest channel: 0.5 and 0.1 give
    // 0.3.
    const float scale = 1.0f / float(inChannels_);
    for (std::size_t f = 0; f < frames; ++f) {
      float sum = 0;
      for (std::uint32_t c = 0; c < inChannels_; ++c) {
        float sample;
        // Copied bytewise, since a byte span need not be aligned for float.
        std::memcpy(&sample, in + (f * inChannels_ + c) * sizeof(float), sizeof sample);
        sum += sample;
      }
      mixed_[f] = sum * scale;
    }
  }

  if (!resampler_) {
    append(mixed_, out);
    return;
  }
  spx_uint32_t inRate = 0, outRate = 0;
  speex_resampler_get_rate(resampler_, &inRate, &outRate);
  // A little more room than the ratio asks: the filter may release a frame early.
  const std::size_t room = frames * outRate / inRate + 2;
  // Going from 48000 to 16000 Hz, 960 frames get room for 320 + 2 = 322.
  resampled_.resize(room * outChannels);
  std::size_t consumed = 0;
  while (consumed < frames) {
    // Both counts go in as limits and come back as frames read and written. A call that does
    // neither ends the loop, which would otherwise spin.
    spx_uint32_t inFrames = spx_uint32_t(frames - consumed), outFrames = spx_uint32_t(room);
    speex_resampler_process_interleaved_float(resampler_, mixed_.data() + consumed * outChannels,
                                              &inFrames, resampled_.data(), &outFrames);
    append(std::span<const float>(resampled_).first(std::size_t(outFrames) * outChannels), out);
    consumed += inFrames;
    if (inFrames == 0 && outFrames == 0)
      break;
  }
}

void StreamResampler::append(std::span<const float> samples, std::vector<std::int16_t>& out) {
  const std::size_t start = out.size();
  out.resize(start + samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i)
    out[start + i] = floatToInt16(samples[i]);
}

}  // namespace quillmere::pulse
