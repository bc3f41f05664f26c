#include "dsp/stream_mix.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace quillmere {

namespace {
constexpr float fullScale = 32767.0f;
}  // namespace

StreamMix::StreamMix(std::uint32_t rate)
    : window_(2 * std::size_t(rate)),
      longestLag_(rate / 5),
      // How far ahead the limiter looks: 2 ms, the ramp down to a peak.
      lookahead_(std::max<std::uint64_t>(rate / 500, 1)),
      // The limiter lets go over about a second: slowly enough that between two peaks of a loud
      // tone it barely moves, so it catches each peak alone and never flattens the tops.
      release_(1.0f / float(rate)),
      sums_(window_, 0) {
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
    // A source far behind the newest holds nobody back. The limiter looks a little ahead.
    until = std::max({taken_, least, most > longestLag_ ? most - longestLag_ : 0});
    until = until > taken_ + lookahead_ ? until - lookahead_ : taken_;
  }
  until = std::min(until, taken_ + window_ - lookahead_);
  out_.clear();
  const auto sumAt = [&](std::uint64_t at) { return float(sums_[at % window_]); };
  for (; taken_ < until; ++taken_) {
    // The gain each sample ahead needs, reached by a straight ramp from here: so a peak is met
    // by a gain already down to it, and no sample is ever cut flat at full scale.
    float gain = gain_ + (1.0f - gain_) * release_;
    for (std::uint64_t j = 0; j <= lookahead_; ++j) {
      const float peak = std::abs(sumAt(taken_ + j));
      if (peak <= fullScale)
        continue;
      const float needed = fullScale / peak;
      const float ramp = needed + (1.0f - needed) * float(j) / float(lookahead_ + 1);
      gain = std::min(gain, ramp);
    }
    // A gain this close to 1 is 1: a sum that fits then passes exactly.
    gain_ = gain > 0.99999f ? 1.0f : gain;
    std::int32_t& slot = sums_[taken_ % window_];
    out_.push_back(std::int16_t(std::clamp(std::lrint(float(slot) * gain_), -32768L, 32767L)));
    slot = 0;
  }
  return out_;
}

}  // namespace quillmere
