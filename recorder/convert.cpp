#include "recorder/convert.h"

#include <cmath>

#include "dsp/audio_converter.h"
#include "recorder/audio_recorder.h"

namespace quillmere {

std::optional<PcmBuffer> convertBuffer(const PcmBuffer& inputBuf, const AudioFormat& inputFmt,
                                       const AudioFormat& outFmt) {
  auto converter = AudioConverter::make(inputFmt, outFmt);
  if (!converter)
    return std::nullopt;

  const double capacity =
      double(inputBuf.frameLength()) * outFmt.sampleRate() / inputFmt.sampleRate() + 1.0;
  // Only a broken rate gets here; such a buffer is dropped like any other that cannot be used.
  if (!std::isfinite(capacity) || !(capacity > -1.0) || !(capacity < 4294967296.0)) {
    return std::nullopt;
  }
  auto output = PcmBuffer::make(outFmt, std::uint32_t(capacity));
  if (!output)
    return std::nullopt;

  // The input goes out once; later requests hear "no data now", so nothing is flushed.
  bool supplied = false;
  const auto status = converter->convert(
      *output, [&](std::uint32_t, ConverterInputStatus& inputStatus) -> const PcmBuffer* {
        if (supplied) {
          inputStatus = ConverterInputStatus::noDataNow;
          return nullptr;
        }
        supplied = true;
        inputStatus = ConverterInputStatus::haveData;
        return &inputBuf;
      });
  if (status == ConverterOutputStatus::error)
    return std::nullopt;
  return output;
}

std::optional<std::span<const std::byte>> AudioRecorder::convertToInt16PCM(
    PcmBuffer& inputBuf, const AudioFormat& inputFmt, const AudioFormat& outFmt,
    std::optional<PcmBuffer>& converted) {
  // What the capture service delivers is already 16 kHz mono 16-bit: no converter, no copy.
  const PcmBuffer* samples = &inputBuf;
  if (inputFmt != outFmt) {
    converted = convertBuffer(inputBuf, inputFmt, outFmt);
    if (!converted)
      return std::nullopt;
    samples = &*converted;
  }
  if (samples->frameLength() == 0 || samples->format().commonFormat() != CommonFormat::int16)
    return std::nullopt;
  return samples->plane(0).first(std::size_t{samples->frameLength()} * sizeof(std::int16_t));
}

}  // namespace quillmere
