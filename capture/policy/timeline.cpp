#include "capture/policy/timeline.h"

#include <algorithm>
#include <limits>

namespace quillmere::policy {

Timeline::Timeline(Settings settings)
    : settings_(settings), fillLag_(settings.fillLag), clock_([&] {
        ClockFollower::Settings clock = settings.clock;
        clock.rate = settings.rate;
        return clock;
      }()) {}

void Timeline::start(Micros now) {
  started_ = true;
  start_ = now;
  placed_ = 0;
}

Timeline::Placement Timeline::newStream() {
  stalled_ = false;
  Placement placement;
  if (phase_ == Phase::running) {
    placement = flush(clock_.settlePending().lost);
    // The next stream's first audio may have been captured as long ago as this one's came.
    fillLag_ = delay_ + settings_.fillMargin;
  } else {
    placement.skip = held_;
  }
  phase_ = Phase::awaiting;
  held_ = 0;
  clock_.reset();
  return placement;
}

std::int64_t Timeline::samplesIn(Micros span) const {
  // 64 bits hold centuries of microseconds times any audio rate.
  return span * std::int64_t(settings_.rate) / 1'000'000;
}

std::uint64_t Timeline::dueAt(Micros now) const {
  return !started_ || now <= start_ ? 0 : std::uint64_t(samplesIn(now - start_));
}

double Timeline::lateness(Micros capturedAt) const {
  return double(dueAt(capturedAt)) - double(placed_ + held_);
}

void Timeline::noteDelay(const Chunk& chunk) {
  if (chunk.capturedAt)
    delay_ = std::max(delay_, std::min<Micros>(chunk.at.real - *chunk.capturedAt, 1'000'000));
}

Timeline::Placement Timeline::place(const Chunk& chunk) {
  const Micros moment = chunk.capturedAt.value_or(chunk.at.real);
  stalled_ = false;
  if (!started_ || moment < start_)
    return {.skip = chunk.samples};  // from before the start
  switch (phase_) {
    case Phase::awaiting:
      phase_ = Phase::holding;
      held_ = 0;
      earliestStart_ = std::numeric_limits<std::int64_t>::max();
      holdUntil_ = chunk.at.awake + settings_.holdFor;
      delay_ = 0;
      [[fallthrough]];
    case Phase::holding: {
      held_ += chunk.samples;
      noteDelay(chunk);
      // Were the held audio to start at p, this chunk would end at p + held_; it cannot end
      // after its own moment.
      earliestStart_ = std::min(earliestStart_, std::int64_t(dueAt(moment)) - std::int64_t(held_));
      // A capture time places the stream at once; arrivals only after a few chunks.
      if (!chunk.capturedAt && chunk.at.awake < holdUntil_)
        return {.hold = true};
      const Placement placement = release();
      lastAudio_ = chunk.at.awake;
      if (chunk.capturedAt)
        clock_.observe(*chunk.capturedAt, lateness(*chunk.capturedAt));
      return placement;
    }
    case Phase::running: {
      held_ += chunk.samples;
      lastAudio_ = chunk.at.awake;
      noteDelay(chunk);
      if (!chunk.capturedAt) {
        // No evidence: sample after sample, or, while a jump is being confirmed, held with the
        // rest until a dated chunk settles it (a second at most).
        if (clock_.pending() && std::int64_t(held_) < samplesIn(1'000'000))
          return {.hold = true};
        return flush(clock_.settlePending().lost);
      }
      const Micros captured = *chunk.capturedAt;
      if (chunk.newClock) {
        // Placed once by its new clock: the time the move took is silence; audio that would
        // reach back over what went out stays where it is. Never steered for the move. A new
        // clock may count the same sample a cycle apart from the old one (a driver that wakes
        // at the end of what it captured, where the old one woke at the start of what it
        // played), so within two chunks it is held where it stands.
        const double late = lateness(captured);
        const bool gap = late > 2.0 * double(chunk.samples);
        const Placement placement = flush(gap ? std::uint64_t(late) : 0);
        clock_.reset();
        clock_.observe(captured, lateness(captured));
        return placement;
      }
      const ClockFollower::Verdict verdict = clock_.observe(captured, lateness(captured));
      if (verdict.hold)
        return {.hold = true};
      return flush(verdict.lost);
    }
  }
  return {};
}

Timeline::Placement Timeline::flush(std::uint64_t silence) {
  placed_ += silence + held_;
  held_ = 0;
  return {.silence = silence};
}

Timeline::Placement Timeline::release() {
  Placement placement;
  if (earliestStart_ >= std::int64_t(placed_)) {
    placement.silence = std::uint64_t(earliestStart_) - placed_;
  } else {
    // The held audio reaches back over what the source already gave (or before the start).
    placement.skip = std::size_t(
        std::min<std::uint64_t>(held_, std::uint64_t(std::int64_t(placed_) - earliestStart_)));
  }
  placed_ += placement.silence + (held_ - placement.skip);
  // All of it from before: nothing of the stream went out, and its next audio is placed afresh.
  phase_ = placement.skip == held_ ? Phase::awaiting : Phase::running;
  held_ = 0;
  clock_.reset();
  return placement;
}

Timeline::Placement Timeline::tick(Moment now, bool streaming) {
  if (!started_)
    return {};
  switch (phase_) {
    case Phase::holding:
      if (now.awake < holdUntil_)
        return {.hold = true};
      lastAudio_ = now.awake;
      return release();
    case Phase::running: {
      if (streaming && now.awake - lastAudio_ < settings_.stallAfter)
        return {};
      // The stream is gone, or has given nothing for longer than any stall of its own: its
      // next audio is a new start. What it left held goes first; the silence at the next tick.
      const Placement left = newStream();
      stalled_ = streaming;
      if (left != Placement{})
        return left;
      [[fallthrough]];
    }
    case Phase::awaiting: {
      const std::uint64_t due = dueAt(now.real - fillLag_);
      if (due <= placed_)
        return {};
      const std::uint64_t silence = due - placed_;
      placed_ = due;
      return {.silence = silence};
    }
  }
  return {};
}

}  // namespace quillmere::policy
