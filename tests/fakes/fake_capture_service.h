#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/api/capture.h"
#include "fakes/serial_queue.h"

namespace quillmere::testing {

// What a fake stream should do when it is used.
struct FakeStreamScript {
  std::map<StreamOutputType, Error> refusedOutputs;
  std::optional<Error> startError;
  std::optional<Error> stopError;
  bool completeStartTwice = false;  // a faulty service: the task must still resume once
  // Delivered as capture starts, before the start completes.
  std::vector<std::pair<StreamOutputType, SampleBuffer>> deliverOnStart;
};

// A capture stream that records what is asked of it and delivers buffers on demand, one at a
// time and in order on a delivery thread of its own, as the real service does on its loop.
class FakeCaptureStream final : public CaptureStream,
                                public std::enable_shared_from_this<FakeCaptureStream> {
 public:
  struct AddedOutput {
    StreamOutput* output;
    StreamOutputType type;
  };

  FakeCaptureStream(std::vector<std::string>& calls, std::mutex& callsMutex,
                    FakeStreamScript script, SerialQueue& delivery)
      : calls_(calls), callsMutex_(callsMutex), script_(std::move(script)), delivery_(delivery) {}

  std::optional<Error> addStreamOutput(StreamOutput& output, StreamOutputType type) override;
  void startCapture(CaptureCompletion completion) override;
  void stopCapture(CaptureCompletion completion) override;

  // Hands a buffer to the output registered for `type`, on the delivery thread, as the service
  // does. False when no output of that type was added.
  bool deliver(StreamOutputType type, SampleBuffer buffer);
  // Capture stops on its own: the first output hears why, after what was delivered before.
  // False when no output was added.
  bool failCapture(Error error);
  // Returns once the delivery thread has run what was handed to it before.
  void drain();

  std::vector<AddedOutput> outputs() const;

 private:
  void log(std::string entry);

  std::vector<std::string>& calls_;
  std::mutex& callsMutex_;
  FakeStreamScript script_;
  mutable std::mutex mutex_;
  std::vector<AddedOutput> outputs_;
  SerialQueue& delivery_;
};

// A capture service scripted by the test: it answers with `content` or `contentError` and makes
// FakeCaptureStreams that follow `streamScript`, delivering on one thread of its own (so it
// must outlive what its streams deliver to, and the pool that the completions it fires resume
// tasks on must outlive it). Every call is logged in order.
class FakeCaptureService final : public CaptureService {
 public:
  std::optional<ShareableContent> content = ShareableContent{{Display{"display-1", "Display 1"}}};
  std::optional<Error> contentError;
  FakeStreamScript streamScript;

  void getShareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly,
                           ShareableContentCompletion completion) override;
  std::shared_ptr<CaptureStream> makeStream(const ContentFilter& filter,
                                            const StreamConfiguration& configuration) override;

  std::vector<std::string> calls() const;
  std::shared_ptr<FakeCaptureStream> stream() const;
  std::optional<ContentFilter> filter() const;
  std::optional<StreamConfiguration> configuration() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::shared_ptr<FakeCaptureStream> stream_;
  std::optional<ContentFilter> filter_;
  std::optional<StreamConfiguration> configuration_;
  SerialQueue delivery_{"fake.delivery"};
};

std::string toString(StreamOutputType type);

}  // namespace quillmere::testing
