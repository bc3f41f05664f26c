#include "support/sound_server.h"

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "support/signal_analysis.h"

namespace quillmere::testing {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

constexpr int kRate = 48000;
constexpr std::size_t kBytesPerSecond = kRate * 2;  // s16le mono

// Records a source at 48 kHz s16le mono, so no resampling stands between the signal and us.
ChildProcess record(const SoundServer& server, const std::string& source) {
  ChildOptions options;
  options.argv = {"parec",          "-d",           source,         "--raw",
                  "--format=s16le", "--rate=48000", "--channels=1", "--latency-msec=20"};
  options.environment = server.environment();
  return ChildProcess(std::move(options));
}

// Pids whose parent is this process, zombies included.
std::vector<pid_t> childrenOfThisProcess() {
  std::vector<pid_t> children;
  DIR* proc = ::opendir("/proc");
  for (dirent* entry = ::readdir(proc); entry != nullptr; entry = ::readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) {
      continue;
    }
    // After "pid (comm)" come the state and the parent's pid.
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    char state = 0;
    pid_t parent = 0;
    if (fields >> state >> parent && parent == ::getpid()) {
      children.push_back(std::stoi(entry->d_name));
    }
  }
  ::closedir(proc);
  return children;
}

TEST(SoundServer, ClientsReachItOnlyThroughItsEnvironment) {
  const auto started = std::chrono::steady_clock::now();
  SoundServer server;
  const auto startup = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  std::cerr << "private pulseaudio ready after " << startup.count() << " ms\n";

  const CommandResult info = runCommand({"pactl", "info"}, server.environment());
  ASSERT_TRUE(info.exit.succeeded()) << info.exit.describe() << ": " << info.err;
  EXPECT_NE(info.out.find("Server String: " + server.serverAddress()), std::string::npos);
  EXPECT_NE(info.out.find("Default Sink: quillmere_test_out\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Default Source: quillmere_test_mic\n"), std::string::npos) << info.out;

  const CommandResult none = runCommand({"pactl", "info"}, server.environmentWithoutServer());
  EXPECT_FALSE(none.exit.succeeded()) << none.out;
  // An autospawn attempt would leave its lock, and a spawned daemon its socket, in there.
  EXPECT_TRUE(std::filesystem::is_empty(server.directory() / "no-server"));
}

TEST(SoundServer, OptionsChooseTheDevices) {
  struct Case {
    bool sink;
    bool microphone;
    Names sinks;
    Names sources;
  };
  const Case cases[] = {
      {true, true, {"quillmere_test_out"}, {"quillmere_test_out.monitor", "quillmere_test_mic"}},
      {true, false, {"quillmere_test_out"}, {"quillmere_test_out.monitor"}},
      {false, true, {}, {"quillmere_test_mic"}},
      {false, false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "sink " << c.sink << ", microphone " << c.microphone);
    SoundServerOptions options;
    options.withSink = c.sink;
    options.withMicrophone = c.microphone;
    SoundServer server(options);
    EXPECT_EQ(server.sinkNames(), c.sinks);
    EXPECT_EQ(server.sourceNames(), c.sources);
  }
}

TEST(SoundServer, ToneIntoTheSinkComesBackFromItsMonitor) {
  SoundServer server;
  ChildProcess recorder = record(server, SoundServer::kMonitorName);
  // The sink is kept awake, so the monitor flows at once.
  ASSERT_TRUE(recorder.waitForStdoutBytes(1, 1s)) << recorder.stderrText();

  Tone tone;
  tone.frequencyHz = 1000;
  tone.amplitude = 0.5;
  tone.seconds = 1.0;
  tone.leadingSilence = 0.25;
  TonePlayer player = server.playTone(tone);
  ASSERT_TRUE(player.waitUntilFinished(10s)) << player.describe();
  ASSERT_TRUE(recorder.waitForStdoutBytes(recorder.stdoutSize() + kBytesPerSecond / 4, 5s));

  const auto samples = decodeS16le(recorder.stdoutBytes());
  const auto heard = findAbove(samples, 800);
  ASSERT_TRUE(heard) << "the tone never reached the monitor";
  EXPECT_NEAR(static_cast<double>(heard->length()), kRate * tone.seconds, 10);
  const auto steady = std::span(samples).subspan(heard->first + 480, heard->length() - 960);
  EXPECT_NEAR(toneLevelDbfs(steady, 1000, kRate), -6.02, 0.05);
  EXPECT_NEAR(dominantFrequency(steady, kRate), 1000, 0.5);
  const auto continuity = checkSineContinuity(steady, 1000, kRate);
  EXPECT_LT(continuity.worstRatio(), 1e-3) << continuity.describe();
}

TEST(SoundServer, MicrophoneFifoDeliversTheSineInRealTime) {
  SoundServer server;
  ChildProcess recorder = record(server, SoundServer::kMicrophoneName);
  // With nothing written into the FIFO the source delivers nothing, not even silence.
  EXPECT_FALSE(recorder.waitForStdoutBytes(1, 300ms));

  MicrophoneFeeder feeder = server.feedMicrophone(MicrophoneSignal{440, 0.25});
  ASSERT_TRUE(recorder.waitForStdoutBytes(1, 5s)) << recorder.stderrText();
  const auto firstData = std::chrono::steady_clock::now();
  ASSERT_TRUE(recorder.waitForStdoutBytes(kBytesPerSecond * 3 / 2, 10s)) << feeder.error();
  const auto elapsed = std::chrono::steady_clock::now() - firstData;
  // Paced like a real microphone, not written all at once.
  EXPECT_GT(elapsed, 1200ms);
  EXPECT_EQ(feeder.error(), "");

  const auto samples = decodeS16le(recorder.stdoutBytes());
  EXPECT_NEAR(toneLevelDbfs(samples, 440, kRate), -12.04, 0.05);
  EXPECT_NEAR(dominantFrequency(samples, kRate), 440, 0.5);
  const auto continuity = checkSineContinuity(samples, 440, kRate);
  EXPECT_LT(continuity.worstRatio(), 1e-3) << continuity.describe();
}

TEST(SoundServer, LeavesNoProcessOrDirectoryBehind) {
  std::filesystem::path directory;
  {
    SoundServer server;
    directory = server.directory();
    ChildProcess recorder = record(server, SoundServer::kMicrophoneName);
    MicrophoneFeeder feeder = server.feedMicrophone({});
    Tone tone;
    tone.seconds = 30;
    TonePlayer player = server.playTone(tone);
    ASSERT_TRUE(recorder.waitForStdoutBytes(1, 5s)) << recorder.stderrText();
    // The daemon, the recorder that keeps the sink awake, ours, and the player.
    EXPECT_EQ(childrenOfThisProcess().size(), 4u);
  }
  EXPECT_EQ(childrenOfThisProcess(), std::vector<pid_t>{});
  EXPECT_FALSE(std::filesystem::exists(directory)) << directory;
}

}  // namespace
}  // namespace quillmere::testing
