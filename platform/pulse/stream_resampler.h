#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/audio_format.h"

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
// 8 ms, this one 3.
class StreamResampler {
 public:
  StreamResampler(std::uint32_t inRate, std::uint32_t inChannels, std::uint32_t outRate,
                  std::uint32_t outChannels);
  ~StreamResampler();
  StreamResampler(const StreamResampler&) = delete;
  StreamResampler& operator=(const StreamResampler&) = delete;

  // 16-bit signed, interleaved, at the wanted rate.
  const AudioFormat& outputFormat() const { return outFormat_; }

  // Interleaved float32 device frames in; the converted samples that are ready, appended to out.
  void process(std::span<const std::byte> chunk, std::vector<std::int16_t>& out);

 private:
  static void append(std::span<const float> samples, std::vector<std::int16_t>& out);

  std::uint32_t inChannels_;
  AudioFormat outFormat_;
  SpeexResamplerState_* resampler_ = nullptr;  // none when the rates are equal
  std::vector<float> mixed_;                   // scratch, kept between chunks
  std::vector<float> resampled_;
};

}  // namespace quillmere::pulse
