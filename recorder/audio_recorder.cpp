#include "recorder/audio_recorder.h"

#include <string>

namespace quillmere {

namespace {
std::string queueLabel(std::string_view suffix) {
  return std::string(reverseDnsIdentifier) + std::string(suffix);
}
}  // namespace

AudioFormat outputFormat() {
  return AudioFormat(CommonFormat::int16, 16000.0, 1, true);
}

AudioRecorder::AudioRecorder(CaptureService& captureService, bool /*fileMode*/, int stdoutFd)
    : streamMode(std::nullopt),
      audioQueue(queueLabel(".system")),
      micQueue(queueLabel(".mic")),
      captureService_(captureService),
      stdoutFd_(stdoutFd) {}

AudioRecorder::AudioRecorder(CaptureService& captureService, StreamMode mode, int stdoutFd,
                             EchoCancellation echo)
    : streamMode(mode),
      audioQueue(queueLabel(".system")),
      micQueue(queueLabel(".mic")),
      captureService_(captureService),
      stdoutFd_(stdoutFd),
      echo_(echo) {}

AudioRecorder::~AudioRecorder() {
  // The stream goes first, as it delivers onto the queues; the queues then finish their work
  // while the lock and the file that the work uses still exist.
  scStream.reset();
  audioQueue.close();
  micQueue.close();
  audioFile.store(nullptr);
}

}  // namespace quillmere
