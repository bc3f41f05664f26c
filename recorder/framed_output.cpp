#include "io/frame_header.h"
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
  const auto header = frameHeader(frameType, std::uint32_t(payload->size()));
  // Header and payload in one write, so the other queue cannot come between them.
  writeToStdout({header, *payload});
}

}  // namespace quillmere
