#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "platform/audio_format.h"
#include "platform/resampler.h"

namespace quillmere::pulse {

// Brings one record stream's float32 chunks from the device's rate and channels to the
// configured ones. One per stream, for the stream's whole life, so the filter's state carries
// across chunks: no clicks at chunk boundaries and no lost fractions of a frame.
class StreamResampler {
 public:
  // Channels are mixed down when `outChannels` is 1; any other count keeps the device's.
  StreamResampler(double inRate, std::uint32_t inChannels, double outRate,
                  std::uint32_t outChannels);

  const AudioFormat& outputFormat() const { return outFormat_; }
  bool resamples() const { return resampler_ != nullptr; }

  // Interleaved float32 device frames in; the converted frames that are ready, appended to out.
  void process(std::span<const std::byte> chunk, std::vector<float>& out);
  // The tail the filter still holds, at the end of the stream.
  void flush(std::vector<float>& out);

 private:
  AudioFormat inFormat_;
  AudioFormat outFormat_;
  std::unique_ptr<Resampler> resampler_;  // none when the device already runs at the out rate
  std::vector<float> mixed_;
};

}  // namespace quillmere::pulse
