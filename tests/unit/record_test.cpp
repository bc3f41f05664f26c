#include <gtest/gtest.h>
#include <sndfile.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <thread>

#include "fakes/fake_capture_service.h"
#include "recorder/audio_recorder.h"
#include "recorder/wait_length.h"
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
    TaskDriver driver;
    return testing::describe(driver.run(recording(recorder, {path}, seconds)));
  }

  testing::TempDir temp_{"quillmere-record"};
  const fs::path dir_ = temp_.path();
  FakeCaptureService service_;
};

// Buffers already in the output format go in unchanged; others are converted; the stop comes
// after what was delivered, the file is closed, then "DONE:" names it.
TEST_F(RecordTest, WritesDeliveredBuffersThenReportsTheClosedFile) {
  const std::vector<double> ramp = {0.5, -0.5, 0.25, 1 / 32768.0};
  service_.streamScript.deliverOnStart.emplace_back(StreamOutputType::audio,
                                                    makeSampleBuffer(int16Mono16k, ramp));
  service_.streamScript.deliverOnStart.emplace_back(
      StreamOutputType::audio, makeSampleBuffer(float32Stereo48k, std::vector<double>(960, 0.25)));
  service_.streamScript.deliverOnStart.emplace_back(StreamOutputType::microphone,
                                                    makeSampleBuffer(int16Mono16k, ramp));
  const fs::path path = dir_ / "out.caf";
  StderrCapture stderrText;
  EXPECT_EQ(record(path, 0), "");
  EXPECT_EQ(stderrText.finish(), "STARTED\nDONE:" + path.string() + "\n");

  const auto calls = service_.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls.back(), "stopCapture");
  SF_INFO info{};
  const auto samples = readSamples(path, &info);
  EXPECT_EQ(info.format, SF_FORMAT_CAF | SF_FORMAT_PCM_16);
  EXPECT_EQ(info.samplerate, 16000);
  EXPECT_EQ(info.channels, 1);
  ASSERT_EQ(samples.size(), 4u + 160u);  // the microphone buffer has no place in file mode
  EXPECT_EQ(std::vector<short>(samples.begin(), samples.begin() + 4),
            (std::vector<short>{16384, -16384, 8192, 1}));
  EXPECT_NEAR(samples[80], 8192, 2);
}

TEST_F(RecordTest, ReplacesAnExistingFile) {
  const fs::path path = dir_ / "again.wav";
  service_.streamScript.deliverOnStart.emplace_back(
      StreamOutputType::audio, makeSampleBuffer(int16Mono16k, std::vector<double>(1000, 0.1)));
  EXPECT_EQ(record(path, 0), "");
  service_.streamScript.deliverOnStart.clear();
  EXPECT_EQ(record(path, 0), "");
  EXPECT_TRUE(readSamples(path).empty());
}

// Nothing is undone on failure: the created file stays; no "STARTED" before a failed start, no
// "DONE:" after a failed stop.
TEST_F(RecordTest, FailuresLeaveTheFileAndPrintNoFurtherLine) {
  const fs::path path = dir_ / "failed.caf";
  service_.streamScript.startError = Error("Service", 3, "Capture refused");
  {
    StderrCapture stderrText;
    EXPECT_EQ(record(path, 0), "Capture refused");
    EXPECT_EQ(stderrText.finish(), "");
  }
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(readSamples(path).empty());

  service_.streamScript.startError.reset();
  service_.streamScript.stopError = Error("Service", 4, "Stop refused");
  StderrCapture stderrText;
  EXPECT_EQ(record(dir_ / "stop.caf", 0), "Stop refused");
  EXPECT_EQ(stderrText.finish(), "STARTED\n");
}

TEST_F(RecordTest, AFileThatCannotBeCreatedFailsBeforeCapture) {
  StderrCapture stderrText;
  EXPECT_EQ(record(dir_ / "out.mp3", 1),
            "Could not create the audio file " + (dir_ / "out.mp3").string() +
                ": unsupported extension \".mp3\" (use .caf, .wav, .aif, .aiff or .flac)");
  EXPECT_EQ(stderrText.finish(), "");
  EXPECT_TRUE(service_.calls().empty());
}

// A length that cannot be waited is refused before a file or a capture exists.
TEST_F(RecordTest, RefusesADurationThatCannotBeWaited) {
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

TEST(WaitLength, TruncatesTowardZeroWithinTheRange) {
  EXPECT_EQ(waitLengthNanoseconds(2.5), 2'500'000'000u);
  EXPECT_EQ(waitLengthNanoseconds(0), 0u);
  EXPECT_EQ(waitLengthNanoseconds(-0.0000000005), 0u);
  EXPECT_EQ(waitLengthNanoseconds(1e-9 * 0.7), 0u);
  EXPECT_EQ(waitLengthNanoseconds(1e10), 10'000'000'000'000'000'000u);  // beyond int64
  EXPECT_FALSE(waitLengthNanoseconds(-0.000000001));
  EXPECT_FALSE(waitLengthNanoseconds(18446744073.709552));
  EXPECT_EQ(invalidDurationError(INFINITY).description().rfind("Invalid duration inf seconds", 0),
            0u);
}

// Buffers keep arriving while the recording ends: each write holds its own reference to the
// file, so writes racing the release neither crash nor write after the close. Run under TSan.
TEST_F(RecordTest, LateBuffersRaceTheReleaseSafely) {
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
  TaskDriver driver;
  EXPECT_EQ(testing::describe(driver.run(recording(recorder, {path}, 0.05))), "");
  stop = true;
  feeder.join();
  service_.stream()->drain();
  const auto samples = readSamples(path);
  EXPECT_EQ(samples.size() % 16, 0u);
  for (short s : samples)
    ASSERT_EQ(s, 8192);
}

}  // namespace
}  // namespace quillmere
