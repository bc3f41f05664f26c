#include "dsp/echo_delay.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace quillmere {

namespace {

// Loudness on a log scale, so that quiet syllables count as much as loud ones.
float loudness(std::span<const std::int16_t, EchoDelay::frameSamples> frame) {
  std::int64_t sum = 0;
  for (const std::int16_t sample : frame)
    sum += std::abs(int(sample));
  return std::log1p(float(sum) / float(EchoDelay::frameSamples) / 16.0f);
}

// A far-end frame with sound in it: above about -60 dBFS.
constexpr float soundAt = 0.7f;
// The running means span about three seconds.
constexpr float longestMemory = 300;
// How often the match is looked at, in frames, and what it takes to be believed.
constexpr std::size_t decideEvery = 10;
constexpr std::size_t soundBeforeDeciding = 60;
// A delay is looked for only where this many frames of both are behind it.
constexpr std::size_t framesBehindADelay = 30;
constexpr float clearMatch = 0.5f;
constexpr float clearMargin = 0.1f;
constexpr int votesNeeded = 2;
// A signal whose loudness hardly moves (a steady tone, a hum; a microphone that hears only its
// hiss) lines up with anything at some lag: only two that rise and fall can be matched. Speech
// varies by several units of the log scale.
constexpr float leastVariance = 0.05f;
// How long a room's echo goes on after the direct path (frames).
constexpr std::size_t echoTailFrames = 20;

}  // namespace

void EchoDelay::add(std::span<const std::int16_t, frameSamples> far,
                    std::span<const std::int16_t, frameSamples> near) {
  newest_ = (newest_ + 1) % farLoudness_.size();
  farLoudness_[newest_] = loudness(far);
  const float farNow = farLoudness_[newest_], nearNow = loudness(near);
  framesSinceSound_ = farNow > soundAt ? 0 : framesSinceSound_ + 1;
  // Once the echo of the far end's last sound has died away, what the near end does says
  // nothing more about the delay: a near voice after the far end's last word would match that
  // word at the lag between them. (Before the first estimate the lag is unknown, and the
  // silences that match are part of the evidence.)
  if (estimate_ && framesSinceSound_ > std::size_t(*estimate_) / 10 + echoTailFrames)
    return;
  ++frames_;
  activeFrames_ += farNow > soundAt;
  // A plain average at first, then one that forgets.
  const float weight = 1.0f / std::min(float(frames_), longestMemory);
  const auto follow = [weight](float& mean, float value) { mean += (value - mean) * weight; };
  follow(farMean_, farNow);
  follow(farSquare_, farNow * farNow);
  follow(nearMean_, nearNow);
  follow(nearSquare_, nearNow * nearNow);
  for (std::size_t lag = 0; lag <= longestFrames && lag < frames_; ++lag) {
    const float farThen = farLoudness_[(newest_ + farLoudness_.size() - lag) % farLoudness_.size()];
    follow(product_[lag], farThen * nearNow);
  }
  if (frames_ % decideEvery == 0 && frames_ > framesBehindADelay &&
      activeFrames_ >= soundBeforeDeciding)
    decide();
}

void EchoDelay::decide() {
  const float farVariance = farSquare_ - farMean_ * farMean_;
  const float nearVariance = nearSquare_ - nearMean_ * nearMean_;
  if (farVariance < leastVariance || nearVariance < leastVariance)
    return;
  const float scale = 1.0f / std::sqrt(farVariance * nearVariance);
  const auto correlation = [&](std::size_t lag) {
    return (product_[lag] - farMean_ * nearMean_) * scale;
  };
  const std::size_t longest = std::min(longestFrames, frames_ - framesBehindADelay);
  std::size_t best = 0;
  for (std::size_t lag = 1; lag <= longest; ++lag)
    best = correlation(lag) > correlation(best) ? lag : best;
  // The best elsewhere than around the peak: an echo stands out, a coincidence does not.
  float runnerUp = -1;
  for (std::size_t lag = 0; lag <= longest; ++lag) {
    if (lag + 3 < best || lag > best + 3)
      runnerUp = std::max(runnerUp, correlation(lag));
  }
  if (correlation(best) < clearMatch || correlation(best) - runnerUp < clearMargin) {
    candidateVotes_ = 0;
    return;
  }
  if (std::abs(int(best) - candidate_) <= 1) {
    ++candidateVotes_;
  } else {
    candidate_ = int(best);
    candidateVotes_ = 1;
  }
  // A frame's echo falls on it and the next: the middle of the two.
  if (candidateVotes_ >= votesNeeded)
    estimate_ = std::max(candidate_, 0) * 10 + 5;
}

}  // namespace quillmere
