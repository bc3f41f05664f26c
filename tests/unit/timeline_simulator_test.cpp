// The time line on real devices, as a simulator shows them: clocks that run off by ppm or by half
// a percent or warm up, jitter, bursts, a latency that shifts, losses the server says nothing
// of, a process held still, a hole the server reports, a device that pauses, a machine that
// sleeps, a stream that moves. For each, hours of capture: no sample the device gave is cut,
// padded or repeated once the stream's first audio went out (silence stands only for capture
// time with no audio, of its length), each sample stays within a chunk of its own moment, a
// device on the nominal clock is never resampled for, and a drifting one is followed to within
// 10 ppm.
#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "unit/device_simulator.h"

namespace quillmere::testing {
namespace {

struct Case {
  std::string name;
  DeviceModel device;
  double minutes;
  double settleAfter;  // seconds
  // The first chunks came this much later than all after them: the stream is placed by them.
  double startsLateMs = 0;
  // How close to the device's rate a drifting one is followed after settling.
  double rateWithinPpm = 10;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

// Steady state: after ten minutes the rate scale is taken to have settled.
constexpr double steady = 600;

void printRow(const Case& c, const SimulationResult& r) {
  std::printf("| %-34s | %3.0f min | %4llu | %8.1f | %8.1f | %6.1f | %6.1f | %6.1f | %7.1f |\n",
              c.name.c_str(), c.minutes, (unsigned long long)r.skipped, r.absentMs,
              double(r.silence) / 16, r.worstEarlyMs, r.worstLateMs,
              (r.highestScale - r.lowestScale) * 1e6, r.worstRateErrorPpm);
}

void expectHeld(const Case& c, const SimulationResult& r) {
  const double chunkMs = double(c.device.frames) / c.device.rate * 1e3;
  // Nothing the device gave is edited after the first sample went out; capture time with no
  // audio is silence of its length.
  EXPECT_EQ(r.skipped, 0u);
  EXPECT_NEAR(double(r.silence) / 16, r.absentMs, r.absentMs > 0 ? chunkMs : 0);
  // Every sample within a chunk of its own moment.
  EXPECT_LT(r.worstLateMs, chunkMs + c.startsLateMs);
  EXPECT_GT(r.worstEarlyMs, -chunkMs);
  // The whole run accounted for: what was placed is real time, to within a chunk.
  EXPECT_NEAR(double(r.placed) / 16, double(r.due) / 16, chunkMs + 25);
  if (c.device.drift == 0 && c.device.driftTo == 0) {
    // The nominal clock is never resampled for, whatever the delivery does.
    EXPECT_FALSE(r.everOffNominal);
  } else if (c.settleAfter >= 60) {
    EXPECT_LE(r.worstRateErrorPpm, c.rateWithinPpm);
  }
}

class DeviceClocks : public ::testing::TestWithParam<Case> {
 public:
  static void SetUpTestSuite() {
    std::printf(
        "| %-34s | length | cut  | absent ms | silence  | early  | late   | spread | rate err |\n",
        "device");
  }
};

TEST_P(DeviceClocks, EveryDeviceSampleKeepsItsMoment) {
  const Case& c = GetParam();
  DeviceSimulator simulator(c.device);
  const SimulationResult r = simulator.run(c.minutes * 60, c.settleAfter);
  printRow(c, r);
  expectHeld(c, r);
}

DeviceModel drifting(double drift) {
  return {.drift = drift, .jitter = 5'000, .seed = 7};
}

std::vector<Case> cases() {
  std::vector<Case> all = {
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
      {"CrystalWarming0To80ppmOver20min",
       {.driftTo = 80e-6, .driftOver = 1200, .jitter = 5'000, .seed = 3},
       40,
       300},
      {"LatencyShift15msFor1s2",
       {.jitter = 2'000, .shiftFrom = 30, .shiftFor = 1.2, .shiftBy = 15'000},
       10,
       0},
      {"LatencyShift15msFor3s",
       {.jitter = 2'000, .shiftFrom = 30, .shiftFor = 3, .shiftBy = 15'000},
       10,
       0},
      // A latency that changes for good (PipeWire's quantum when a client joins).
      {"LatencyStepEarlier43msAt1s",
       {.jitter = 2'000, .shiftFrom = 0, .shiftFor = 1, .shiftBy = 43'000},
       10,
       0},
      {"LatencyStepLater43msAt30s",
       {.jitter = 2'000, .shiftFrom = 30, .shiftFor = 1e9, .shiftBy = 43'000},
       10,
       0},
      // The server reports its latency grown by 150 ms for 20 s, then back.
      {"LatencyReported150msMoreAndBack",
       {.jitter = 2'000, .shiftFrom = 30, .shiftFor = 20, .shiftBy = 150'000},
       10,
       0},
      {"ProcessHeld1s5", {.jitter = 2'000, .stallFrom = 30, .stallFor = 1.5}, 10, 40},
      {"HoleReported", {.jitter = 2'000, .holeAt = 30, .holeFrames = 4800}, 10, 0},
      {"DevicePauses3s", {.jitter = 2'000, .pauseFrom = 30, .pauseFor = 3}, 10, 0},
      {"Loss25msEvery30s",
       {.jitter = 2'000, .lossFrom = 20, .lossEvery = 30, .lossFor = 0.025},
       60,
       0},
      {"Loss600msEvery5min",
       {.jitter = 2'000, .lossFrom = 60, .lossEvery = 300, .lossFor = 0.6},
       60,
       0},
      {"Loss300msOnce", {.jitter = 2'000, .lossFrom = 30, .lossFor = 0.3}, 10, 0},
      {"Loss800msOnce", {.jitter = 2'000, .lossFrom = 30, .lossFor = 0.8}, 10, 0},
      // Reports stamped up to a cycle late: nothing is filled or steered for their spread.
      {"ReportsUpTo21msLate", {.jitter = 2'000, .reportsLateBy = 21'333, .seed = 4}, 90, 0},
      // Heard over up to ten minutes, so the reports' spread does not become the rate's.
      {"ReportsUpTo21msLateFast100ppm",
       {.drift = 100e-6, .jitter = 2'000, .reportsLateBy = 21'333, .seed = 5},
       90,
       1200,
       0,
       15},
      {"ReportsUpTo21msLateLoss300msOnce",
       {.jitter = 2'000, .reportsLateBy = 21'333, .lossFrom = 30, .lossFor = 0.3, .seed = 6},
       10,
       0},
      {"MovedToADevice50msLaterOnANewDriver",
       {.jitter = 2'000, .moveAt = 30, .moveGap = 0.08, .moveDelayBy = 50'000},
       10,
       0},
  };
  for (const int everyMs : {100, 120, 150, 170, 200}) {
    for (const std::size_t frames : {1024u, 4096u}) {
      all.push_back({"Bursts" + std::to_string(everyMs) + "msOf" + std::to_string(frames),
                     {.frames = frames, .burstEvery = everyMs * 1000},
                     30,
                     0});
    }
  }
  for (const double restart : {0.3, 0.8, 1.5, 2.5}) {
    all.push_back({"Suspend30sRestart" + std::to_string(int(restart * 1000)) + "ms",
                   {.jitter = 2'000, .suspendAt = 60, .suspendFor = 30, .restartAfter = restart},
                   5,
                   0});
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Simulated, DeviceClocks, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// Held still for 20 s: PulseAudio's queue holds about 11 s of a float stereo stream and drops
// what comes after, saying nothing. Whatever the delivery's delay and its jitter's draw, the
// 9 s it dropped are 9 s of silence, and the clock is never steered for it.
TEST(DeviceClocks, AProcessHeld20sOfWhichTheServerKept11s) {
  for (const Micros delay : {10'000, 20'000, 30'000}) {
    for (std::uint32_t seed = 1; seed <= 12; ++seed) {
      const Case c{"ProcessHeld20sServerKept11s/" + std::to_string(delay / 1000) + "ms/" +
                       std::to_string(seed),
                   {.delay = delay,
                    .jitter = 2'000,
                    .stallFrom = 30,
                    .stallFor = 20,
                    .keepFor = 11,
                    .seed = seed},
                   2,
                   60};
      SCOPED_TRACE(c.name);
      DeviceSimulator simulator(c.device);
      const SimulationResult r = simulator.run(c.minutes * 60, c.settleAfter);
      if (seed == 1)
        printRow(c, r);
      expectHeld(c, r);
    }
  }
}

}  // namespace
}  // namespace quillmere::testing
