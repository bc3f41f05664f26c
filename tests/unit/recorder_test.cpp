#include "recorder/audio_recorder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ostream>

#include "fakes/fake_capture_service.h"
#include "unit/test_helpers.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using testing::FakeCaptureService;
using testing::StderrCapture;
using testing::TaskDriver;

Task<> streaming(std::shared_ptr<AudioRecorder> recorder) {
  co_await recorder->startStreaming();
}

// Ends a stream that would go on for ever, as capture that stops for good does: the task, which
// holds the recorder, finishes and lets it go.
void endStreaming(FakeCaptureService& service, std::future<std::exception_ptr>& task) {
  ASSERT_TRUE(service.stream()->failCapture(Error("Test", 0, "the test is over")));
  EXPECT_EQ(task.wait_for(5s), std::future_status::ready);
}

struct ModeCase {
  const char* name;
  std::optional<StreamMode> mode;
  std::vector<std::string> outputs;
  // Test names say which case failed; the bytes of the struct would not.
  friend void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }
};

const ModeCase modeCases[] = {
    {"FileMode", std::nullopt, {"addStreamOutput audio"}},
    {"SystemOnly", StreamMode::systemOnly, {"addStreamOutput audio"}},
    {"Both", StreamMode::both, {"addStreamOutput audio", "addStreamOutput microphone"}},
};

std::shared_ptr<AudioRecorder> makeRecorder(CaptureService& service,
                                            std::optional<StreamMode> mode) {
  if (mode)
    return std::make_shared<AudioRecorder>(service, *mode);
  return std::make_shared<AudioRecorder>(service, true);
}

class StartCapture : public ::testing::TestWithParam<ModeCase> {};

// The service is asked in a fixed order, with fixed values; the microphone only in `both` mode.
TEST_P(StartCapture, ConfiguresAndStartsInOrder) {
  const ModeCase& c = GetParam();
  // The pool first, so it outlives the service: its delivery thread may still be leaving a
  // completion it fired when the task has ended.
  TaskDriver driver;
  FakeCaptureService service;
  service.content = ShareableContent{{{"first", "First"}, {"second", "Second"}}};
  auto recorder = makeRecorder(service, c.mode);
  StderrCapture stderrText;
  // startStreaming runs the setup for every mode; it only differs in what comes after.
  auto task = driver.start(streaming(recorder));
  ASSERT_TRUE(stderrText.waitFor("STARTED\n"));
  EXPECT_EQ(task.wait_for(0s), std::future_status::timeout);  // streams for ever

  std::vector<std::string> expected = {"getShareableContent false false", "makeStream first"};
  expected.insert(expected.end(), c.outputs.begin(), c.outputs.end());
  expected.push_back("startCapture");
  EXPECT_EQ(service.calls(), expected);
  EXPECT_EQ(stderrText.finish(), "STARTED\n");

  const StreamConfiguration config = *service.configuration();
  EXPECT_TRUE(config.capturesAudio);
  EXPECT_FALSE(config.excludesCurrentProcessAudio);
  EXPECT_EQ(config.sampleRate, 16000);
  EXPECT_EQ(config.channelCount, 1);
  EXPECT_EQ(config.width, 2u);
  EXPECT_EQ(config.height, 2u);
  EXPECT_EQ(config.minimumFrameInterval, 1s);
  EXPECT_EQ(config.captureMicrophone,
            c.mode == StreamMode::both ? std::optional(true) : std::nullopt);
  EXPECT_FALSE(config.cancelsEcho);
  EXPECT_EQ(service.filter()->display.id, "first");
  endStreaming(service, task);
}

// Asked for, echo cancellation goes to the capture service with the microphone; the recorder
// itself does nothing with it.
TEST(StartCapture, AsksForEchoCancellationWithTheMicrophone) {
  // Outlives the service (see above).
  TaskDriver driver;
  FakeCaptureService service;
  auto recorder = std::make_shared<AudioRecorder>(service, StreamMode::both, STDOUT_FILENO,
                                                  EchoCancellation::on);
  StderrCapture stderrText;
  auto task = driver.start(streaming(recorder));
  ASSERT_TRUE(stderrText.waitFor("STARTED\n"));
  EXPECT_EQ(stderrText.finish(), "STARTED\n");
  const StreamConfiguration config = *service.configuration();
  EXPECT_EQ(config.captureMicrophone, std::optional(true));
  EXPECT_TRUE(config.cancelsEcho);
  endStreaming(service, task);
}

