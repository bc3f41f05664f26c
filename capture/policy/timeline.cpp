#include "capture/policy/timeline.h"

#include <algorithm>
#include <limits>

namespace quillmere::policy {

Timeline::Timeline(Settings settings)
    : settings_(settings), drift_([&] {
        DriftFollower::Settings drift = settings.drift;
        drift.rate = settings.rate;
        return drift;
      }()) {}

void Timeline::start(Micros now) {
  started_ = true;
  start_ = now;
  placed_ = 0;
}

void Timeline::newStream() {
  phase_ = Phase::awaiting;
  held_ = 0;
  drift_.reset();
}

std::int64_t Timeline::samplesIn(Micros span) const {
  // 64 bits hold centuries of microseconds times any audio rate.
  return span * std::int64_t(settings_.rate) / 1'000'000;
}

std::uint64_t Timeline::dueAt(Micros now) const {
  return !started_ || now <= start_ ? 0 : std::uint64_t(samplesIn(now - start_));
}

Timeline::Placement Timeline::place(const Chunk& chunk) {
  if (!started_ || chunk.at.real < start_)
    return {.skip = chunk.samples};  // from before the start
  const Micros moment = chunk.capturedAt.value_or(chunk.at.real);
  switch (phase_) {
    case Phase::awaiting:
      phase_ = Phase::holding;
      held_ = 0;
      earliestStart_ = std::numeric_limits<std::int64_t>::max();
      holdUntil_ = chunk.at.awake + settings_.holdFor;
      [[fallthrough]];
    case Phase::holding: {
      held_ += chunk.samples;
      // Were the held audio to start at p, this chunk would end at p + held_; it cannot end
      // after its own moment.
      earliestStart_ = std::min(earliestStart_, std::int64_t(dueAt(moment)) - std::int64_t(held_));
      if (chunk.at.awake < holdUntil_)
        return {.hold = true};
      const Placement placement = release();
      lastAudio_ = chunk.at.awake;
      drift_.observe(chunk.at.real, double(dueAt(moment)) - double(placed_));
      return placement;
    }
    case Phase::running: {
      placed_ += chunk.samples;
      lastAudio_ = chunk.at.awake;
      drift_.observe(chunk.at.real, double(dueAt(moment)) - double(placed_));
      // A second or more short of real time for good: the server dropped what it could not
      // hold. Silence of its length keeps the clock, before the audio that came after it.
      const std::uint64_t lost = drift_.takeLost();
      placed_ += lost;
      return {.silence = lost};
    }
  }
  return {};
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
  held_ = 0;
  phase_ = Phase::running;
  drift_.reset();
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
    case Phase::running:
      if (streaming && now.awake - lastAudio_ < settings_.stallAfter)
        return {};
      // The stream is gone, or has given nothing for longer than any stall of its own: its
      // next audio is a new start.
      phase_ = Phase::awaiting;
      drift_.reset();
      [[fallthrough]];
    case Phase::awaiting: {
      const std::uint64_t due = dueAt(now.real);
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
