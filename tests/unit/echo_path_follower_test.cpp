// An echo path that drifts is held still for the cancellers, whichever way it drifts, and found
// again after it jumps; it is found as soon as the echo's delay is estimated; one that stays put,
// or that is not there, leaves the far end exactly as it came.
#include "dsp/echo_path_follower.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "dsp/high_pass_filter.h"
#include "support/speech_like.h"

namespace quillmere {
namespace {

constexpr std::size_t frame = EchoPathFollower::frameSamples;
constexpr double rate = 16000;

struct Followed {
  std::vector<double> shifts;  // the follower's, frame by frame
  std::vector<std::int16_t> reference;
};

// The far end and microphone through the follower, told the echo's delay behind the reference
// as an estimate would (to the millisecond) from the start.
Followed follow(const std::vector<std::int16_t>& far, const std::vector<std::int16_t>& mic,
                std::optional<int> delayMs) {
  EchoPathFollower follower;
  Followed result;
  for (std::size_t at = 0; at + frame <= far.size(); at += frame) {
    const auto reference = follower.reference(std::span(far).subspan(at).first<frame>());
    result.reference.insert(result.reference.end(), reference.begin(), reference.end());
    follower.observe(std::span(mic).subspan(at).first<frame>(), delayMs);
    result.shifts.push_back(follower.shift());
  }
  return result;
}

// How far apart (samples) the path's places behind the reference are from `fromSeconds` on: how
// still the cancellers see it.
template <typename Path>
double spreadBehind(const Followed& followed, Path path, double fromSeconds) {
  double lowest = 1e9, highest = -1e9;
  for (auto f = std::size_t(fromSeconds * rate / frame); f < followed.shifts.size(); ++f) {
    const double behind = path(f * frame) - followed.shifts[f];
    lowest = std::min(lowest, behind);
    highest = std::max(highest, behind);
  }
  return highest - lowest;
}

TEST(EchoPathFollower, HoldsADriftingPathStill) {
  // From when the path is held still, told its delay from the start: its rate is known from a
  // few measures (one a third of a second), and the read then catches up at 500 ppm at the most.
  const struct {
    double ppm;
    int delayMs;
    double stillFromSeconds;
  } cases[] = {{150, 150, 3}, {-60, 150, 3}, {400, 60, 5}, {100, 600, 3}};
  const auto voice = testing::speechLike(24, 31);
  const auto far = testing::toSamples(voice);
  auto hiss = testing::speechLike(24, 32);
  for (double& v : hiss)
    v *= 0.01;  // -60 dBFS
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.ppm) + " ppm at " + std::to_string(c.delayMs) + " ms");
    const double start = c.delayMs * rate / 1000;
    const auto path = [&](std::size_t n) { return start + c.ppm * 1e-6 * double(n); };
    auto echo = testing::lateBy(voice, path);
    for (std::size_t n = 0; n < echo.size(); ++n)
      echo[n] = 0.5 * echo[n] + hiss[n];
    const int toldMs =
        int(std::lround((start - double(EchoPathFollower::latencySamples)) * 1000 / rate));
    const Followed followed = follow(far, testing::toSamples(echo), toldMs);
    // Where the path lies behind the reference: still to a fifth of a sample, while it moved by
    // up to 6 ms.
    EXPECT_LT(spreadBehind(followed, path, c.stillFromSeconds), 0.4);
    EXPECT_GT(std::abs(followed.shifts.back()), std::abs(c.ppm) * 1e-6 * 16 * rate);
  }
}

// A drifting path that jumps by a few milliseconds (a resampler starting afresh) is found again
// where it went, and held still there; it does not drift on at its old rate out of sight.
TEST(EchoPathFollower, FindsAPathAgainAfterItJumps) {
  const auto voice = testing::speechLike(30, 33);
  const auto far = testing::toSamples(voice);
  for (const double jump : {-40.0, 40.0}) {
    SCOPED_TRACE(jump);
    const auto path = [&](std::size_t n) {
      return 2400.0 + 150e-6 * double(n) + (n >= std::size_t(12 * rate) ? jump : 0);
    };
    auto echo = testing::lateBy(voice, path);
    for (double& v : echo)
      v *= 0.5;
    const Followed followed = follow(far, testing::toSamples(echo), 146);
    EXPECT_LT(spreadBehind(followed, path, 22), 0.4);
  }
}

