// Only the meeting: with --app=NAME system audio is what the named applications play and nothing
// else, their streams followed as they come, go, multiply and move, on the clock; --list-apps
// says what plays. And the tool picks the server that serves the desktop's audio.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/stream_reading.h"
#include "e2e/told_gaps.h"
#include "e2e/tool.h"
#include "support/signal_analysis.h"
#include "support/sound_server.h"
#include "support/temp_dir.h"

namespace quillmere::testing {
namespace {

const char* const secondSink = "second_out";

class Applications : public OnEachServer {
 protected:
  std::unique_ptr<TonePlayer> play(const std::string& application, double frequency,
                                   const std::string& sink = SoundServer::kSinkName) {
    return std::make_unique<TonePlayer>(server_.environment(), sink,
                                        Tone{.frequencyHz = frequency,
                                             .amplitude = 0.4,
                                             .seconds = 120,
                                             .application = application});
  }
  // The level of a tone in the last 100 ms of system audio.
  static double recent(const ChildProcess& tool, double frequency) {
    const auto samples = sourcesOf(tool, false).system;
    if (samples.size() < 1600)
      return -200;
    return toneLevelDbfs(std::span(samples).last(1600), frequency, kRate);
  }
  static bool hears(const ChildProcess& tool, double frequency) {
    return recent(tool, frequency) > -12;
  }
  static bool silent(const ChildProcess& tool, double frequency) {
    return recent(tool, frequency) < -60;
  }

  // The tool with --events-fd=3 written to `eventsFile`.
  std::unique_ptr<ChildProcess> startWithEvents(std::vector<std::string> arguments,
                                                const std::filesystem::path& eventsFile) {
    return startToolWithEvents(std::move(arguments), server_.environment(), eventsFile);
  }

