// The capture service in this process, against a private sound server: letting it go at any
// moment (streams being made, ended, questions out) is correct on its own, without the _exit
// that ends the tool; and the server holds none of its streams afterwards.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "capture/pulse/pulse_capture_service.h"
#include "e2e/stream_reading.h"
#include "e2e/tool.h"
#include "support/sound_server.h"

namespace quillmere::testing {
namespace {

// Counts what a capture stream delivers.
class Counter final : public StreamOutput {
 public:
  void didOutputSampleBuffer(CaptureStream&, const SampleBuffer& buffer,
                             StreamOutputType) override {
    samples += std::size_t(buffer.numSamples());
  }
  void didStopWithError(CaptureStream&, const Error&) override {}
  std::atomic<std::size_t> samples{0};
};

// Waits for a completion handed to the service.
struct Waiter {
  std::mutex mutex;
  std::condition_variable done;
  bool fired = false;
  std::optional<Error> error;
  CaptureCompletion handler() {
    return [this](std::optional<Error> e) {
      std::lock_guard lock(mutex);
      fired = true;
      error = std::move(e);
      done.notify_all();
    };
  }
  bool wait() {
    std::unique_lock lock(mutex);
    return done.wait_for(lock, 10s, [&] { return fired; });
  }
};

class InProcess : public OnEachServer {
 protected:
  InProcess() {
    for (const auto& [name, value] : server_.environment().set)
      ::setenv(name.c_str(), value.c_str(), 1);
    for (const auto& name : server_.environment().unset)
      ::unsetenv(name.c_str());
  }
  SoundServer server_{{.kind = kind()}};
};

TEST_P(InProcess, LettingGoAtAnyMomentLeavesNothingBehind) {
  server_.addSink("second_out");
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    Counter counter;
    auto service = makePulseCaptureService();
    StreamConfiguration configuration;
    configuration.captureMicrophone = true;
    auto stream = service->makeStream({Display{SoundServer::kSinkName, ""}}, configuration);
    ASSERT_FALSE(stream->addStreamOutput(counter, StreamOutputType::audio));
    ASSERT_FALSE(stream->addStreamOutput(counter, StreamOutputType::microphone));
    Waiter started;
    stream->startCapture(started.handler());
    if (round % 2 == 1) {
      // Let go while it is still starting.
      stream.reset();
      service.reset();
      continue;
    }
    ASSERT_TRUE(started.wait());
    ASSERT_FALSE(started.error) << started.error->description();
    // Switches that make streams and end others, then let go in the middle of them.
    for (int i = 0; i < 3; ++i)
      server_.setDefaultSink(i % 2 == 0 ? "second_out" : SoundServer::kSinkName);
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 10));
    stream.reset();
    service.reset();
  }
  // The connection went with the service, and every stream with it.
  const auto pid = ::getpid();
  EXPECT_TRUE(eventually([&] { return server_.recordStreamSources(pid).empty(); }, 5s));
}

QUILLMERE_ON_EACH_SERVER(InProcess);

}  // namespace
}  // namespace quillmere::testing
