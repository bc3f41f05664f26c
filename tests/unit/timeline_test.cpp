// One source's time line: sample n is the moment n / 16000 s after the start, to within a chunk,
// whatever the device does: start late, burst, run fast or slow, deliver unevenly, stop, come
// back at another rate, or run for days.
#include "capture/policy/timeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>

namespace quillmere::pulse {
namespace {

constexpr std::int64_t second = 1'000'000;
constexpr double outRate = 16000;

// A device that delivers chunks of its frames, as a record stream does, resampled to 16 kHz at
// whatever rate scale the time line asks for. Its clock runs `drift` off real time; each chunk
// arrives when its last frame was captured, plus `jitter` (up to) and whatever the test adds.
struct SimulatedDevice {
  double rate = 48000;
  double drift = 0;           // +0.005: 0.5 % more frames per real second
  std::size_t frames = 1024;  // per chunk; 0: uneven sizes from 256 to 2048
  std::int64_t jitter = 0;    // µs of extra lateness, uniform
  std::int64_t laterBy = 0;   // µs every chunk after the first comes later than its audio ends
  double loseAt = -1;         // the chunk that ends past this second never comes (a lost block)
  double repeatAt = -1;       // the chunk that ends past this second comes twice
  std::uint32_t seed = 1;

  std::mt19937 random{seed};
  double fraction = 0;  // output samples owed from earlier chunks

