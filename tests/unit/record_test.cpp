#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "fakes/fake_capture_service.h"
#include "recorder/audio_recorder.h"
#include "recorder/recording_length.h"
#include "support/temp_dir.h"
#include "unit/test_helpers.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::FakeCaptureService;
using testing::makeSampleBuffer;
using testing::StderrCapture;
using testing::TaskDriver;

const AudioFormat int16Mono16k(CommonFormat::int16, 16000, 1, true);
const AudioFormat float32Stereo48k(CommonFormat::float32, 48000, 2, true);

Task<> recording(std::shared_ptr<AudioRecorder> recorder, FileLocation to, double seconds) {
  co_await recorder->record(std::move(to), seconds);
}

std::vector<short> readSamples(const fs::path& path, SF_INFO* info = nullptr) {
  SF_INFO local{};
  SF_INFO& i = info ? *info : local;
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &i);
  if (!file) {
    ADD_FAILURE() << "cannot read " << path << ": " << sf_strerror(nullptr);
    return {};
  }
  std::vector<short> samples(std::size_t(i.frames * i.channels));
  sf_readf_short(file, samples.data(), i.frames);
  sf_close(file);
  return samples;
}

class RecordTest : public ::testing::Test {
 protected:
  // Runs record() to its end; returns the failure's description ("" for success).
  std::string record(const fs::path& path, double seconds) {
    auto recorder = std::make_shared<AudioRecorder>(service_, true);
    return testing::describe(driver_.run(recording(recorder, {path}, seconds)));
  }

  // Only the files the test made itself: no unfinished recording is left behind.
  std::vector<std::string> filesInDir() const { return testing::namesIn(dir_); }

  testing::TempDir temp_{"quillmere-record"};
  const fs::path dir_ = temp_.path();
  // The pool outlives the recorder, whose queues may post to it, and the service, whose delivery
  // thread may still be leaving a completion it fired when the task has ended.
  TaskDriver driver_;
  FakeCaptureService service_;
};

// Buffers already in the output format go in unchanged; others are converted; the buffer that
// completes the asked length is cut, later ones never go in; then the stop, the close, and
// "DONE:" with the path.
TEST_F(RecordTest, WritesExactlyTheAskedLengthThenReportsTheClosedFile) {
  const std::vector<double> ramp = {0.5, -0.5, 0.25, 1 / 32768.0};
  auto& deliveries = service_.streamScript.deliverOnStart;
  deliveries.emplace_back(StreamOutputType::audio, makeSampleBuffer(int16Mono16k, ramp));
  deliveries.emplace_back(StreamOutputType::microphone, makeSampleBuffer(int16Mono16k, ramp));
  deliveries.emplace_back(StreamOutputType::audio,
                          makeSampleBuffer(float32Stereo48k, std::vector<double>(960, 0.25)));
  deliveries.emplace_back(StreamOutputType::audio,
                          makeSampleBuffer(int16Mono16k, std::vector<double>(500, -0.25)));
  const fs::path path = dir_ / "out.caf";
  StderrCapture stderrText;
  EXPECT_EQ(record(path, 0.01), "");  // 160 frames
  EXPECT_EQ(stderrText.finish(), "STARTED\nDONE:" + path.string() + "\n");

  const auto calls = service_.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls.back(), "stopCapture");
  SF_INFO info{};
  const auto samples = readSamples(path, &info);
  EXPECT_EQ(info.format, SF_FORMAT_CAF | SF_FORMAT_PCM_16);
  EXPECT_EQ(info.samplerate, 16000);
  EXPECT_EQ(info.channels, 1);
  ASSERT_EQ(samples.size(), 160u);  // the microphone buffer has no place in file mode
  EXPECT_EQ(std::vector<short>(samples.begin(), samples.begin() + 4),
            (std::vector<short>{16384, -16384, 8192, 1}));
  EXPECT_NEAR(samples[80], 8192, 2);
  EXPECT_GT(samples[159], 0);  // from the converted buffer, not from the one after it
  EXPECT_EQ(filesInDir(), std::vector<std::string>{"out.caf"});
}

// A zero length makes a complete, empty file as soon as capture runs.
TEST_F(RecordTest, AZeroLengthMakesAnEmptyFile) {
  service_.streamScript.deliverOnStart.emplace_back(
      StreamOutputType::audio, makeSampleBuffer(int16Mono16k, std::vector<double>(1000, 0.1)));
  const fs::path path = dir_ / "empty.wav";
  EXPECT_EQ(record(path, 0), "");
  SF_INFO info{};
  EXPECT_TRUE(readSamples(path, &info).empty());
  EXPECT_EQ(info.samplerate, 16000);
}

