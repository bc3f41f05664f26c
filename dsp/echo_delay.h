#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quillmere {

// How long the speakers' sound takes to come back in the microphone, from the two signals on
// one clock: the loudness of each 10 ms frame of the far end is lined up with the near end's at
// every delay up to a second, and the delay at which they rise and fall together is the echo's.
// A canceller that is told it works from its first seconds at any delay; left to find a long
// one by itself, it takes fifteen. Nothing is said until the match is clear, and nothing while
// there is no echo to find (headphones). Pure: frames in, an estimate out.
class EchoDelay {
 public:
  static constexpr std::size_t frameSamples = 160;   // 10 ms at 16 kHz
  static constexpr std::size_t longestFrames = 100;  // a second

  // The far end's frame and the near end's of the same moment.
  void add(std::span<const std::int16_t, frameSamples> far,
           std::span<const std::int16_t, frameSamples> near);
  // The echo's delay in milliseconds, once it is clear.
  std::optional<int> milliseconds() const { return estimate_; }

 private:
  void decide();

  // The far end's loudness, newest last, over the longest delay.
  std::array<float, longestFrames + 1> farLoudness_{};
  std::size_t newest_ = 0;
  std::size_t frames_ = 0;
  std::size_t activeFrames_ = 0;  // far-end frames with sound in them
  std::size_t framesSinceSound_ = longestFrames + 1;
  // Running means over a few seconds: of each signal's loudness and its square, and of their
  // product at every delay.
  float farMean_ = 0, farSquare_ = 0, nearMean_ = 0, nearSquare_ = 0;
  std::array<float, longestFrames + 1> product_{};
  // The lag voted for; before any, one beside lag 0 (an echo from the speakers beside the
  // microphone, a few milliseconds late).
  int candidate_ = -1;
  int candidateVotes_ = 0;
  std::optional<int> estimate_;
};

}  // namespace quillmere
