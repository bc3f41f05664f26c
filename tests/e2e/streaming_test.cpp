// Both streaming modes against a private sound server: what is played comes out, whole.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <optional>
#include <thread>

#include "e2e/stream_reading.h"
#include "e2e/told_gaps.h"
#include "e2e/tool.h"
#include "support/signal_analysis.h"
#include "support/sound_server.h"
#include "support/temp_dir.h"

namespace quillmere::testing {
namespace {

constexpr int rate = 16000;

class Streaming : public OnEachPath {
 protected:
  std::vector<std::int16_t> captureTone(const Tone& tone) {
    return testing::captureTone(server_, environment(server_), tone);
  }

  // The steady middle of the tone: its edges, where the filter rings in and out, left aside.
  static std::span<const std::int16_t> steadyPart(const std::vector<std::int16_t>& samples) {
    const auto range = findAbove(samples, 1000);
    if (!range || range->length() < 2000) {
      ADD_FAILURE() << "the tone did not come out";
      return {};
    }
    return std::span(samples).subspan(range->first + 400, range->length() - 800);
  }

  SoundServer server_{{.kind = kind()}};
};

// A 1 kHz tone at -6 dBFS comes out at 1 kHz, at its level, as a clean sine with no broken
// sample, and lasts as long as it was played.
TEST_P(Streaming, DeliversThePlayedTone) {
  const auto samples = captureTone({.frequencyHz = 1000, .amplitude = 0.5, .seconds = 2});
  const auto steady = steadyPart(samples);
  ASSERT_FALSE(steady.empty());
  EXPECT_NEAR(dominantFrequency(steady, rate), 1000, 0.5);
  EXPECT_NEAR(toneLevelDbfs(steady, 1000, rate), -6.02, 0.1);
  const SineContinuity continuity = checkSineContinuity(steady, 1000, rate);
  EXPECT_LT(continuity.worstRatio(), 0.005) << continuity.describe();
  EXPECT_NEAR(double(findAbove(samples, 1000)->length()), 2.0 * rate, 20);
}

// Near the top of the band a tone keeps its level; above the band it leaves nothing behind.
// 12 kHz would alias to 4 kHz. It plays with a quiet 1.1 kHz marker that shows where it is, and
// what it leaves is measured in several stretches of it: the tool's own aliasing is in every
// one, a hiccup of the loaded machine's server (a click, which reaches every frequency) in one.
TEST_P(Streaming, KeepsTheBandAndRejectsWhatLiesAbove) {
  const auto inBand = captureTone({.frequencyHz = 7000, .amplitude = 0.5, .seconds = 1});
  const auto steady = steadyPart(inBand);
  ASSERT_FALSE(steady.empty());
  EXPECT_NEAR(toneLevelDbfs(steady, 7000, rate), -6.02, 0.5);

  // Faded in and out: an abrupt start is a click, whose spectrum reaches into the band.
  const auto above = captureTone({.frequencyHz = 12000,
                                  .amplitude = 0.5,
                                  .seconds = 1.2,
                                  .fadeSeconds = 0.05,
                                  .companionHz = 1100,
                                  .companionAmplitude = 0.1});
  const auto marked = findAbove(above, 1000);
  ASSERT_TRUE(marked && marked->length() > std::size_t(rate)) << "the marker did not come out";
  double best = 0;
  for (int stretch = 0; stretch < 4; ++stretch) {
    const auto part = std::span(above).subspan(marked->first + 1600 + stretch * 3200, 3200);
    EXPECT_NEAR(toneLevelDbfs(part, 1100, rate), -20, 0.5);
    best = std::min(best, toneLevelDbfs(part, 4000, rate));
  }
  EXPECT_LT(best, -100.0);
}

// A 30 s 48 kHz stereo sine comes out as exactly as many 16 kHz samples as it lasted, with no
// sample lost, repeated or broken by the tool at any chunk boundary. The length and the breaks
// are measured against a plain recorder of the same output at the same time: a break both show
// came from the server, one only the tool shows came from the tool, unless the tool told it as a
// gap (a cycle PipeWire's graph did not give the tool's own stream, silence of its length).
TEST_P(Streaming, LongCaptureKeepsEverySample) {
  constexpr double seconds = 30;
  auto reference = recordReference(server_);
  TempDir dir;
  auto tool = startToolWithEvents({"--stream"}, environment(server_), dir / "events");
  ASSERT_TRUE(tool->waitForStderr("STARTED\n", 10s)) << tool->stderrText();
  ASSERT_TRUE(tool->waitForStdoutBytes(3200, 10s));
  ASSERT_TRUE(reference->waitForStdoutBytes(38400, 10s)) << reference->stderrText();
  {
    TonePlayer player =
        server_.playTone({.frequencyHz = 440, .amplitude = 0.5, .seconds = seconds});
    EXPECT_TRUE(player.waitUntilFinished(std::chrono::seconds(int(seconds) + 15)))
        << player.describe();
  }
  EXPECT_TRUE(tool->waitForStdoutBytes(tool->stdoutSize() + 8000, 10s));
  tool->sendSignal(SIGTERM);
  EXPECT_TRUE(tool->wait(10s).succeeded());
  reference->sendSignal(SIGTERM);
  reference->wait(10s);

  const auto samples = decodeS16le(tool->stdoutBytes());
  const auto heard = decodeF32leChannel(reference->stdoutBytes(), SoundServer::kSinkChannels);
  const auto range = findAbove(samples, 1000);
  const auto heardRange = findAbove(heard, 1000);
  ASSERT_TRUE(range && heardRange);
  EXPECT_NEAR(double(range->length()), seconds * rate, 4 + seconds * rate * 0.01);
  EXPECT_NEAR(double(range->length()), double(heardRange->length()) / 3, 4)
      << "the tool's tone lasted " << range->length() << " samples, the server's "
      << heardRange->length() << " at 48 kHz";

  // Breaks in seconds from the tone's start, the edges left aside.
  const auto breaksOf = [](std::span<const std::int16_t> all, SampleRange tone, int at) {
    std::vector<double> times;
    const std::size_t edge = std::size_t(at) / 40;
    for (const std::size_t i :
         findSineBreaks(all.subspan(tone.first + edge, tone.length() - 2 * edge), 440, at, 0.02))
      times.push_back(double(i + edge) / at);
    return times;
  };
  const auto toolBreaks = breaksOf(samples, *range, rate);
  const auto serverBreaks = breaksOf(heard, *heardRange, SoundServer::kSinkRate);
  const auto told = toldGaps(dir / "events");
  for (const double at : toolBreaks) {
    const bool serverToo = std::any_of(serverBreaks.begin(), serverBreaks.end(),
                                       [&](double other) { return std::abs(other - at) < 0.03; });
    const bool isTold = anyCovers(told, range->first + std::size_t(at * rate), rate / 50);
    EXPECT_TRUE(serverToo || isTold) << "the tool broke the tone at " << at << " s";
  }
  std::cerr << "the tone lasted " << range->length() << " samples from the tool, "
            << heardRange->length() << " at 48 kHz from the server; breaks: the tool's "
            << toolBreaks.size() << " (" << told.size() << " gaps told), the server's "
            << serverBreaks.size() << "\n";
}

// Two sources: a reader walks the frames from the first byte to the last; type 1 carries what
// the output plays, type 2 what the microphone hears.
TEST_P(Streaming, BothSourcesArriveAsWholeTypedFrames) {
  MicrophoneFeeder microphone = server_.feedMicrophone({.frequencyHz = 440, .amplitude = 0.25});
  auto tool = startTool({"--stream-both"}, environment(server_));
  ASSERT_TRUE(tool->waitForStderr("STARTED\n", 10s)) << tool->stderrText();
  ASSERT_TRUE(tool->waitForStdoutBytes(6400, 10s));
  {
    TonePlayer player = server_.playTone({.frequencyHz = 1000, .amplitude = 0.5, .seconds = 2});
    EXPECT_TRUE(player.waitUntilFinished(15s)) << player.describe();
  }
  EXPECT_TRUE(tool->waitForStdoutBytes(tool->stdoutSize() + 16000, 10s));
  tool->sendSignal(SIGTERM);
  const ExitResult result = tool->wait(10s);
  EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.describe();
  EXPECT_EQ(tool->stderrText(), "STARTED\n" + sigtermLine);

  const FrameWalk walk = walkFrames(tool->stdoutBytes());
  EXPECT_FALSE(walk.badType);
  EXPECT_FALSE(walk.oddLength);
  EXPECT_EQ(walk.leftover, 0u);  // every frame went out in one write, so none is cut short
  std::string system, mic;
  for (const Frame& frame : walk.frames)
    (frame.type == 1 ? system : mic) += frame.payload;
  const auto systemSamples = decodeS16le(system);
  const auto micSamples = decodeS16le(mic);
  ASSERT_GT(micSamples.size(), std::size_t(rate));
  const auto tone = steadyPart(systemSamples);
  ASSERT_FALSE(tone.empty());
  EXPECT_NEAR(dominantFrequency(tone, rate), 1000, 0.5);
  EXPECT_NEAR(toneLevelDbfs(tone, 1000, rate), -6.02, 0.1);
  EXPECT_LT(toneLevelDbfs(tone, 440, rate), -80);  // the microphone never leaks into type 1
  const auto voice = std::span(micSamples).subspan(micSamples.size() / 4, micSamples.size() / 2);
  EXPECT_NEAR(dominantFrequency(voice, rate), 440, 0.5);
  EXPECT_NEAR(toneLevelDbfs(voice, 440, rate), -12.04, 0.2);
  EXPECT_LT(toneLevelDbfs(voice, 1000, rate), -80);
}

// Capture asks the output it monitors for a latency of 20 ms and no less: a helper that runs for
// hours must not make the whole system's output wake more often than that.
TEST_P(Streaming, AsksTheMonitoredOutputForNoLessThan20Ms) {
  if (pipewire())
    GTEST_SKIP() << "PipeWire reports no latency per output; the graph's quantum is the tests'";
  // No recorder keeps this one's sink awake: its latency is what its clients ask for.
  SoundServer server({.kind = kind(), .withMicrophone = false, .keepSinksAwake = false});
  TonePlayer player = server.playTone({.frequencyHz = 1000, .amplitude = 0.5, .seconds = 30});
  std::optional<double> alone;
  for (int tries = 0; tries < 100 && !alone; ++tries) {
    std::this_thread::sleep_for(50ms);
    alone = server.configuredLatencyMs();
  }
  ASSERT_TRUE(alone);
  EXPECT_GT(*alone, 20);  // what the player asks for
  auto tool = startTool({"--stream"}, environment(server));
  ASSERT_TRUE(tool->waitForStderr("STARTED\n", 10s)) << tool->stderrText();
  ASSERT_TRUE(tool->waitForStdoutBytes(3200, 10s));
  const auto withTool = server.configuredLatencyMs();
  ASSERT_TRUE(withTool);
  EXPECT_GE(*withTool, 20.0);
  EXPECT_LT(*withTool, *alone);  // it did ask, for chunks of 20 ms
}

QUILLMERE_ON_EACH_PATH(Streaming);

}  // namespace
}  // namespace quillmere::testing
