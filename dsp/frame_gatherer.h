#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quillmere {

// Audio on its way out, gathered into frames of 10 to 50 ms whatever sizes it comes in: a
// source that delivers a few bytes at a time would otherwise cost a header and a system call
// for each, and one that renders in large blocks would come out in lumps. Only what is short of
// 10 ms is ever held; longer runs are cut into 20 ms frames, the last taking what is left.
// Pure: samples in, frames out, in order, nothing added or lost.
class FrameGatherer {
 public:
  explicit FrameGatherer(std::uint32_t rate);

  std::size_t shortest() const { return shortest_; }
  std::size_t longest() const { return longest_; }

  void add(std::span<const std::int16_t> samples);
  // The next whole frame, valid until the next add(); nothing while less than 10 ms is held.
  std::optional<std::span<const std::int16_t>> next();
  // At the end of a run: what is left, however short (empty when nothing is).
  std::span<const std::int16_t> rest();

 private:
  void compact();

  std::size_t shortest_;  // 10 ms
  std::size_t usual_;     // 20 ms
  std::size_t longest_;   // 50 ms
  std::vector<std::int16_t> held_;
  std::size_t taken_ = 0;  // of held_, already handed out
};

}  // namespace quillmere
