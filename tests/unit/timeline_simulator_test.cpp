// The time line on real devices, as a simulator shows them: clocks that run off by ppm or by half
// a percent, jitter, a latency that shifts, a process held still, a hole the server reports, a
// device that pauses. For each, hours of capture: no sample the device gave is cut, padded or
// repeated once the stream's first audio went out, each sample stays within a chunk of its own
// moment, a device on the nominal clock is never resampled for it, and the rate a drifting one
// settles at stays put.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <iostream>

#include "unit/device_simulator.h"

namespace quillmere::testing {
namespace {

constexpr double chunkMs = 1024.0 / 48;  // 21.3 ms

struct Case {
  const char* name;
  DeviceModel device;
  double minutes;
  double settleAfter;  // seconds
  // Silence the device's pause leaves, in ms (0: none may be added).
  double pauseMs = 0;
  // Audio the server dropped without a word, in ms: silence of its length keeps the clock.
  double lostMs = 0;
  // The first chunks came this much later than all after them: the stream is placed by them.
  double startsLateMs = 0;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

// Steady state: after ten minutes the rate scale is taken to have settled.
constexpr double steady = 600;

class DeviceClocks : public ::testing::TestWithParam<Case> {};

TEST_P(DeviceClocks, EveryDeviceSampleKeepsItsMoment) {
  const Case& c = GetParam();
  DeviceSimulator simulator(c.device);
  const SimulationResult r = simulator.run(c.minutes * 60, c.settleAfter);
  std::printf("| %-26s | %3.0f min | %3llu | %3llu | %6.0f | %6.1f | %6.1f | %+9.2f | %5.2f |\n",
              c.name, c.minutes, (unsigned long long)r.silenceAfterStart,
              (unsigned long long)r.skippedAfterStart, double(r.gapSilence) / 16, r.worstEarlyMs,
              r.worstLateMs, (r.finalScale - 1) * 1e6, (r.highestScale - r.lowestScale) * 1e6);

  // Nothing the device gave is edited after the first sample went out; a pause is one gap.
  EXPECT_EQ(r.skippedAfterStart, 0u);
  EXPECT_NEAR(double(r.silenceAfterStart) / 16, c.lostMs, c.lostMs > 0 ? chunkMs : 0);
  EXPECT_NEAR(double(r.gapSilence) / 16, c.pauseMs, c.pauseMs > 0 ? 25 : 0);
  // Every sample within a chunk of its own moment.
  EXPECT_LT(r.worstLateMs, chunkMs + c.startsLateMs);
  EXPECT_GT(r.worstEarlyMs, -chunkMs);
  // The whole run accounted for: what was placed is real time, to within a chunk.
  EXPECT_NEAR(double(r.placed) / 16, double(r.due) / 16, chunkMs + 25);
  if (c.device.drift == 0) {
    // The nominal clock is never resampled for, whatever the delivery does.
    EXPECT_FALSE(r.everOffNominal);
  } else if (c.settleAfter >= steady) {
    // The rate settles at the device's and stays there: what moves it is the floor's noise, a
    // few ppm, never a swing from side to side.
    EXPECT_NEAR(r.finalScale, 1 + c.device.drift, 3e-6);
    EXPECT_LT(r.highestScale - r.lowestScale, 20e-6);
  }
}

DeviceModel drifting(double drift) {
  return {.drift = drift, .jitter = 5'000, .seed = 7};
}

const Case cases[] = {
    {"NominalClock", {}, 90, 0},
    {"NominalJitter10ms", {.jitter = 10'000, .seed = 2}, 90, 0},
    {"Fast20ppm", drifting(20e-6), 90, steady},
    {"Slow20ppm", drifting(-20e-6), 90, steady},
    {"Fast100ppm", drifting(100e-6), 90, steady},
    {"Slow100ppm", drifting(-100e-6), 90, steady},
    {"FastHalfPercent", drifting(0.005), 90, steady},
    {"SlowHalfPercent", drifting(-0.005), 90, steady},
    // From the first second on: caught within a chunk while the loop learns the clock.
    {"FastHalfPercentFirstMinute", drifting(0.005), 1, 0},
    {"SlowHalfPercentFirstMinute", drifting(-0.005), 1, 0},
    {"LatencyShift15msFor1s2",
     {.jitter = 2'000, .shiftFrom = 30, .shiftFor = 1.2, .shiftBy = 15'000},
     10,
     0},
    // Long enough to reach the floor, then back: neither a step nor a clock.
    {"LatencyShift15msFor3s",
     {.jitter = 2'000, .shiftFrom = 30, .shiftFor = 3, .shiftBy = 15'000},
     10,
     0},
    // A latency that changes for good (PipeWire's quantum when a client joins) is a step, not a
    // clock: the nominal clock stays untouched.
    {"LatencyStepEarlier43msAt1s",
     {.jitter = 2'000, .shiftFrom = 0, .shiftFor = 1, .shiftBy = 43'000},
     10,
     0,
     0,
     0,
     43},
    {"LatencyStepLater43msAt1s",
     {.jitter = 2'000, .shiftFrom = 1, .shiftFor = 1e9, .shiftBy = 43'000},
     10,
     0},
    {"LatencyStepLater43msAt30s",
     {.jitter = 2'000, .shiftFrom = 30, .shiftFor = 1e9, .shiftBy = 43'000},
     10,
     0},
    {"ProcessHeld1s5", {.jitter = 2'000, .stallFrom = 30, .stallFor = 1.5}, 10, 40},
    {"HoleReported", {.jitter = 2'000, .holeAt = 30, .holeFrames = 4800}, 10, 0},
    {"DevicePauses3s", {.jitter = 2'000, .pauseFrom = 30, .pauseFor = 3}, 10, 0, 3000},
    // Held still for 20 s: PulseAudio's queue holds about 11 s of a float stereo stream and
    // drops what comes after, saying nothing.
    {"ProcessHeld20sServerKept11s",
     {.jitter = 2'000, .stallFrom = 30, .stallFor = 20, .keepFor = 11},
     10,
     60,
     0,
     9000},
};

INSTANTIATE_TEST_SUITE_P(Simulated, DeviceClocks, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillmere::testing
