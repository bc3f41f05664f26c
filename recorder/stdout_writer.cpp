#include <cstring>
#include <string>

#include "recorder/audio_recorder.h"

namespace quillmere {

void AudioRecorder::writeToStdout(std::uint8_t frameType, std::span<const std::byte> samples) {
  // After a failed write the outlet writes nothing more: a reader never finds a frame that
  // follows a cut one. A closed reader never gets here: SIGPIPE ends the process first.
  if (const int error = stdout_->put(frameType, samples)) {
    outcome_.set(
        Error("Quillmere", 3,
              std::string("Could not write audio to standard output: ") + std::strerror(error)));
  }
}

}  // namespace quillmere
