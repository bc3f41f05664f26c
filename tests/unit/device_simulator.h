#pragma once

// Real devices in a unit test: a record stream's chunks as a device with a clock of its own
// captures them and a server reports and delivers them (drift, a crystal that warms, jitter,
// bursts, latency that shifts, losses the server says nothing of, holes it reports, a process
// held still, a device that pauses, a machine that sleeps, a stream that moves), through the
// resampler, onto a time line, with the capture loop's ticks between them. The server's report
// of each chunk is its capture time, as PulseAudio's timing reports and PipeWire's graph clock
// give it; arrival times are the loop's own. Hours of simulated time run in seconds.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include "capture/policy/timeline.h"

namespace quillmere::testing {

using policy::Micros;

inline constexpr Micros kSecond = 1'000'000;

struct DeviceModel {
  double rate = 48000;
  double drift = 0;  // +0.005: 0.5 % more frames per real second
  // The drift moves on to `driftTo` over `driftOver` seconds (a crystal that warms up).
  double driftTo = 0, driftOver = 0;
  std::size_t frames = 1024;
  Micros delay = 10'000;  // from capture to arrival, on average
  Micros jitter = 0;      // arrivals spread by up to this either way around the delay
  // The server hands chunks over in bursts, every this long (Bluetooth, large quanta).
  Micros burstEvery = 0;
  // The server's capture times spread by up to this either way around the truth, and come up
  // to `reportsLateBy` after it (a server that stamps a report when it answers, up to a cycle
  // after the bytes it counts: pipewire-pulse).
  Micros reportJitter = 200;
  Micros reportsLateBy = 0;
  // A stretch during which every chunk comes `shiftBy` later (a link, a quantum, a latency the
  // server reports changing): its capture times stay true.
  double shiftFrom = -1, shiftFor = 0;
  Micros shiftBy = 0;
  // The process is held still (SIGSTOP, deep swap) from this second for `stallFor`: nothing is
  // handled meanwhile, the server keeps what the device captured, and it all comes after.
  double stallFrom = -1, stallFor = 0;
  // Of that, the server keeps only the first `keepFor` seconds (its queue is full: what the
  // device captures after that is dropped, and the server says nothing).
  double keepFor = 1e9;
  // The server reports a hole over this many of the device's frames from this second: they come
  // as zeros, in their place.
  double holeAt = -1;
  std::size_t holeFrames = 0;
  // The device delivers nothing (suspended) from this second for `pauseFor`; what it would
  // have captured meanwhile never exists.
  double pauseFrom = -1, pauseFor = 0;
  // From `lossFrom`, every `lossEvery` seconds, the server drops `lossFor` seconds of what the
  // device captured and says nothing (once, when lossEvery is 0).
  double lossFrom = -1, lossEvery = 0, lossFor = 0;
  // The machine sleeps from `suspendAt` for `suspendFor` seconds (nothing runs, and the loop's
  // awake time stands still); after it wakes, the device takes `restartAfter` seconds to start.
  double suspendAt = -1, suspendFor = 0, restartAfter = 0;
  // The stream moves to another device at `moveAt`: nothing for `moveGap` seconds, then chunks
  // come `moveDelayBy` later than before, on a clock the server says is new.
  double moveAt = -1, moveGap = 0;
  Micros moveDelayBy = 0;
  std::uint32_t seed = 1;
};

// What the time line made of a run, counted in 16 kHz samples.
struct SimulationResult {
  // Once the stream's first audio went out: audio dropped (any is a fault), and silence placed.
  std::uint64_t skipped = 0, silence = 0;
  // Before it: silence, and audio from before its place.
  std::uint64_t silenceBeforeFirst = 0, skippedBeforeFirst = 0;
  std::uint64_t audio = 0;  // samples of the device's audio emitted
  // Capture time for which no audio came (the device paused or restarted, the machine slept, the
  // server dropped it), in ms: the silence a run should hold.
  double absentMs = 0;
  std::uint64_t holeSamples = 0;  // of those, from the hole the server reported
  // How far the emitted audio stands from its own moment (the last sample placed against when
  // the device captured it), in ms; positive: placed later than its moment. After settling.
  double worstLateMs = -1e9, worstEarlyMs = 1e9;
  // The rate scale after settling, against the device's own drift then.
  double lowestScale = 2, highestScale = 0, worstRateErrorPpm = 0;
  bool everOffNominal = false;
  double finalScale = 1;
  std::uint64_t placed = 0, due = 0;  // at the end
};

class DeviceSimulator {
 public:
  DeviceSimulator(DeviceModel model, policy::Timeline::Settings settings = {})
      : model_(model), timeline_(settings), random_(model.seed) {}

