// What the tool holds on the sound server: one record stream per source, on the device it wants
// now, however the user switches and whenever; and what it does when that device misbehaves:
// a device that keeps failing its streams ends the run within the watch's ten seconds, a
// microphone that stalls is silence while system audio goes on. The server itself is asked.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <iostream>
#include <regex>
#include <thread>

#include "e2e/recording.h"
#include "e2e/stream_reading.h"
#include "e2e/tool.h"
#include "support/sound_server.h"
#include "support/temp_dir.h"

namespace quillmere::testing {
namespace {

const char* const secondSink = "second_out";
const char* const thirdSink = "third_out";

std::string monitorOf(const std::string& sink) {
  return sink + ".monitor";
}

std::string join(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names)
    text += (text.empty() ? "" : ", ") + name;
  return "[" + text + "]";
}

class ServerStreams : public OnEachServer {
 protected:
  // pactl run in the background against this server, as a desktop's mixer would.
  std::unique_ptr<ChildProcess> pactlInBackground(std::vector<std::string> arguments) const {
    ChildOptions options;
    options.argv = {"pactl", "-s", server_.serverAddress()};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.environment = server_.environment();
    return std::make_unique<ChildProcess>(std::move(options));
  }

  SoundServer server_{{.kind = kind()}};
};

// The user picks another output while the tool is starting, at any moment of it: the tool ends
// up recording the new output, and only it.
TEST_P(ServerStreams, FollowsADefaultChangedWhileStarting) {
  server_.addSink(secondSink);
  const std::vector<std::string> expected{monitorOf(secondSink)};
  for (const int afterMs : {0, 5, 10, 20, 40, 80}) {
    SCOPED_TRACE("switched " + std::to_string(afterMs) + " ms after the start");
    server_.setDefaultSink(SoundServer::kSinkName);
    auto tool = startTool({"--stream"}, server_.environment());
    std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
    server_.setDefaultSink(secondSink);
    const auto switched = Clock::now();
    ASSERT_TRUE(tool->waitForStderr("STARTED\n", 10s)) << tool->stderrText();
    std::vector<std::string> held;
    EXPECT_TRUE(eventually(
        [&] { return (held = server_.recordStreamSources(tool->pid())) == expected; }, 3s))
        << "the server holds " << join(held);
    std::cerr
        << "switched at " << afterMs << " ms: recording " << join(held) << " "
        << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - switched).count()
        << " ms after the switch\n";
    stopStreaming(*tool);
  }
}

// Switches in quick succession among three outputs, three at a time from as many mixers: once
// they stop, the server holds exactly one stream of the tool, on the last default, and the tool
// says nothing.
TEST_P(ServerStreams, RapidSwitchesLeaveOneStreamOnTheLastDefault) {
  server_.addSink(secondSink);
  server_.addSink(thirdSink);
  auto tool = startTool({"--stream-both"}, server_.environment());
  ASSERT_TRUE(tool->waitForStderr("STARTED\n", 10s)) << tool->stderrText();
  const std::string sinks[] = {SoundServer::kSinkName, secondSink, thirdSink};
  for (int round = 0; round < 25; ++round) {
    std::vector<std::unique_ptr<ChildProcess>> mixers;
    for (int i = 0; i < 3; ++i) {
      mixers.push_back(pactlInBackground({"set-default-sink", sinks[(round + i) % 3]}));
      std::this_thread::sleep_for(10ms);
    }
    for (auto& mixer : mixers)
      mixer->wait(10s);
  }
  server_.setDefaultSink(secondSink);
  const auto switched = Clock::now();
  // The microphone's stream, and one on the last default's monitor: the tool settles there
  // (however long a loaded machine takes to), and stays.
  std::vector<std::string> held;
  const auto settled = [&] {
    held = server_.recordStreamSources(tool->pid());
    return held.size() == 2u && std::count(held.begin(), held.end(), monitorOf(secondSink)) == 1 &&
           std::count(held.begin(), held.end(), SoundServer::kMicrophoneName) == 1;
  };
  EXPECT_TRUE(eventually(settled, 10s)) << "the server holds " << join(held);
  std::cerr
      << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - switched).count()
      << " ms after the last switch the server holds " << join(held) << "\n";
  // Still so 3 s after the last switch, or a second after a slow machine settled.
  std::this_thread::sleep_until(std::max(Clock::now() + 1s, switched + 3s));
  EXPECT_TRUE(settled()) << "later the server holds " << join(held);
  const std::size_t before = tool->stdoutSize();
  EXPECT_TRUE(tool->waitForStdoutBytes(before + 6400, 5s));
  stopStreaming(*tool);
}

// Ends every record stream of the tools it watches as soon as the server has made it, as a
// server does with the streams of a device that keeps failing.
class StreamKiller {
 public:
  StreamKiller(const SoundServer& server, std::vector<pid_t> victims)
      : server_(server), victims_(std::move(victims)) {
    ChildOptions options;
    options.argv = {"pactl", "-s", server.serverAddress(), "subscribe"};
    options.environment = server.environment();
    events_ = std::make_unique<ChildProcess>(std::move(options));
    commands_ = server.openCommandLine();
    thread_ = std::thread([this] { run(); });
  }
  ~StreamKiller() {
    stop_ = true;
    thread_.join();
    events_->sendSignal(SIGTERM);
    events_->wait(5s);
  }
  int killed() const { return killed_; }