  SoundServer server_{{.kind = kind()}};
};

// Two players on one output, the tool naming one of them by its name (in any case) or its
// process: only its tone comes out.
TEST_P(Applications, OnlyTheNamedApplicationIsHeard) {
  auto meeting = play("meeting", 1000);
  auto music = play("music", 3000);
  ASSERT_TRUE(eventually([&] { return server_.sinkInputOf(meeting->pid()) >= 0; }, 10s));
  for (const std::string& name :
       std::vector<std::string>{"meeting", "MEETING", std::to_string(meeting->pid())}) {
    SCOPED_TRACE(name);
    auto tool = startTool({"--stream", "--app=" + name}, server_.environment());
    ASSERT_TRUE(tool->waitForStderr("STARTED\n", 10s)) << tool->stderrText();
    EXPECT_TRUE(eventually([&] { return hears(*tool, 1000); }, 10s));
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(recent(*tool, 3000), -80) << "the music came through";
    stopStreaming(*tool);
  }
}

// The named application's streams as they come and go, on the clock: silence before it plays (no
// error, no line), its tone once it does, a second stream of it mixed with the first, a stream
// moved to another output still heard, and the application ending and starting again.
TEST_P(Applications, FollowsTheApplicationsStreams) {
  server_.addSink(secondSink);
  auto tool = startTool({"--stream", "--app=meeting"}, server_.environment());
  ASSERT_TRUE(tool->waitForStderr("STARTED\n", 10s)) << tool->stderrText();
  const auto started = Clock::now();
  std::this_thread::sleep_for(1s);
  auto music = play("music", 3000);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(silent(*tool, 3000));

  auto first = play("meeting", 1000);
  EXPECT_TRUE(eventually([&] { return hears(*tool, 1000); }, 10s)) << "its first stream";
  auto second = play("meeting", 500);
  EXPECT_TRUE(eventually([&] { return hears(*tool, 500) && hears(*tool, 1000); }, 10s))
      << "both streams, mixed";

  int index = -1;
  ASSERT_TRUE(eventually([&] { return (index = server_.sinkInputOf(first->pid())) >= 0; }, 5s));
  server_.moveSinkInput(index, secondSink);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(eventually([&] { return hears(*tool, 1000) && hears(*tool, 500); }, 10s))
      << "the stream moved to another output";

  first.reset();
  second.reset();
  EXPECT_TRUE(eventually([&] { return silent(*tool, 1000) && silent(*tool, 500); }, 10s))
      << "the application ended";
  auto again = play("meeting", 1000);
  EXPECT_TRUE(eventually([&] { return hears(*tool, 1000); }, 10s)) << "and started again";

  // All along, one sample per moment, and never the music.
  const Mark now = mark(*tool, false);
  const double elapsed = std::chrono::duration<double>(now.at - started).count() * kRate;
  EXPECT_NEAR(double(now.system), elapsed, 0.1 * kRate);
  const auto heard = sourcesOf(*tool, false).system;
  EXPECT_LT(toneLevelDbfs(heard, 3000, kRate), -80);
  stopStreaming(*tool);
}

// The meeting's stream moves to another output (the user picks headphones): the tool follows it,
// with --app and with the default output switched along, and its tone keeps its pitch (to within
// 0.05 %) and its level from a second after the move on: a new clock is placed, never steered
// for. A monitor has no audio from before its stream was made: on PulseAudio a move ends the
// monitor stream that follows the application's stream, and the default's switch on either
// server needs a new monitor, so the move costs what the server takes to make that stream (its
// round trips, a chunk on a loaded machine; PipeWire's graph links it over two or three of its
// cycles), never more than 160 ms. On PipeWire the capture of the application's node is never
// broken: with --app no 20 ms of it is missing that a recorder of the stream itself, beside the
// tool, has, other than what the tool tells as a gap. (The graph keeps nothing for a client that
// is late to a cycle: on a loaded machine either recorder can miss one, each on its own, and the
// tool's is a hole of that cycle's length, told on its events channel.)
TEST_P(Applications, AMovedStreamKeepsItsPitchAndLevel) {
  server_.addSink(secondSink);
  TempDir dir;
  for (const bool app : {true, false}) {
    SCOPED_TRACE(app ? "--app" : "the default output switched");
    server_.setDefaultSink(SoundServer::kSinkName);
    auto meeting = play("meeting", 2000);
    const auto eventsFile = dir / (app ? "events-app" : "events-default");
    auto tool = startWithEvents(app ? std::vector<std::string>{"--stream", "--app=meeting"}
                                    : std::vector<std::string>{"--stream"},
                                eventsFile);
    ASSERT_TRUE(tool->waitForStderr("STARTED\n", 10s)) << tool->stderrText();
    ASSERT_TRUE(eventually([&] { return hears(*tool, 2000); }, 10s));
    std::this_thread::sleep_for(2s);
    const double before = recent(*tool, 2000);
    int index = -1;
    ASSERT_TRUE(eventually([&] { return (index = server_.sinkInputOf(meeting->pid())) >= 0; }, 5s));
    // The 20 ms stretches of the tone missing from half a second before the move to 4 s after,
    // by their first sample.
    const auto missingAround = [&](const std::vector<std::int16_t>& heard, std::size_t moved,
                                   int rate) {
      const std::size_t stretch = std::size_t(rate) / 50;
      std::vector<std::size_t> missing;
      for (std::size_t at = moved - std::size_t(rate) / 2;
           at + stretch <= moved + 4 * std::size_t(rate); at += stretch) {
        if (toneLevelDbfs(std::span(heard).subspan(at, stretch), 2000, rate) < before - 12)
          missing.push_back(at);
      }
      return missing;
    };
    // With --app on PipeWire, the application's own stream recorded beside the tool: on a loaded
    // machine the player or the server can drop a cycle of it as it is moved, and that is missing
    // from both. (PulseAudio ends such a recorder when the stream moves.)
    constexpr std::size_t peerFrame = 4 * SoundServer::kSinkChannels;
    const auto peerHeard = [](const ChildProcess& peer) {
      return decodeF32leChannel(peer.stdoutBytes(), SoundServer::kSinkChannels);
    };
    std::unique_ptr<ChildProcess> peer;
    if (app && pipewire()) {
      peer = recordStreamReference(server_, index);
      ASSERT_TRUE(eventually(
          [&] {
            const auto heard = peerHeard(*peer);
            return heard.size() > std::size_t(SoundServer::kSinkRate) &&
                   toneLevelDbfs(std::span(heard).last(4800), 2000, SoundServer::kSinkRate) >
                       before - 3;
          },
          10s))
          << peer->stderrText();
    }
    if (!app)
      server_.setDefaultSink(secondSink);
    server_.moveSinkInput(index, secondSink);
    const std::size_t moved = sourcesOf(*tool, false).system.size();
    const std::size_t peerMoved = peer ? peer->stdoutSize() / peerFrame : 0;
    std::this_thread::sleep_for(5s);
    stopStreaming(*tool);
    const auto heard = sourcesOf(*tool, false).system;
    ASSERT_GT(heard.size(), moved + 4 * kRate);
    const auto told = toldGaps(eventsFile);
    const auto isTold = [&](std::size_t at) { return anyCovers(told, at, kRate / 50); };
    const auto missing = missingAround(heard, moved, kRate);
    std::vector<std::size_t> untold;
    std::copy_if(missing.begin(), missing.end(), std::back_inserter(untold),
                 [&](std::size_t at) { return !isTold(at); });
    std::size_t peerMissing = 0;
    if (peer) {
      peer->sendSignal(SIGTERM);
      peer->wait(10s);
      const auto peerSamples = peerHeard(*peer);
      ASSERT_GT(peerSamples.size(), peerMoved + 4 * std::size_t(SoundServer::kSinkRate));
      peerMissing = missingAround(peerSamples, peerMoved, SoundServer::kSinkRate).size();
    }
    std::cerr << (app ? "--app" : "the default switched") << ": " << missing.size()
              << " stretches of 20 ms missing, " << untold.size()
              << " of them not told as gaps (beside it, of the stream itself: " << peerMissing
              << ")\n";
    EXPECT_LE(missing.size(), 8u);
    if (app && pipewire()) {
      EXPECT_LE(untold.size(), peerMissing)
          << "the first at " << (untold.empty() ? 0 : double(untold[0]) / kRate)
          << " s, the move at " << double(moved) / kRate << " s";
    }
    const auto after = std::span(heard).subspan(moved + kRate, 3 * kRate);
    EXPECT_NEAR(dominantFrequency(after, kRate), 2000, 2000 * 0.0005);
    EXPECT_NEAR(toneLevelDbfs(after, 2000, kRate), before, 1);
  }
}

// The tool is held still for half a second (SIGSTOP, as a loaded machine does to it for a cycle)
// while the meeting plays. PipeWire's graph keeps nothing for a client that is not there to take
// it, so the meeting's stream loses that time: silence of its length in system audio, told on the
// events channel as a hole of that length where it begins. Nothing of the application's stream is
// lost untold. (PulseAudio keeps what a client held still could not take.)
TEST_P(Applications, WhatTheGraphCouldNotGiveIsAToldGap) {
  if (!pipewire())
    GTEST_SKIP() << "PulseAudio keeps what a client held still could not take";
  auto meeting = play("meeting", 2000);
  TempDir dir;
  auto tool = startWithEvents({"--stream", "--app=meeting"}, dir / "events");
  ASSERT_TRUE(tool->waitForStderr("STARTED\n", 10s)) << tool->stderrText();
  ASSERT_TRUE(eventually([&] { return hears(*tool, 2000); }, 10s));
  std::this_thread::sleep_for(1s);
  const double before = recent(*tool, 2000);
  tool->sendSignal(SIGSTOP);
  std::this_thread::sleep_for(500ms);
  tool->sendSignal(SIGCONT);
  std::this_thread::sleep_for(2s);
  stopStreaming(*tool);

  const auto heard = sourcesOf(*tool, false).system;
  const auto tone = findAbove(heard, 1000);
  ASSERT_TRUE(tone);
  constexpr std::size_t stretch = kRate / 50;
  std::vector<std::size_t> missing;
  for (std::size_t at = tone->first + stretch; at + 2 * stretch <= heard.size(); at += stretch) {
    if (toneLevelDbfs(std::span(heard).subspan(at, stretch), 2000, kRate) < before - 12)
      missing.push_back(at);
  }
  ASSERT_FALSE(missing.empty())
      << "the hold cost nothing: the graph kept what the tool could not take";
  // The hold's silence: the longest run of missing stretches (a loaded machine may cost a cycle
  // elsewhere too, told as well).
  std::size_t runFrom = missing[0], runLength = 0;
  for (std::size_t i = 0, from = 0; i < missing.size(); ++i) {
    if (i > 0 && missing[i] != missing[i - 1] + stretch)
      from = i;
    if ((i - from + 1) * stretch > runLength) {
      runFrom = missing[from];
      runLength = (i - from + 1) * stretch;
    }
  }
  const auto gaps = toldGaps(dir / "events");
  const auto hold = std::find_if(gaps.begin(), gaps.end(),
                                 [&](const ToldGap& gap) { return gap.covers(runFrom, stretch); });
  ASSERT_NE(hold, gaps.end()) << "the hold's silence, at " << double(runFrom) / kRate
                              << " s, is not told";
  EXPECT_EQ(hold->cause, "hole");
  EXPECT_NEAR(double(hold->samples), double(runLength), 2.0 * stretch);
  EXPECT_NEAR(double(hold->from), double(runFrom), 2.0 * stretch);
  for (const std::size_t at : missing)
    EXPECT_TRUE(anyCovers(gaps, at, stretch)) << "untold: " << double(at) / kRate << " s";
}

// The meeting opens two, then three streams at one moment. Each is heard from its first chunk:
// its tone begins in the --app stream within a chunk of where it begins in a stream of the whole
// output beside it. One of them is moved to another output while the others play: the others
// miss no 20 ms, and the moved one misses none on PipeWire, and on PulseAudio no more than the
// new monitor stream takes to make (see AMovedStreamKeepsItsPitchAndLevel).
TEST_P(Applications, StreamsThatStartTogetherAreHeardFromTheirFirstChunk) {
  server_.addSink(secondSink);
  const double tones[] = {700, 1100, 1700};  // whole cycles in 20 ms
  for (const std::size_t count : {2u, 3u}) {
    SCOPED_TRACE(std::to_string(count) + " streams");
    auto app = startTool({"--stream", "--app=meeting"}, server_.environment());
    ASSERT_TRUE(app->waitForStderr("STARTED\n", 10s)) << app->stderrText();
    const auto appStarted = Clock::now();
    auto whole = startTool({"--stream"}, server_.environment());
    ASSERT_TRUE(whole->waitForStderr("STARTED\n", 10s)) << whole->stderrText();
    const auto wholeStarted = Clock::now();
    std::this_thread::sleep_for(500ms);
    std::vector<std::unique_ptr<TonePlayer>> players;
    for (std::size_t i = 0; i < count; ++i) {
      players.push_back(std::make_unique<TonePlayer>(server_.environment(), SoundServer::kSinkName,
                                                     Tone{.frequencyHz = tones[i],
                                                          .amplitude = 0.25,
                                                          .seconds = 30,
                                                          .application = "meeting"}));
    }
    std::this_thread::sleep_for(1500ms);
    int index = -1;
    ASSERT_TRUE(
        eventually([&] { return (index = server_.sinkInputOf(players[0]->pid())) >= 0; }, 5s));
    server_.moveSinkInput(index, secondSink);
    std::this_thread::sleep_for(2s);
    stopStreaming(*app);
    stopStreaming(*whole);

    const auto heard = sourcesOf(*app, false).system;
    const auto reference = sourcesOf(*whole, false).system;
    const double offset = std::chrono::duration<double>(wholeStarted - appStarted).count();
    for (std::size_t i = 0; i < count; ++i) {
      SCOPED_TRACE(std::to_string(int(tones[i])) + " Hz");
      // Where the tone begins: the first 5 ms window with it, in seconds since the app stream's
      // start.
      const auto onset = [&](const std::vector<std::int16_t>& samples) -> std::optional<double> {
        for (std::size_t at = 0; at + 80 <= samples.size(); at += 80) {
          if (toneLevelDbfs(std::span(samples).subspan(at, 80), tones[i], kRate) > -24)
            return double(at) / kRate;
        }
        return std::nullopt;
      };
      const auto inApp = onset(heard);
      const auto inWhole = onset(reference);
      ASSERT_TRUE(inApp && inWhole);
      std::cerr << count << " streams, " << tones[i] << " Hz: begins "
                << (*inApp - (*inWhole + offset)) * 1000 << " ms after the whole output's\n";
      EXPECT_LT(*inApp - (*inWhole + offset), 1024.0 / 48000 + 0.015);
      // From its first 20 ms on, in every 20 ms, through the move.
      std::vector<double> missing;
      const std::size_t first = std::size_t(*inApp * kRate) + 320;
      for (std::size_t at = first; at + 320 <= heard.size() - kRate / 2; at += 320) {
        if (toneLevelDbfs(std::span(heard).subspan(at, 320), tones[i], kRate) < -24)
          missing.push_back(double(at) / kRate);
      }
      EXPECT_LE(missing.size(), i == 0 && !pipewire() ? 8u : 0u)
          << "the first " << (missing.empty() ? 0 : missing[0]) << " s";
    }
  }
}

// With --exclude-app the parent's own sounds are left out: everything else the output plays is
// heard, an application that starts later too, and the excluded one never.
TEST_P(Applications, AnExcludedApplicationIsNotHeardWhileTheOthersAre) {
  auto meeting = play("meeting", 1000);
  auto chime = play("chime", 3000);
  auto tool = startTool({"--stream", "--exclude-app=CHIME"}, server_.environment());
  ASSERT_TRUE(tool->waitForStderr("STARTED\n", 10s)) << tool->stderrText();
  EXPECT_TRUE(eventually([&] { return hears(*tool, 1000); }, 10s));
  // In stretches of whole cycles of every tone: a tone's onset splatters across the spectrum.
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(recent(*tool, 3000), -80) << "the chime";
  auto music = play("music", 2000);
  EXPECT_TRUE(eventually([&] { return hears(*tool, 2000) && hears(*tool, 1000); }, 10s))
      << "one that started later";
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(recent(*tool, 3000), -80) << "the chime";
  stopStreaming(*tool);
}

// With an output named, --app keeps only the named application's streams that play there: one
// on the other output is left out, and a stream that moves away goes with it.
TEST_P(Applications, AnOutputNamedNarrowsToTheStreamsPlayingThere) {
  server_.addSink(secondSink);
  auto here = play("meeting", 500, secondSink);
  auto elsewhere = play("meeting", 1000);
  auto tool = startTool({"--stream", "--app=meeting", "--output=" + std::string(secondSink)},
                        server_.environment());
  ASSERT_TRUE(tool->waitForStderr("STARTED\n", 10s)) << tool->stderrText();
  EXPECT_TRUE(eventually([&] { return hears(*tool, 500); }, 10s)) << "the stream played there";
  // Where it would be at -12 dBFS, only the other tone's skirt (-60) is there.
  EXPECT_LT(recent(*tool, 1000), -40) << "the stream on the other output";
  int index = -1;
  ASSERT_TRUE(eventually([&] { return (index = server_.sinkInputOf(here->pid())) >= 0; }, 5s));
  server_.moveSinkInput(index, SoundServer::kSinkName);
  EXPECT_TRUE(eventually([&] { return silent(*tool, 500) && silent(*tool, 1000); }, 10s))
      << "the stream moved away: the moved tone at " << recent(*tool, 500)
      << " dBFS, the other output's at " << recent(*tool, 1000) << "; the server has it on '"
      << server_.sinkOfInput(index) << "'";
  stopStreaming(*tool);
}

// --list-apps: a line per application playing now, process, name and program, tab-separated,
// and exit status 0.
TEST_P(Applications, ListsWhatPlays) {
  auto meeting = play("meeting", 1000);
  auto music = play("music", 3000);
  ASSERT_TRUE(eventually([&] { return server_.sinkInputOf(music->pid()) >= 0; }, 10s));
  auto tool = startTool({"--list-apps"}, server_.environment());
  const ExitResult result = tool->wait(10s);
  EXPECT_TRUE(result.succeeded()) << result.describe() << tool->stderrText();
  EXPECT_EQ(tool->stderrText(), "");
  const std::string out = tool->stdoutBytes();
  EXPECT_NE(out.find(std::to_string(meeting->pid()) + "\tmeeting\tpacat\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find(std::to_string(music->pid()) + "\tmusic\tpacat\n"), std::string::npos) << out;

  // A list that cannot be written is an error, not an empty success.
  ChildOptions full = toolOptions({"--list-apps"}, server_.environment());
  full.captureStdout = false;
  full.stdoutPath = "/dev/full";
  ChildProcess failing(std::move(full));
  const ExitResult failed = failing.wait(10s);
  EXPECT_TRUE(failed.exited && failed.exitStatus == 1) << failed.describe();
  EXPECT_EQ(failing.stderrText(),
            "ERROR:Could not write the list to standard output: No space left on device\n");
}

QUILLMERE_ON_EACH_SERVER(Applications);

// A WAV file of a tone, as a player reads one: 48 kHz mono 16-bit.
void writeToneFile(const std::filesystem::path& path, double frequency, double seconds) {
  const std::vector<float> tone = renderTone(
      {.frequencyHz = frequency, .amplitude = 0.4, .seconds = seconds}, TonePlayer::kRate);
  const auto le = [](std::uint32_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i)
      out.push_back(char((value >> (8 * i)) & 0xff));
    return out;
  };
  const std::uint32_t dataBytes = std::uint32_t(tone.size() * 2);
  std::string file = "RIFF" + le(36 + dataBytes, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) +
                     le(TonePlayer::kRate, 4) + le(TonePlayer::kRate * 2, 4) + le(2, 2) +
                     le(16, 2) + "data" + le(dataBytes, 4);
  for (const float sample : tone)
    file += le(std::uint32_t(std::int16_t(std::lround(sample * 32767))), 2);
  std::ofstream(path, std::ios::binary) << file;
}

// PipeWire records which process each client connected from: --app=<pid> and --list-apps go by
// that, not by the process id a client declares for itself (here one that names init).
TEST(ApplicationProcess, OnPipeWireTheServersRecordDecides) {
  SoundServer server({.kind = ServerKind::pipewire});
  TempDir dir;
  writeToneFile(dir / "tone.wav", 1000, 60);
  ChildProcess player({.argv = {"pw-cat", "-p", "--target", SoundServer::kSinkName, "-P",
                                "{ application.process.id = 1 application.name = meeting }",
                                (dir / "tone.wav").string()},
                       .environment = server.environment()});
  const std::string listed = std::to_string(player.pid()) + "\tmeeting\t";
  std::string out;
  ASSERT_TRUE(eventually(
      [&] {
        auto list = startTool({"--list-apps"}, server.environment());
        list->wait(10s);
        out = list->stdoutBytes();
        return out.find(listed) != std::string::npos;
      },
      10s))
      << out << player.stderrText();
  EXPECT_EQ(("\n" + out).find("\n1\t"), std::string::npos) << out;

  for (const auto& [pid, heard] : {std::pair{player.pid(), true}, std::pair{pid_t(1), false}}) {
    SCOPED_TRACE(pid);
    auto tool = startTool({"--stream", "--app=" + std::to_string(pid)}, server.environment());
    ASSERT_TRUE(tool->waitForStderr("STARTED\n", 10s)) << tool->stderrText();
    ASSERT_TRUE(eventually([&] { return sourcesOf(*tool, false).system.size() > kRate; }, 10s));
    const auto samples = sourcesOf(*tool, false).system;
    const double level = toneLevelDbfs(std::span(samples).last(kRate / 2), 1000, kRate);
    if (heard)
      EXPECT_GT(level, -12);
    else
      EXPECT_LT(level, -80);
    stopStreaming(*tool);
  }
}

// The tool, given `environment`, records the tone PulseAudio plays, through PulseAudio.
void expectCapturesThroughPulseAudio(const SoundServer& pulse, const Environment& environment) {
  TonePlayer tone = pulse.playTone({.frequencyHz = 1000, .amplitude = 0.5, .seconds = 30});
  auto tool = startTool({"--stream"}, environment);
  ASSERT_TRUE(tool->waitForStderr("STARTED\n", 10s)) << tool->stderrText();
  EXPECT_TRUE(eventually([&] { return !pulse.recordStreamSources(tool->pid()).empty(); }, 5s));
  EXPECT_TRUE(eventually([&] { return toneAt(sourcesOf(*tool, false).system, 0, 1000); }, 10s));
  stopStreaming(*tool);
}

// On a desktop where PulseAudio serves the audio and PipeWire runs beside it only to share
// screens (no output, no input), the tool captures through PulseAudio.
TEST(ServerChoice, PipeWireWithoutAudioBesidePulseAudioIsPassedOver) {
  SoundServer pulse({.kind = ServerKind::pulseaudio});
  SoundServer screens({.kind = ServerKind::pipewire,
                       .withSink = false,
                       .withMicrophone = false,
                       .pulseServer = false});
  Environment environment = pulse.environment();
  environment.set["PIPEWIRE_REMOTE"] = (screens.directory() / "runtime" / "pipewire-0").string();
  expectCapturesThroughPulseAudio(pulse, environment);
}

// A user's PULSE_SERVER (a container, a remote login) names the server to use, even where a
// PipeWire daemon with audio answers at its usual place.
TEST(ServerChoice, TheUsersPulseServerIsUsedBesidePipeWire) {
  SoundServer pulse({.kind = ServerKind::pulseaudio});
  SoundServer pipewire({.kind = ServerKind::pipewire});
  Environment environment = pulse.environment();
  environment.set.erase("PIPEWIRE_REMOTE");
  environment.unset.push_back("PIPEWIRE_REMOTE");
  // PipeWire's daemon answers where a client looks by default.
  environment.set["XDG_RUNTIME_DIR"] = (pipewire.directory() / "runtime").string();
  expectCapturesThroughPulseAudio(pulse, environment);
}

}  // namespace
}  // namespace quillmere::testing
