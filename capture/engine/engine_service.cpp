/*
 * Turns calls from any thread into events that the engine handles on the backend's loop. The first
 * need for the engine starts the backend through unreachable(); if that fails, callers get the
 * error directly and nothing is posted. A stream holds only a reference to its service and posts
 * through it even while being destroyed.
 */
#include "capture/engine/engine_service.h"

#include <utility>

namespace quillmere::engine {

namespace {

// A capture stream whose work the engine does: its calls become the engine's events.
class EngineCaptureStream final : public CaptureStream {
 public:
  EngineCaptureStream(EngineCaptureService& service, ContentFilter filter,
                      const StreamConfiguration& configuration)
      : service_(service) {
    // Asked before Configure is posted, since asking is what starts the loop; the answer is kept
    // for the stream's life.
    unreachable_ = service_.unreachable();
    if (!unreachable_)
      service_.ask(Configure{this, std::move(filter), configuration});
  }

  ~EngineCaptureStream() override {
    // Waited for: its outputs may go as soon as it has.
    if (!unreachable_)
      service_.ask(Release{}, true);
  }

  std::optional<Error> addStreamOutput(StreamOutput& output, StreamOutputType type) override {
    if (type != StreamOutputType::audio && type != StreamOutputType::microphone &&
        type != StreamOutputType::heardMicrophone)
      return Error("SoundServer", 3, "This capture service delivers audio only");
    if (unreachable_)
      return unreachable_;
    service_.ask(AddOutput{type, &output});
    // Says only that the event was posted, not that the engine has handled it.
    return std::nullopt;
  }

  void startCapture(CaptureCompletion completion) override {
    if (unreachable_) {
      // Runs on the caller's thread, before startCapture returns.
      completion(unreachable_);
      return;
    }
    service_.ask(StartCapture{std::move(completion)});
  }

  void stopCapture(CaptureCompletion completion) override {
    if (unreachable_) {
      // Nothing could have started, so stopping counts as success.
      completion(std::nullopt);
      return;
    }
    service_.ask(StopCapture{std::move(completion)});
  }

 private:
  EngineCaptureService& service_;
  std::optional<Error> unreachable_;
};

}  // namespace

// The engine refers to the backend, so backend_ is declared first: built before the engine,
// destroyed after it.
EngineCaptureService::EngineCaptureService(std::unique_ptr<Backend> backend)
    : backend_(std::move(backend)), engine_(std::make_unique<Engine>(*backend_)) {}

EngineCaptureService::~EngineCaptureService() {
  // Ends the loop while engine_ still exists, because the backend tells its events to it.
  if (started_)
    backend_->shutdown();
}

std::optional<Error> EngineCaptureService::unreachable() {
  std::lock_guard lock(mutex_);
  // One attempt only: a failure is kept and returned to every later caller, and the lock stops two
  // first callers from both starting.
  if (!started_ && !startFailure_) {
    try {
      backend_->start(*engine_);
      started_ = true;
    } catch (const Error& error) {
      startFailure_ = error;
    }
  }
  return startFailure_;
}

void EngineCaptureService::ask(FrontEvent event, bool wait) {
  auto work = [engine = engine_.get(), event = std::move(event)](OnLoop on) mutable {
    engine->ask(on, std::move(event));
  };
  if (wait)
    backend_->call(std::move(work));
  else
    backend_->post(std::move(work));
}

void EngineCaptureService::getShareableContent(bool, bool, ShareableContentCompletion completion) {
  if (auto error = unreachable()) {
    completion(std::nullopt, std::move(error));
    return;
  }
  ask(ContentQuery{std::move(completion)});
}

std::shared_ptr<CaptureStream> EngineCaptureService::makeStream(
    const ContentFilter& filter, const StreamConfiguration& configuration) {
  return std::make_shared<EngineCaptureStream>(*this, filter, configuration);
}

}  // namespace quillmere::engine
