// The parent's side channel: with --events-fd=N one JSON object per line on descriptor N, each
// with its event, its source where it has one, and the sample on that source's clock at which
// it took effect. The status lines on standard error stay as they are.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "e2e/stream_reading.h"
#include "e2e/tool.h"
#include "support/signal_analysis.h"
#include "support/sound_server.h"
#include "support/temp_dir.h"

namespace quillmere::testing {
namespace {

using nlohmann::json;

const char* const namedMicrophone = "usb_headset_mic";

class Events : public OnEachPath {
 protected:
  // The tool with its events on descriptor 3, a file the test reads as it grows.
  std::unique_ptr<ChildProcess> startWithEvents(std::vector<std::string> arguments) {
    arguments.push_back("--events-fd=3");
    ChildOptions options = toolOptions(std::move(arguments), environment(server_));
    options.writtenFiles = {{3, events_}};
    return std::make_unique<ChildProcess>(std::move(options));
  }
  // Every line so far; each must be a whole JSON object with an event and a sample.
  std::vector<json> events() const {
    std::vector<json> all;
    std::ifstream in(events_);
    for (std::string line; std::getline(in, line);) {
      if (in.eof())
        break;  // a line still being written
      const json event = json::parse(line, nullptr, false);
      EXPECT_TRUE(event.is_object() && event.contains("event") && event.contains("sample") &&
                  event["sample"].is_number_unsigned())
          << line;
      all.push_back(event);
    }
    return all;
  }
  // The first event that has all of `fields`, once it has come.
  std::optional<json> awaitEvent(const json& fields, std::chrono::milliseconds timeout = 10s) {
    std::optional<json> found;
    eventually(
        [&] {
          for (const json& event : events()) {
            bool all = true;
            for (const auto& [key, value] : fields.items())
              all = all && event.contains(key) && event[key] == value;
            if (all) {
              found = event;
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }

  // The source's "sound" event, once its tone has come, is where the tone begins in the stream
  // (to within 10 ms: the filter's onset).
  void expectSoundWhereTheToneBegins(const ChildProcess& tool, bool microphone, double frequency) {
    const char* source = microphone ? "microphone" : "system";
    const auto sound = awaitEvent({{"event", "sound"}, {"source", source}});
    ASSERT_TRUE(sound);
    const auto samples = [&] {
      const Sources now = sourcesOf(tool, true);
      return microphone ? now.microphone : now.system;
    };
    ASSERT_TRUE(eventually([&] { return toneAt(samples(), 0, frequency); }, 10s));
    const auto heard = findAbove(samples(), 100);
    ASSERT_TRUE(heard);
    EXPECT_NEAR(double((*sound)["sample"].get<std::uint64_t>()), double(heard->first), 160);
  }

  SoundServer server_{{.kind = kind()}};
  TempDir dir_;
  std::filesystem::path events_ = dir_ / "events";
};

// Both sources through a run that a desktop makes: which device each records and why (the named
// microphone absent at the start, then there, gone and back), system audio that is digital
// silence and then sound, and a server that goes away and comes back.
TEST_P(Events, SayWhatEachSourceRecordsAndWhatHappensToIt) {
  MicrophoneFeeder voice = server_.feedMicrophone({.frequencyHz = 440});
  auto tool = startWithEvents({"--stream-both", "--mic=" + std::string(namedMicrophone)});
  ASSERT_TRUE(tool->waitForStderr("STARTED\n", 10s)) << tool->stderrText();
  const auto output = awaitEvent({{"event", "device"}, {"source", "system"}});
  ASSERT_TRUE(output);
  EXPECT_EQ((*output)["name"], SoundServer::kSinkName);
  EXPECT_EQ((*output)["why"], "default");
  EXPECT_TRUE(awaitEvent({{"event", "device"},
                          {"source", "microphone"},
                          {"name", SoundServer::kMicrophoneName},
                          {"why", "fallback"}}));

  // Nothing plays: the output's monitor is digital zeros from the start, said once it has been
  // two seconds; then a tone.
  const auto silent = awaitEvent({{"event", "silent"}, {"source", "system"}}, 10s);
  ASSERT_TRUE(silent);
  EXPECT_LT((*silent)["sample"].get<std::uint64_t>(), std::uint64_t(kRate / 2));
  {
    TonePlayer music = server_.playTone({.frequencyHz = 1000, .amplitude = 0.4, .seconds = 30});
    expectSoundWhereTheToneBegins(*tool, false, 1000);
  }

  server_.addMicrophone(namedMicrophone);
  MicrophoneFeeder other(server_.microphoneFifo(namedMicrophone), SoundServer::kMicrophoneRate,
                         MicrophoneSignal{.frequencyHz = 660});
  EXPECT_TRUE(awaitEvent({{"event", "device"}, {"name", namedMicrophone}, {"why", "named"}}));
  server_.removeDevice(namedMicrophone);
  EXPECT_TRUE(awaitEvent(
      {{"event", "device"}, {"name", SoundServer::kMicrophoneName}, {"why", "fallback"}}));
  server_.addMicrophone(namedMicrophone);
  MicrophoneFeeder again(server_.microphoneFifo(namedMicrophone), SoundServer::kMicrophoneRate,
                         MicrophoneSignal{.frequencyHz = 660});
  EXPECT_TRUE(
      awaitEvent({{"event", "device"}, {"name", namedMicrophone}, {"why", "named device back"}}));
  EXPECT_TRUE(eventually([&] { return toneAt(sourcesOf(*tool, true).microphone, 0, 660); }, 10s));

  // The default output switched to one that plays a tone: said where the new device's stream
  // starts on system audio's clock, so the tone begins at that sample or a little after (the
  // time the new stream takes to come is silence).
  {
    server_.addSink("headphones");
    TonePlayer music =
        server_.playTone({.frequencyHz = 2000, .amplitude = 0.4, .seconds = 30}, "headphones");
    server_.setDefaultSink("headphones");
    const auto switched = awaitEvent({{"event", "device"},
                                      {"source", "system"},
                                      {"name", "headphones"},
                                      {"why", "default changed"}});
    ASSERT_TRUE(switched);
    ASSERT_TRUE(eventually([&] { return toneAt(sourcesOf(*tool, true).system, 0, 2000); }, 10s));
    const auto system = sourcesOf(*tool, true).system;
    const auto from = std::size_t((*switched)["sample"].get<std::uint64_t>());
    ASSERT_LT(from, system.size());
    const auto tone = findAbove(std::span(system).subspan(from), 100);
    ASSERT_TRUE(tone);
    EXPECT_LT(tone->first, std::size_t(kRate / 2)) << "samples after the switch was said";
    server_.setDefaultSink(SoundServer::kSinkName);
  }

  server_.restart();
  // Reconnecting and back alternate for each source: a server that comes back may lose a stream
  // once more while it settles, and that is said too. Capture is back once system audio hears a
  // tone played into the output the restarted server made, and both sources' last word is back.
  const auto order = [&](const char* source) {
    std::string said;
    for (const json& event : events()) {
      if (event["source"] == source &&
          (event["event"] == "reconnecting" || event["event"] == "back"))
        said += event["event"] == "back" ? 'b' : 'r';
    }
    return said;
  };
  TonePlayer after = server_.playTone({.frequencyHz = 2000, .amplitude = 0.4, .seconds = 30});
  EXPECT_TRUE(eventually(
      [&] {
        return toneAt(sourcesOf(*tool, true).system, 0, 2000) && order("system").ends_with('b') &&
               order("microphone").ends_with('b');
      },
      20s));
  for (const char* source : {"system", "microphone"}) {
    SCOPED_TRACE(source);
    const std::string said = order(source);
    ASSERT_FALSE(said.empty());
    for (std::size_t i = 0; i < said.size(); ++i)
      EXPECT_EQ(said[i], i % 2 ? 'b' : 'r') << said;
  }
  const auto gap = awaitEvent({{"event", "gap"}, {"source", "system"}, {"cause", "server gone"}});
  ASSERT_TRUE(gap);
  EXPECT_GT((*gap)["samples"].get<std::int64_t>(), 0);
  stopStreaming(*tool);
}

// A microphone that delivers digital zeros (muted) is said silent from its first sample once it
// has been two seconds, and sound where its voice begins, on the microphone's own clock.
TEST_P(Events, AMutedMicrophoneIsSilentUntilItsVoiceComes) {
  std::unique_ptr<ChildProcess> tool;
  {
    MicrophoneFeeder muted = server_.feedMicrophone({.frequencyHz = 440, .amplitude = 0});
    tool = startWithEvents({"--stream-both"});
    ASSERT_TRUE(tool->waitForStderr("STARTED\n", 10s)) << tool->stderrText();
    const auto silent = awaitEvent({{"event", "silent"}, {"source", "microphone"}});
    ASSERT_TRUE(silent);
    EXPECT_EQ((*silent)["sample"], 0);
  }
  MicrophoneFeeder voice = server_.feedMicrophone({.frequencyHz = 440});
  expectSoundWhereTheToneBegins(*tool, true, 440);
  stopStreaming(*tool);
}

// A microphone that stops delivering (suspended) is a gap of its length once it is back, said
// from where its audio stopped: silence from that sample on, for as many samples as it says.
TEST_P(Events, AStalledMicrophoneIsAGapOfItsLength) {
  if (pipewire())
    GTEST_SKIP() << "PipeWire runs every node at its graph's pace: no microphone of its stalls";
  MicrophoneFeeder voice = server_.feedMicrophone({.frequencyHz = 440});
  auto tool = startWithEvents({"--stream-both"});
  ASSERT_TRUE(tool->waitForStderr("STARTED\n", 10s)) << tool->stderrText();
  ASSERT_TRUE(eventually([&] { return toneAt(sourcesOf(*tool, true).microphone, 0, 440); }, 10s));
  server_.pactl({"suspend-source", SoundServer::kMicrophoneName, "1"});
  std::this_thread::sleep_for(3500ms);
  server_.pactl({"suspend-source", SoundServer::kMicrophoneName, "0"});
  const auto gap = awaitEvent({{"event", "gap"}, {"source", "microphone"}, {"cause", "stall"}});
  ASSERT_TRUE(gap);
  stopStreaming(*tool);
  const auto from = std::size_t((*gap)["sample"].get<std::uint64_t>());
  const auto length = std::size_t((*gap)["samples"].get<std::int64_t>());
  EXPECT_NEAR(double(length), 3.5 * kRate, 0.5 * kRate);
  const auto microphone = sourcesOf(*tool, true).microphone;
  ASSERT_GT(microphone.size(), from + length);
  ASSERT_GT(from, std::size_t(320));
  EXPECT_GT(toneLevelDbfs(std::span(microphone).subspan(from - 320, 320), 440, kRate), -12)
      << "the voice up to the gap";
  EXPECT_EQ(rms(std::span(microphone).subspan(from, length)), 0) << "silence for its length";
}

// A reader that never reads: the events pipe is full before the tool starts, so every line it
// writes would wait. The audio goes on at its pace all the same, and once the reader drains the
// pipe the lines that waited come, whole and in order, as soon as the next event is said.
TEST_P(Events, AReaderThatNeverReadsHoldsNothingBack) {
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  ::fcntl(pipe[1], F_SETPIPE_SZ, 4096);
  ::fcntl(pipe[1], F_SETFL, O_NONBLOCK);
  const std::string filler(4096, '\n');
  std::size_t filled = 0;
  for (ssize_t n; (n = ::write(pipe[1], filler.data(), filler.size())) > 0;)
    filled += std::size_t(n);
  ::fcntl(pipe[1], F_SETFL, 0);  // the tool gets it blocking, as a parent would give it
  ChildOptions options = toolOptions({"--stream-both", "--events-fd=3"}, environment(server_));
  options.passedFds = {{3, pipe[1]}};
  auto tool = std::make_unique<ChildProcess>(std::move(options));
  ::close(pipe[1]);
  ASSERT_TRUE(tool->waitForStderr("STARTED\n", 10s)) << tool->stderrText();
  // Both counts keep to the clock over 3 s: a source held back by a line that waits falls behind
  // it. Each count's lead on the clock at its most, so a reader or a source that lags for a moment
  // (a sanitizer's build on a loaded machine, a microphone still settling) does not count.
  std::this_thread::sleep_for(1s);
  const CountDrift drift = countDrift(*tool, 3s);
  EXPECT_NEAR(drift.system, 0, 0.1 * kRate);
  EXPECT_NEAR(drift.microphone, 0, 0.1 * kRate);

  // Drained; then an event that makes the tool write.
  ::fcntl(pipe[0], F_SETFL, O_NONBLOCK);
  std::string read;
  char buffer[8192];
  for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;)
    read.append(buffer, std::size_t(n));
  EXPECT_EQ(read.size(), filled);
  server_.addSink("headphones");
  server_.setDefaultSink("headphones");
  std::vector<json> lines;
  EXPECT_TRUE(eventually(
      [&] {
        for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;)
          read.append(buffer, std::size_t(n));
        lines.clear();
        std::istringstream in(read.substr(filled));
        for (std::string line; std::getline(in, line);)
          lines.push_back(json::parse(line, nullptr, false));
        return std::any_of(lines.begin(), lines.end(), [](const json& line) {
          return line.is_object() && line["event"] == "device" && line["name"] == "headphones";
        });
      },
      10s))
      << read.substr(filled);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0]["event"], "device");  // what was said at the start, kept
  for (const json& line : lines)
    EXPECT_TRUE(line.is_object() && line.contains("sample")) << line.dump();
  stopStreaming(*tool);
  ::close(pipe[0]);
}

// With --app, the named application's streams joining and leaving, with its process id.
TEST_P(Events, SayWhenAnApplicationJoinsAndLeaves) {
  auto tool = startWithEvents({"--stream", "--app=meeting"});
  ASSERT_TRUE(tool->waitForStderr("STARTED\n", 10s)) << tool->stderrText();
  auto meeting = std::make_unique<TonePlayer>(
      server_.environment(), SoundServer::kSinkName,
      Tone{.frequencyHz = 1000, .amplitude = 0.4, .seconds = 60, .application = "meeting"});
  const pid_t pid = meeting->pid();
  const auto joined = awaitEvent({{"event", "app"}, {"change", "joined"}});
  ASSERT_TRUE(joined);
  EXPECT_EQ((*joined)["source"], "system");
  EXPECT_EQ((*joined)["pid"], pid);
  EXPECT_EQ((*joined)["name"], "meeting");
  meeting.reset();
  const auto left = awaitEvent({{"event", "app"}, {"change", "left"}, {"pid", pid}});
  ASSERT_TRUE(left);
  EXPECT_GE((*left)["sample"].get<std::uint64_t>(), (*joined)["sample"].get<std::uint64_t>());
  stopStreaming(*tool);
}

QUILLMERE_ON_EACH_PATH(Events);

}  // namespace
}  // namespace quillmere::testing