  std::size_t nextFrames() {
    return frames ? frames : std::uniform_int_distribution<std::size_t>(256, 2048)(random);
  }
  std::int64_t nextJitter() {
    return jitter ? std::uniform_int_distribution<std::int64_t>(0, jitter)(random) : 0;
  }
  // The resampler: frames in, 16 kHz samples out, at the rate the time line asked for.
  std::size_t resample(std::size_t n, double scale) {
    const double exact = double(n) * outRate / (rate * scale) + fraction;
    const auto whole = std::size_t(exact);
    fraction = exact - double(whole);
    return whole;
  }
};

struct Outcome {
  std::uint64_t silence = 0;  // placed before chunks, and filled at ticks
  std::uint64_t skipped = 0;  // dropped from chunks
  std::uint64_t kept = 0;     // of the device's audio
  double worstAheadMs = 0;    // placed beyond real time, after each chunk
  double worstBehindMs = 0;   // placed short of real time, after each chunk
  double lowestScale = 1, highestScale = 1;
  double largestScaleStep = 0;
};

// Runs a device against the time line from `from` to `until` (µs after the start), its first
// chunk captured at `deviceStart`; extremes are taken from `settleAt` on.
Outcome simulate(Timeline& timeline, SimulatedDevice& device, std::int64_t start,
                 std::int64_t deviceStart, std::int64_t until, std::int64_t settleAt = second) {
  Outcome run;
  double captured = 0;  // device frames captured so far, in real time
  std::int64_t nextTick = start;
  double scale = timeline.rateScale();
  for (;;) {
    const std::size_t frames = device.nextFrames();
    captured += double(frames);
    const auto capturedAt =
        start + deviceStart + std::int64_t(captured * 1e6 / (device.rate * (1 + device.drift)));
    const std::int64_t arrives =
        capturedAt + device.nextJitter() + (captured > double(frames) ? device.laterBy : 0);
    if (arrives - start > until)
      break;
    for (; nextTick < arrives; nextTick += 20'000)
      run.silence += timeline.silenceDue(nextTick, true);
    const std::size_t samples = device.resample(frames, timeline.rateScale());
    const double at = double(capturedAt - start) / 1e6;
    const auto deliver = [&] {
      const Timeline::Placement placement = timeline.place(arrives, samples);
      run.silence += placement.silence;
      run.skipped += placement.skip;
      run.kept += samples - placement.skip;
    };
    if (device.loseAt >= 0 && at >= device.loseAt) {
      device.loseAt = -1;  // the server lost it: nothing comes
    } else {
      deliver();
      if (device.repeatAt >= 0 && at >= device.repeatAt) {
        device.repeatAt = -1;
        deliver();
      }
    }
    const double error =
        (double(timeline.placed()) - double(timeline.dueAt(arrives))) / outRate * 1000;
    const double now = timeline.rateScale();
    run.largestScaleStep = std::max(run.largestScaleStep, std::abs(now - scale));
    scale = now;
    if (arrives - start >= settleAt) {
      run.worstAheadMs = std::max(run.worstAheadMs, error);
      run.worstBehindMs = std::max(run.worstBehindMs, -error);
      run.lowestScale = std::min(run.lowestScale, now);
      run.highestScale = std::max(run.highestScale, now);
    }
  }
  return run;
}

// Nothing counts before the start; then the first chunk is placed where it arrives: silence
// before a late one, the oldest audio of a burst dropped, and nothing else touched. A stream
// that is late by more than a moment's grace is silence at every tick until it delivers, so
// its first chunk may overlap the last tick's silence by up to a tick.
TEST(Timeline, TheOneStartPadsALateSourceAndDropsWhatCameBefore) {
  const struct {
    const char* name;
    std::int64_t deviceStart;  // when the device captures its first frame, from the start
    std::size_t burstFrames;   // buffered audio it hands over at once as it starts
    std::int64_t laterBy;      // how much later than the first every other chunk comes
    double silenceMs;          // expected before its audio
    double droppedMs;
  } cases[] = {
      {"OnTime", 0, 0, 0, 0, 0},
      {"LateByASecondAndAHalf", 1'500'000, 0, 0, 1500, 0},
      {"ABurstOfBufferedAudio", 0, 48000 * 4 / 10, 0, 0, 400},
      // The server hands over a chunk it held, then the rest a chunk's time later.
      {"AFirstChunkTheServerHeld", 0, 0, 21'333, 21.3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Timeline timeline;
    const std::int64_t start = 5 * second;
    EXPECT_EQ(timeline.place(start - 1000, 341).skip, 341u);  // before the start
    timeline.start(start);
    timeline.newStream();
    SimulatedDevice device{.laterBy = c.laterBy};
    // The burst arrives with the first chunk, in chunks of its own.
    const std::int64_t firstAt = start + c.deviceStart;
    std::uint64_t silence = 0, skipped = 0;
    for (std::size_t left = c.burstFrames; left > 0;) {
      const std::size_t n = std::min<std::size_t>(left, 1024);
      const auto placement = timeline.place(firstAt, device.resample(n, 1.0));
      silence += placement.silence;
      skipped += placement.skip;
      left -= n;
    }
    Outcome run = simulate(timeline, device, start, c.deviceStart, 10 * second);
    silence += run.silence;
    skipped += run.skipped;
    const double tick = c.silenceMs > 250 ? 20 : 0;
    EXPECT_NEAR(double(silence) / 16, c.silenceMs + tick / 2, tick / 2 + 1);
    EXPECT_NEAR(double(skipped) / 16, c.droppedMs + tick / 2, tick / 2 + 1);
    EXPECT_LT(run.worstAheadMs, 1);
    EXPECT_LT(run.worstBehindMs, 1);
    EXPECT_EQ(run.highestScale, 1.0);
    EXPECT_EQ(run.lowestScale, 1.0);
  }
}

// A device whose clock runs off real time is followed by the resampler's rate, in small steps:
// no audio is dropped and no silence added, and the source stays within a chunk of real time
// at every moment. A device that only delivers unevenly is never resampled at all.
TEST(Timeline, FollowsADeviceClockWithoutCuttingAudio) {
  const struct {
    const char* name;
    double drift;
    std::size_t frames;
    std::int64_t jitter;
    double scale;  // where the rate scale ends up
  } cases[] = {
      {"FastByHalfAPercent", 0.005, 1024, 2'000, 1.005},
      {"SlowByHalfAPercent", -0.005, 1024, 2'000, 0.995},
      {"FastBy100ppm", 0.0001, 1024, 2'000, 1.0001},
      {"JitteryButOnTime", 0, 0, 15'000, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Timeline timeline;
    timeline.start(0);
    timeline.newStream();
    SimulatedDevice device{.drift = c.drift, .frames = c.frames, .jitter = c.jitter};
    // Two hours of a meeting.
    const Outcome run = simulate(timeline, device, 0, 0, 7200 * second);
    // Only a first chunk that came late can leave the next ones ahead, once.
    const auto jitterSamples = std::uint64_t(c.jitter * 16 / 1000);
    EXPECT_LE(run.silence, jitterSamples);
    EXPECT_LE(run.skipped, jitterSamples);
    EXPECT_LT(run.worstAheadMs, 25);
    EXPECT_LT(run.worstBehindMs, 25 + double(c.jitter) / 1000);
    EXPECT_NEAR(timeline.rateScale(), c.scale, 0.0002);
    EXPECT_LE(run.largestScaleStep, 0.002 + 1e-12);
    if (c.drift == 0) {
      EXPECT_EQ(run.lowestScale, 1.0);
      EXPECT_EQ(run.highestScale, 1.0);
    }
  }
}

// A block the server lost is silence of its length, and one it gave twice is dropped again, at
// once: neither moves the rate, so the audio around it is untouched.
TEST(Timeline, ABlockLostOrGivenTwiceIsSetRightAtOnce) {
  for (const bool lost : {true, false}) {
    SCOPED_TRACE(lost ? "lost" : "given twice");
    Timeline timeline;
    timeline.start(0);
    timeline.newStream();
    SimulatedDevice device{.jitter = 2'000};
    (lost ? device.loseAt : device.repeatAt) = 20;
    const Outcome run = simulate(timeline, device, 0, 0, 60 * second);
    const double block = 1024.0 / 3;
    EXPECT_NEAR(double(lost ? run.silence : run.skipped), block, 40);
    EXPECT_LE(double(lost ? run.skipped : run.silence), 40);
    EXPECT_EQ(run.lowestScale, 1.0);
    EXPECT_EQ(run.highestScale, 1.0);
    EXPECT_LT(run.worstAheadMs, 25);
    EXPECT_LT(run.worstBehindMs, 25 + 2);
  }
}

// A device that stops is silence of its length, and when it (or another, at another rate) comes
// back its audio is placed at the time it arrives: the source never falls behind or runs ahead.
TEST(Timeline, GapsAndReconnectionsKeepRealTime) {
  Timeline timeline;
  timeline.start(0);
  timeline.newStream();
  SimulatedDevice first;
  Outcome before = simulate(timeline, first, 0, 0, 3 * second);
  EXPECT_EQ(before.silence + before.skipped, 0u);

  // Nothing for two seconds: after a moment's grace the ticks fill it.
  std::uint64_t filled = 0;
  for (std::int64_t t = 3 * second; t < 5 * second; t += 20'000)
    filled += timeline.silenceDue(t, true);
  EXPECT_NEAR(double(filled) / 16, 2000, 40);
  EXPECT_LE(timeline.placed(), timeline.dueAt(5 * second));

  // A new stream on a 44.1 kHz device, with a fresh resampler.
  timeline.newStream();
  SimulatedDevice second44{.rate = 44100, .drift = 0.002};
  const Outcome after = simulate(timeline, second44, 5 * second, 0, 55 * second, 2 * second);
  // Silence until its first chunk, which may overlap the last tick's.
  EXPECT_LT(after.silence + after.skipped, 70u * 16);
  EXPECT_LT(after.worstAheadMs, 25);
  EXPECT_LT(after.worstBehindMs, 25);
  EXPECT_NEAR(timeline.rateScale(), 1.002, 0.0002);

  // No stream at all: silence up to real time at every tick.
  timeline.newStream();
  const std::int64_t later = 60 * second + 20'000;
  const std::uint64_t behind = timeline.dueAt(later) - timeline.placed();
  EXPECT_EQ(timeline.silenceDue(later, false), behind);
  EXPECT_EQ(timeline.placed(), timeline.dueAt(later));
}

// Days of capture: past 24 hours and 2^31 samples the arithmetic still holds.
TEST(Timeline, HoldsPastADayAndPastTwoToTheThirtyOneSamples) {
  Timeline timeline;
  const std::int64_t start = 7 * 24 * 3600 * second;  // the machine has been up a week
  timeline.start(start);
  const std::int64_t later = start + 40 * 3600 * second;  // 40 hours on
  EXPECT_EQ(timeline.dueAt(later), 40ull * 3600 * 16000);
  EXPECT_GT(timeline.dueAt(later), 1ull << 31);
  EXPECT_EQ(timeline.silenceDue(later, false), 40ull * 3600 * 16000);
  timeline.newStream();
  SimulatedDevice device{.drift = 0.001};
  const Outcome run = simulate(timeline, device, later, 0, 120 * second, second);
  EXPECT_LT(run.worstAheadMs, 25);
  EXPECT_LT(run.worstBehindMs, 25);
  EXPECT_GT(timeline.placed(), 40ull * 3600 * 16000 + 119 * 16000);
}

}  // namespace
}  // namespace quillmere::pulse
