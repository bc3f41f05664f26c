// Where system audio and the microphone meet: the microphone goes on once system audio of the
// same moment is in, keeps its samples' moments through the canceller, loses its DC offset and
// the echo whichever source's chunks come first, at any delay from the first seconds, after the
// echo moves, and while its path drifts, wherever it falls in the canceller's blocks.
#include "dsp/echo_junction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "support/signal_analysis.h"
#include "support/speech_like.h"

namespace quillmere {
namespace {

constexpr int rate = 16000;

// Hands two signals to the junction in chunks of the given sizes, the far end `lead` samples
// ahead of the near end (behind when negative), and collects what comes out for the microphone.
std::vector<std::int16_t> run(EchoJunction& junction, const std::vector<std::int16_t>& far,
                              const std::vector<std::int16_t>& near, std::size_t farChunk,
                              std::size_t nearChunk, long lead) {
  std::vector<std::int16_t> out;
  std::size_t farAt = 0, nearAt = 0;
  while (farAt < far.size() || nearAt < near.size()) {
    // Whichever is behind its schedule goes next.
    const bool farNext =
        nearAt >= near.size() || (farAt < far.size() && long(farAt) - lead <= long(nearAt));
    if (farNext) {
      const std::size_t n = std::min(farChunk, far.size() - farAt);
      const auto cleaned = junction.farEnd(std::span(far).subspan(farAt, n));
      out.insert(out.end(), cleaned.begin(), cleaned.end());
      farAt += n;
    } else {
      const std::size_t n = std::min(nearChunk, near.size() - nearAt);
      const auto cleaned = junction.nearEnd(std::span(near).subspan(nearAt, n));
      out.insert(out.end(), cleaned.begin(), cleaned.end());
      nearAt += n;
    }
  }
  return out;
}

// A voice's syllables, their sound reaching up to 8 kHz as a voice's does.
std::vector<double> hissedSyllables(double seconds, unsigned seed) {
  auto voice = testing::speechLike(seconds, seed);
  std::mt19937 random(seed);
  std::normal_distribution<double> hiss(0, 0.1);
  for (double& v : voice)
    v = v == 0 ? 0 : hiss(random);
  return voice;
}

// What the microphone hears with nothing playing passes whole, its samples at their moments (the
// canceller's own 7 ms taken back out), whichever source comes first and in what chunks.
TEST(EchoJunction, TheMicrophoneKeepsItsMoments) {
  const struct {
    const char* name;
    std::size_t farChunk, nearChunk;
    long lead;
  } cases[] = {
      {"SystemAudioFirst", 341, 341, 700},
      {"MicrophoneFirst", 341, 341, -700},
      {"UnevenChunks", 113, 509, 0},
  };
  const std::vector<std::int16_t> silence(3 * rate, 0);
  const auto voice = testing::toSamples(testing::speechLike(3, 11));
  // With a DC offset, which the junction's high-pass filter takes out.
  std::vector<std::int16_t> heard(voice.size());
  std::transform(voice.begin(), voice.end(), heard.begin(),
                 [](std::int16_t s) { return s + 2000; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EchoJunction junction;
    const auto out = run(junction, silence, heard, c.farChunk, c.nearChunk, c.lead);
    // Whole frames, less the canceller's 112 samples.
    EXPECT_EQ(out.size(), heard.size() / 160 * 160 - 112);
    // Sample i out is sample i in: the best match is at no lag, and a close one.
    const auto correlation = [&](long lag) {
      double sum = 0, outEnergy = 0, inEnergy = 0;
      for (std::size_t i = rate; i < std::size_t(2 * rate); ++i) {
        const double a = out[i], b = voice[std::size_t(long(i) + lag)];
        sum += a * b, outEnergy += a * a, inEnergy += b * b;
      }
      return sum / std::sqrt(outEnergy * inEnergy);
    };
    long best = -200;
    for (long lag = -200; lag <= 200; ++lag)
      best = correlation(lag) > correlation(best) ? lag : best;
    EXPECT_EQ(best, 0);
    EXPECT_GT(correlation(0), 0.95);
    double mean = 0;
    for (std::size_t i = rate; i < std::size_t(2 * rate); ++i)
      mean += out[i];
    EXPECT_NEAR(mean / rate, 0, 20);
  }
}

// The microphone waits for system audio of its moment, and for no longer than a chunk of the
// output's: a system source that has stalled never holds the microphone up.
TEST(EchoJunction, TheMicrophoneWaitsForItsMomentButNotForEver) {
  EchoJunction junction;
  const std::vector<std::int16_t> chunk(320, 100);
  EXPECT_TRUE(junction.nearEnd(chunk).empty());
  EXPECT_EQ(junction.farEnd(std::span(chunk).first(160)).size(), 160u - 112);
  EXPECT_EQ(junction.farEnd(std::span(chunk).first(160)).size(), 160u);
  std::size_t in = chunk.size(), out = 160 - 112 + 160;
  for (int i = 0; i < 60; ++i) {  // 1.2 s of microphone, no system audio
    in += chunk.size();
    out += junction.nearEnd(chunk).size();
    // Held back by no more than a chunk (21.3 ms), to a frame of the canceller's, besides the
    // canceller's own 112 samples.
    EXPECT_LE(in - out - 112, 512u + 160) << "after " << in;
  }
  EXPECT_GE(out, in - 112 - 512 - 160);
}

// An output that renders in large blocks (Bluetooth, a large graph quantum, a power-saving sink)
// hands its audio over a block at a time, each once its moment is past, while the microphone
// comes in 20 ms: the microphone waits for the block of its moment, and its echo is taken out
// as with small chunks. The wait is never longer than a block and a frame; once system audio
// has stalled or has no device, there is none.
TEST(EchoJunction, WaitsForAnOutputThatRendersInBlocks) {
  const auto voice = testing::speechLike(8, 2);
  const auto far = testing::toSamples(voice);
  const auto near = testing::echoOf(voice, -8, 100);
  for (const std::size_t block : {320u, 960u, 1600u, 3200u}) {
    SCOPED_TRACE(std::to_string(block * 1000 / rate) + " ms blocks");
    EchoJunction junction;
    const auto out = run(junction, far, near, block, 320, -long(block));
    const auto from2s = [](std::span<const std::int16_t> s) {
      return s.subspan(2 * rate, 5 * rate);
    };
    const double before = testing::rms(from2s(near)), after = testing::rms(from2s(out));
    EXPECT_GT(20 * std::log10(before / std::max(after, 1e-9)), 25) << before << " -> " << after;
    EXPECT_LE(junction.longestWait(), std::max<std::size_t>(block, 320) + 320 + 160);
    junction.farStreaming(false);
    EXPECT_EQ(junction.longestWait(), 0u);
  }
}

// Stalled or without a device, system audio holds the microphone back not at all.
TEST(EchoJunction, AStalledOutputHoldsNothingBack) {
  EchoJunction junction;
  const std::vector<std::int16_t> chunk(320, 100);
  EXPECT_TRUE(junction.nearEnd(chunk).empty());
  EXPECT_EQ(junction.farStreaming(false).size(), 320u - 112);
  EXPECT_EQ(junction.nearEnd(chunk).size(), 320u);
  // Back (its time line filled in the silence meanwhile): the microphone waits for it again.
  EXPECT_TRUE(junction.farStreaming(true).empty());
  EXPECT_TRUE(junction.nearEnd(chunk).empty());
  EXPECT_EQ(junction.farEnd(std::vector<std::int16_t>(960, 100)).size(), 320u);
}

// Headphones: the microphone hears nothing of what plays. Once 5 s of far-end sound have shown
// no echo, the microphone comes out as it went in, even a steady tone under a steady far end
// (which the canceller would take all of), at its moments.
TEST(EchoJunction, WithNoEchoTheMicrophoneComesOutAsItWentIn) {
  std::vector<std::int16_t> far(12 * rate), heard(far.size());
  for (std::size_t i = 0; i < far.size(); ++i) {
    const double t = double(i) / rate;
    far[i] = std::int16_t(std::lround(9000 * std::sin(2 * M_PI * 1000 * t)));
    heard[i] = std::int16_t(std::lround(3000 * std::sin(2 * M_PI * 500 * t)));
  }
  EchoJunction junction;
  const auto out = run(junction, far, heard, 341, 341, 0);
  ASSERT_GE(out.size(), std::size_t(11 * rate));
  for (std::size_t i = 6 * rate; i < std::size_t(11 * rate); ++i)
    ASSERT_EQ(out[i], heard[i]) << "at " << i;
}

// The echo of system audio in the microphone is taken out, whichever comes first (within a chunk,
// as two sources on one clock do).
TEST(EchoJunction, TakesTheEchoOutWhicheverSourceComesFirst) {
  const auto voice = testing::speechLike(8, 1);
  const auto far = testing::toSamples(voice);
  const auto near = testing::echoOf(voice, -6, 60);
  for (const long lead : {300L, -300L}) {
    SCOPED_TRACE(lead);
    EchoJunction junction;
    const auto out = run(junction, far, near, 341, 341, lead);
    const auto tail = [](std::span<const std::int16_t> s) { return s.subspan(3 * rate, 4 * rate); };
    const double before = testing::rms(tail(near)), after = testing::rms(tail(out));
    EXPECT_GT(20 * std::log10(before / std::max(after, 1e-9)), 20) << before << " -> " << after;
  }
}

// The echo's delay is not known at the start: from a laptop's speakers to a Bluetooth speaker's,
// it is gone from 2 s of far-end speech on, and once its path is found one canceller does the work.
TEST(EchoJunction, TakesTheEchoOutAtAnyDelayFromTheStart) {
  const auto voice = testing::speechLike(8, 12);
  const auto far = testing::toSamples(voice);
  const std::size_t half = 4 * rate;
  for (const int delayMs : {30, 150, 300, 420}) {
    SCOPED_TRACE(delayMs);
    const auto near = testing::echoOf(voice, -6, delayMs);
    EchoJunction junction;
    const auto halves = [&](std::size_t from, std::size_t to) {
      return run(junction, std::vector(far.begin() + long(from), far.begin() + long(to)),
                 std::vector(near.begin() + long(from), near.begin() + long(to)), 341, 341, 341);
    };
    auto out = halves(0, half);
    const std::uint64_t worked = junction.framesCancelled() + junction.framesSpared();
    const auto later = halves(half, far.size());
    out.insert(out.end(), later.begin(), later.end());
    const auto from2s = [](std::span<const std::int16_t> s) {
      return s.subspan(2 * rate, 5 * rate);
    };
    const double before = testing::rms(from2s(near)), after = testing::rms(from2s(out));
    EXPECT_GT(20 * std::log10(before / std::max(after, 1e-9)), 25) << before << " -> " << after;
    // Each canceller there counts every frame, worked on or spared.
    EXPECT_EQ(junction.framesCancelled() + junction.framesSpared() - worked,
              (far.size() - half) / EchoCanceller::frameSamples);
  }
}

// The output moves to a speaker 300 ms further away, 8 s in: within a few seconds the echo is
// gone again.
TEST(EchoJunction, FollowsAnEchoThatMoves) {
  const auto voice = testing::speechLike(20, 13);
  const auto far = testing::toSamples(voice);
  const std::size_t change = 8 * rate;
  const auto near = testing::echoOf(voice, -6, 100, change, 400);
  EchoJunction junction;
  const auto out = run(junction, far, near, 341, 341, 341);
  const auto erle = [&](std::size_t from, std::size_t to) {
    const auto part = [&](std::span<const std::int16_t> s) { return s.subspan(from, to - from); };
    return 20 * std::log10(testing::rms(part(near)) / std::max(testing::rms(part(out)), 1e-9));
  };
  EXPECT_GT(erle(2 * rate, change), 25);
  EXPECT_GT(erle(change + 6 * rate, 20 * rate - 400), 25);
}

// An echo heard through another clock than the speakers' comes a little later or earlier all the
// time (up to 300 ppm here, 4.8 samples a second): it is taken out as deep as one that stays put,
// where cancellers left to chase it keep 20 to 37 dB.
TEST(EchoJunction, TakesOutAnEchoThatDrifts) {
  const auto voice = hissedSyllables(20, 14);
  const auto far = testing::toSamples(voice);
  const struct {
    int delayMs;
    double ppm;
  } cases[] = {{150, 0}, {60, 150}, {153, -60}, {152, 300}, {300, 150}, {301, -60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.delayMs) + " ms, " + std::to_string(c.ppm) + " ppm");
    const double start = c.delayMs * rate / 1000.0;
    auto echo =
        testing::lateBy(voice, [&](std::size_t n) { return start + c.ppm * 1e-6 * double(n); });
    for (double& v : echo)
      v *= 0.5;
    const auto near = testing::toSamples(echo);
    EchoJunction junction;
    const auto out = run(junction, far, near, 341, 341, 341);
    const auto part = [](std::span<const std::int16_t> s) {
      return s.subspan(10 * rate, 10 * rate - 400);
    };
    const double before = testing::rms(part(near)), after = testing::rms(part(out));
    EXPECT_GT(20 * std::log10(before / std::max(after, 1e-9)), 38) << before << " -> " << after;
  }
}

// The canceller works in blocks of 64 samples, and a drifting echo path (heard through another
// clock) whose strongest part crosses from one block into the next while the canceller is still
// learning the room takes it seconds longer to learn: here 19 to 31 dB of it is taken out in the
// first seconds where elsewhere in a block 35 dB is. Wherever in a block the room puts it, it is
// gone as early.
TEST(EchoJunction, TakesTheEchoOutEarlyWhereverItFallsInTheBlocks) {
  const auto voice = hissedSyllables(8, 15);
  const auto far = testing::toSamples(voice);
  for (const double ppm : {150.0, -150.0}) {
    for (int later = 0; later < 64; later += 16) {
      SCOPED_TRACE(std::to_string(ppm) + " ppm, " + std::to_string(later) + " samples later");
      // A direct path at -20 dB and a reflection 23 ms after it, 8 dB lower.
      const auto path = [&](std::size_t n) { return 2400.0 + later + ppm * 1e-6 * double(n); };
      auto echo = testing::lateBy(voice, path);
      const auto reflection = testing::lateBy(voice, [&](std::size_t n) { return path(n) + 368; });
      for (std::size_t i = 0; i < echo.size(); ++i)
        echo[i] = 0.1 * echo[i] + 0.04 * reflection[i];
      const auto near = testing::toSamples(echo);
      EchoJunction junction;
      const auto out = run(junction, far, near, 341, 341, 341);
      const auto part = [](std::span<const std::int16_t> s) {
        return s.subspan(2 * rate, 3 * rate);
      };
      const double before = testing::rms(part(near)), after = testing::rms(part(out));
      EXPECT_GT(20 * std::log10(before / std::max(after, 1e-9)), 32) << before << " -> " << after;
    }
  }
}

}  // namespace
}  // namespace quillmere
