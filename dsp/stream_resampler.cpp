#include "dsp/stream_resampler.h"

#include <speex/speex_resampler.h>

#include <cmath>
#include <string>

#include "dsp/sample_conversion.h"
#include "util/error.h"

namespace quillmere {

namespace {
// The lowest quality whose band stays flat to 7 kHz; lower ones lose up to 0.4 dB there.
constexpr int quality = 6;

// libspeexdsp carries the filter's phase across a change of ratio by scaling it from the old
// denominator to the new one in 32 bits: both must stay below 2^16.
constexpr std::uint64_t largestDenominator = 65535;

struct Fraction {
  std::uint64_t num;
  std::uint64_t den;
};

// The fraction closest to x whose denominator is at most `largest` (continued fractions): within
// a part in a billion of a ratio near 3.
Fraction closestFraction(double x, std::uint64_t largest) {
  std::uint64_t p0 = 0, q0 = 1, p1 = 1, q1 = 0;
  double v = x;
  for (int i = 0; i < 64; ++i) {
    const double whole = std::floor(v);
    const auto a = std::uint64_t(whole);
    const std::uint64_t p2 = a * p1 + p0, q2 = a * q1 + q0;
    if (q2 > largest) {
      // The best that fits lies between the last convergent and the next.
      const std::uint64_t k = (largest - q0) / q1;
      const Fraction between{k * p1 + p0, k * q1 + q0};
      const Fraction last{p1, q1};
      const auto error = [&](Fraction f) { return std::abs(double(f.num) / double(f.den) - x); };
      return error(between) < error(last) ? between : last;
    }
    p0 = p1, q0 = q1, p1 = p2, q1 = q2;
    if (v - whole < 1e-12)
      break;
    v = 1 / (v - whole);
  }
  return {p1, q1};
}

}  // namespace

StreamResampler::StreamResampler(std::uint32_t inRate, std::uint32_t inChannels,
                                 std::uint32_t outRate)
    : inRate_(inRate), inChannels_(inChannels), outRate_(outRate) {
  int error = 0;
  if (inChannels > 0 && inRate > 0 && inRate <= 384000 && outRate > 0)
    resampler_ = speex_resampler_init(1, inRate, outRate, quality, &error);
  if (!resampler_) {
    throw Error("SoundServer", 12,
                "Could not resample " + std::to_string(inRate) + " Hz with " +
                    std::to_string(inChannels) + " channels to " + std::to_string(outRate) +
                    " Hz: " + (error ? speex_resampler_strerror(error) : "invalid format"));
  }
  // Without this the output would open with the filter's length of zeros.
  speex_resampler_skip_zeros(resampler_);
}

StreamResampler::~StreamResampler() {
  speex_resampler_destroy(resampler_);
}

void StreamResampler::setRateScale(double scale) {
  if (scale == scale_ || !(scale > 0.5 && scale < 2))
    return;
  scale_ = scale;
  if (scale == 1.0 && !steered_)
    return;
  steered_ = true;
  Fraction ratio = closestFraction(double(inRate_) * scale / double(outRate_), largestDenominator);
  // A ratio of small terms (3:1) rounds the phase the filter is at to a coarse grid: a click. A
  // neighbour of finer terms, a few ppm off, does not.
  if (ratio.den < 100) {
    const std::uint64_t k = largestDenominator / ratio.den;
    ratio = {ratio.num * k + 1, ratio.den * k};
  }
  speex_resampler_set_rate_frac(resampler_, spx_uint32_t(ratio.num), spx_uint32_t(ratio.den),
                                inRate_, outRate_);
}

void StreamResampler::process(std::span<const float> frames, std::vector<std::int16_t>& out) {
  const std::size_t count = frames.size() / inChannels_;
  const float* in = frames.data();
  if (inChannels_ > 1) {
    // Mixed down first: the filter then runs once, not once per channel.
    mixed_.resize(count);
    const float scale = 1.0f / float(inChannels_);
    for (std::size_t f = 0; f < count; ++f) {
      float sum = 0;
      for (std::uint32_t c = 0; c < inChannels_; ++c)
        sum += in[f * inChannels_ + c];
      mixed_[f] = sum * scale;
    }
    in = mixed_.data();
  }
  // A little more room than the ratio asks: the filter may release a frame early.
  const auto room = std::size_t(double(count) * double(outRate_) / (double(inRate_) * scale_)) + 2;
  resampled_.resize(room);
  std::size_t consumed = 0;
  while (consumed < count) {
    spx_uint32_t inFrames = spx_uint32_t(count - consumed), outFrames = spx_uint32_t(room);
    speex_resampler_process_float(resampler_, 0, in + consumed, &inFrames, resampled_.data(),
                                  &outFrames);
    const std::size_t start = out.size();
    out.resize(start + outFrames);
    for (std::size_t i = 0; i < outFrames; ++i)
      out[start + i] = floatToInt16(resampled_[i]);
    consumed += inFrames;
    if (inFrames == 0 && outFrames == 0)
      break;
  }
}

void StreamResampler::process(std::span<const std::int16_t> samples,
                              std::vector<std::int16_t>& out) {
  mixed_.resize(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i)
    mixed_[i] = float(samples[i]) / 32768.0f;
  process(std::span<const float>(mixed_), out);
}

}  // namespace quillmere