  policy::Timeline& timeline() { return timeline_; }

  // Runs for `seconds` from the start; extremes are taken from `settleAfter` seconds on. The
  // resampler is modelled (whole samples out of a running fraction) unless `resample` is given:
  // it gets the frames and the scale and returns the samples it made.
  SimulationResult run(
      double seconds, double settleAfter,
      std::function<std::size_t(std::size_t frames, double scale, bool hole)> resample = {}) {
    SimulationResult result;
    const Micros start = 1000 * kSecond;  // the machine has been up a while
    const DeviceModel& m = model_;
    const auto atSecond = [&](double s) { return start + Micros(s * 1e6); };
    timeline_.start(start);
    timeline_.newStream();
    Micros awake = 0, lastEvent = start, nextTick = start + 20'000;
    const auto advance = [&](Micros now) {
      // The loop's awake time stands still while the process (or the machine) is held.
      awake += std::min<Micros>(now - lastEvent, 500'000);
      lastEvent = now;
      return policy::Moment{now, awake};
    };
    const auto within = [](double s, double from, double length) {
      return from >= 0 && s >= from && s < from + length;
    };
    // Times when nothing of the process runs: what falls in them happens as they end.
    const auto frozenUntil = [&](Micros t) -> std::optional<Micros> {
      const double s = double(t - start) / 1e6;
      if (within(s, m.stallFrom, m.stallFor))
        return atSecond(m.stallFrom + m.stallFor);
      if (within(s, m.suspendAt, m.suspendFor))
        return atSecond(m.suspendAt + m.suspendFor);
      return std::nullopt;
    };
    const auto driftAt = [&](double s) {
      if (m.driftOver <= 0)
        return m.drift;
      return m.drift + (m.driftTo - m.drift) * std::min(1.0, s / m.driftOver);
    };
    double fraction = 0;
    bool firstPlaced = false, moved = false;
    Micros lastArrival = start;
    std::size_t heldAudio = 0;
    std::size_t holeLeft = m.holeAt >= 0 ? m.holeFrames : 0;
    const auto account = [&](const policy::Timeline::Placement& placement, std::size_t audio) {
      if (placement.hold)
        return;
      (firstPlaced ? result.silence : result.silenceBeforeFirst) += placement.silence;
      (firstPlaced ? result.skipped : result.skippedBeforeFirst) += placement.skip;
      result.audio += audio - std::min(audio, placement.skip);
      firstPlaced = firstPlaced || audio > placement.skip;
    };
    const auto tickUpTo = [&](Micros until) {
      while (nextTick <= until) {
        const Micros tickAt = frozenUntil(nextTick).value_or(nextTick);
        const auto placement = timeline_.tick(advance(tickAt), true);
        account(placement, heldAudio);
        if (!placement.hold)
          heldAudio = 0;
        nextTick = tickAt + (timeline_.wantsBusyTicks() ? 20'000 : 250'000);
      }
    };
    // The device's capture, chunk by chunk: the true moment its last frame was captured.
    double captured = 0;  // seconds since the start
    Micros lastCaptured = start;
    for (;;) {
      const std::size_t frames = m.frames;
      captured += double(frames) / (m.rate * (1 + driftAt(captured)));
      // Spans in which the device captures nothing: its next frames come after them.
      const auto skipSpan = [&](double from, double length) {
        if (!within(captured, from, length))
          return;
        const double resumed = from + length + double(frames) / m.rate;
        result.absentMs += (resumed - captured) * 1e3;
        captured = resumed;
      };
      skipSpan(m.pauseFrom, m.pauseFor);
      skipSpan(m.suspendAt, m.suspendFor + m.restartAfter);
      skipSpan(m.moveAt, m.moveGap);
      if (captured > seconds)
        break;
      const Micros capturedAt = atSecond(captured);
      lastCaptured = capturedAt;
      // What the server drops and says nothing of.
      const double chunkMs = double(frames) / m.rate * 1e3;
      if (within(captured, m.stallFrom + m.keepFor, m.stallFor - m.keepFor)) {
        result.absentMs += chunkMs;
        continue;
      }
      if (m.lossFrom >= 0 && captured >= m.lossFrom) {
        const double since = captured - m.lossFrom;
        const double phase = m.lossEvery > 0 ? std::fmod(since, m.lossEvery) : since;
        if (phase < m.lossFor) {
          result.absentMs += chunkMs;
          continue;
        }
      }
      const bool afterMove = m.moveAt >= 0 && captured >= m.moveAt;
      Micros arrives = capturedAt + m.delay + (afterMove ? m.moveDelayBy : 0);
      if (m.jitter > 0)
        arrives += std::uniform_int_distribution<Micros>(-m.jitter, m.jitter)(random_);
      if (within(captured, m.shiftFrom, m.shiftFor))
        arrives += m.shiftBy;
      if (m.burstEvery > 0)
        arrives = (arrives + m.burstEvery - 1) / m.burstEvery * m.burstEvery;
      arrives = frozenUntil(arrives).value_or(arrives);
      arrives = std::max(arrives, lastArrival);  // a stream delivers in order
      lastArrival = arrives;
      tickUpTo(arrives);
      const bool hole = holeLeft > 0 && captured >= m.holeAt;
      if (hole)
        holeLeft -= std::min(holeLeft, frames);
      const double scale = timeline_.rateScale();
      std::size_t samples;
      if (resample) {
        samples = resample(frames, scale, hole);
      } else {
        const double exact = double(frames) * 16000.0 / (m.rate * scale) + fraction;
        samples = std::size_t(exact);
        fraction = exact - double(samples);
      }
      if (hole)
        result.holeSamples += samples;
      Micros reported = capturedAt;
      if (m.reportJitter > 0)
        reported += std::uniform_int_distribution<Micros>(-m.reportJitter, m.reportJitter)(random_);
      if (m.reportsLateBy > 0)
        reported += std::uniform_int_distribution<Micros>(0, m.reportsLateBy)(random_);
      const bool newClock = afterMove && !moved;
      moved = moved || afterMove;
      const auto placement = timeline_.place({.at = advance(arrives),
                                              .samples = samples,
                                              .capturedAt = reported,
                                              .newClock = newClock});
      heldAudio += samples;
      account(placement, heldAudio);
      if (!placement.hold)
        heldAudio = 0;
      // Where the newest sample stands against its own moment.
      const double error =
          (double(timeline_.placed()) - double(timeline_.dueAt(capturedAt))) / 16.0;
      const double now = timeline_.rateScale();
      result.everOffNominal = result.everOffNominal || now != 1.0;
      if (captured >= settleAfter && !placement.hold) {
        result.worstLateMs = std::max(result.worstLateMs, error);
        result.worstEarlyMs = std::min(result.worstEarlyMs, error);
        result.lowestScale = std::min(result.lowestScale, now);
        result.highestScale = std::max(result.highestScale, now);
        result.worstRateErrorPpm =
            std::max(result.worstRateErrorPpm, std::abs(now - (1 + driftAt(captured))) * 1e6);
      }
    }
    tickUpTo(atSecond(seconds));
    result.finalScale = timeline_.rateScale();
    result.placed = timeline_.placed();
    result.due = timeline_.dueAt(lastCaptured);
    return result;
  }

 private:
  DeviceModel model_;
  policy::Timeline timeline_;
  std::mt19937 random_;
};

}  // namespace quillmere::testing
