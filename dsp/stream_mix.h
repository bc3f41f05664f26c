#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace quillmere {

// Several streams on one clock, summed into one: each source adds its samples at their places
// (sample n is the moment n / rate, as its time line placed them), and what every source has
// reached goes out. A source that lags the newest by more than `longestLag` holds nobody back:
// what it brings later for moments already gone is left out. With no source at all, the clock
// the caller gives goes out as silence. A peak limiter (instant attack, a second's release) keeps a
// sum under full scale, so loud streams together never clip; a sum that fits passes exactly.
class StreamMix {
 public:
  // At `rate`: two seconds are held, and a source 200 ms behind the newest holds nobody back.
  explicit StreamMix(std::uint32_t rate = 16000);

  // A source's samples from `position` on; its place moves past them.
  void add(int source, std::uint64_t position, std::span<const std::int16_t> samples);
  // A source's place moves to `position` with nothing to add (silence).
  void advance(int source, std::uint64_t position);
  void remove(int source);
  bool empty() const { return places_.empty(); }

  // What can go out now, mixed and limited; `clock`: how far silence may go while no source is
  // there. Valid until the next call.
  std::span<const std::int16_t> take(std::optional<std::uint64_t> clock = std::nullopt);
  // Samples out so far.
  std::uint64_t taken() const { return taken_; }

 private:
  std::size_t window_;
  std::uint64_t longestLag_;
  std::uint64_t lookahead_;
  float release_;
  std::vector<std::int32_t> sums_;  // a ring from taken_ on
  std::map<int, std::uint64_t> places_;
  std::uint64_t taken_ = 0;
  float gain_ = 1.0f;
  std::vector<std::int16_t> out_;
};

}  // namespace quillmere
