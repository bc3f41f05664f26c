#include "dsp/echo_junction.h"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace quillmere {

namespace {

constexpr std::size_t rate = 16000;
// The canceller gives a frame back this much later than it took it in.
constexpr std::size_t cancellerLatency = 112;
// How long the microphone waits for system audio of the same moment before it goes on without
// it: a chunk of the output's (1024 frames at 48 kHz, 21.3 ms) and a frame of the canceller's,
// so a stalled output holds the microphone back by no more than that.
constexpr std::size_t longestWait = 512;
// How much system audio is kept ahead of a microphone that lags.
constexpr std::size_t longestLead = 2 * rate;
// The longest echo the canceller handles untold, from its first frames, with room for the
// room's tail: its filter spans 12 to 135 ms.
constexpr int cancelledUntold = 100;

}  // namespace

EchoJunction::EchoJunction() : latencyLeft_(cancellerLatency) {
  const std::size_t room = rate / 5;  // the largest chunk a route hands over at once
  far_.reserve(longestLead + room);
  near_.reserve(longestWait + room);
  cleaned_.reserve(longestWait + room);
}

std::span<const std::int16_t> EchoJunction::farEnd(std::span<const std::int16_t> samples) {
  far_.insert(far_.end(), samples.begin(), samples.end());
  farEnd_ += samples.size();
  // What the microphone is past, or lags too far behind to ever use, goes.
  const std::uint64_t keepFrom =
      std::max(nearStart_, farEnd_ - std::min<std::uint64_t>(farEnd_, longestLead));
  if (keepFrom > farStart_) {
    const auto drop = std::min<std::uint64_t>(keepFrom - farStart_, far_.size());
    far_.erase(far_.begin(), far_.begin() + std::ptrdiff_t(drop));
    farStart_ += drop;
  }
  return process();
}

std::span<const std::int16_t> EchoJunction::nearEnd(std::span<const std::int16_t> samples) {
  near_.insert(near_.end(), samples.begin(), samples.end());
  return process();
}

void EchoJunction::tellDelay() {
  const auto ms = delay_.milliseconds();
  // An echo the canceller finds by itself from the start is left to it: told, it would start
  // learning the room again. Once told, it follows a delay that has really moved.
  if (!ms || (toldDelayMs_ == 0 && *ms <= cancelledUntold) ||
      (toldDelayMs_ != 0 && std::abs(*ms - toldDelayMs_) <= 10))
    return;
  canceller_.setKnownDelay(*ms);
  toldDelayMs_ = *ms;
}

std::span<const std::int16_t> EchoJunction::process() {
  cleaned_.clear();
  std::size_t used = 0;  // near-end samples cleaned in this call
  std::array<std::int16_t, frame> farFrame;
  while (near_.size() - used >= frame) {
    const std::uint64_t from = nearStart_ + used;
    if (farEnd_ < from + frame && near_.size() - used < longestWait)
      break;  // system audio has not reached this moment yet
    // The far end of the same moment; silence where there is none (it never came).
    for (std::size_t i = 0; i < frame; ++i) {
      const std::uint64_t at = from + i;
      farFrame[i] = at >= farStart_ && at < farEnd_ ? far_[std::size_t(at - farStart_)] : 0;
    }
    const auto nearFrame = std::span(near_).subspan(used).first<frame>();
    delay_.add(farFrame, nearFrame);
    tellDelay();
    canceller_.analyzeFarEnd(farFrame);
    canceller_.processNearEnd(nearFrame);
    const std::size_t skip = std::min(latencyLeft_, frame);
    latencyLeft_ -= skip;
    cleaned_.insert(cleaned_.end(), nearFrame.begin() + std::ptrdiff_t(skip), nearFrame.end());
    used += frame;
  }
  if (used == 0)
    return {};
  near_.erase(near_.begin(), near_.begin() + std::ptrdiff_t(used));
  nearStart_ += used;
  if (nearStart_ > farStart_) {
    const auto drop = std::min<std::uint64_t>(nearStart_ - farStart_, far_.size());
    far_.erase(far_.begin(), far_.begin() + std::ptrdiff_t(drop));
    farStart_ += drop;
  }
  return cleaned_;
}

}  // namespace quillmere
