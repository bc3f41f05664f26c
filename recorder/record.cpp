#include <string>

#include "main/status.h"
#include "platform/async.h"
#include "recorder/audio_recorder.h"
#include "recorder/wait_length.h"

namespace quillmere {

Task<> AudioRecorder::record(FileLocation to, double seconds) {
  // A length that cannot be waited is refused before a file or a capture exists.
  const auto nanoseconds = waitLengthNanoseconds(seconds);
  if (!nanoseconds)
    throw invalidDurationError(seconds);

  const AudioFormat format = outputFormat();
  audioFile.store(AudioFile::createForWriting(to, format));

  co_await startStream();
  errPrint(startedLine);

  co_await sleepFor(*nanoseconds);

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

  // Dropping the last reference closes the file; a write still running holds its own.
  audioFile.store(nullptr);
  errPrint(std::string(donePrefix) + to.path.string());
}

}  // namespace quillmere
