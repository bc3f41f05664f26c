#pragma once

#include <optional>

#include "audio/audio_format.h"
#include "audio/pcm_buffer.h"

namespace quillmere {

// Converts one buffer into the output format with a converter made for it alone. The output
// holds truncate(frames x out rate / in rate + 1) frames at most. Nothing when no converter or
// output buffer can be made, or the conversion fails.
std::optional<PcmBuffer> convertBuffer(const PcmBuffer& inputBuf, const AudioFormat& inputFmt,
                                       const AudioFormat& outFmt);

}  // namespace quillmere
