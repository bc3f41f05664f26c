#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "audio/audio_format.h"
#include "audio/pcm_buffer.h"
#include "dsp/resampler.h"

namespace quillmere {

enum class ConverterInputStatus : int { haveData = 0, noDataNow = 1, endOfStream = 2 };
enum class ConverterOutputStatus : int {
  haveData = 0,
  inputRanDry = 1,
  endOfStream = 2,
  error = 3
};

// Asked for input with the number of packets wanted; sets the status and returns a buffer in the
// converter's input format (haveData) or nothing.
using InputProvider =
    std::function<const PcmBuffer*(std::uint32_t packetCount, ConverterInputStatus& status)>;

// Converts PCM of any supported sample type, layout, channel count and rate into another format
// with one channel or the same channel count. Each input is converted whole when it is handed
// over: nothing is held back between input requests.
class AudioConverter {
 public:
  // Nothing when the pair of formats cannot be converted.
  static std::unique_ptr<AudioConverter> make(const AudioFormat& from, const AudioFormat& to);

  // Fills `out` (in the output format) from the provider's input until the output is full
  // (haveData), the provider has no data now (inputRanDry) or ends the stream (endOfStream).
  // Never writes more than out's capacity; frames beyond it are lost. error on a mismatched
  // buffer.
  ConverterOutputStatus convert(PcmBuffer& out, const InputProvider& provider);

  bool resamples() const { return resampler_ != nullptr; }

 private:
  AudioConverter(const AudioFormat& from, const AudioFormat& to,
                 std::unique_ptr<Resampler> resampler);

  AudioFormat from_;
  AudioFormat to_;
  std::unique_ptr<Resampler> resampler_;  // none when the rates are equal
  std::vector<float> mixed_;
  std::vector<float> resampled_;
};

}  // namespace quillmere
