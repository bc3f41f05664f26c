// The time line on a living machine: a tone that was playing before the start comes out whole
// from its first sample, a process held still keeps what the server kept, an output that stalls
// leaves the microphone running, and an output with a clock of its own is followed. The sample
// index stays the clock throughout.
#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>
#include <sstream>
#include <thread>

#include "e2e/recording.h"
#include "e2e/stream_reading.h"
#include "e2e/told_gaps.h"
#include "e2e/tool.h"
#include "support/signal_analysis.h"
#include "support/sound_server.h"
#include "support/temp_dir.h"

namespace quillmere::testing {
namespace {

// A chunk of the tool's: 1024 frames at 48 kHz.
constexpr double chunkSamples = 1024.0 / 3;

class DeviceClocks : public OnEachPath {
 protected:
  SoundServer server_{{.kind = kind()}};
};

// Where a source stands against the time since "STARTED", in samples (negative: behind), the
// best of a few looks (a loaded machine delays a chunk for a moment; what the tool does stays).
double distanceFromRealTime(const ChildProcess& tool, bool framed, Clock::time_point started,
                            bool microphone = false) {
  double best = -1e9;
  for (int look = 0; look < 5; ++look) {
    if (look > 0)
      std::this_thread::sleep_for(40ms);
    const Mark now = mark(tool, framed);
    const double elapsed = std::chrono::duration<double>(now.at - started).count() * kRate;
    best = std::max(best, double(microphone ? now.microphone : now.system) - elapsed);
  }
  return best;
}

// A tone that plays from before the start comes out from the tool's first audio on with no
// broken sample, in every mode: whatever the server held before the start is dropped before
// anything goes out, and nothing is cut or padded after. (A plain recorder beside it shows the
// breaks a loaded machine's server makes; the tool may have no more, but for what it tells as a
// gap. PipeWire's graph keeps nothing for a client late to a cycle, and a recorder that counts
// samples never shows a cycle of its own lost: the tool's is a hole of its length, told.)
TEST_P(DeviceClocks, AToneFromBeforeTheStartHasNoBrokenSample) {
  TonePlayer tone = server_.playTone({.frequencyHz = 1000, .amplitude = 0.5, .seconds = 60});
  MicrophoneFeeder voice = server_.feedMicrophone({.frequencyHz = 440});
  std::this_thread::sleep_for(500ms);
  auto reference = recordReference(server_);
  TempDir dir;
  const auto path = dir / "tone.wav";
  auto stream = startToolWithEvents({"--stream"}, environment(server_), dir / "stream-events");
  auto both = startToolWithEvents({"--stream-both"}, environment(server_), dir / "both-events");
  auto file = startToolWithEvents({path.string(), "3"}, environment(server_), dir / "file-events");
  for (auto* tool : {stream.get(), both.get(), file.get()})
    ASSERT_TRUE(tool->waitForStderr("STARTED\n", 10s)) << tool->stderrText();
  const ExitResult recorded = file->wait(20s);
  EXPECT_TRUE(recorded.succeeded()) << recorded.describe() << file->stderrText();
  stopStreaming(*stream);
  stopStreaming(*both);
  reference->sendSignal(SIGTERM);
  reference->wait(10s);
  const auto heard = decodeF32leChannel(reference->stdoutBytes(), SoundServer::kSinkChannels);
  const std::size_t serverBreaks = toneBreaks(heard, 1000, SoundServer::kSinkRate).size();

  const Recording recording = readRecording(path);
  ASSERT_TRUE(recording.readable);
  const struct {
    const char* mode;
    std::vector<std::int16_t> samples;
    std::filesystem::path events;
  } outputs[] = {{"--stream", sourcesOf(*stream, false).system, dir / "stream-events"},
                 {"--stream-both", sourcesOf(*both, true).system, dir / "both-events"},
                 {"file", recording.samples, dir / "file-events"}};
  for (const auto& output : outputs) {
    SCOPED_TRACE(output.mode);
    const auto tone = findAbove(output.samples, 1000);
    ASSERT_TRUE(tone);
    // Silence before the first audio is at most the start's first moments.
    EXPECT_LT(tone->first, std::size_t(0.1 * kRate));
    const auto told = toldGaps(output.events);
    const auto breaks = toneBreaks(output.samples, 1000);
    std::size_t untold = 0;
    std::ostringstream where;
    for (const double at : breaks) {
      const bool isTold = anyCovers(told, tone->first + std::size_t(at * kRate), kRate / 50);
      untold += !isTold;
      where << " " << at << " s" << (isTold ? " (told)" : "");
    }
    std::cerr << output.mode << ": " << breaks.size() << " breaks, " << untold
              << " not told as gaps (the server's own: " << serverBreaks << ")" << where.str()
              << "\n";
    EXPECT_LE(untold, serverBreaks) << "breaks not told as gaps";
  }
}

// The tool is held still for a second and a half (SIGSTOP, as a machine deep in swap does to it)
// while a tone plays: what the server kept meanwhile comes out in order, with no silence where
// the tone played, and the count follows real time again. PipeWire's own graph keeps nothing
// for a client that is held still: what it could not get is silence of exactly its length, as
// the graph's clock tells it.
TEST_P(DeviceClocks, AProcessHeldStillKeepsWhatTheServerKept) {
  TonePlayer tone = server_.playTone({.frequencyHz = 1000, .amplitude = 0.5, .seconds = 60});
  MicrophoneFeeder voice = server_.feedMicrophone({.frequencyHz = 440});
  // One after the other, so each one's start is seen as it comes (waiting for the second while
  // it had long started would put it ahead of real time by that wait).
  Clock::time_point started[2];
  auto stream = startTool({"--stream"}, environment(server_));
  ASSERT_TRUE(stream->waitForStderr("STARTED\n", 10s)) << stream->stderrText();
  started[0] = Clock::now();
  auto both = startTool({"--stream-both"}, environment(server_));
  ASSERT_TRUE(both->waitForStderr("STARTED\n", 10s)) << both->stderrText();
  started[1] = Clock::now();
  ChildProcess* tools[] = {stream.get(), both.get()};
  std::this_thread::sleep_for(2s);
  for (auto* tool : tools)
    tool->sendSignal(SIGSTOP);
  std::this_thread::sleep_for(1500ms);
  for (auto* tool : tools)
    tool->sendSignal(SIGCONT);
  std::this_thread::sleep_for(3s);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "--stream" : "--stream-both");
    const bool framed = i == 1;
    const double distance = distanceFromRealTime(*tools[i], framed, started[i]);
    std::cerr << (framed ? "--stream-both" : "--stream") << ": " << distance / 16
              << " ms from real time after the hold\n";
    EXPECT_LT(distance, kPlaysAhead);
    EXPECT_GT(distance, -3 * chunkSamples - 0.03 * kRate);
    stopStreaming(*tools[i]);
    const auto system = sourcesOf(*tools[i], framed).system;
    const auto tone = findAbove(system, 1000);
    ASSERT_TRUE(tone);
    // Stretches of 20 ms without the tone, from its first sample to the last.
    std::size_t silent = 0;
    for (std::size_t at = tone->first; at + 320 <= system.size(); at += 320)
      silent += toneLevelDbfs(std::span(system).subspan(at, 320), 1000, kRate) < -20 ? 1 : 0;
    if (nativePipewire()) {
      EXPECT_NEAR(double(silent), 75, 4) << "stretches of 20 ms without the tone";
    } else {
      EXPECT_EQ(silent, 0u) << "stretches of 20 ms without the tone";
      EXPECT_TRUE(toneBreaks(system, 1000).empty());
    }
  }
}

