// The echo canceller in synthetic rooms: a speech-like far end, its echo in the microphone late,
// weaker and with one reflection, and what is left of it; and a microphone that must pass as it
// is when there is no echo to remove.
#include "dsp/echo_canceller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <ostream>
#include <random>
#include <span>
#include <vector>

#include "support/speech_like.h"

namespace quillmere {
namespace {

using testing::echoOf;
using testing::samplesOf;
using testing::speechLike;
using testing::toSamples;

constexpr int rate = 16000;
constexpr std::size_t frame = EchoCanceller::frameSamples;
// The microphone comes out this many samples late (the header says so; callers line it up).
constexpr std::size_t latency = 112;
// Echo is measured once the canceller had this long to learn the room.
constexpr std::size_t settled = 3 * rate;

std::vector<std::int16_t> mix(std::span<const std::int16_t> a, std::span<const std::int16_t> b) {
  std::vector<std::int16_t> out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i)
    out[i] = std::int16_t(std::clamp(a[i] + b[i], -32768, 32767));
  return out;
}

// Both ends through the canceller, frame by frame, far end first; the cleaned near end.
// `beforeFrame`, if any, runs before each moment's frames with the index of its first sample.
std::vector<std::int16_t> cancel(EchoCanceller& canceller, std::span<std::int16_t> far,
                                 std::vector<std::int16_t> near,
                                 const std::function<void(std::size_t)>& beforeFrame = {}) {
  const std::span<std::int16_t> cleaned(near);
  for (std::size_t at = 0; at + frame <= near.size(); at += frame) {
    if (beforeFrame)
      beforeFrame(at);
    canceller.analyzeFarEnd(far.subspan(at).first<frame>());
    canceller.processNearEnd(cleaned.subspan(at).first<frame>());
  }
  return near;
}

double energy(std::span<const std::int16_t> samples) {
  double sum = 0;
  for (const std::int16_t s : samples)
    sum += double(s) * s;
  return sum;
}

double decibels(double powerRatio) {
  return 10 * std::log10(powerRatio);
}

// How much weaker the echo came out than it went in, over [from, to).
double echoReturnLossEnhancement(std::span<const std::int16_t> echo,
                                 std::span<const std::int16_t> out, std::size_t from,
                                 std::size_t to) {
  return decibels(energy(echo.subspan(from, to - from)) /
                  std::max(energy(out.subspan(from, to - from)), 1.0));
}

// Normalised cross-correlation of `out`, `lag` samples late, with `in`, from `from` on.
double correlation(std::span<const std::int16_t> in, std::span<const std::int16_t> out,
                   std::size_t lag, std::size_t from) {
  double inOut = 0, inIn = 0, outOut = 0;
  for (std::size_t i = from; i + lag < out.size(); ++i) {
    inOut += double(in[i]) * out[i + lag];
    inIn += double(in[i]) * in[i];
    outOut += double(out[i + lag]) * out[i + lag];
  }
  return inOut / std::sqrt(inIn * outOut);
}

struct Room {
  const char* name;
  int echoDelayMs;
  int knownDelayMs;
  double echoGainDb;
  double minimumErleDb;
};

// ERLE once settled. The canceller finds echoes 12 to about 135 ms late by itself; others it
// needs the caller's delay for, give or take what it models around the echo.
const Room rooms[] = {
    {"Unknown20ms", 20, 0, -6, 25},
    {"Unknown50ms", 50, 0, -6, 25},
    {"Unknown50msWeak", 50, 0, -20, 25},
    {"Known50ms", 50, 50, -6, 25},
    {"Known150ms", 150, 150, -6, 25},
    {"Known150msWeak", 150, 150, -20, 25},
    {"Known300ms", 300, 300, -6, 25},
    {"Known300msWeak", 300, 300, -20, 25},
    {"Known600ms", 600, 600, -6, 25},
    {"KnownTooLongBy25ms", 150, 175, -6, 25},
    {"KnownTooShortBy90ms", 150, 60, -6, 25},
    {"KnownBeyondTheLongest", EchoCanceller::maxKnownDelayMs, 1500, -6, 25},
    // An echo as early as its far end is out of the linear filter's reach; only the suppressor
    // works on it.
    {"Unknown0ms", 0, 0, -6, 20},
};

void PrintTo(const Room& room, std::ostream* os) {
  *os << room.name;
}

class EchoInRoom : public ::testing::TestWithParam<Room> {};

TEST_P(EchoInRoom, IsRemovedOnceSettled) {
  const Room& room = GetParam();
  const auto farSignal = speechLike(10, 1);
  const auto echo = echoOf(farSignal, room.echoGainDb, room.echoDelayMs);
  const auto original = toSamples(farSignal);
  auto far = original;
  EchoCanceller canceller(room.knownDelayMs);

  const auto out = cancel(canceller, far, echo);

  EXPECT_GE(echoReturnLossEnhancement(echo, out, settled, out.size()), room.minimumErleDb);
  EXPECT_EQ(far, original) << "the far end was changed";
}

INSTANTIATE_TEST_SUITE_P(Table, EchoInRoom, ::testing::ValuesIn(rooms),
                         [](const auto& info) { return std::string(info.param.name); });

// The output moves to a speaker 300 ms further away: the caller's new delay takes effect at once,
// well before the library's own delay search would start (15 s in).
TEST(EchoCanceller, FollowsAKnownDelayThatChanges) {
  const auto farSignal = speechLike(14, 2);
  const std::size_t change = samplesOf(8000);
  const auto echo = echoOf(farSignal, -6, 100, change, 400);
  auto far = toSamples(farSignal);
  EchoCanceller canceller(100);

  const auto out = cancel(canceller, far, echo, [&](std::size_t at) {
    if (at == change)
      canceller.setKnownDelay(400);
  });

  EXPECT_GE(echoReturnLossEnhancement(echo, out, settled, change), 25);
  EXPECT_GE(echoReturnLossEnhancement(echo, out, change + settled, out.size()), 25);
}

// Told nothing, the canceller starts looking for the echo's delay itself after 15 s, up to about
// 500 ms.
TEST(EchoCanceller, FindsAnUnknownLongDelayByItself) {
  const auto farSignal = speechLike(24, 7);
  const auto echo = echoOf(farSignal, -6, 300);
  auto far = toSamples(farSignal);
  EchoCanceller canceller;

  const auto out = cancel(canceller, far, echo);

  EXPECT_LT(echoReturnLossEnhancement(echo, out, settled, samplesOf(14000)), 20)
      << "a delay this long should be out of reach at first";
  EXPECT_GE(echoReturnLossEnhancement(echo, out, samplesOf(19000), out.size()), 25);
}

// With nothing playing, a voice at the microphone passes at its level and shape, only late by
// `latency`; the microphone's DC offset does not.
TEST(EchoCanceller, PassesTheMicrophoneAloneUnchangedButLate) {
  const auto voice = toSamples(speechLike(6, 3));
  std::vector<std::int16_t> near(voice.size()), silence(voice.size());
  std::transform(voice.begin(), voice.end(), near.begin(), [](std::int16_t s) { return s + 2000; });
  EchoCanceller canceller;

  const auto out = cancel(canceller, silence, near);

  const std::span<const std::int16_t> in(voice), late(out);
  const std::size_t from = samplesOf(500), length = voice.size() - from - latency;
  std::size_t bestLag = 0;
  for (std::size_t lag = 0; lag <= samplesOf(20); ++lag)
    if (correlation(in, late, lag, from) > correlation(in, late, bestLag, from))
      bestLag = lag;
  EXPECT_EQ(bestLag, latency);
  EXPECT_GT(correlation(in, late, latency, from), 0.9);
  EXPECT_NEAR(
      decibels(energy(late.subspan(from + latency, length)) / energy(in.subspan(from, length))), 0,
      1);
}

// A voice that talks over the echo loses some of its level to the suppressor while both sound,
// but stays the same voice.
TEST(EchoCanceller, KeepsAVoiceThatTalksOverTheEcho) {
  const auto farSignal = speechLike(10, 4);
  const auto voice = toSamples(speechLike(10, 5));
  const auto echo = echoOf(farSignal, -20, 150);
  auto far = toSamples(farSignal);
  EchoCanceller canceller(150);

  const auto out = cancel(canceller, far, mix(echo, voice));

  const std::span<const std::int16_t> in(voice), late(out);
  EXPECT_GT(correlation(in, late, latency, settled), 0.75);
  const std::size_t length = voice.size() - settled - latency;
  EXPECT_GT(decibels(energy(late.subspan(settled + latency, length)) /
                     energy(in.subspan(settled, length))),
            -6);
}

// Steady noise at the microphone is left alone unless noise suppression is asked for.
TEST(EchoCanceller, SuppressesNoiseOnlyWhenAsked) {
  std::mt19937 rng(6);
  std::vector<std::int16_t> hiss(samplesOf(6000));
  for (std::int16_t& s : hiss)
    s = std::int16_t(int(rng() % 601) - 300);  // about -45 dBFS
  std::vector<std::int16_t> silence(hiss.size());
  const auto levelChange = [&](EchoCanceller::NoiseSuppression noise) {
    EchoCanceller canceller(0, noise);
    const auto out = cancel(canceller, silence, hiss);
    return decibels(energy(std::span(out).subspan(settled)) /
                    energy(std::span(hiss).subspan(settled)));
  };

  EXPECT_NEAR(levelChange(EchoCanceller::NoiseSuppression::off), 0, 1);
  EXPECT_LT(levelChange(EchoCanceller::NoiseSuppression::on), -10);
}

}  // namespace
}  // namespace quillmere
