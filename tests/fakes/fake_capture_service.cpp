/*
 * Answers capture calls from a test's script while logging them, so the test can check what was
 * asked and in what order. The service and the streams it makes append to one call list under the
 * service's mutex, which each stream holds by reference; a stream's own mutex guards just its
 * outputs. Buffers and stop errors pass through the service's serial delivery queue, while
 * completions run directly on the caller's thread. A stream must therefore not be used after its
 * service is gone.
 */
#include "fakes/fake_capture_service.h"

#include <future>

namespace quillmere::testing {

// Values outside the enumerators fall past the switch, so a cast 42 reads "type 42".
std::string toString(StreamOutputType type) {
  switch (type) {
    case StreamOutputType::screen:
      return "screen";
    case StreamOutputType::audio:
      return "audio";
    case StreamOutputType::microphone:
      return "microphone";
    case StreamOutputType::heardMicrophone:
      return "heard microphone";
  }
  return "type " + std::to_string(int(type));
}

void FakeCaptureStream::log(std::string entry) {
  std::lock_guard lock(callsMutex_);
  calls_.push_back(std::move(entry));
}

std::optional<Error> FakeCaptureStream::addStreamOutput(StreamOutput& output,
                                                        StreamOutputType type) {
  log("addStreamOutput " + toString(type));
  // A refused output is logged but never registered, so a later deliver() for its type finds no
  // target through it.
  if (auto refused = script_.refusedOutputs.find(type); refused != script_.refusedOutputs.end()) {
    return refused->second;
  }
  std::lock_guard lock(mutex_);
  outputs_.push_back({&output, type});
  return std::nullopt;
}

void FakeCaptureStream::startCapture(CaptureCompletion completion) {
  log("startCapture");
  if (!script_.startError) {
    for (auto& [type, buffer] : script_.deliverOnStart)
      deliver(type, buffer);
  }
  // The scripted buffers are only queued by now, not waited for, so this completion can run before
  // the output has received them.
  completion(script_.startError);
  if (script_.completeStartTwice)
    completion(Error("Fake", 99, "completed twice"));
}

void FakeCaptureStream::stopCapture(CaptureCompletion completion) {
  log("stopCapture");
  // Like the real service: the stop completes once what was queued has been delivered.
  drain();
  completion(script_.stopError);
}

// If a type was added twice, the last one added gets the buffer. The queued task keeps the stream
// alive but holds the output as a bare pointer, so the output must last until the task has run.
bool FakeCaptureStream::deliver(StreamOutputType type, SampleBuffer buffer) {
  std::optional<AddedOutput> target;
  {
    std::lock_guard lock(mutex_);
    for (const auto& added : outputs_) {
      if (added.type == type)
        target = added;
    }
  }
  if (!target)
    return false;
  delivery_.dispatch(
      [self = shared_from_this(), output = target->output, type, buffer = std::move(buffer)] {
        output->didOutputSampleBuffer(*self, buffer, type);
      });
  return true;
}

bool FakeCaptureStream::failCapture(Error error) {
  const auto added = outputs();
  if (added.empty())
    return false;
  const AddedOutput first = added.front();
  delivery_.dispatch([self = shared_from_this(), output = first.output, error] {
    output->didStopWithError(*self, error);
  });
  return true;
}

// Calling this on the delivery thread would deadlock, as the marker task could not run until the
// wait ended.
void FakeCaptureStream::drain() {
  std::promise<void> done;
  delivery_.dispatch([&done] { done.set_value(); });
  done.get_future().wait();
}

std::vector<FakeCaptureStream::AddedOutput> FakeCaptureStream::outputs() const {
  std::lock_guard lock(mutex_);
  return outputs_;
}

void FakeCaptureService::getShareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly,
                                             ShareableContentCompletion completion) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::string("getShareableContent ") +
                     (excludeDesktopWindows ? "true" : "false") + " " +
                     (onScreenWindowsOnly ? "true" : "false"));
  }
  // The lock is released first, so a completion may call back into the service. An error wins over
  // content when both are set.
  if (contentError) {
    completion(std::nullopt, contentError);
  } else {
    completion(content, std::nullopt);
  }
}

std::shared_ptr<CaptureStream> FakeCaptureService::makeStream(
    const ContentFilter& filter, const StreamConfiguration& configuration) {
  std::lock_guard lock(mutex_);
  calls_.push_back("makeStream " + filter.display.id);
  filter_ = filter;
  configuration_ = configuration;
  // The script is copied here, so later changes to streamScript affect only streams made
  // afterwards.
  stream_ = std::make_shared<FakeCaptureStream>(calls_, mutex_, streamScript, delivery_);
  return stream_;
}

std::vector<std::string> FakeCaptureService::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::shared_ptr<FakeCaptureStream> FakeCaptureService::stream() const {
  std::lock_guard lock(mutex_);
  return stream_;
}

std::optional<ContentFilter> FakeCaptureService::filter() const {
  std::lock_guard lock(mutex_);
  return filter_;
}

std::optional<StreamConfiguration> FakeCaptureService::configuration() const {
  std::lock_guard lock(mutex_);
  return configuration_;
}

}  // namespace quillmere::testing
