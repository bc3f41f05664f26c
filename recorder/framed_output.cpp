#include "recorder/audio_recorder.h"

namespace quillmere {

void AudioRecorder::writeFramedToStdout(PcmBuffer& inputBuf, const AudioFormat& inputFmt,
                                        const AudioFormat& outFmt, std::uint8_t frameType) {
  std::optional<PcmBuffer> converted;
  const auto payload = convertToInt16PCM(inputBuf, inputFmt, outFmt, converted);
  if (!payload)
    return;
  // A payload the length field cannot describe is never produced: buffers are far smaller.
  if (payload->size() > UINT32_MAX)
    return;
  // The outlet writes the header and the payload together, as one frame.
  writeToStdout(frameType, *payload);
}

}  // namespace quillmere
