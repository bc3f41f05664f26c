#include "support/sound_server.h"

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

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

class SoundServerTest : public ::testing::TestWithParam<ServerKind> {
 protected:
  ServerKind kind() const { return GetParam(); }
  bool pipewire() const { return kind() == ServerKind::pipewire; }
};

TEST_P(SoundServerTest, ClientsReachItOnlyThroughItsEnvironment) {
  const auto started = std::chrono::steady_clock::now();
  SoundServer server({.kind = kind()});
  const auto startup = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  std::cerr << "private " << toString(kind()) << " ready after " << startup.count() << " ms\n";

  const CommandResult info = runCommand({"pactl", "info"}, server.environment());
  ASSERT_TRUE(info.exit.succeeded()) << info.exit.describe() << ": " << info.err;
  EXPECT_NE(info.out.find("Server String: " + server.serverAddress()), std::string::npos);
  EXPECT_EQ(server.defaultSinkName(), "quillmere_test_out") << info.out;
  EXPECT_EQ(server.defaultSourceName(), "quillmere_test_mic") << info.out;
  EXPECT_NE(info.out.find(pipewire() ? "PulseAudio (on PipeWire" : "Server Name: pulseaudio"),
            std::string::npos)
      << info.out;

  const CommandResult none = runCommand({"pactl", "info"}, server.environmentWithoutServer());
  EXPECT_FALSE(none.exit.succeeded()) << none.out;
  // An autospawn attempt would leave its lock, and a spawned daemon its socket, in there.
  EXPECT_TRUE(std::filesystem::is_empty(server.directory() / "no-server"));
}

// PipeWire offers its dummy output whenever there is no other, as on every desktop.
TEST_P(SoundServerTest, OptionsChooseTheDevices) {
  struct Case {
    bool sink;
    bool microphone;
    Names sinks;
    Names sources;
  };
  const Names dummySink = pipewire() ? Names{"auto_null"} : Names{};
  const Names dummyMonitor = pipewire() ? Names{"auto_null.monitor"} : Names{};
  const Case cases[] = {
      {true, true, {"quillmere_test_out"}, {"quillmere_test_out.monitor", "quillmere_test_mic"}},
      {true, false, {"quillmere_test_out"}, {"quillmere_test_out.monitor"}},
      {false, true, dummySink, Names{"quillmere_test_mic"}},
      {false, false, dummySink, dummyMonitor},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "sink " << c.sink << ", microphone " << c.microphone);
    SoundServer server({.kind = kind(), .withSink = c.sink, .withMicrophone = c.microphone});
    // A dummy output comes and goes as the session manager sees fit: wait for it to settle.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (server.sinkNames() != c.sinks && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(server.sinkNames(), c.sinks);
    auto sources = server.sourceNames();
    auto expected = c.sources;
    if (!c.sink && c.microphone)
      expected.insert(expected.begin(), dummyMonitor.begin(), dummyMonitor.end());
    std::sort(sources.begin(), sources.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sources, expected);
  }
}

// Devices come and go and the defaults follow what the test says; a killed server takes its
// clients' connections with it and comes back, in the same place, with its first devices.
TEST_P(SoundServerTest, DevicesChangeAndTheServerRestarts) {
  SoundServer server({.kind = kind()});
  server.addSink("second_out", 44100, 1);
  server.addMicrophone("second_mic");
  server.setDefaultSink("second_out");
  server.setDefaultSource("second_mic");
  EXPECT_EQ(server.defaultSinkName(), "second_out");
  EXPECT_EQ(server.defaultSourceName(), "second_mic");
  const auto sinks = server.pactl({"list", "short", "sinks"}).out;
  EXPECT_NE(sinks.find("second_out"), std::string::npos);
  EXPECT_NE(sinks.find("1ch 44100Hz"), std::string::npos) << sinks;
  server.removeDevice("second_out");
  server.removeDevice("second_mic");
  EXPECT_EQ(server.sinkNames(), Names{"quillmere_test_out"});
  EXPECT_EQ(server.defaultSinkName(), "quillmere_test_out");

  ChildProcess recorder = record(server, SoundServer::kMonitorName);
  ASSERT_TRUE(recorder.waitForStdoutBytes(1, 5s)) << recorder.stderrText();
  server.kill();
  EXPECT_FALSE(runCommand({"pactl", "info"}, server.environment()).exit.succeeded());
  const ExitResult ended = recorder.wait(5s);  // parec exits when its connection goes
  EXPECT_TRUE(ended.exited) << ended.describe();
  server.restart();
  EXPECT_EQ(server.sinkNames(), Names{"quillmere_test_out"});
  EXPECT_EQ(server.defaultSinkName(), "quillmere_test_out");
  EXPECT_EQ(server.defaultSourceName(), "quillmere_test_mic");
}

