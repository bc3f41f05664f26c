// The echo's delay from the two signals: found within a frame or two, in the first seconds, at
// any delay up to a second and any level the canceller meets; never made up where there is no
// echo.
#include "dsp/echo_delay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "dsp/high_pass_filter.h"
#include "support/speech_like.h"

namespace quillmere {
namespace {

constexpr std::size_t frame = EchoDelay::frameSamples;

// Frame by frame; the moment (in seconds) the estimate was first given, and the last one.
struct Found {
  std::optional<double> after;
  std::optional<int> ms;
};

Found estimate(const std::vector<std::int16_t>& far, const std::vector<std::int16_t>& near) {
  EchoDelay delay;
  Found found;
  for (std::size_t at = 0; at + frame <= far.size(); at += frame) {
    delay.add(std::span(far).subspan(at).first<frame>(),
              std::span(near).subspan(at).first<frame>());
    if (!found.after && delay.milliseconds())
      found.after = double(at + frame) / 16000;
  }
  found.ms = delay.milliseconds();
  return found;
}

std::vector<std::int16_t> plus(std::vector<std::int16_t> a, const std::vector<std::int16_t>& b) {
  for (std::size_t i = 0; i < a.size(); ++i)
    a[i] = std::int16_t(std::clamp(a[i] + b[i], -32768, 32767));
  return a;
}

TEST(EchoDelay, FindsTheEchosDelayInTheFirstSeconds) {
  const struct {
    int delayMs;
    double gainDb;
  } cases[] = {{20, -6},  {50, -6},   {150, -6},  {150, -20},
               {300, -6}, {300, -20}, {600, -20}, {950, -6}};
  const auto voice = testing::speechLike(8, 21);
  const auto far = testing::toSamples(voice);
  // A quiet room: noise at -60 dBFS.
  std::vector<double> hiss = testing::speechLike(8, 22);
  for (double& v : hiss)
    v = v * 0.01;
  const auto room = testing::toSamples(hiss);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.delayMs) + " ms at " + std::to_string(c.gainDb) + " dB");
    const Found found = estimate(far, plus(testing::echoOf(voice, c.gainDb, c.delayMs), room));
    ASSERT_TRUE(found.ms.has_value());
    EXPECT_GE(*found.ms, c.delayMs - 5);
    EXPECT_LE(*found.ms, c.delayMs + 15);
    // A longer delay takes that much longer to show against the far end's history.
    EXPECT_LT(*found.after, c.delayMs < 500 ? 1.5 : 4.0);
  }
}

// Headphones: the microphone hears only its own voice. Nothing plays: nothing to go by.
TEST(EchoDelay, SaysNothingWithoutAnEcho) {
  const auto far = testing::toSamples(testing::speechLike(10, 31));
  const auto ownVoice = testing::toSamples(testing::speechLike(10, 32));
  EXPECT_FALSE(estimate(far, ownVoice).ms);
  const std::vector<std::int16_t> silence(far.size(), 0);
  EXPECT_FALSE(estimate(silence, ownVoice).ms);
}

// A far end that never rises or falls (a steady tone) lines up with the microphone at every lag
// alike: there is nothing to match, whatever the microphone holds.
TEST(EchoDelay, SaysNothingOfASteadyFarEnd) {
  // The far end's tone begins within a frame, as a stream's first sound does.
  std::vector<std::int16_t> tone(16000 * 10), ownTone(tone.size());
  for (std::size_t i = 0; i < tone.size(); ++i) {
    const double t = double(i) / 16000;
    tone[i] = i < 64 ? 0 : std::int16_t(std::lround(9000 * std::sin(2 * M_PI * 1000 * t)));
    ownTone[i] = std::int16_t(std::lround(3000 * std::sin(2 * M_PI * 500 * t)));
  }
  // The microphone high-passed, as the junction gives it.
  HighPassFilter().apply(ownTone);
  EXPECT_FALSE(estimate(tone, ownTone).ms);
  EXPECT_FALSE(estimate(tone, testing::toSamples(testing::speechLike(10, 32))).ms);
}

}  // namespace
}  // namespace quillmere
