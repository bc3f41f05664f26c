#pragma once

#include <cstddef>
#include <cstdint>

#include "capture/policy/route_machine.h"

namespace quillmere::pulse {

// Where one source's audio goes on the time line that every source shares: sample n is the
// moment n / rate after the one start, to within a chunk, for as long as capture runs. The
// frames carry no time stamps, so the sample index is the clock a reader lines sources up by.
//
// A chunk is taken to end when it arrives. The first chunk of a record stream is put exactly
// there: silence before it when it comes late, its oldest samples dropped when it holds audio
// from before (a burst a device had buffered). A device whose clock runs fast or slow is
// followed by a rate scale for the resampler, steered in small steps from how far the
// earliest-arriving chunks stray from real time, never by cutting or repeating audio. Gaps (no
// device, a stream that stalls, a restart) are silence of their length.
//
// Pure: the caller tells it the time (monotonic microseconds) and carries out what it says.
class Timeline {
 public:
  struct Settings {
    std::uint32_t rate = 16000;
    // How far ahead of real time the start of a stream may leave it: no more than the rounding
    // of its chunks, so that a first chunk that came late (the machine's hiccup, not the
    // device's) never leaves the stream ahead and the rate is never steered for it.
    Micros burstTolerance = 2'000;
    // How long after a stream's first chunk the rest of a burst, or an earlier chunk than the
    // first, is still looked for.
    Micros settleFor = 250'000;
    // A steady stream this far ahead is a burst after all, and is put back in place.
    Micros aheadLimit = 64'000;
    // A stream that delivers nothing for this long is in a gap. Less, and a loaded machine's
    // hiccup would turn audio that is merely late into a gap.
    Micros stallAfter = 500'000;
    // The rate follows the earliest chunk of each stretch of adjustEvery; an error this small
    // is left alone, so a device on the same clock is never resampled at all.
    Micros deadBand = 12'000;
    Micros adjustEvery = 500'000;
    double proportionalGain = 1.0;    // per second
    double integralGain = 0.25;       // per second squared
    double largestCorrection = 0.01;  // of the nominal rate
    double largestStep = 0.002;       // per adjustment
    // A jump of the earliest lateness this big, in two stretches running, is a block the
    // server lost or gave twice: silence (or a drop) sets it right, not the rate.
    Micros stepAtLeast = 10'000;
  };

  // What to do with a chunk: `silence` samples before it, then the chunk without its first
  // `skip` samples (all of it dropped when skip is its length).
  struct Placement {
    std::uint64_t silence = 0;
    std::size_t skip = 0;
    bool operator==(const Placement&) const = default;
  };

  Timeline() : Timeline(Settings{}) {}
  explicit Timeline(Settings settings);

  // The one instant every source starts from. Audio before it is dropped.
  void start(Micros now);
  bool started() const { return started_; }

  // A new record stream (a switch, a retry, a restart): its first chunk is placed afresh and
  // its clock measured afresh.
  void newStream();

  // A chunk of `samples` arrived at `now`.
  Placement place(Micros now, std::size_t samples);

  // Silence that is due at `now`: up to real time when no stream delivers, or when the stream
  // that should has stalled (`streaming`).
  std::uint64_t silenceDue(Micros now, bool streaming);

  // The device's rate as the resampler should take it, relative to its nominal rate: above 1
  // for a device that delivers more than its nominal rate (a fast clock).
  double rateScale() const { return 1.0 + correction_; }

  // Silence stands in for a stream that stalled, at every tick until it delivers again.
  bool inGap() const { return gapOpen_; }
  // Samples placed so far (silence and audio).
  std::uint64_t placed() const { return placed_; }
  // Samples due at `now` since the start.
  std::uint64_t dueAt(Micros now) const;

 private:
  enum class Phase { awaitingFirst, settling, steady };

  std::int64_t samplesIn(Micros span) const;
  void observe(Micros now);
  void adjust(Micros now);
  // Whether this stretch's measure is (or may be) a step rather than drift; a confirmed step is
  // set right by the next chunks' placement.
  bool isStep();

  const Settings settings_;
  bool started_ = false;
  Micros start_ = 0;
  std::uint64_t placed_ = 0;
  Phase phase_ = Phase::awaitingFirst;
  Micros settledAt_ = 0;
  // The chunks after a stream's first, while it settles, and the least lateness among them.
  int laterChunks_ = 0;
  std::int64_t settleLateness_ = 0;

  bool gapOpen_ = false;  // silence stands in for a stream that stalled

  // The drift follower: the least lateness (samples behind real time, negative when ahead) of
  // the chunks of this stretch, and the correction built from such measurements.
  bool measuring_ = false;
  double earliest_ = 0;
  Micros nextAdjustAt_ = 0;
  double integral_ = 0;
  double correction_ = 0;
  // The earliest lateness of the last stretch that was not a step, a jump seen once, and what a
  // confirmed step leaves for the next chunks.
  bool baselineSet_ = false;
  double baseline_ = 0;
  double suspectedStep_ = 0;
  std::uint64_t pendingSilence_ = 0;
  std::uint64_t pendingSkip_ = 0;
};

}  // namespace quillmere::pulse