TEST_P(SoundServerTest, ToneIntoTheSinkComesBackFromItsMonitor) {
  SoundServer server({.kind = kind()});
  ChildProcess recorder = record(server, SoundServer::kMonitorName);
  // The sink is kept awake (or driven by the graph), so the monitor flows at once.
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
  // Both servers mix the two channels down for a mono recorder: PulseAudio averages them,
  // PipeWire sums them at -3 dB.
  EXPECT_NEAR(toneLevelDbfs(steady, 1000, kRate), pipewire() ? -3.01 : -6.02, 0.05);
  EXPECT_NEAR(dominantFrequency(steady, kRate), 1000, 0.5);
  const auto continuity = checkSineContinuity(steady, 1000, kRate);
  EXPECT_LT(continuity.worstRatio(), 1e-3) << continuity.describe();
}

TEST_P(SoundServerTest, MicrophoneFifoDeliversTheSineInRealTime) {
  SoundServer server({.kind = kind()});
  ChildProcess recorder = record(server, SoundServer::kMicrophoneName);
  if (pipewire()) {
    // With nothing written into the FIFO, PipeWire's source delivers silence at the graph's pace.
    ASSERT_TRUE(recorder.waitForStdoutBytes(960, 5s)) << recorder.stderrText();
    const auto quiet = decodeS16le(recorder.stdoutBytes());
    EXPECT_EQ(*std::max_element(quiet.begin(), quiet.end()), 0);
  } else {
    // PulseAudio's delivers nothing at all, not even silence.
    EXPECT_FALSE(recorder.waitForStdoutBytes(1, 300ms));
  }
  const std::size_t before = recorder.stdoutSize();

  MicrophoneFeeder feeder = server.feedMicrophone(MicrophoneSignal{440, 0.25});
  const auto firstData = std::chrono::steady_clock::now();
  ASSERT_TRUE(recorder.waitForStdoutBytes(before + kBytesPerSecond * 3 / 2, 10s)) << feeder.error();
  const auto elapsed = std::chrono::steady_clock::now() - firstData;
  // Paced like a real microphone, not written all at once.
  EXPECT_GT(elapsed, 1200ms);
  EXPECT_EQ(feeder.error(), "");

  const auto all = decodeS16le(recorder.stdoutBytes());
  const auto heard = findAbove(all, 800);
  ASSERT_TRUE(heard);
  const auto samples = std::span(all).subspan(heard->first, all.size() - heard->first);
  EXPECT_NEAR(toneLevelDbfs(samples, 440, kRate), -12.04, 0.05);
  EXPECT_NEAR(dominantFrequency(samples, kRate), 440, 0.5);
  const auto continuity = checkSineContinuity(samples.subspan(480), 440, kRate);
  EXPECT_LT(continuity.worstRatio(), 1e-3) << continuity.describe();
}

TEST_P(SoundServerTest, LeavesNoProcessOrDirectoryBehind) {
  std::filesystem::path directory;
  {
    SoundServer server({.kind = kind()});
    directory = server.directory();
    ChildProcess recorder = record(server, SoundServer::kMicrophoneName);
    MicrophoneFeeder feeder = server.feedMicrophone({});
    Tone tone;
    tone.seconds = 30;
    TonePlayer player = server.playTone(tone);
    ASSERT_TRUE(recorder.waitForStdoutBytes(1, 5s)) << recorder.stderrText();
    // PulseAudio: the daemon and the recorder that keeps the sink awake; PipeWire: the bus and
    // three daemons. Then ours and the player.
    EXPECT_EQ(childrenOfThisProcess().size(), pipewire() ? 6u : 4u);
  }
  EXPECT_EQ(childrenOfThisProcess(), std::vector<pid_t>{});
  EXPECT_FALSE(std::filesystem::exists(directory)) << directory;
}

INSTANTIATE_TEST_SUITE_P(Servers, SoundServerTest,
                         ::testing::Values(ServerKind::pulseaudio, ServerKind::pipewire),
                         [](const auto& info) { return std::string(toString(info.param)); });

}  // namespace
}  // namespace quillmere::testing
