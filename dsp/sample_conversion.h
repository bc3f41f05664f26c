#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "audio/audio_format.h"
#include "audio/pcm_buffer.h"

namespace quillmere {

// Appends `frames` frames read from `planes` (laid out as `format` says) to `out` as interleaved
// float samples in [-1, 1) scale. With outChannels 1 the channels are averaged; otherwise
// outChannels must equal the format's channel count.
void appendAsFloat(const AudioFormat& format, std::span<const std::span<const std::byte>> planes,
                   std::uint32_t frames, std::uint32_t outChannels, std::vector<float>& out);

// Same, for the first frameLength frames of a buffer.
void appendAsFloat(const PcmBuffer& buffer, std::uint32_t outChannels, std::vector<float>& out);

// Writes interleaved float frames into `out` from frame `atFrame` on, in out's sample type and
// layout. Integers are rounded to nearest and clipped: 1.0 and above give the largest value,
// -1.0 and below the smallest; not-a-number gives 0.
void storeFromFloat(std::span<const float> frames, PcmBuffer& out, std::uint32_t atFrame);

// One float sample as a 16-bit integer, rounded and clipped as above.
std::int16_t floatToInt16(float sample);

}  // namespace quillmere
