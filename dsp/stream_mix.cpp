#include "dsp/stream_mix.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace quillmere {

namespace {
// The limiter lets go over about 50 ms at 16 kHz.
constexpr float release = 1.0f / 800.0f;
constexpr float fullScale = 32767.0f;
}  // namespace

StreamMix::StreamMix(std::size_t window, std::uint64_t longestLag)
    : window_(std::max<std::size_t>(window, 1)), longestLag_(longestLag), sums_(window_, 0) {
  out_.reserve(window_);
}

void StreamMix::add(int source, std::uint64_t position, std::span<const std::int16_t> samples) {
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const std::uint64_t at = position + i;
    // Moments already gone, or beyond what the ring holds, are left out.
    if (at < taken_ || at >= taken_ + window_)
      continue;
    sums_[at % window_] += samples[i];
  }
  std::uint64_t& place = places_[source];
  place = std::max(place, position + samples.size());
}

void StreamMix::advance(int source, std::uint64_t position) {
  std::uint64_t& place = places_[source];
  place = std::max(place, position);
}

void StreamMix::remove(int source) {
  places_.erase(source);
}

std::span<const std::int16_t> StreamMix::take(std::optional<std::uint64_t> clock) {
  std::uint64_t until = taken_;
  if (places_.empty()) {
    until = std::max(taken_, clock.value_or(taken_));
  } else {
    std::uint64_t least = places_.begin()->second, most = least;
    for (const auto& [source, place] : places_) {
      least = std::min(least, place);
      most = std::max(most, place);
    }
    // A source far behind the newest holds nobody back.
    until = std::max({taken_, least, most > longestLag_ ? most - longestLag_ : 0});
  }
  until = std::min(until, taken_ + window_);
  out_.clear();
  for (; taken_ < until; ++taken_) {
    std::int32_t& slot = sums_[taken_ % window_];
    const float sum = float(slot);
    slot = 0;
    if (std::abs(sum) * gain_ > fullScale)
      gain_ = fullScale / std::abs(sum);
    out_.push_back(std::int16_t(std::lrint(sum * gain_)));
    gain_ += (1.0f - gain_) * release;
    // A gain this close to 1 is 1: a sum that fits then passes exactly.
    if (gain_ > 0.99999f)
      gain_ = 1.0f;
  }
  return out_;
}

}  // namespace quillmere
