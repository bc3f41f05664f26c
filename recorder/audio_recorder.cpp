#include "recorder/audio_recorder.h"

#include <string>

namespace quillmere {

AudioFormat outputFormat(std::uint32_t rate) {
  return AudioFormat(CommonFormat::int16, double(rate), 1, true);
}

AudioRecorder::AudioRecorder(CaptureService& captureService, bool /*fileMode*/, int stdoutFd,
                             std::uint32_t rate)
    : streamMode(std::nullopt),
      captureService_(captureService),
      stdoutFd_(stdoutFd),
      outputFormat_(outputFormat(rate)) {}

AudioRecorder::AudioRecorder(CaptureService& captureService, StreamMode mode, int stdoutFd,
                             EchoCancellation echo, std::uint32_t rate)
    : streamMode(mode),
      captureService_(captureService),
      stdoutFd_(stdoutFd),
      echo_(echo),
      outputFormat_(outputFormat(rate)),
      stdout_(std::make_unique<AudioOutlet>(
          stdoutFd,
          mode == StreamMode::both ? AudioOutlet::Framing::framed : AudioOutlet::Framing::raw,
          stdoutBacklogSeconds * rate)) {}

AudioRecorder::~AudioRecorder() {
  // The stream goes first: once it is gone nothing is delivered, and the file and the outlet
  // that deliveries use can go.
  scStream.reset();
  audioFile.store(nullptr);
}

}  // namespace quillmere