// The path is looked for in the two seconds before the estimate comes, so it is known as the
// estimate is: the cancellers are then still learning the room and can be placed where they learn
// it best.
TEST(EchoPathFollower, FindsThePathInTheSecondsBeforeTheEstimate) {
  const auto voice = testing::speechLike(6, 43);
  const auto far = testing::toSamples(voice);
  auto echo = testing::lateBy(voice, [](std::size_t) { return 2400.3; });
  for (double& v : echo)
    v *= 0.3;
  const auto mic = testing::toSamples(echo);
  EchoPathFollower follower;
  const std::size_t toldFrom = std::size_t(3 * rate);
  for (std::size_t at = 0; at + frame <= far.size(); at += frame) {
    follower.reference(std::span(far).subspan(at).first<frame>());
    follower.observe(std::span(mic).subspan(at).first<frame>(),
                     at >= toldFrom ? std::optional<int>(146) : std::nullopt);
    if (at < toldFrom) {
      EXPECT_FALSE(follower.anchor());
    } else if (at == toldFrom) {
      ASSERT_TRUE(follower.anchor());
      EXPECT_NEAR(*follower.anchor(), 2400.3 - double(EchoPathFollower::latencySamples), 0.2);
    }
  }
}

// A voice's energy lies mostly at its pitch, low, where the high-pass the microphone comes
// through turns its phase the most: a path that stays put, heard through that filter, is still
// measured where it is (compared with the far end as filtered alike), not moved to and fro with
// what is said.
TEST(EchoPathFollower, LeavesAPathThatStaysPutWhenTheMicrophoneIsHighPassed) {
  auto voice = testing::speechLike(20, 44);
  // A pitch of 100 to 160 Hz under it, with its syllables, stronger than the rest.
  double envelope = 0, phase = 0;
  for (std::size_t n = 0; n < voice.size(); ++n) {
    envelope += 0.01 * (std::abs(voice[n]) - envelope);
    phase += 2 * M_PI * (130 + 30 * std::sin(2 * M_PI * double(n) / (1.7 * rate))) / rate;
    voice[n] += 6 * envelope * (std::sin(phase) + 0.5 * std::sin(2 * phase));
  }
  const auto far = testing::toSamples(voice);
  auto echo = testing::lateBy(voice, [](std::size_t) { return 2400.5; });
  for (double& v : echo)
    v *= 0.3;
  auto mic = testing::toSamples(echo);
  HighPassFilter highPass;
  highPass.apply(mic);
  const Followed followed = follow(far, mic, 146);
  EXPECT_EQ(*std::max_element(followed.shifts.begin(), followed.shifts.end()), 0.0);
  EXPECT_EQ(*std::min_element(followed.shifts.begin(), followed.shifts.end()), 0.0);
}

TEST(EchoPathFollower, LeavesTheFarEndAsItCameWhereThePathStaysOrIsNotThere) {
  const auto voice = testing::speechLike(12, 41);
  const auto far = testing::toSamples(voice);
  auto hiss = testing::speechLike(12, 42);
  for (double& v : hiss)
    v *= 0.01;
  auto steady = testing::lateBy(voice, [](std::size_t) { return 2400.5; });
  for (std::size_t n = 0; n < steady.size(); ++n)
    steady[n] = 0.3 * steady[n] + hiss[n];
  const struct {
    const char* name;
    std::vector<std::int16_t> mic;
    std::optional<int> delayMs;
  } cases[] = {{"a path that stays put", testing::toSamples(steady), 147},
               {"headphones: no echo, an estimate made up", testing::toSamples(hiss), 147},
               {"no estimate", testing::toSamples(steady), std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Followed followed = follow(far, c.mic, c.delayMs);
    EXPECT_EQ(followed.shifts.back(), 0.0);
    const std::size_t late = EchoPathFollower::latencySamples;
    ASSERT_EQ(followed.reference.size(), far.size() / frame * frame);
    EXPECT_TRUE(
        std::equal(followed.reference.begin() + late, followed.reference.end(), far.begin()));
    EXPECT_TRUE(std::all_of(followed.reference.begin(), followed.reference.begin() + late,
                            [](std::int16_t v) { return v == 0; }));
  }
}

}  // namespace
}  // namespace quillmere
