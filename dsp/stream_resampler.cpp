#include "dsp/stream_resampler.h"

#include <speex/speex_resampler.h>

#include <cmath>
#include <cstring>
#include <numeric>
#include <string>

#include "dsp/sample_conversion.h"
#include "util/error.h"

namespace quillmere::pulse {

namespace {
// The lowest quality whose band stays flat to 7 kHz; lower ones lose up to 0.4 dB there.
constexpr int quality = 6;
}  // namespace

StreamResampler::StreamResampler(std::uint32_t inRate, std::uint32_t inChannels,
                                 std::uint32_t outRate, std::uint32_t outChannels)
    : inChannels_(inChannels),
      inRate_(inRate),
      outRate_(outRate),
      effectiveInRate_(inRate),
      outFormat_(CommonFormat::int16, outRate, outChannels == 1 ? 1 : inChannels, true) {
  int error = 0;
  if (inChannels > 0 && inRate > 0 && outRate > 0)
    resampler_ = speex_resampler_init(outFormat_.channelCount(), inRate, outRate, quality, &error);
  if (!resampler_) {
    throw Error("SoundServer", 12,
                "Could not resample " + std::to_string(inRate) + " Hz with " +
                    std::to_string(inChannels) + " channels to " + std::to_string(outRate) +
                    " Hz: " + (error ? speex_resampler_strerror(error) : "invalid format"));
  }
  // Without this the output would open with the filter's length of zeros.
  speex_resampler_skip_zeros(resampler_);
}

void StreamResampler::setRateScale(double scale) {
  // Whole hertz keep the ratio's terms small, which libspeexdsp needs to carry the filter's
  // phase across the change; at 48 kHz a hertz is 21 ppm.
  auto wanted = std::uint32_t(std::lround(double(inRate_) * scale));
  // A ratio that reduces to small terms (48000:16000 is 3:1) rounds the phase the filter is at
  // to a coarse grid: a click. A hertz beside it does not.
  const auto denominator = [&](std::uint32_t rate) { return outRate_ / std::gcd(rate, outRate_); };
  if (denominator(wanted) < 100 && denominator(wanted) < denominator(effectiveInRate_))
    wanted = wanted < effectiveInRate_ ? wanted + 1 : wanted - 1;
  if (wanted == effectiveInRate_ || wanted == 0)
    return;
  if (speex_resampler_set_rate(resampler_, wanted, outRate_) == RESAMPLER_ERR_SUCCESS)
    effectiveInRate_ = wanted;
}

StreamResampler::~StreamResampler() {
  speex_resampler_destroy(resampler_);
}

void StreamResampler::process(std::span<const std::byte> chunk, std::vector<std::int16_t>& out) {
  const std::uint32_t outChannels = outFormat_.channelCount();
  const std::size_t frames = chunk.size() / (sizeof(float) * inChannels_);
  mixed_.resize(frames * outChannels);
  const auto* in = chunk.data();
  if (outChannels == inChannels_) {
    std::memcpy(mixed_.data(), in, mixed_.size() * sizeof(float));
  } else {
    const float scale = 1.0f / float(inChannels_);
    for (std::size_t f = 0; f < frames; ++f) {
      float sum = 0;
      for (std::uint32_t c = 0; c < inChannels_; ++c) {
        float sample;
        std::memcpy(&sample, in + (f * inChannels_ + c) * sizeof(float), sizeof sample);
        sum += sample;
      }
      mixed_[f] = sum * scale;
    }
  }

  spx_uint32_t inRate = 0, outRate = 0;
  speex_resampler_get_rate(resampler_, &inRate, &outRate);
  // A little more room than the ratio asks: the filter may release a frame early.
  const std::size_t room = frames * outRate / inRate + 2;
  resampled_.resize(room * outChannels);
  std::size_t consumed = 0;
  while (consumed < frames) {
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
