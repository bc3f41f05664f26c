#include "dsp/frame_gatherer.h"

#include <algorithm>

namespace quillmere {

FrameGatherer::FrameGatherer(std::uint32_t rate)
    : shortest_(std::max<std::size_t>(1, rate / 100)),
      usual_(std::max<std::size_t>(1, rate / 50)),
      longest_(std::max<std::size_t>(1, rate / 20)) {}

void FrameGatherer::compact() {
  held_.erase(held_.begin(), held_.begin() + std::ptrdiff_t(taken_));
  taken_ = 0;
}

void FrameGatherer::add(std::span<const std::int16_t> samples) {
  if (taken_ > 0)
    compact();
  held_.insert(held_.end(), samples.begin(), samples.end());
}

std::optional<std::span<const std::int16_t>> FrameGatherer::next() {
  const std::size_t left = held_.size() - taken_;
  if (left < shortest_)
    return std::nullopt;
  // What is left after a 20 ms frame is cut from more than 50 ms is more than 30 ms: never a
  // frame too short.
  const std::size_t n = left > longest_ ? usual_ : left;
  const auto frame = std::span<const std::int16_t>(held_).subspan(taken_, n);
  taken_ += n;
  return frame;
}

std::span<const std::int16_t> FrameGatherer::rest() {
  const auto left = std::span<const std::int16_t>(held_).subspan(taken_);
  taken_ = held_.size();
  return left;
}

}  // namespace quillmere