 private:
  void run() {
    // The streams already there, then each new one the moment the server announces it.
    killWhatTheVictimsHold();
    const std::regex created("Event 'new' on source-output #([0-9]+)");
    std::size_t seen = 0;
    while (!stop_) {
      const std::string events = events_->stdoutBytes();
      for (std::size_t end; (end = events.find('\n', seen)) != std::string::npos; seen = end + 1) {
        std::smatch match;
        const std::string line = events.substr(seen, end - seen);
        if (std::regex_search(line, match, created)) {
          kill(std::stoi(match[1]));
        }
      }
      // A stream announced before the subscription took effect.
      if (++polls_ % 50 == 0)
        killWhatTheVictimsHold();
      std::this_thread::sleep_for(2ms);
    }
  }
  void kill(int index) {
    const std::string command = "kill-source-output " + std::to_string(index) + "\n";
    if (::write(commands_.get(), command.data(), command.size()) == ssize_t(command.size()))
      ++killed_;
  }
  void killWhatTheVictimsHold() {
    for (const auto& stream : server_.recordStreams()) {
      if (std::find(victims_.begin(), victims_.end(), stream.pid) != victims_.end()) {
        kill(stream.index);
      }
    }
  }

  const SoundServer& server_;
  std::vector<pid_t> victims_;
  std::unique_ptr<ChildProcess> events_;
  UniqueFd commands_;
  std::atomic<bool> stop_{false};
  std::atomic<int> killed_{0};
  int polls_ = 0;
  std::thread thread_;
};

// The output goes quiet and its streams keep failing (the server ends each as soon as it is
// made): the tool tries again less and less often, and gives up ten seconds after its last audio
// with one line, in every mode, however many attempts it made meanwhile; it never hangs. With
// both sources it is when neither has delivered for ten seconds (the test's microphone has no
// feeder here). A recording keeps what it had.
TEST_P(ServerStreams, AnOutputWhoseStreamsKeepFailingEndsTheRun) {
  if (pipewire())
    GTEST_SKIP() << "PipeWire's PulseAudio server has no command to end a client's stream";
  TempDir dir;
  const auto path = dir / "refused.wav";
  std::vector<std::unique_ptr<ChildProcess>> tools;
  tools.push_back(startTool({"--stream"}, server_.environment()));
  tools.push_back(startTool({"--stream-both"}, server_.environment()));
  tools.push_back(startTool({path.string(), "60"}, server_.environment()));
  std::vector<pid_t> pids;
  for (auto& tool : tools) {
    ASSERT_TRUE(tool->waitForStderr("STARTED\n", 10s)) << tool->stderrText();
    pids.push_back(tool->pid());
  }
  ASSERT_TRUE(tools[0]->waitForStdoutBytes(6400, 5s));
  // The output delivers nothing from now on either, so that no stream brings audio in the moment
  // before it is ended, however slow the tool is (a sanitizer's build).
  server_.pactl({"suspend-sink", SoundServer::kSinkName, "1"});
  StreamKiller killer(server_, pids);
  const auto began = Clock::now();
  const std::string monitor = "\"" + std::string(SoundServer::kMonitorName) + "\"";
  const std::string alone = "STARTED\nERROR:No audio came from " + monitor + " for 10 seconds\n";
  const std::string both = "STARTED\nERROR:No audio came from " + monitor + " or \"" +
                           SoundServer::kMicrophoneName + "\" for 10 seconds\n";
  for (auto& tool : tools) {
    const ExitResult result = tool->wait(30s);
    const double after = std::chrono::duration<double>(Clock::now() - began).count();
    EXPECT_TRUE(result.exited && result.exitStatus == 1) << result.describe();
    EXPECT_EQ(tool->stderrText(), tool == tools[1] ? both : alone);
    std::cerr << "gave up " << after << " s after its streams began to fail\n";
    EXPECT_LT(after, 15);
  }
  EXPECT_GT(killer.killed(), 4);
  const Recording recording = readRecording(path);
  EXPECT_TRUE(recording.readable);
}

// The microphone stalls for longer than the watch (a device that stops delivering): system
// audio goes on, the microphone's frames are silence at the real-time pace, and when it
// delivers again it is taken up again. No line is added.
TEST_P(ServerStreams, AStalledMicrophoneIsSilenceWhileSystemAudioGoesOn) {
  TonePlayer system = server_.playTone({.frequencyHz = 1000, .amplitude = 0.5, .seconds = 60});
  MicrophoneFeeder voice = server_.feedMicrophone({.frequencyHz = 440});
  auto tool = startTool({"--stream-both"}, server_.environment());
  ASSERT_TRUE(tool->waitForStderr("STARTED\n", 10s)) << tool->stderrText();
  ASSERT_TRUE(eventually([&] { return toneAt(sourcesOf(*tool, true).microphone, 0, 440); }, 10s));

  if (pipewire())
    GTEST_SKIP() << "PipeWire runs every node at its graph's pace: no microphone of its stalls";
  server_.pactl({"suspend-source", SoundServer::kMicrophoneName, "1"});
  // Two seconds until the tool counts the stall as a gap (less could be a stall of its own
  // process); silence keeps the pace from then on.
  std::this_thread::sleep_for(2500ms);
  const Mark stalled = mark(*tool, true);
  std::this_thread::sleep_for(11s);
  const Mark later = mark(*tool, true);
  const Sources heard = sourcesOf(*tool, true);
  expectRealTimePace(stalled, later, true);
  EXPECT_EQ(rms(std::span(heard.microphone).subspan(stalled.microphone, 10 * kRate)), 0);
  EXPECT_TRUE(toneAt(heard.system, stalled.system, 1000));
  EXPECT_EQ(tool->stderrText(), "STARTED\n");

  server_.pactl({"suspend-source", SoundServer::kMicrophoneName, "0"});
  EXPECT_TRUE(eventually(
      [&] { return toneAt(sourcesOf(*tool, true).microphone, later.microphone, 440); }, 10s));
  stopStreaming(*tool);
}

QUILLMERE_ON_EACH_SERVER(ServerStreams);

}  // namespace
}  // namespace quillmere::testing
