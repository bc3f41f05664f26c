// Nothing is lost without a word: a reader that stalls gets the freshest audio back, output that
// cannot be written ends the run, a recording holds exactly its length, and a start that fails
// leaves an existing file alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "e2e/recording.h"
#include "e2e/tool.h"
#include "support/signal_analysis.h"
#include "support/sound_server.h"
#include "support/temp_dir.h"

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int rate = 16000;

// Resident memory of a process, from /proc, in KiB.
long residentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:"))
      return std::stol(line.substr(6));
  }
  return 0;
}

// A small tmpfs of its own, to fill; nothing when this process may not mount one (not root, or
// in a sandbox without the right).
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& where, const char* size) : path_(where) {
    fs::create_directory(path_);
    const std::string options = std::string("size=") + size + ",mode=0755";
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_)
      ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  bool mounted_ = false;
};

class NoLostAudio : public OnEachServer {
 protected:
  SoundServer server_{{.kind = kind()}};
  TempDir dir_;
};

// A parent that stops reading for 45 s: the capture goes on, memory stays bounded, and when the
// reader comes back every moment of the stall comes back with it, so the sample count is still
// the clock: what could not be kept (the oldest, past the 40 s each source holds) as zeros of its
// length, then the newest 40 s whole, then live audio. During the stall the output plays 440 Hz
// for 20 s, then 1 kHz.
TEST_P(NoLostAudio, AStalledReaderGetsTheFreshestAudioBack) {
  auto early =
      std::make_unique<TonePlayer>(server_.environment(), SoundServer::kSinkName,
                                   Tone{.frequencyHz = 440, .amplitude = 0.5, .seconds = 120});
  auto tool = startTool({"--stream"}, server_.environment());
  ASSERT_TRUE(tool->waitForStderr("STARTED\n", 10s)) << tool->stderrText();
  ASSERT_TRUE(tool->waitForStdoutBytes(2 * 32000, 10s));
  const long steady = residentKib(tool->pid());

  tool->pauseStdout();
  const std::size_t stalledAt = tool->stdoutSize();
  long peak = steady;
  std::unique_ptr<TonePlayer> late;
  for (int second = 0; second < 45; ++second) {
    std::this_thread::sleep_for(1s);
    peak = std::max(peak, residentKib(tool->pid()));
    if (second == 19) {
      early.reset();
      late =
          std::make_unique<TonePlayer>(server_.environment(), SoundServer::kSinkName,
                                       Tone{.frequencyHz = 1000, .amplitude = 0.5, .seconds = 120});
    }
  }
  EXPECT_EQ(tool->stderrText(), "STARTED\n");
  std::cerr << "resident memory grew by " << (peak - steady) << " KiB during the stall\n";
  EXPECT_LT(peak - steady, 8 * 1024);

  tool->resumeStdout();
  ASSERT_TRUE(tool->waitForStdoutBytes(stalledAt + 45 * 32000, 20s));
  std::this_thread::sleep_for(2s);
  tool->sendSignal(SIGTERM);
  EXPECT_TRUE(tool->wait(10s).succeeded());

  const auto samples = decodeS16le(tool->stdoutBytes().substr(stalledAt));
  EXPECT_GE(samples.size(), std::size_t(47 * rate));  // every moment of the stall, and after
  // What could not be kept: zeros of its length, where the oldest audio was.
  std::size_t zerosAt = 0, zeros = 0;
  for (std::size_t at = 0, run = 0; at < samples.size(); ++at) {
    run = samples[at] == 0 ? run + 1 : 0;
    if (run > zeros) {
      zeros = run;
      zerosAt = at + 1 - run;
    }
  }
  std::cerr << zeros / double(rate) << " s of zeros stand for what could not be kept, "
            << zerosAt / double(rate) << " s into the stall\n";
  EXPECT_GT(zeros, std::size_t(2 * rate));
  EXPECT_LT(zeros, std::size_t(8 * rate));
  // Then the newest audio whole: the end of the 440 Hz, all 25 s of 1 kHz, and live audio after.
  std::size_t lateStart = samples.size();
  for (std::size_t at = zerosAt + zeros; at + 1600 <= samples.size(); at += 800) {
    if (toneLevelDbfs(std::span(samples).subspan(at, 1600), 1000, rate) > -12) {
      lateStart = at;
      break;
    }
  }
  ASSERT_LT(lateStart, samples.size());
  EXPECT_GT(samples.size() - lateStart, std::size_t(26 * rate));
  const std::size_t kept440 = lateStart - (zerosAt + zeros);
  EXPECT_GT(kept440, std::size_t(10 * rate));
  EXPECT_GT(
      toneLevelDbfs(std::span(samples).subspan(zerosAt + zeros + kept440 / 2, 1600), 440, rate),
      -12);
}

// Standard output that cannot take audio ends the run at once with one line and exit status 1,
// in both streaming modes.
TEST_P(NoLostAudio, OutputThatCannotBeWrittenEndsTheRun) {
  MicrophoneFeeder voice = server_.feedMicrophone({});
  for (const char* mode : {"--stream", "--stream-both"}) {
    SCOPED_TRACE(mode);
    ChildOptions options = toolOptions({mode}, server_.environment());
    options.captureStdout = false;
    options.stdoutPath = "/dev/full";
    ChildProcess tool(std::move(options));
    const ExitResult result = tool.wait(15s);
    EXPECT_TRUE(result.exited && result.exitStatus == 1) << result.describe();
    EXPECT_EQ(tool.stderrText(),
              "STARTED\nERROR:Could not write audio to standard output: No space left on "
              "device\n");
  }
}

