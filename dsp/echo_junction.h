#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "dsp/echo_canceller.h"
#include "dsp/echo_delay.h"

namespace quillmere {

// Where the two sources meet on their one clock, for a microphone without the echo of what the
// computer plays. Both come in as their time lines place them (silence included), so sample n of
// one is the moment of sample n of the other: system audio, the far end, is kept as the
// reference and passes on untouched; the microphone, the near end, goes through the canceller in
// 10 ms frames once system audio has reached the same moment, and then on to its output. The
// echo's delay, found from the two on their one clock, is given to the canceller when it is
// longer than the canceller reaches by itself, so a long one (a Bluetooth speaker's) is
// cancelled from the first seconds. The canceller's own buffering
// (7 ms) is taken back out, so the microphone's samples keep their moments. Nothing is allocated
// per chunk. A microphone frame whose far end has not come within a chunk's time goes on with
// silence as its reference, so an output that stalls never holds the microphone back. Driven
// from one thread (the capture loop's).
class EchoJunction {
 public:
  // Throws Error when the canceller cannot be set up.
  EchoJunction();

  // System audio as placed on the time line, from its first sample on. Returns the microphone's
  // samples it let through, cleaned (valid until the next call; often none).
  std::span<const std::int16_t> farEnd(std::span<const std::int16_t> samples);
  // The microphone as placed on the time line, from its first sample on. Returns what it lets
  // through, cleaned, in whole frames (valid until the next call).
  std::span<const std::int16_t> nearEnd(std::span<const std::int16_t> samples);

 private:
  // Cleans every near-end frame whose far end is in, or that has waited too long for it.
  std::span<const std::int16_t> process();
  // Gives the canceller the echo's delay where that helps it.
  void tellDelay();

  static constexpr std::size_t frame = EchoCanceller::frameSamples;

  EchoCanceller canceller_;
  EchoDelay delay_;
  int toldDelayMs_ = 0;
  // The far end from the oldest frame not yet used on, by absolute sample index.
  std::vector<std::int16_t> far_;
  std::uint64_t farStart_ = 0;  // index of far_[0]
  std::uint64_t farEnd_ = 0;    // index one past the newest far-end sample
  // The near end waiting for its far end, from index nearStart_ on.
  std::vector<std::int16_t> near_;
  std::uint64_t nearStart_ = 0;
  std::vector<std::int16_t> cleaned_;  // scratch for one run of frames
  std::size_t latencyLeft_;            // samples of the canceller's buffering still to take out
};

}  // namespace quillmere
