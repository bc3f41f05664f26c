// The echo canceller in synthetic rooms: a speech-like far end, its echo in the microphone late,
// weaker and with one reflection, and what is left of it; a microphone that must pass as it is
// when there is no echo to remove; and the library spared while the far end is silent, with
// nothing lost by it.
#include "dsp/echo_canceller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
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
// The microphone comes out this many samples late (callers line it up).
constexpr std::size_t latency = EchoCanceller::latencySamples;
// Echo is measured once the canceller had this long to learn the room.
constexpr std::size_t settled = 3 * rate;

std::vector<std::int16_t> mix(std::span<const std::int16_t> a, std::span<const std::int16_t> b) {
  std::vector<std::int16_t> out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i)
    out[i] = std::int16_t(std::clamp(a[i] + b[i], -32768, 32767));
  return out;
}

// Both ends through the canceller, frame by frame; the cleaned near end, in place.
std::vector<std::int16_t> cancel(EchoCanceller& canceller, std::span<const std::int16_t> far,
                                 std::vector<std::int16_t> near) {
  const std::span<std::int16_t> cleaned(near);
  for (std::size_t at = 0; at + frame <= near.size(); at += frame) {
    const auto nearFrame = cleaned.subspan(at).first<frame>();
    canceller.process(far.subspan(at).first<frame>(), nearFrame, nearFrame);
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
  int holdMs;
  double echoGainDb;
  double minimumErleDb;
};

// ERLE once settled. Held back by nothing, the canceller reaches echoes 12 to 140 ms late; held
// back as holdFor() says, an echo of that delay, give or take what its reach holds around it.
const Room rooms[] = {
    {"NotHeldBack20ms", 20, 0, -6, 25},
    {"NotHeldBack50ms", 50, 0, -6, 25},
    {"NotHeldBack50msWeak", 50, 0, -20, 25},
    {"NotHeldBack120ms", 120, 0, -6, 25},
    {"HeldFor150ms", 150, EchoCanceller::holdFor(150), -6, 25},
    {"HeldFor150msWeak", 150, EchoCanceller::holdFor(150), -20, 25},
    {"HeldFor300ms", 300, EchoCanceller::holdFor(300), -6, 25},
    {"HeldFor600ms", 600, EchoCanceller::holdFor(600), -6, 25},
    {"HeldForTooLongBy25ms", 150, EchoCanceller::holdFor(175), -6, 25},
    {"HeldForTooShortBy80ms", 150, EchoCanceller::holdFor(70), -6, 25},
    {"HeldTheLongest", EchoCanceller::longestHoldMs + 40, EchoCanceller::longestHoldMs, -6, 25},
    // An echo as early as its far end is out of the linear filter's reach; only the suppressor
    // works on it, and at low suppression it takes 17 dB out (20 at moderate).
    {"NotHeldBack0ms", 0, 0, -6, 15},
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
  EchoCanceller canceller(room.holdMs);

  const auto out = cancel(canceller, far, echo);

  EXPECT_GE(echoReturnLossEnhancement(echo, out, settled, out.size()), room.minimumErleDb);
  EXPECT_EQ(far, original) << "the far end was changed";
}

INSTANTIATE_TEST_SUITE_P(Table, EchoInRoom, ::testing::ValuesIn(rooms),
                         [](const auto& info) { return std::string(info.param.name); });

// With nothing playing, a voice at the microphone passes at its level and shape, only late by
// `latency`, whether the library is spared or not.
TEST(EchoCanceller, PassesTheMicrophoneAloneUnchangedButLate) {
  for (const bool skipSilence : {true, false}) {
    SCOPED_TRACE(skipSilence);
    const auto voice = toSamples(speechLike(6, 3));
    const std::vector<std::int16_t> silence(voice.size());
    EchoCanceller canceller(0, {.skipSilence = skipSilence});

    const auto out = cancel(canceller, silence, voice);

    const std::span<const std::int16_t> in(voice), late(out);
    const std::size_t from = samplesOf(500), length = voice.size() - from - latency;
    std::size_t bestLag = 0;
    for (std::size_t lag = 0; lag <= samplesOf(20); ++lag)
      if (correlation(in, late, lag, from) > correlation(in, late, bestLag, from))
        bestLag = lag;
    EXPECT_EQ(bestLag, latency);
    EXPECT_GT(correlation(in, late, latency, from), 0.99);
    EXPECT_NEAR(
        decibels(energy(late.subspan(from + latency, length)) / energy(in.subspan(from, length))),
        0, 1);
    EXPECT_EQ(canceller.framesSpared() > 0, skipSilence);
  }
}

// A voice that talks over the echo loses some of its level to the suppressor while both sound,
// but stays the same voice.
TEST(EchoCanceller, KeepsAVoiceThatTalksOverTheEcho) {
  const auto farSignal = speechLike(10, 4);
  const auto voice = toSamples(speechLike(10, 5));
  const auto echo = echoOf(farSignal, -20, 150);
  auto far = toSamples(farSignal);
  EchoCanceller canceller(EchoCanceller::holdFor(150));

  const auto out = cancel(canceller, far, mix(echo, voice));

  const std::span<const std::int16_t> in(voice), late(out);
  EXPECT_GT(correlation(in, late, latency, settled), 0.75);
  const std::size_t length = voice.size() - settled - latency;
  EXPECT_GT(decibels(energy(late.subspan(settled + latency, length)) /
                     energy(in.subspan(settled, length))),
            -6);
}

// Steady noise at the microphone is left alone: there is no noise suppression.
TEST(EchoCanceller, LeavesSteadyNoiseAlone) {
  std::mt19937 rng(6);
  std::vector<std::int16_t> hiss(samplesOf(6000));
  for (std::int16_t& s : hiss)
    s = std::int16_t(int(rng() % 601) - 300);  // about -45 dBFS
  const std::vector<std::int16_t> silence(hiss.size());
  EchoCanceller canceller(0, {.skipSilence = false});

  const auto out = cancel(canceller, silence, hiss);

  EXPECT_NEAR(
      decibels(energy(std::span(out).subspan(settled)) / energy(std::span(hiss).subspan(settled))),
      0, 1);
}

// The far end pauses for 3 s while a voice talks at the microphone, then plays again. Spared
// meanwhile, the library lets the voice through as it would have cancelled it (the same samples
// at the same moments, across the switches), and takes up again with the room as it had learned
// it: the echo after the pause goes as well as without the pause.
TEST(EchoCanceller, SparedWhileTheFarEndPausesWithNothingLost) {
  const auto before = speechLike(6, 8), after = speechLike(4, 9);
  std::vector<double> farSignal = before;
  farSignal.resize(before.size() + samplesOf(3000), 0.0);
  farSignal.insert(farSignal.end(), after.begin(), after.end());
  const auto far = toSamples(farSignal);
  const std::size_t pause = before.size() + samplesOf(300), resume = pause + samplesOf(2700);
  auto voice = toSamples(speechLike(2.5, 10));
  std::vector<std::int16_t> talk(far.size());
  std::copy(voice.begin(), voice.end(), talk.begin() + std::ptrdiff_t(pause));
  const auto echo = echoOf(farSignal, -6, 150);
  const auto near = mix(echo, talk);
  EchoCanceller spared(EchoCanceller::holdFor(150)),
      busy(EchoCanceller::holdFor(150), {.skipSilence = false});

  const auto out = cancel(spared, far, near), reference = cancel(busy, far, near);

  // All the pause but the reach and what it goes through again when taken up.
  EXPECT_GT(spared.framesSpared(), samplesOf(2500) / frame);
  // Only the frames whose far end, held back, is from before it began.
  EXPECT_EQ(busy.framesSpared(), std::size_t(EchoCanceller::holdFor(150)) * 16 / frame);
  // The voice, through the pause and its edges.
  const auto paused = [](std::span<const std::int16_t> s, std::size_t from, std::size_t to) {
    return s.subspan(from, to - from);
  };
  EXPECT_GT(correlation(paused(out, pause - samplesOf(200), resume + samplesOf(200)),
                        paused(reference, pause - samplesOf(200), resume + samplesOf(200)), 0, 0),
            0.99);
  // The echo after it.
  const std::size_t echoFrom = resume + samplesOf(500);
  EXPECT_GE(echoReturnLossEnhancement(echo, out, echoFrom, out.size()),
            echoReturnLossEnhancement(echo, reference, echoFrom, out.size()) - 3);
  EXPECT_GE(echoReturnLossEnhancement(echo, out, echoFrom, out.size()), 25);
}

}  // namespace
}  // namespace quillmere