INSTANTIATE_TEST_SUITE_P(Modes, StartCapture, ::testing::ValuesIn(modeCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
  const char* name;
  std::function<void(FakeCaptureService&)> script;
  std::string description;
  std::vector<std::string> calls;
  bool streamKept;
  // Test names say which case failed; the bytes of the struct would not.
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

const Error serviceError("Service", 42, "The user declined capture");

const FailureCase failureCases[] = {
    {"ContentRequestFails",
     [](FakeCaptureService& s) { s.contentError = serviceError; },
     "The user declined capture",
     {"getShareableContent false false"},
     false},
    {"NoDisplay",
     [](FakeCaptureService& s) { s.content = ShareableContent{}; },
     "No display found",
     {"getShareableContent false false"},
     false},
    {"AudioOutputRefused",
     [](FakeCaptureService& s) {
       s.streamScript.refusedOutputs.emplace(StreamOutputType::audio, serviceError);
     },
     "The user declined capture",
     {"getShareableContent false false", "makeStream display-1", "addStreamOutput audio"},
     true},
    {"MicrophoneRefused",
     [](FakeCaptureService& s) {
       s.streamScript.refusedOutputs.emplace(StreamOutputType::microphone,
                                             Error("SoundServer", 5, "No microphone found"));
     },
     "No microphone found",
     {"getShareableContent false false", "makeStream display-1", "addStreamOutput audio",
      "addStreamOutput microphone"},
     true},
    {"StartRefused",
     [](FakeCaptureService& s) { s.streamScript.startError = serviceError; },
     "The user declined capture",
     {"getShareableContent false false", "makeStream display-1", "addStreamOutput audio",
      "addStreamOutput microphone", "startCapture"},
     true},
};

class StartFailure : public ::testing::TestWithParam<FailureCase> {};

// Every failure passes up unchanged and stops the setup where it happened; no "STARTED".
TEST_P(StartFailure, PassesTheErrorUpUnchanged) {
  const FailureCase& c = GetParam();
  // Outlives the service (see above).
  TaskDriver driver;
  FakeCaptureService service;
  c.script(service);
  auto recorder = makeRecorder(service, StreamMode::both);
  StderrCapture stderrText;
  const auto failure = driver.run(streaming(recorder));
  EXPECT_EQ(testing::describe(failure), c.description);
  EXPECT_EQ(service.calls(), c.calls);
  EXPECT_EQ(service.stream() != nullptr, c.streamKept);
  EXPECT_EQ(stderrText.finish(), "");
}

INSTANTIATE_TEST_SUITE_P(Failures, StartFailure, ::testing::ValuesIn(failureCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StartCapture, NoDisplayIsTheToolsOwnError) {
  // Outlives the service (see above).
  TaskDriver driver;
  FakeCaptureService service;
  service.content = ShareableContent{};
  auto recorder = makeRecorder(service, StreamMode::systemOnly);
  try {
    std::rethrow_exception(driver.run(streaming(recorder)));
  } catch (const Error& error) {
    EXPECT_EQ(error.domain(), "Quillmere");
    EXPECT_EQ(error.code(), 1);
    EXPECT_EQ(error.description(), "No display found");
  }
}

// A service that completes the start twice resumes the task once: one "STARTED".
TEST(StartCapture, ADoubleCompletionResumesOnce) {
  // Outlives the service (see above).
  TaskDriver driver;
  FakeCaptureService service;
  service.streamScript.completeStartTwice = true;
  auto recorder = makeRecorder(service, StreamMode::systemOnly);
  StderrCapture stderrText;
  auto task = driver.start(streaming(recorder));
  ASSERT_TRUE(stderrText.waitFor("STARTED\n"));
  EXPECT_EQ(task.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(stderrText.finish(), "STARTED\n");
  endStreaming(service, task);
}

// Streaming goes on until it cannot: capture that stops for good, or standard output that
// cannot be written, ends it with one error after "STARTED".
TEST(Streaming, EndsWhenCaptureStopsOrOutputFails) {
  const AudioFormat int16Mono16k(CommonFormat::int16, 16000, 1, true);
  const struct {
    const char* name;
    StreamMode mode;
    bool fullOutput;  // standard output is /dev/full
    std::string error;
  } cases[] = {
      {"CaptureStops", StreamMode::systemOnly, false, "Lost the sound server: gone"},
      {"CaptureStopsInBoth", StreamMode::both, false, "Lost the sound server: gone"},
      {"OutputFull", StreamMode::systemOnly, true,
       "Could not write audio to standard output: No space left on device"},
      {"FramedOutputFull", StreamMode::both, true,
       "Could not write audio to standard output: No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Outlives the service (see above).
    TaskDriver driver;
    FakeCaptureService service;
    testing::PipeCapture pipe;
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    auto recorder =
        std::make_shared<AudioRecorder>(service, c.mode, c.fullOutput ? full : pipe.writeFd());
    StderrCapture stderrText;
    auto task = driver.start(streaming(recorder));
    ASSERT_TRUE(stderrText.waitFor("STARTED\n"));
    auto stream = service.stream();
    for (int i = 0; i < 3; ++i) {
      stream->deliver(StreamOutputType::audio,
                      testing::makeSampleBuffer(int16Mono16k, std::vector<double>(320, 0.25)));
    }
    if (!c.fullOutput)
      stream->failCapture(Error("Service", 7, c.error));
    ASSERT_EQ(task.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(testing::describe(task.get()), c.error);
    EXPECT_EQ(stderrText.finish(), "STARTED\n");
    stream->drain();
    recorder.reset();
    ::close(full);
    // What was captured before the stop went out first.
    if (!c.fullOutput) {
      EXPECT_EQ(pipe.finish().size(), 3 * (640u + (c.mode == StreamMode::both ? 5 : 0)));
    }
  }
}

}  // namespace
}  // namespace quillmere
