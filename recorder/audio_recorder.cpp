#include "recorder/audio_recorder.h"

#include <string>

namespace quillmere {

AudioFormat outputFormat() {
  return AudioFormat(CommonFormat::int16, 16000.0, 1, true);
}

AudioRecorder::AudioRecorder(CaptureService& captureService, bool /*fileMode*/, int stdoutFd)
    : streamMode(std::nullopt), captureService_(captureService), stdoutFd_(stdoutFd) {}

AudioRecorder::AudioRecorder(CaptureService& captureService, StreamMode mode, int stdoutFd,
                             EchoCancellation echo)
    : streamMode(mode),
      captureService_(captureService),
      stdoutFd_(stdoutFd),
      echo_(echo),
      stdout_(std::make_unique<AudioOutlet>(
          stdoutFd,
          mode == StreamMode::both ? AudioOutlet::Framing::framed : AudioOutlet::Framing::raw,
          stdoutBacklogSamples)) {}

AudioRecorder::~AudioRecorder() {
  // The stream goes first: once it is gone nothing is delivered, and the file and the outlet
  // that deliveries use can go.
  scStream.reset();
  audioFile.store(nullptr);
}

}  // namespace quillmere
