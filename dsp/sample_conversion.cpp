/*
 * Converts between PCM bytes in four sample types, interleaved or one plane per channel, and
 * interleaved float. Reading goes through a per-sample loader that scales integers to the float
 * range, with an optional average down to one channel. Writing reverses the scaling, and rounds
 * and clips the integer types.
 */
#include "dsp/sample_conversion.h"

#include <cmath>
#include <cstring>

namespace quillmere {

namespace {

template <typename T>
T load(const std::byte* p) {
  // Copied bytewise because a sample inside a byte buffer need not be aligned for T, and a cast
  // pointer would break the aliasing rules.
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

float sampleAt(CommonFormat type, const std::byte* p) {
  switch (type) {
    case CommonFormat::int16:
      return float(load<std::int16_t>(p)) * (1.0f / 32768.0f);
    case CommonFormat::int32:
      return float(double(load<std::int32_t>(p)) * (1.0 / 2147483648.0));
    case CommonFormat::float32:
      return load<float>(p);
    case CommonFormat::float64:
      return float(load<double>(p));
  }
  return 0;
}

template <typename T>
void store(std::byte* p, T value) {
  std::memcpy(p, &value, sizeof value);
}

std::int32_t floatToInt32(float sample) {
  // NaN fails both range checks below and would reach the integer cast, which is undefined for it.
  if (std::isnan(sample))
    return 0;
  // Scaled in double because float cannot hold 2147483647: it would round up to 2147483648, one
  // past the largest int32.
  const double scaled = std::nearbyint(double(sample) * 2147483648.0);
  if (scaled >= 2147483647.0)
    return 2147483647;
  if (scaled <= -2147483648.0)
    return -2147483647 - 1;
  return std::int32_t(scaled);
}

}  // namespace

std::int16_t floatToInt16(float sample) {
  if (std::isnan(sample))
    return 0;
  // Rounded before clipping: 0.5 gives 16384, while 1.0 gives 32768 and is cut to 32767. -1.0 fits
  // exactly as -32768.
  const float scaled = std::nearbyint(sample * 32768.0f);
  if (scaled >= 32767.0f)
    return 32767;
  if (scaled <= -32768.0f)
    return -32768;
  return std::int16_t(scaled);
}

void appendAsFloat(const AudioFormat& format, std::span<const std::span<const std::byte>> planes,
                   std::uint32_t frames, std::uint32_t outChannels, std::vector<float>& out) {
  const std::uint32_t channels = format.channelCount();
  const std::size_t sampleBytes = format.bytesPerSample();
  const std::size_t frameStride = format.bytesPerFrameInBuffer();
  const CommonFormat type = format.commonFormat();
  // Interleaved samples share plane 0, so the channel adds an offset within the frame: with a
  // 4-byte stride and 2-byte samples, frame 2, channel 1 starts at byte 10. Otherwise the channel
  // picks the plane and only the frame moves the pointer.
  auto at = [&](std::uint32_t frame, std::uint32_t channel) {
    return format.isInterleaved() ? planes[0].data() + frame * frameStride + channel * sampleBytes
                                  : planes[channel].data() + frame * frameStride;
  };

  const std::size_t start = out.size();
  // Grown once up front, so dst stays valid through the loops below.
  out.resize(start + std::size_t{frames} * outChannels);
  float* dst = out.data() + start;
  if (outChannels == 1 && channels > 1) {
    const float scale = 1.0f / float(channels);
    for (std::uint32_t f = 0; f < frames; ++f) {
      float sum = 0;
      for (std::uint32_t c = 0; c < channels; ++c)
        sum += sampleAt(type, at(f, c));
      dst[f] = sum * scale;
    }
    return;
  }
  // Writes one sample per source channel into space sized by outChannels, so the two counts must
  // match here. Mono to mono also comes this way.
  for (std::uint32_t f = 0; f < frames; ++f) {
    for (std::uint32_t c = 0; c < channels; ++c)
      *dst++ = sampleAt(type, at(f, c));
  }
}

void appendAsFloat(const PcmBuffer& buffer, std::uint32_t outChannels, std::vector<float>& out) {
  std::vector<std::span<const std::byte>> planes;
  for (std::uint32_t i = 0; i < buffer.format().bufferCount(); ++i)
    planes.push_back(buffer.plane(i));
  appendAsFloat(buffer.format(), planes, buffer.frameLength(), outChannels, out);
}

// The caller ensures that `out` has room from atFrame on: the buffer is not grown and its frame
// length is not updated here. Samples after the last whole frame are left out.
void storeFromFloat(std::span<const float> frames, PcmBuffer& out, std::uint32_t atFrame) {
  const AudioFormat& format = out.format();
  const std::uint32_t channels = format.channelCount();
  const std::size_t sampleBytes = format.bytesPerSample();
  const std::size_t frameStride = format.bytesPerFrameInBuffer();
  const std::size_t count = frames.size() / channels;
  for (std::size_t f = 0; f < count; ++f) {
    for (std::uint32_t c = 0; c < channels; ++c) {
      const float sample = frames[f * channels + c];
      const std::size_t frame = atFrame + f;
      std::byte* p = format.isInterleaved()
                         ? out.plane(0).data() + frame * frameStride + c * sampleBytes
                         : out.plane(c).data() + frame * frameStride;
      switch (format.commonFormat()) {
        case CommonFormat::int16:
          store(p, floatToInt16(sample));
          break;
        case CommonFormat::int32:
          store(p, floatToInt32(sample));
          break;
        case CommonFormat::float32:
          store(p, sample);
          break;
        case CommonFormat::float64:
          store(p, double(sample));
          break;
      }
    }
  }
}

}  // namespace quillmere
