#include <algorithm>

#include "recorder/audio_recorder.h"
#include "recorder/convert.h"

namespace quillmere {

void AudioRecorder::writeToFile(PcmBuffer& inputBuf, const AudioFormat& inputFmt,
                                const AudioFormat& outFmt) {
  // Our own reference: the file stays open until this write ends, even if record() lets go.
  const std::shared_ptr<AudioFile> file = audioFile.load();
  if (!file)
    return;
  // Complete, or failed: nothing more goes in.
  const std::uint64_t left = fileFramesLeft_.load();
  if (left == 0)
    return;
  const PcmBuffer* samples = &inputBuf;
  std::optional<PcmBuffer> converted;
  if (inputFmt != outFmt) {
    converted = convertBuffer(inputBuf, inputFmt, outFmt);
    if (!converted)
      return;
    samples = &*converted;
  }
  // The buffer that completes the recording is cut to length.
  const auto frames = std::uint32_t(std::min<std::uint64_t>(samples->frameLength(), left));
  if (auto error = file->writeFrames(*samples, frames)) {
    fileFramesLeft_ = 0;
    outcome_.set(std::move(*error));
    return;
  }
  fileFramesLeft_ = left - frames;
  if (left == frames)
    outcome_.set(std::nullopt);
}

}  // namespace quillmere