// A disk that fills under a two-source stream: the run ends with one line, and everything
// before the end is whole frames.
TEST_P(NoLostAudio, AFullDiskUnderAFramedStreamLeavesWholeFrames) {
  SmallDisk disk(dir_ / "small", "96k");
  if (!disk.mounted())
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  MicrophoneFeeder voice = server_.feedMicrophone({});
  ChildOptions options = toolOptions({"--stream-both"}, server_.environment());
  options.captureStdout = false;
  options.stdoutPath = disk.path() / "both.frames";
  ChildProcess tool(std::move(options));
  const ExitResult result = tool.wait(30s);
  EXPECT_TRUE(result.exited && result.exitStatus == 1) << result.describe();
  EXPECT_EQ(tool.stderrText(),
            "STARTED\nERROR:Could not write audio to standard output: No space left on device\n");
  std::ifstream in(disk.path() / "both.frames", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_GT(bytes.size(), 80'000u);
  const FrameWalk walk = walkFrames(bytes);
  EXPECT_FALSE(walk.badType);
  EXPECT_FALSE(walk.oddLength);
  EXPECT_LT(walk.leftover, 5u + 2 * 3200);  // only the last frame may be cut
}

// A disk that fills under a recording: one line, exit status 1, no "DONE:", and the file keeps
// what fitted, readable.
TEST_P(NoLostAudio, AFullDiskEndsARecordingWithAReadableFile) {
  SmallDisk disk(dir_ / "small", "64k");
  if (!disk.mounted())
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  const fs::path path = disk.path() / "long.wav";
  auto tool = startTool({path.string(), "10"}, server_.environment());
  const ExitResult result = tool->wait(30s);
  EXPECT_TRUE(result.exited && result.exitStatus == 1) << result.describe();
  const std::string err = tool->stderrText();
  EXPECT_TRUE(err.starts_with("STARTED\nERROR:Could not write audio to " + path.string() +
                              ": No space left on device"))
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  const Recording recording = readRecording(path);
  ASSERT_TRUE(recording.readable);
  EXPECT_GT(recording.info.frames, rate / 2);
}

// A recording holds exactly its length, counted from the first sample, on an output that
// delivers at once and on one that is idle and delivers its first audio late.
TEST_P(NoLostAudio, RecordingsHoldExactlyTheirLength) {
  // PulseAudio's idle null sink renders seconds at a time until a client sets its pace.
  SoundServer idle({.kind = kind(), .withMicrophone = false, .keepSinksAwake = false});
  TonePlayer warm = server_.playTone({.frequencyHz = 1000, .amplitude = 0.5, .seconds = 60});
  const struct {
    const char* name;
    const SoundServer& server;
    const char* seconds;
    std::size_t frames;
  } cases[] = {
      {"HalfASecond", server_, "0.5", 8000},
      {"ThreeSeconds", server_, "3", 48000},
      {"TenSeconds", server_, "10", 160000},
      {"ThreeSecondsOnAnIdleOutput", idle, "3", 48000},
  };
  // All at once: each is a process of its own.
  std::vector<std::unique_ptr<ChildProcess>> tools;
  for (const auto& c : cases)
    tools.push_back(startTool({(dir_ / (std::string(c.name) + ".wav")).string(), c.seconds},
                              c.server.environment()));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const ExitResult result = tools[i]->wait(30s);
    EXPECT_TRUE(result.succeeded()) << result.describe() << ": " << tools[i]->stderrText();
    const Recording recording = readRecording(dir_ / (std::string(cases[i].name) + ".wav"));
    ASSERT_TRUE(recording.readable);
    EXPECT_EQ(std::size_t(recording.info.frames), cases[i].frames);
  }
}

// A start that fails leaves a file already at the path as it was, and nothing beside it.
TEST_P(NoLostAudio, AFailedStartKeepsTheFileThatWasThere) {
  const fs::path path = dir_ / "precious.wav";
  std::ofstream(path) << "an earlier recording";
  struct Case {
    const char* name;
    Environment environment;
    std::string error;
  };
  std::vector<Case> cases = {
      {"NoServer", server_.environmentWithoutServer(),
       "ERROR:Could not connect to the sound server: Connection refused\n"},
  };
  std::optional<SoundServer> noOutput;
  if (!pipewire()) {  // PipeWire offers a dummy output instead
    noOutput.emplace(SoundServerOptions{.kind = kind(), .withSink = false});
    cases.push_back({"NoOutput", noOutput->environment(), "ERROR:No display found\n"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tool = startTool({path.string(), "1"}, c.environment);
    const ExitResult result = tool->wait(15s);
    EXPECT_TRUE(result.exited && result.exitStatus == 1) << result.describe();
    EXPECT_EQ(tool->stderrText(), c.error);
    std::string kept;
    std::getline(std::ifstream(path), kept);
    EXPECT_EQ(kept, "an earlier recording");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator{}), 1);
  }
}

QUILLMERE_ON_EACH_SERVER(NoLostAudio);

}  // namespace
}  // namespace quillmere::testing