// A player that joins after the start changes how the output's audio comes for good (on
// PipeWire the graph takes a larger quantum for it, so every chunk comes later and bigger): that
// is not a clock that runs off, and no sample is taken out or added for it. Clicks played half a
// second apart come out exactly 8000 samples apart, from the first to the last.
TEST_P(DeviceClocks, APlayerThatJoinsChangesNoSample) {
  auto tool = startTool({"--stream"}, environment(server_));
  ASSERT_TRUE(tool->waitForStderr("STARTED\n", 10s)) << tool->stderrText();
  std::this_thread::sleep_for(1s);
  std::vector<float> clicks(std::size_t(TonePlayer::kRate) * 12);
  for (std::size_t at = 0; at < clicks.size(); at += TonePlayer::kRate / 2)
    clicks[at] = 0.5f;
  {
    TonePlayer player(server_.environment(), SoundServer::kSinkName, clicks, "clicks");
    ASSERT_TRUE(player.waitUntilFinished(30s)) << player.describe();
  }
  stopStreaming(*tool);
  const auto samples = sourcesOf(*tool, false).system;
  std::vector<std::size_t> peaks;
  for (std::size_t at = 0; at < samples.size();) {
    if (std::abs(int(samples[at])) < 3000) {
      ++at;
      continue;
    }
    std::size_t peak = at;
    for (std::size_t i = at; i < std::min(at + 16, samples.size()); ++i)
      peak = std::abs(int(samples[i])) > std::abs(int(samples[peak])) ? i : peak;
    peaks.push_back(peak);
    at = peak + kRate / 4;
  }
  ASSERT_EQ(peaks.size(), 24u);
  for (std::size_t i = 1; i < peaks.size(); ++i)
    EXPECT_EQ(peaks[i] - peaks[i - 1], std::size_t(kRate / 2))
        << "between clicks " << i - 1 << " and " << i;
}

