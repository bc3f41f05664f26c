#pragma once

// Real devices in a unit test: a record stream's chunks as a device with a clock of its own
// delivers them (drift, jitter, a latency that shifts, a hole, a server that keeps audio while
// the process is held still), through the resampler, onto a time line, with the capture loop's
// ticks between them. Hours of simulated time run in seconds.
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
  std::size_t frames = 1024;
  Micros delay = 10'000;  // from capture to arrival, on average
  Micros jitter = 0;      // arrivals spread by up to this either way around the delay
  // A stretch during which every chunk comes `shiftBy` later (a link, a quantum change).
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
  std::uint32_t seed = 1;
};

// What the time line made of a run, counted in 16 kHz samples.
struct SimulationResult {
  // Edits of emitted audio after the stream's first placement: any is a fault.
  std::uint64_t silenceAfterStart = 0;  // silence placed among a stream's audio
  std::uint64_t skippedAfterStart = 0;  // audio dropped after its first sample went out
  // Where a stream's first audio was placed (the start, and after a gap): silence before it,
  // and audio from before its place dropped before it went out.
  std::uint64_t silenceBeforeFirst = 0, skippedBeforeFirst = 0;
  std::uint64_t gapSilence = 0;   // filled at ticks once audio had gone out
  std::uint64_t audio = 0;        // samples of the device's audio emitted
  std::uint64_t holeSamples = 0;  // of those, from the hole the server reported
  // How far the emitted audio stands from its own moment (the last sample placed against when
  // the device captured it), in ms; positive: placed later than its moment. After settling.
  double worstLateMs = -1e9, worstEarlyMs = 1e9;
  // The rate scale after settling, and how often it turned back (a sign of a limit cycle).
  double lowestScale = 2, highestScale = 0;
  int turns = 0;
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
    timeline_.start(start);
    timeline_.newStream();
    Micros awake = 0, lastEvent = start, nextTick = start + 20'000;
    const auto advance = [&](Micros now) {
      // The loop's awake time stands still while the process is held.
      awake += std::min<Micros>(now - lastEvent, 500'000);
      lastEvent = now;
      return policy::Moment{now, awake};
    };
    double captured = 0, fraction = 0, previousScale = 1, lastDirection = 0;
    bool firstPlaced = false;
    Micros lastArrival = start;
    const double deviceRate = model_.rate * (1 + model_.drift);
    const auto inStall = [&](Micros t) {
      const double s = double(t - start) / 1e6;
      return model_.stallFrom >= 0 && s >= model_.stallFrom &&
             s < model_.stallFrom + model_.stallFor;
    };
    const auto stallEnd = [&] {
      return start + Micros((model_.stallFrom + model_.stallFor) * 1e6);
    };
    // `placing`: the stream's first audio is being placed (its place is decided now); `tick`:
    // silence filled where nothing came.
    const auto account = [&](const policy::Timeline::Placement& placement, std::size_t audio,
                             bool placing, bool tick) {
      if (placement.hold)
        return;
      if (tick && !placing) {
        (firstPlaced ? result.gapSilence : result.silenceBeforeFirst) += placement.silence;
      } else {
        (placing ? result.silenceBeforeFirst : result.silenceAfterStart) += placement.silence;
        (placing ? result.skippedBeforeFirst : result.skippedAfterStart) += placement.skip;
      }
      result.audio += audio - std::min(audio, placement.skip);
      firstPlaced = firstPlaced || audio > placement.skip;
    };
    std::size_t heldAudio = 0;
    std::size_t holeLeft = model_.holeAt >= 0 ? model_.holeFrames : 0;
    for (;;) {
      // The next chunk: when the device captured its last frame, and when it arrives.
      const std::size_t frames = model_.frames;
      captured += double(frames);
      const Micros capturedAt = start + Micros(captured * 1e6 / deviceRate);
      const double at = double(capturedAt - start) / 1e6;
      if (at > seconds)
        break;
      if (model_.pauseFrom >= 0 && at >= model_.pauseFrom &&
          at < model_.pauseFrom + model_.pauseFor)
        continue;
      if (model_.stallFrom >= 0 && at >= model_.stallFrom + model_.keepFor &&
          at < model_.stallFrom + model_.stallFor)
        continue;
      Micros arrives = capturedAt + model_.delay;
      if (model_.jitter > 0)
        arrives += std::uniform_int_distribution<Micros>(-model_.jitter, model_.jitter)(random_);
      if (model_.shiftFrom >= 0 && at >= model_.shiftFrom &&
          at < model_.shiftFrom + model_.shiftFor)
        arrives += model_.shiftBy;
      if (inStall(arrives))
        arrives = stallEnd();
      arrives = std::max(arrives, lastArrival);  // a stream delivers in order
      lastArrival = arrives;
      // Ticks up to the chunk (a tick that falls in a stall comes as it ends, before the chunk).
      while (nextTick <= arrives) {
        const Micros tickAt = inStall(nextTick) ? stallEnd() : nextTick;
        const bool placing = timeline_.held() > 0;
        const auto placement = timeline_.tick(advance(tickAt), true);
        account(placement, heldAudio, placing, true);
        if (!placement.hold)
          heldAudio = 0;
        nextTick = tickAt + (timeline_.wantsBusyTicks() ? 20'000 : 250'000);
      }
      const bool hole = holeLeft > 0 && at >= model_.holeAt;
      if (hole)
        holeLeft -= std::min(holeLeft, frames);
      const double scale = timeline_.rateScale();
      std::size_t samples;
      if (resample) {
        samples = resample(frames, scale, hole);
      } else {
        const double exact = double(frames) * 16000.0 / (model_.rate * scale) + fraction;
        samples = std::size_t(exact);
        fraction = exact - double(samples);
      }
      if (hole)
        result.holeSamples += samples;
      const bool placing = timeline_.wantsBusyTicks();
      const auto placement = timeline_.place({.at = advance(arrives), .samples = samples});
      heldAudio += samples;
      account(placement, heldAudio, placing, false);
      if (!placement.hold)
        heldAudio = 0;
      // Where the newest sample stands against its own moment.
      const double error =
          (double(timeline_.placed()) - double(timeline_.dueAt(capturedAt))) / 16.0;
      const double now = timeline_.rateScale();
      result.everOffNominal = result.everOffNominal || now != 1.0;
      if (at >= settleAfter && !placement.hold) {
        result.worstLateMs = std::max(result.worstLateMs, error);
        result.worstEarlyMs = std::min(result.worstEarlyMs, error);
        result.lowestScale = std::min(result.lowestScale, now);
        result.highestScale = std::max(result.highestScale, now);
        if (now != previousScale) {
          const double direction = now > previousScale ? 1 : -1;
          if (lastDirection != 0 && direction != lastDirection)
            ++result.turns;
          lastDirection = direction;
        }
      }
      previousScale = now;
    }
    result.finalScale = timeline_.rateScale();
    result.placed = timeline_.placed();
    result.due = timeline_.dueAt(lastEvent);
    return result;
  }

 private:
  DeviceModel model_;
  policy::Timeline timeline_;
  std::mt19937 random_;
};

}  // namespace quillmere::testing
