#include <string>

#include "recorder/audio_recorder.h"
#include "recorder/recording_length.h"
#include "util/async.h"
#include "util/status.h"

namespace quillmere {

Task<> AudioRecorder::record(FileLocation to, double seconds) {
  // A length that cannot be one is refused before a file or a capture exists.
  const AudioFormat& format = outputFormat_;
  const auto frames = recordingFrames(seconds, format.sampleRate());
  if (!frames)
    throw invalidDurationError(seconds);

  // Written under a new name until capture runs, so a failed start leaves the target alone.
  const auto file = AudioFile::createForWriting(to, format);
  fileFramesLeft_ = *frames;
  audioFile.store(file);

  std::exception_ptr startFailure;
  try {
    co_await startStream();
  } catch (...) {
    startFailure = std::current_exception();
  }
  if (startFailure) {
    file->discard();
    std::rethrow_exception(startFailure);
  }
  if (auto error = file->commit()) {
    file->discard();
    throw *error;
  }
  errPrint(startedLine);

  // The recording ends when the file holds every frame, however late the output delivers
  // them, or when capture or a write fails for good.
  if (*frames > 0) {
    auto finished = outcome_.wait();
    const auto failure = co_await std::move(finished);
    if (failure)
      throw *failure;
  }

  if (auto stream = scStream) {
    // Made before the co_await: GCC 12 destroys such temporaries twice inside it.
    auto stop =
        awaitOnce<std::optional<Error>>([stream](OnceCompletion<std::optional<Error>> done) {
          stream->stopCapture([done](std::optional<Error> error) { done(std::move(error)); });
        });
    auto stopError = co_await std::move(stop);
    if (stopError)
      throw *stopError;
  }

  // No write can be running now: the stop completed after the last one.
  audioFile.store(nullptr);
  if (auto error = file->close())
    throw *error;
  errPrint(std::string(donePrefix) + to.path.string());
}

}  // namespace quillmere
