#include <cstring>
#include <string>

#include "io/write_all.h"
#include "recorder/audio_recorder.h"

namespace quillmere {

void AudioRecorder::writeToStdout(std::initializer_list<std::span<const std::byte>> pieces) {
  std::lock_guard lock(stdoutLock);
  // After a failed write nothing more goes out: a reader must never find a frame that follows
  // a cut one.
  if (stdoutFailed_)
    return;
  // A closed reader never gets here: SIGPIPE ends the process first.
  if (const int error = writeAll(stdoutFd_, pieces)) {
    stdoutFailed_ = true;
    outcome_.set(
        Error("Quillmere", 3,
              std::string("Could not write audio to standard output: ") + std::strerror(error)));
  }
}

}  // namespace quillmere