// A file already at the path is replaced once capture runs, and only then: a start that fails
// leaves it as it was and takes its unfinished recording away. No "STARTED" before a failed
// start, no "DONE:" after a failed stop.
TEST_F(RecordTest, AnExistingFileIsReplacedOnlyOnceCaptureRuns) {
  const fs::path path = dir_ / "precious.wav";
  std::ofstream(path) << "an earlier recording";
  service_.streamScript.startError = Error("Service", 3, "Capture refused");
  {
    StderrCapture stderrText;
    EXPECT_EQ(record(path, 1), "Capture refused");
    EXPECT_EQ(stderrText.finish(), "");
  }
  std::string kept;
  std::getline(std::ifstream(path), kept);
  EXPECT_EQ(kept, "an earlier recording");
  EXPECT_EQ(filesInDir(), std::vector<std::string>{"precious.wav"});

  service_.streamScript.startError.reset();
  service_.streamScript.stopError = Error("Service", 4, "Stop refused");
  {
    StderrCapture stderrText;
    EXPECT_EQ(record(path, 0), "Stop refused");
    EXPECT_EQ(stderrText.finish(), "STARTED\n");
  }
  SF_INFO info{};
  readSamples(path, &info);  // replaced: a readable recording now
  EXPECT_EQ(info.samplerate, 16000);
  EXPECT_EQ(filesInDir(), std::vector<std::string>{"precious.wav"});
}

// Capture that stops for good before the recording is complete ends it with that error after
// "STARTED"; the file keeps what was written and stays readable.
TEST_F(RecordTest, ACaptureThatStopsEndsTheRecordingWithItsError) {
  service_.streamScript.deliverOnStart.emplace_back(
      StreamOutputType::audio, makeSampleBuffer(int16Mono16k, std::vector<double>(400, 0.25)));
  const fs::path path = dir_ / "cut.caf";
  auto recorder = std::make_shared<AudioRecorder>(service_, true);
  StderrCapture stderrText;
  auto outcome = driver_.start(recording(recorder, {path}, 60));
  ASSERT_TRUE(stderrText.waitFor("STARTED\n"));
  service_.stream()->failCapture(Error("Service", 5, "Lost the sound server: gone"));
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(testing::describe(outcome.get()), "Lost the sound server: gone");
  EXPECT_EQ(stderrText.finish(), "STARTED\n");
  EXPECT_EQ(readSamples(path).size(), 400u);
}

TEST_F(RecordTest, AFileThatCannotBeCreatedFailsBeforeCapture) {
  StderrCapture stderrText;
  EXPECT_EQ(record(dir_ / "out.mp3", 1),
            "Could not create the audio file " + (dir_ / "out.mp3").string() +
                ": unsupported extension \".mp3\" (use .caf, .wav, .aif, .aiff or .flac)");
  EXPECT_EQ(stderrText.finish(), "");
  EXPECT_TRUE(service_.calls().empty());
}

// A length that cannot be one is refused before a file or a capture exists.
TEST_F(RecordTest, RefusesADurationThatCannotBeOne) {
  for (const double seconds :
       {std::nan(""), double(INFINITY), -double(INFINITY), -1.0, -0.5, 18446744074.0}) {
    SCOPED_TRACE(seconds);
    const fs::path path = dir_ / "never.caf";
    const std::string failure = record(path, seconds);
    EXPECT_EQ(failure.rfind("Invalid duration ", 0), 0u) << failure;
    EXPECT_FALSE(fs::exists(path));
  }
  EXPECT_TRUE(service_.calls().empty());
}

TEST(RecordingFrames, RoundsToWholeFramesWithinTheRange) {
  EXPECT_EQ(recordingFrames(2.5, 16000), 40000u);
  EXPECT_EQ(recordingFrames(0.5, 16000), 8000u);
  EXPECT_EQ(recordingFrames(1.0 / 32000 * 3, 16000), 2u);  // 1.5 frames
  EXPECT_EQ(recordingFrames(0.00001, 16000), 0u);
  EXPECT_EQ(recordingFrames(0, 16000), 0u);
  EXPECT_EQ(recordingFrames(-0.0000000005, 16000), 0u);
  EXPECT_EQ(recordingFrames(1e10, 16000), 160'000'000'000'000u);
  EXPECT_FALSE(recordingFrames(-0.000000001, 16000));
  EXPECT_FALSE(recordingFrames(18446744073.709552, 16000));
  EXPECT_EQ(invalidDurationError(INFINITY).description().rfind("Invalid duration inf seconds", 0),
            0u);
}

// Buffers keep arriving while the recording ends: each write holds its own reference to the
// file, so writes racing the release neither crash nor write after the close, and the file holds
// exactly the asked length. Run under TSan.
TEST_F(RecordTest, LateBuffersRaceTheEndSafely) {
  const fs::path path = dir_ / "race.caf";
  auto recorder = std::make_shared<AudioRecorder>(service_, true);
  std::atomic<bool> stop = false;
  std::thread feeder([&] {
    while (!stop) {
      if (auto stream = service_.stream()) {
        stream->deliver(StreamOutputType::audio,
                        makeSampleBuffer(int16Mono16k, std::vector<double>(16, 0.25)));
      }
      std::this_thread::yield();
    }
  });
  EXPECT_EQ(testing::describe(driver_.run(recording(recorder, {path}, 0.05))), "");
  stop = true;
  feeder.join();
  service_.stream()->drain();
  const auto samples = readSamples(path);
  EXPECT_EQ(samples.size(), 800u);
  for (short s : samples)
    ASSERT_EQ(s, 8192);
}

}  // namespace
}  // namespace quillmere
