#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "capture/api/audio_format.h"

struct SpeexResamplerState_;

namespace quillmere::pulse {

// Brings one record stream's interleaved float32 chunks from the device's rate and channels to
// 16-bit samples at the wanted rate, mixed down to one channel when one is wanted. One per record
// stream, for the stream's whole life, so the filter's state carries across chunks: no clicks at
// chunk boundaries and no lost fractions of a frame.
//
// The filter is libspeexdsp's at quality 6: flat to 7 kHz, images and aliases more than 110 dB
// down, and 3 ms of delay. It works on each sample as it comes in, where a block-based one holds
// back a block: at 20 ms chunks the best filter of libsoxr with that band and rejection adds
// 8 ms, this one 3. Its ratio can be steered while it runs, without a break in the signal, to
// follow a device whose clock is not the time line's.
class StreamResampler {
 public:
  // Throws Error when no resampler can be made for these rates.
  StreamResampler(std::uint32_t inRate, std::uint32_t inChannels, std::uint32_t outRate,
                  std::uint32_t outChannels);
  ~StreamResampler();
  StreamResampler(const StreamResampler&) = delete;
  StreamResampler& operator=(const StreamResampler&) = delete;

  // 16-bit signed, interleaved, at the wanted rate.
  const AudioFormat& outputFormat() const { return outFormat_; }

  // Interleaved float32 device frames in; the converted samples that are ready, appended to out.
  void process(std::span<const std::byte> chunk, std::vector<std::int16_t>& out);

  // Takes the device's frames as if they came at `scale` times its nominal rate (above 1 for a
  // clock that runs fast), to the nearest whole hertz. A change takes effect at once.
  void setRateScale(double scale);
  // The rate the device's frames are taken at now.
  std::uint32_t effectiveInRate() const { return effectiveInRate_; }

 private:
  static void append(std::span<const float> samples, std::vector<std::int16_t>& out);

  std::uint32_t inChannels_;
  std::uint32_t inRate_;
  std::uint32_t outRate_;
  std::uint32_t effectiveInRate_;
  AudioFormat outFormat_;
  // Also at equal rates, so that a device at the output's rate can be steered too.
  SpeexResamplerState_* resampler_ = nullptr;
  std::vector<float> mixed_;  // scratch, kept between chunks
  std::vector<float> resampled_;
};

}  // namespace quillmere::pulse
