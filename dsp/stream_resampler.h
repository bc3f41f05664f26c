#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

struct SpeexResamplerState_;

namespace quillmere {

// Brings one record stream's interleaved float32 frames from the device's rate and channels to
// 16-bit mono samples at the wanted rate as they come. One per record stream, for the stream's
// whole life, so the filter's state carries across chunks: no clicks at chunk boundaries and no
// lost fractions of a frame.
//
// The filter is libspeexdsp's at quality 6: flat to 7 kHz, images and aliases more than 110 dB
// down, and 3 ms of delay. It works on each sample as it comes in, where a block-based one holds
// back a block: at 20 ms chunks the best filter of libsoxr with that band and rejection adds
// 8 ms, this one 3. At the nominal ratio (48 kHz to 16 kHz is exactly 3:1) it runs its fast path,
// a table of the filter's phases; steered off it, to follow a device whose clock is not the time
// line's, it interpolates between phases, which costs about four times as much.
class StreamResampler {
 public:
  // Throws Error when no resampler can be made for these rates.
  StreamResampler(std::uint32_t inRate, std::uint32_t inChannels, std::uint32_t outRate);
  ~StreamResampler();
  StreamResampler(const StreamResampler&) = delete;
  StreamResampler& operator=(const StreamResampler&) = delete;

  std::uint32_t inRate() const { return inRate_; }
  std::uint32_t inChannels() const { return inChannels_; }

  // Interleaved device frames in; the converted samples that are ready, appended to out.
  void process(std::span<const float> frames, std::vector<std::int16_t>& out);
  // The same for 16-bit samples of a mono stream (one already on the time line, to another rate).
  void process(std::span<const std::int16_t> samples, std::vector<std::int16_t>& out);

  // Takes the device's frames as if they came at `scale` times its nominal rate (above 1 for a
  // clock that runs fast), to a few parts in a billion, with the filter's phase carried across
  // the change. Exactly 1 keeps (or puts it back on) the fast path until it is first steered;
  // once steered it stays on the fine path, where a return to small terms would round the phase.
  void setRateScale(double scale);
  double rateScale() const { return scale_; }
  // Whether it interpolates between the filter's phases.
  bool steered() const { return steered_; }

 private:
  std::uint32_t inRate_;
  std::uint32_t inChannels_;
  std::uint32_t outRate_;
  double scale_ = 1.0;
  bool steered_ = false;
  SpeexResamplerState_* resampler_ = nullptr;
  std::vector<float> mixed_;  // scratch, kept between chunks
  std::vector<float> resampled_;
};

}  // namespace quillmere
