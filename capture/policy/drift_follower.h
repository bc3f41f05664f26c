#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "capture/policy/time.h"

namespace quillmere::policy {

// Follows a device whose clock is not the nominal one, from how late its chunks come: pure
// arithmetic on (time, lateness) pairs, told by the time line after each chunk.
//
// Jitter only ever makes a chunk later, so the least lateness of each half second, and the least
// of the last few of those (the floor), show the device's clock without the machine's hiccups;
// a latency that shifts for a second or two never reaches the floor. While the floor stays where
// it started the device runs on the nominal clock and its rate is left exactly nominal, so the
// resampler keeps its fast path. Once the floor has moved by more than a few milliseconds the
// device's rate is read from the last minute of floors and then steered, in steps too small to
// hear, by a critically damped loop that holds the floor where it started; from then on the rate
// follows the device for good, so it never alternates about the nominal one.
//
// A floor that jumps (a quantum or a latency that changed for good: PipeWire changes its quantum
// whenever a client with other needs joins) is not a clock. When the floor crosses the few
// milliseconds within a second, the follower watches it for a few seconds before it decides: a
// floor that then holds still was a step, and where it now stands is where it is held; one that
// comes back was a latency that shifted for a while; one that moves on is a clock, read from the
// floors since the jump.
//
// A floor more than a second later than it started is audio the server lost (it stopped
// delivering for longer than it could hold): the caller fills it with silence once.
class DriftFollower {
 public:
  struct Settings {
    std::uint32_t rate = 16000;  // samples per second, the unit of the lateness it is told
    Micros bucket = 500'000;
    std::size_t floorBuckets = 4;
    std::size_t historyBuckets = 120;  // a minute, to read a clock's rate from
    Micros engageAt = 4'000;
    // How long a floor that jumped is watched before it is taken for a clock or a step.
    Micros watchJumpFor = 2'000'000;
    // The loop's time constant: short when it takes over, so a clock half a percent off is
    // caught within seconds, then longer by half a second every second, so the floor's noise
    // moves the rate by no more than a few ppm once it has settled.
    double quickest = 10;  // seconds
    double slowest = 600;
    double largestCorrection = 0.02;
    Micros lostAt = 1'000'000;
  };

  DriftFollower() : DriftFollower(Settings{}) {}
  explicit DriftFollower(Settings settings);

  // A new stream: measured afresh, at the nominal rate.
  void reset();
  // How far behind real time (samples) the stream is just after a chunk that came at `now`.
  void observe(Micros now, double lateness);

  // The rate the device's frames are taken at, relative to their nominal rate (above 1 for a
  // device that delivers more than its nominal rate): exactly 1 until it is found off the
  // nominal clock.
  double scale() const { return 1.0 + correction_; }
  bool steering() const { return steering_; }
  // Samples the stream is certainly short of, once; 0 when none.
  std::uint64_t takeLost();

 private:
  struct Floor {
    Micros at;
    double lateness;
  };

  void closeBucket(Micros end);
  void steer(const Floor& floor);
  // Starts steering from the rate the floors show from `since` on.
  void engage(Micros end, Micros since);
  // The floor's slope over the history from `since` on, in samples per second.
  double floorSlope(Micros since) const;

  const Settings settings_;
  bool bucketOpen_ = false;
  Micros bucketEnd_ = 0;
  double bucketLeast_ = 0;
  std::vector<double> recent_;  // the last floorBuckets bucket minima, oldest first
  std::vector<Floor> history_;  // floors, oldest first
  std::optional<double> target_;
  bool steering_ = false;
  std::optional<Micros> jumpedAt_;  // the floor jumped here, and is watched
  double jumpedTo_ = 0;             // where it jumped to
  Micros steeringSince_ = 0;
  double integral_ = 0;    // the device's drift, as the loop has learnt it
  double correction_ = 0;  // scale - 1
  std::uint64_t lost_ = 0;
};

}  // namespace quillmere::policy
