#include "recorder/audio_recorder.h"
#include "recorder/convert.h"

namespace quillmere {

void AudioRecorder::writeToFile(PcmBuffer& inputBuf, const AudioFormat& inputFmt,
                                const AudioFormat& outFmt) {
  // Our own reference: the file stays open until this write ends, even if record() lets go.
  const std::shared_ptr<AudioFile> file = audioFile.load();
  if (!file)
    return;
  // Write failures are dropped: the recording goes on with the next buffer.
  if (inputFmt == outFmt) {
    file->writeFromBuffer(inputBuf);
    return;
  }
  if (auto converted = convertBuffer(inputBuf, inputFmt, outFmt))
    file->writeFromBuffer(*converted);
}

}  // namespace quillmere
