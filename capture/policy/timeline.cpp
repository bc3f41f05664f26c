#include "capture/policy/timeline.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace quillmere::pulse {

Timeline::Timeline(Settings settings) : settings_(settings) {}

void Timeline::start(Micros now) {
  started_ = true;
  start_ = now;
  placed_ = 0;
}

void Timeline::newStream() {
  phase_ = Phase::awaitingFirst;
  measuring_ = false;
  baselineSet_ = false;
  suspectedStep_ = 0;
  pendingSilence_ = pendingSkip_ = 0;
  integral_ = 0;
  correction_ = 0;
}

std::int64_t Timeline::samplesIn(Micros span) const {
  // 64 bits hold centuries of microseconds times any audio rate.
  return span * std::int64_t(settings_.rate) / 1'000'000;
}

std::uint64_t Timeline::dueAt(Micros now) const {
  return !started_ || now <= start_ ? 0 : std::uint64_t(samplesIn(now - start_));
}

Timeline::Placement Timeline::place(Micros now, std::size_t samples) {
  if (!started_ || now < start_)
    return {.skip = samples};  // from before the start
  const auto due = std::int64_t(dueAt(now));
  Placement placement;
  // A step found in the stream's delivery, set right now.
  placement.silence = std::exchange(pendingSilence_, 0);
  const std::size_t stepSkip = std::min<std::uint64_t>(pendingSkip_, samples);
  pendingSkip_ -= stepSkip;
  if (phase_ == Phase::settling && now >= settledAt_) {
    phase_ = Phase::steady;
    // Every chunk since the first came later than the first: the first was early (audio the
    // server held), and the stream's delay is what the others show. Silence makes up for it
    // once, rather than the rate for many seconds.
    if (laterChunks_ > 0 && settleLateness_ > samplesIn(settings_.burstTolerance))
      placement.silence += std::uint64_t(settleLateness_);
  }
  const auto end = std::int64_t(placed_ + placement.silence + samples);  // where it would end
  const auto ahead = [&] { return std::size_t(std::min<std::int64_t>(end - due, samples)); };
  switch (phase_) {
    case Phase::awaitingFirst:
      if (end < due)
        placement.silence = std::uint64_t(due - end);
      else
        placement.skip = ahead();
      phase_ = Phase::settling;
      settledAt_ = now + settings_.settleFor;
      laterChunks_ = 0;
      break;
    case Phase::settling:
      // The rest of a burst, or a chunk that shows the first came late: only audio of now
      // counts, so the stream is never left ahead.
      if (end - due > samplesIn(settings_.burstTolerance))
        placement.skip = ahead();
      {
        const std::int64_t lateness = due - (end - std::int64_t(placement.skip));
        settleLateness_ = laterChunks_++ == 0 ? lateness : std::min(settleLateness_, lateness);
      }
      break;
    case Phase::steady:
      if (end - due > samplesIn(settings_.aheadLimit)) {
        placement.skip = ahead();
        phase_ = Phase::settling;
        settledAt_ = now + settings_.settleFor;
        laterChunks_ = 0;
      }
      break;
  }
  placement.skip = std::max(placement.skip, stepSkip);
  placed_ += placement.silence + (samples - placement.skip);
  gapOpen_ = false;
  if (phase_ == Phase::steady) {
    observe(now);
    adjust(now);
  }
  return placement;
}

std::uint64_t Timeline::silenceDue(Micros now, bool streaming) {
  const auto due = dueAt(now);
  if (due <= placed_)
    return 0;
  const std::uint64_t behind = due - placed_;
  // A stream is given a while to deliver what it owes; after that its audio is a gap, filled
  // at every tick, and whatever it still delivers for that time is placed afresh.
  if (streaming && !gapOpen_ && std::int64_t(behind) <= samplesIn(settings_.stallAfter))
    return 0;
  gapOpen_ = true;
  phase_ = Phase::awaitingFirst;
  placed_ = due;
  return behind;
}

void Timeline::observe(Micros now) {
  // How far behind real time the stream is just after a chunk: its delivery delay, which only
  // the machine's hiccups add to. The earliest chunk of a stretch tells the device's clock.
  const double lateness = double(dueAt(now)) - double(placed_);
  if (!measuring_) {
    measuring_ = true;
    earliest_ = lateness;
    nextAdjustAt_ = now + settings_.adjustEvery;
  }
  earliest_ = std::min(earliest_, lateness);
}

bool Timeline::isStep() {
  // A clock that runs off moves the earliest lateness a little at every stretch; a block the
  // server lost (or gave twice) moves it at once, and for good. Two stretches that agree on a
  // jump make it a step, set right at once with silence (or by dropping the block again)
  // rather than by steering the rate for seconds; one stretch alone is a hiccup.
  if (!baselineSet_) {
    baselineSet_ = true;
    baseline_ = earliest_;
    return false;
  }
  const double step = earliest_ - baseline_;
  if (std::abs(step) <= double(samplesIn(settings_.stepAtLeast))) {
    suspectedStep_ = 0;
    baseline_ = earliest_;
    return false;
  }
  if (suspectedStep_ == 0 || (step > 0) != (suspectedStep_ > 0)) {
    suspectedStep_ = step;
    return true;
  }
  const double amount = step > 0 ? std::min(step, suspectedStep_) : std::max(step, suspectedStep_);
  if (amount > 0)
    pendingSilence_ += std::uint64_t(amount);
  else
    pendingSkip_ += std::uint64_t(-amount);
  suspectedStep_ = 0;
  return true;
}

void Timeline::adjust(Micros now) {
  if (now < nextAdjustAt_)
    return;
  const double period = double(settings_.adjustEvery) / 1e6;
  measuring_ = false;
  if (isStep())
    return;
  // Seconds ahead of real time, less the dead band.
  const double ahead = -earliest_ / double(settings_.rate);
  const double band = double(settings_.deadBand) / 1e6;
  const double error = ahead > band ? ahead - band : ahead < -band ? ahead + band : 0.0;
  const double integral = integral_ + error * period;
  const double wanted = settings_.proportionalGain * error + settings_.integralGain * integral;
  const double largest = settings_.largestCorrection;
  // The integral holds the device's drift; it stops growing while the correction is at its
  // limit, so it never has to unwind a surplus.
  if (std::abs(wanted) <= largest)
    integral_ = integral;
  const double target = std::clamp(wanted, -largest, largest);
  correction_ += std::clamp(target - correction_, -settings_.largestStep, settings_.largestStep);
}

}  // namespace quillmere::pulse
