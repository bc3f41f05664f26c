#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "e2e/tool.h"
#include "support/signal_analysis.h"

// Reading a running tool's output as a parent does: per source, at a moment, at what pace.
namespace quillmere::testing {

using Clock = std::chrono::steady_clock;
inline constexpr int kRate = 16000;

// How far ahead of the time since "STARTED" a source may stand: a chunk of the tool's (1024 frames
// at 48 kHz), and one more, since system audio's newest sample is the moment the output plays it,
// up to one of the output's periods after it came (the 20 ms the tool asks of it on PulseAudio;
// on PipeWire the graph's quantum, 2048 frames while a player with a long buffer plays).
inline constexpr double kPlaysAhead = 2 * 1024.0 / 3 + 0.01 * kRate;

// How many samples of each source had come out at a moment.
struct Mark {
  Clock::time_point at;
  std::size_t system = 0;
  std::size_t microphone = 0;
};

// The tool's output so far as samples per source; a raw stream is all system audio.
struct Sources {
  std::vector<std::int16_t> system;
  std::vector<std::int16_t> microphone;
  std::vector<std::int16_t> heard;  // the microphone before its echo was taken out, if asked for
};

inline Sources sourcesOf(const ChildProcess& tool, bool framed, bool withHeard = false) {
  const std::string bytes = tool.stdoutBytes();
  if (!framed)
    return {decodeS16le(bytes), {}, {}};
  const FrameWalk walk = walkFrames(bytes, withHeard ? 3 : 2);
  EXPECT_FALSE(walk.badType);
  EXPECT_FALSE(walk.oddLength);
  std::string system, microphone, heard;
  for (const Frame& frame : walk.frames)
    (frame.type == 1 ? system : frame.type == 2 ? microphone : heard) += frame.payload;
  return {decodeS16le(system), decodeS16le(microphone), decodeS16le(heard)};
}

// Taken just as a chunk has come in, so a reader that happens to lag at that moment (a loaded
// machine) does not count as a tool that fell behind.
inline Mark mark(const ChildProcess& tool, bool framed) {
  const std::size_t before = tool.stdoutSize();
  const auto deadline = Clock::now() + std::chrono::milliseconds(200);
  while (tool.stdoutSize() == before && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto at = Clock::now();
  const Sources now = sourcesOf(tool, framed);
  return {at, now.system.size(), now.microphone.size()};
}

// Polls until `done` holds; false after the timeout.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// True once the last `window` samples from `from` on carry the tone.
inline bool toneAt(std::span<const std::int16_t> samples, std::size_t from, double frequency,
                   std::size_t window = 1600) {
  if (samples.size() < from + window)
    return false;
  return toneLevelDbfs(samples.subspan(samples.size() - window), frequency, kRate) > -20;
}

// Between two marks each source grew by what the wall clock says at `rate`, to within a few
// chunks. With `microphone`, the microphone's frames too. PulseAudio's pipe source, the test's
// microphone, delivers only what its writer has written, and a writer started again after a
// change keeps its own time, not the wall clock's; PipeWire's delivers at the graph's pace. So
// a microphone that is a device checks the tool only on PipeWire; one that is the tool's own
// silence, on both.
inline void expectRealTimePace(const Mark& first, const Mark& last, bool microphone,
                               int rate = kRate) {
  const double seconds = std::chrono::duration<double>(last.at - first.at).count();
  const double expected = seconds * rate;
  // A chunk of the tool's, and how late a loaded machine may make a read.
  const double slack = 0.1 * rate;
  EXPECT_NEAR(double(last.system - first.system), expected, slack) << "over " << seconds << " s";
  if (microphone) {
    EXPECT_NEAR(double(last.microphone - first.microphone), expected, slack)
        << "over " << seconds << " s";
  }
}

// How far each source's count moved off real time over `span`: its lead on the clock, read every
// 100 ms, at its most in the first quarter and in the last. A reader, a tool or a server that
// lags for a moment (a loaded machine) only lowers a reading, so the most of each quarter is where
// the count stands; a count that runs fast or slow moves it.
struct CountDrift {
  double system = 0, microphone = 0;
};
inline CountDrift countDrift(const ChildProcess& tool, Clock::duration span, int rate = kRate) {
  const Mark first = mark(tool, true);
  std::vector<double> system, microphone;  // samples counted beyond the clock, since the first
  while (Clock::now() - first.at < span) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const Mark now = mark(tool, true);
    const double clock = std::chrono::duration<double>(now.at - first.at).count() * rate;
    system.push_back(double(now.system - first.system) - clock);
    microphone.push_back(double(now.microphone - first.microphone) - clock);
  }
  const auto drift = [](const std::vector<double>& leads) {
    const std::size_t quarter = std::max<std::size_t>(leads.size() / 4, 1);
    return *std::max_element(leads.end() - std::ptrdiff_t(quarter), leads.end()) -
           *std::max_element(leads.begin(), leads.begin() + std::ptrdiff_t(quarter));
  };
  return {drift(system), drift(microphone)};
}

inline double microphoneDrift(const ChildProcess& tool, Clock::duration span) {
  return countDrift(tool, span).microphone;
}

// Starts `--stream` (with `options` beside it) through `environment`, waits until audio flows,
// plays the tone, then lets a little more through; the raw stream's samples.
inline std::vector<std::int16_t> captureTone(const SoundServer& server,
                                             const Environment& environment, const Tone& tone,
                                             std::vector<std::string> options = {}) {
  options.insert(options.begin(), "--stream");
  auto tool = startTool(options, environment);
  EXPECT_TRUE(tool->waitForStderr("STARTED\n", 10s)) << tool->stderrText();
  EXPECT_TRUE(tool->waitForStdoutBytes(3200, 10s));
  {
    TonePlayer player = server.playTone(tone);
    const auto playing = std::chrono::milliseconds(
        int((tone.seconds + tone.leadingSilence + tone.trailingSilence) * 1000) + 10000);
    EXPECT_TRUE(player.waitUntilFinished(playing)) << player.describe();
  }
  // What was played has reached the tool once this much more has come out.
  const std::size_t now = tool->stdoutSize();
  EXPECT_TRUE(tool->waitForStdoutBytes(now + 8000, 10s));
  tool->sendSignal(SIGTERM);
  const ExitResult result = tool->wait(10s);
  EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.describe();
  EXPECT_EQ(tool->stderrText(), "STARTED\n" + sigtermLine);
  const std::string bytes = tool->stdoutBytes();
  EXPECT_EQ(bytes.size() % 2, 0u);
  return decodeS16le(bytes);
}

// parec of `what` in the sink's own format, beside the tool.
inline std::unique_ptr<ChildProcess> parecBeside(const SoundServer& server, std::string what) {
  ChildOptions options;
  options.argv = {"parec",
                  std::move(what),
                  "--raw",
                  "--format=float32le",
                  "--rate=" + std::to_string(SoundServer::kSinkRate),
                  "--channels=" + std::to_string(SoundServer::kSinkChannels),
                  "--latency-msec=20"};
  options.environment = server.environment();
  return std::make_unique<ChildProcess>(std::move(options));
}

// A plain recorder of the monitor, beside the tool: what it hears is what the server delivered,
// so a break in it is the server's (a missed cycle on a loaded machine), not the tool's.
inline std::unique_ptr<ChildProcess> recordReference(
    const SoundServer& server, const std::string& monitor = SoundServer::kMonitorName) {
  return parecBeside(server, "--device=" + monitor);
}

// A plain recorder of one application's stream (a sink input), beside the tool. PipeWire follows
// the stream wherever it is moved, so what is missing from it around a move is the server's or the
// player's, not the tool's; PulseAudio ends the recorder when the stream moves.
inline std::unique_ptr<ChildProcess> recordStreamReference(const SoundServer& server,
                                                           int sinkInput) {
  return parecBeside(server, "--monitor-stream=" + std::to_string(sinkInput));
}

// Where a steady tone breaks (a sample lost, repeated or changed, silence), in seconds from the
// tone's first sample, its edges (the filter's onset and end) left aside.
inline std::vector<double> toneBreaks(std::span<const std::int16_t> all, double frequency,
                                      int rate = kRate) {
  std::vector<double> times;
  const auto tone = findAbove(all, 1000);
  const std::size_t edge = std::size_t(rate) / 200;  // 5 ms
  if (!tone || tone->length() <= 2 * edge)
    return times;
  for (const std::size_t i : findSineBreaks(
           all.subspan(tone->first + edge, tone->length() - 2 * edge), frequency, rate, 0.02))
    times.push_back(double(i + edge) / rate);
  return times;
}

// Ends a stream the way a parent does; nothing but its two lines came on standard error.
inline void stopStreaming(ChildProcess& tool) {
  tool.sendSignal(SIGTERM);
  const ExitResult result = tool.wait(std::chrono::seconds(10));
  EXPECT_TRUE(result.succeeded()) << result.describe();
  EXPECT_EQ(tool.stderrText(), "STARTED\n" + sigtermLine);
}

}  // namespace quillmere::testing
