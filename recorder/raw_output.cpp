/*
 * Sends one captured buffer to standard output as bare 16-bit samples, or drops it when none can
 * be had.
 */
#include "recorder/audio_recorder.h"

namespace quillmere {

void AudioRecorder::writeRawToStdout(PcmBuffer& inputBuf, const AudioFormat& inputFmt,
                                     const AudioFormat& outFmt) {
  // Backs the span in bytes after a conversion, so it must outlive the write.
  std::optional<PcmBuffer> converted;
  const auto bytes = convertToInt16PCM(inputBuf, inputFmt, outFmt, converted);
  if (!bytes)
    return;
  writeToStdout(1, *bytes);
}

}  // namespace quillmere
