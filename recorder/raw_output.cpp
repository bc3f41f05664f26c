#include "platform/output.h"
#include "recorder/audio_recorder.h"

namespace quillmere {

void AudioRecorder::writeRawToStdout(PcmBuffer& inputBuf, const AudioFormat& inputFmt,
                                     const AudioFormat& outFmt) {
  const auto bytes = convertToInt16PCM(inputBuf, inputFmt, outFmt);
  if (!bytes)
    return;
  std::lock_guard lock(stdoutLock);
  writeAll(stdoutFd_, *bytes);
}

}  // namespace quillmere
