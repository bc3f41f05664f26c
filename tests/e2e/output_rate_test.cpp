// The rate the parent asks for: every sample that leaves the tool, in the frames, the raw stream
// or the file, is at that rate, sample n the moment n / rate after the start, each tone at its
// pitch.
#include <gtest/gtest.h>

#include <thread>

#include "e2e/recording.h"
#include "e2e/stream_reading.h"
#include "e2e/tool.h"
#include "support/signal_analysis.h"
#include "support/sound_server.h"
#include "support/temp_dir.h"

namespace quillmere::testing {
namespace {

class OutputRate : public OnEachPath {
 protected:
  SoundServer server_{{.kind = kind()}};
};

// Both sources at 24 kHz, and at 8 kHz with the echo taken out (the canceller works at a rate of
// its own, and the microphone comes back from it at the one asked for): each source grows by the
// rate every second, and system audio's tone is at its pitch. Without the canceller the
// microphone's tone is too (with it, how the microphone is cleaned is judged elsewhere).
TEST_P(OutputRate, FramesOfBothSourcesAreAtTheRate) {
  TonePlayer music = server_.playTone({.frequencyHz = 1000, .amplitude = 0.4, .seconds = 60});
  MicrophoneFeeder voice = server_.feedMicrophone({.frequencyHz = 440});
  const struct {
    int rate;
    bool echo;
  } cases[] = {{24000, false}, {8000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + (c.echo ? " Hz, echo cancelled" : " Hz"));
    std::vector<std::string> arguments = {"--stream-both", "--rate=" + std::to_string(c.rate)};
    if (c.echo)
      arguments.push_back("--echo-cancel");
    auto tool = startTool(arguments, environment(server_));
    ASSERT_TRUE(tool->waitForStderr("STARTED\n", 10s)) << tool->stderrText();
    std::this_thread::sleep_for(1s);
    // Each grows by the rate to within a chunk of the tool's and a late read's worth over 4 s.
    const CountDrift drift = countDrift(*tool, 4s, c.rate);
    stopStreaming(*tool);
    EXPECT_NEAR(drift.system, 0, 0.1 * c.rate);
    EXPECT_NEAR(drift.microphone, 0, 0.1 * c.rate);
    const Sources sources = sourcesOf(*tool, true);
    ASSERT_GT(sources.system.size(), std::size_t(2 * c.rate));
    ASSERT_GT(sources.microphone.size(), std::size_t(2 * c.rate));
    EXPECT_NEAR(dominantFrequency(std::span(sources.system).last(2 * c.rate), c.rate), 1000, 1);
    if (!c.echo) {
      EXPECT_NEAR(dominantFrequency(std::span(sources.microphone).last(2 * c.rate), c.rate), 440,
                  1);
    }
  }
}

// A file at 48 kHz says so in its header, holds exactly its length at that rate, and the tone is
// at its pitch and level throughout.
TEST_P(OutputRate, AFileIsWrittenAtTheRate) {
  TonePlayer music = server_.playTone({.frequencyHz = 1000, .amplitude = 0.5, .seconds = 60});
  TempDir dir;
  const auto path = dir / "take.wav";
  auto tool = startTool({"--rate=48000", path.string(), "2"}, environment(server_));
  const ExitResult result = tool->wait(20s);
  ASSERT_TRUE(result.succeeded()) << result.describe() << tool->stderrText();
  const Recording recording = readRecording(path);
  ASSERT_TRUE(recording.readable);
  EXPECT_EQ(recording.info.samplerate, 48000);
  EXPECT_EQ(recording.info.channels, 1);
  ASSERT_EQ(recording.samples.size(), std::size_t(2 * 48000));
  const auto steady = std::span(recording.samples).subspan(4800);
  EXPECT_NEAR(dominantFrequency(steady, 48000), 1000, 1);
  EXPECT_NEAR(toneLevelDbfs(steady, 1000, 48000), -6.02, 1);
}

// The raw stream at 8, 24 and 48 kHz: as many samples as real time says; near the top of the
// band (0.45 of the rate) a tone keeps its level, and above it (where there is room below the
// device's 24 kHz) it leaves nothing where it would fold to, measured in stretches marked by a
// quiet 1.1 kHz tone as the 16 kHz test does.
TEST_P(OutputRate, TheRawStreamKeepsItsBandAtEachRate) {
  for (const int rate : {8000, 24000, 48000}) {
    SCOPED_TRACE(std::to_string(rate) + " Hz");
    const std::vector<std::string> options = {"--rate=" + std::to_string(rate)};
    {
      auto tool = startTool({"--stream", options[0]}, environment(server_));
      ASSERT_TRUE(tool->waitForStderr("STARTED\n", 10s)) << tool->stderrText();
      std::this_thread::sleep_for(500ms);
      const Mark first = mark(*tool, false);
      std::this_thread::sleep_for(3s);
      const Mark last = mark(*tool, false);
      stopStreaming(*tool);
      expectRealTimePace(first, last, false, rate);
    }
    const double edge = 0.45 * rate;
    const auto inBand = captureTone(server_, environment(server_),
                                    {.frequencyHz = edge, .amplitude = 0.5, .seconds = 1}, options);
    const auto tone = findAbove(inBand, 1000);
    ASSERT_TRUE(tone && tone->length() > std::size_t(rate / 2));
    const auto steady =
        std::span(inBand).subspan(tone->first + rate / 40, tone->length() - rate / 20);
    EXPECT_NEAR(toneLevelDbfs(steady, edge, rate), -6.02, 0.5);
    if (rate >= SoundServer::kSinkRate)
      continue;  // nothing lies above the band
    const double above = (rate / 2.0 + std::min(SoundServer::kSinkRate / 2.0, double(rate))) / 2;
    const auto folded = captureTone(server_, environment(server_),
                                    {.frequencyHz = above,
                                     .amplitude = 0.5,
                                     .seconds = 1.2,
                                     .fadeSeconds = 0.05,
                                     .companionHz = 1100,
                                     .companionAmplitude = 0.1},
                                    options);
    const auto marked = findAbove(folded, 1000);
    ASSERT_TRUE(marked && marked->length() > std::size_t(rate)) << "the marker did not come out";
    double best = 0;
    const auto stretch = std::size_t(rate / 5);
    for (std::size_t at = marked->first + stretch / 2; at + stretch < marked->last; at += stretch)
      best =
          std::min(best, toneLevelDbfs(std::span(folded).subspan(at, stretch), rate - above, rate));
    EXPECT_LT(best, -90.0) << "where " << above << " Hz would fold to";
  }
}

QUILLMERE_ON_EACH_PATH(OutputRate);

}  // namespace
}  // namespace quillmere::testing
