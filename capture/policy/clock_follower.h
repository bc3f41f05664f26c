#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "capture/policy/time.h"

namespace quillmere::policy {

// Reads a device's clock from the server's own evidence: after each chunk, when its last sample
// was captured (as the server says) and how far the samples placed so far are behind that moment
// (the lateness, in samples). Pure arithmetic; arrival times never reach it.
//
// On a device on the nominal clock the lateness holds still, whatever the delivery does. It
// moves in three ways, each told apart here:
// - a jump up that holds: samples the server lost (it dropped what it could not keep, the
//   device restarted, the machine slept). The time line fills it with silence of its length.
// - a jump down that holds: the capture times were set anew. Nothing emitted can be taken back,
//   so the stream is held where it now stands.
// - a slope: the device's clock runs off the nominal one. The fitted drift over the last minute
//   is the evidence; while it stays within a dead band of about 10 ppm beyond its own
//   uncertainty (and the stream within a few milliseconds of where it settled) the rate stays
//   exactly nominal, so the resampler keeps its fast path. Past it, a second-order delay-locked
//   loop (in the way of PipeWire's spa/utils/dll.h) holds the lateness where it settled, and
//   follows the device from then on.
// A jump must hold for a while before it counts: the time line holds the audio meanwhile, so
// silence for a loss goes exactly where the loss was. The evidence is the least lateness of
// each half second, since a report may come late, never early; every threshold is at least
// twice the spread the server's own reports show (a server whose reports are only as fine as
// its cycles spreads by a cycle), and a small step of the floor is taken as it stands.
class ClockFollower {
 public:
  struct Settings {
    std::uint32_t rate = 16000;        // samples per second, the unit of the lateness
    Micros bucket = 500'000;           // the lateness's floor is taken over this much capture time
    std::size_t historyBuckets = 120;  // the minute the drift is fitted over
    double deadBand = 10e-6;
    // A drift is taken before a minute has passed once it has moved the stream this far (over
    // three seconds at least).
    Micros evident = 2'000;
    // The stream may wander this far from where it settled (a minute on) before the loop takes
    // over.
    Micros wanderAt = 3'000;
    // A lateness that moves this far at once is a jump, once it has held for `confirmFor` of
    // capture time (and at least two chunks).
    Micros jumpAt = 10'000;
    Micros confirmFor = 150'000;
    // The loop's time constant: short when it takes over, so what is left of the drift is
    // caught within seconds, then longer by half a second every second, so the evidence's noise
    // moves the rate by no more than a few ppm once it has settled (up to ten times longer for
    // coarse reports).
    double quickest = 5;  // seconds
    double slowest = 60;
    double largestCorrection = 0.02;
  };

  // What one chunk's evidence says.
  struct Verdict {
    bool hold = false;       // a jump is being confirmed: hold this chunk's audio
    std::uint64_t lost = 0;  // confirmed: this many samples were lost before the held audio
    bool operator==(const Verdict&) const = default;
  };

  ClockFollower() : ClockFollower(Settings{}) {}
  explicit ClockFollower(Settings settings);

  // A new clock (a new stream, a stream moved to another device or driver): measured afresh, at
  // the nominal rate.
  void reset();
  Verdict observe(Micros capturedAt, double lateness);
  // A jump being confirmed is taken as it stands (the stream went quiet meanwhile).
  Verdict settlePending();
  bool pending() const { return pending_.has_value(); }

  // The rate the device's frames are taken at, relative to their nominal rate (above 1 for a
  // device that delivers more than its nominal rate): exactly 1 until it is found off the
  // nominal clock.
  double scale() const { return 1.0 + correction_; }
  bool steering() const { return steering_; }
  // Where the stream is held (samples late), once it has settled.
  std::optional<double> target() const { return target_; }
  // Capture times that were set back, and taken as they stood.
  std::uint64_t jumpsDown() const { return jumpsDown_; }

 private:
  struct Point {
    Micros at;
    double lateness;
  };
  struct Pending {
    int sign;
    Micros since;
    std::size_t chunks = 0;
    double least = 0;  // the smallest distance seen, in samples
  };

  double samplesIn(Micros span) const;
  // `span` in samples, or twice the evidence's noise where that is more.
  double beyondNoise(Micros span) const;
  void add(Micros at, double lateness);
  void closeBucket();
  void decide(const Point& point);
  void engage(double drift);
  void steer(const Point& point);
  // The lateness's slope over the history, in samples per second, and its standard error.
  struct Fit {
    double slope = 0, error = 0;
  };
  Fit fit() const;
  void forgetHistory();
  Verdict confirm();

  const Settings settings_;
  std::optional<double> target_;
  // Where the lateness stands: the last bucket's mean, at its capture time, and its slope then
  // (samples per second).
  double level_ = 0;
  Micros levelAt_ = 0;
  double trend_ = 0, trendError_ = 0;
  bool haveLevel_ = false;
  Micros bucketEnd_ = 0;
  double bucketSum_ = 0, bucketAt_ = 0, bucketLeast_ = 0, bucketMost_ = 0;
  std::vector<double> spreads_;  // of the last few buckets
  std::optional<double> noise_;  // the most of them
  std::vector<double> minima_;   // the last buckets' least lateness
  bool retarget_ = false;        // after a jump: held where the next bucket shows it
  std::size_t buckets_ = 0;      // closed since the stream began
  std::size_t bucketCount_ = 0;
  std::vector<Point> history_;
  std::optional<Pending> pending_;
  bool steering_ = false;
  Micros steeringSince_ = 0;
  double integral_ = 0;    // the device's drift, as the loop has learnt it
  double correction_ = 0;  // scale - 1
  std::uint64_t jumpsDown_ = 0;
};

}  // namespace quillmere::policy
