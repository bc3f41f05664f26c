#include <utility>

#include "recorder/audio_recorder.h"
#include "util/async.h"

namespace quillmere {

namespace {

struct ContentResult {
  std::optional<ShareableContent> content;
  std::optional<Error> error;
};

Error noDisplayError() {
  return Error("Quillmere", 1, "No display found");
}

}  // namespace

Task<> AudioRecorder::startStream() {
  // Each operation is made before its co_await: GCC 12 destroys temporaries with destructors
  // twice when they stand in the awaited expression.
  auto contentRequest = awaitOnce<ContentResult>([this](OnceCompletion<ContentResult> done) {
    captureService_.getShareableContent(
        false, false, [done](std::optional<ShareableContent> content, std::optional<Error> error) {
          done(ContentResult{std::move(content), std::move(error)});
        });
  });
  auto [content, contentError] = co_await std::move(contentRequest);
  if (contentError)
    throw *contentError;
  // A service that reports neither content nor error has found nothing to capture.
  if (!content || content->displays.empty())
    throw noDisplayError();
  const Display display = content->displays.front();

  StreamConfiguration configuration;
  configuration.capturesAudio = true;
  configuration.excludesCurrentProcessAudio = false;
  configuration.sampleRate = int(outputFormat_.sampleRate());
  configuration.channelCount = 1;
  configuration.width = 2;
  configuration.height = 2;
  configuration.minimumFrameInterval = std::chrono::seconds(1);
  configuration.outputDevice = outputDevice_;
  configuration.microphoneDevice = microphoneDevice_;
  configuration.eventsFd = eventsFd_;
  if (streamMode == StreamMode::both) {
    configuration.captureMicrophone = true;
    configuration.cancelsEcho = echo_ != EchoCancellation::off;
    configuration.keepsHeardMicrophone = echo_ == EchoCancellation::keep;
  }

  // The whole display, only what the named applications play of it, or all but what the
  // excluded ones play.
  const ContentFilter filter{display, applications_, excludedApplications_};
  scStream = captureService_.makeStream(filter, configuration);

  if (auto error = scStream->addStreamOutput(*this, StreamOutputType::audio)) {
    throw *error;
  }
  if (streamMode == StreamMode::both) {
    if (auto error = scStream->addStreamOutput(*this, StreamOutputType::microphone)) {
      throw *error;
    }
    if (echo_ == EchoCancellation::keep) {
      if (auto error = scStream->addStreamOutput(*this, StreamOutputType::heardMicrophone))
        throw *error;
    }
  }

  auto start = awaitOnce<std::optional<Error>>(
      [stream = scStream](OnceCompletion<std::optional<Error>> done) {
        stream->startCapture([done](std::optional<Error> error) { done(std::move(error)); });
      });
  auto startError = co_await std::move(start);
  if (startError)
    throw *startError;
}

}  // namespace quillmere