// With both sources, an output that stops delivering for twelve seconds (suspended) while the
// microphone delivers: the run goes on, the microphone keeps its pace, system audio is silence
// on the clock, and it comes back when the output does. (PipeWire's PulseAudio server does not
// suspend an output on request.)
TEST_P(DeviceClocks, AnOutputThatStallsLeavesTheMicrophoneRunning) {
  if (pipewire())
    GTEST_SKIP() << "PipeWire does not suspend an output on request";
  TonePlayer tone = server_.playTone({.frequencyHz = 1000, .amplitude = 0.5, .seconds = 60});
  MicrophoneFeeder voice = server_.feedMicrophone({.frequencyHz = 440});
  auto tool = startTool({"--stream-both"}, environment(server_));
  ASSERT_TRUE(tool->waitForStderr("STARTED\n", 10s)) << tool->stderrText();
  ASSERT_TRUE(eventually([&] { return toneAt(sourcesOf(*tool, true).system, 0, 1000); }, 10s));
  server_.pactl({"suspend-sink", SoundServer::kSinkName, "1"});
  // Past the two seconds after which a stream that delivers nothing is silence on the clock.
  std::this_thread::sleep_for(3s);
  const Mark stalled = mark(*tool, true);
  std::this_thread::sleep_for(9s);
  const Mark later = mark(*tool, true);
  expectRealTimePace(stalled, later, true);
  const Sources during = sourcesOf(*tool, true);
  EXPECT_EQ(rms(std::span(during.system).subspan(stalled.system, later.system - stalled.system)),
            0);
  EXPECT_TRUE(toneAt(during.microphone, stalled.microphone, 440));
  server_.pactl({"suspend-sink", SoundServer::kSinkName, "0"});
  EXPECT_TRUE(
      eventually([&] { return toneAt(sourcesOf(*tool, true).system, later.system, 1000); }, 10s));
  EXPECT_EQ(tool->stderrText(), "STARTED\n");
  stopStreaming(*tool);
}

// An output whose own clock runs 0.2 % fast (a pipe sink read at that pace): the tool follows
// it, so half a minute on (by then 60 ms apart) the stream is still within a chunk of real time,
// and its tone comes out as the fast clock plays it, with no broken sample. (Only PulseAudio's pipe
// sink takes its reader as its clock.)
TEST_P(DeviceClocks, FollowsAnOutputWithAClockOfItsOwn) {
  if (pipewire())
    GTEST_SKIP() << "PipeWire drives every node from its graph's clock";
  constexpr double pace = 1.002;
  server_.addClockedSink("fast_out", pace);
  server_.setDefaultSink("fast_out");
  TonePlayer tone(server_.environment(), "fast_out",
                  Tone{.frequencyHz = 1000, .amplitude = 0.5, .seconds = 90});
  auto tool = startTool({"--stream"}, environment(server_));
  ASSERT_TRUE(tool->waitForStderr("STARTED\n", 10s)) << tool->stderrText();
  const auto started = Clock::now();
  double worstAhead = -1e9, worstBehind = 1e9;
  for (int second = 3; second <= 30; second += 3) {
    std::this_thread::sleep_until(started + std::chrono::seconds(second));
    const double distance = distanceFromRealTime(*tool, false, started);
    worstAhead = std::max(worstAhead, distance);
    worstBehind = std::min(worstBehind, distance);
  }
  std::cerr << "from real time over half a minute: " << worstBehind / 16 << " to "
            << worstAhead / 16 << " ms\n";
  // The pipe sink plays what its reader takes, up to a pipe's 64 KiB (170 ms of 48 kHz stereo
  // float) after it mixed it: that is the moment of its samples. From there the stream keeps
  // its place.
  constexpr double pipeHolds = 65536.0 / 8 / 3;
  EXPECT_LT(worstAhead, pipeHolds + kPlaysAhead);
  EXPECT_GT(worstBehind, -3 * chunkSamples - 0.03 * kRate);
  EXPECT_LT(worstAhead - worstBehind, 2 * chunkSamples);
  stopStreaming(*tool);
  const auto samples = sourcesOf(*tool, false).system;
  ASSERT_GT(samples.size(), std::size_t(25 * kRate));
  const auto last = std::span(samples).subspan(samples.size() - 12 * kRate, 10 * kRate);
  EXPECT_NEAR(dominantFrequency(last, kRate), 1000 * pace, 0.3);
  const SineRecurrence check =
      checkSineRecurrence(std::span(samples).subspan(kRate), 1000 * pace, kRate);
  EXPECT_LT(check.worstRatio(), 0.02) << check.describe();
}

QUILLMERE_ON_EACH_PATH(DeviceClocks);

}  // namespace
}  // namespace quillmere::testing
