#include "capture/policy/drift_follower.h"

#include <algorithm>
#include <cmath>

namespace quillmere::policy {

DriftFollower::DriftFollower(Settings settings) : settings_(settings) {
  recent_.reserve(settings_.floorBuckets + 1);
  history_.reserve(settings_.historyBuckets + 1);
}

void DriftFollower::reset() {
  bucketOpen_ = false;
  recent_.clear();
  history_.clear();
  target_.reset();
  steering_ = false;
  jumpedAt_.reset();
  integral_ = 0;
  correction_ = 0;
  lost_ = 0;
}

void DriftFollower::observe(Micros now, double lateness) {
  if (bucketOpen_ && now >= bucketEnd_) {
    closeBucket(bucketEnd_);
    // Buckets with no chunk in them (a stall) are skipped, not counted.
    while (bucketEnd_ <= now)
      bucketEnd_ += settings_.bucket;
    bucketLeast_ = lateness;
    return;
  }
  if (!bucketOpen_) {
    bucketOpen_ = true;
    bucketEnd_ = now + settings_.bucket;
    bucketLeast_ = lateness;
    return;
  }
  bucketLeast_ = std::min(bucketLeast_, lateness);
}

std::uint64_t DriftFollower::takeLost() {
  const std::uint64_t lost = lost_;
  lost_ = 0;
  return lost;
}

void DriftFollower::closeBucket(Micros end) {
  recent_.push_back(bucketLeast_);
  if (recent_.size() > settings_.floorBuckets)
    recent_.erase(recent_.begin());
  const Floor floor{end, *std::min_element(recent_.begin(), recent_.end())};
  // Where the stream settled in its first bucket is where it is held: the placement of its first
  // chunks already set it in real time, and only a clock that runs off moves it from there.
  if (!target_) {
    target_ = floor.lateness;
    history_.push_back(floor);
    return;
  }
  const double samplesPerMicro = double(settings_.rate) / 1e6;
  const double error = floor.lateness - *target_;
  if (error > double(settings_.lostAt) * samplesPerMicro) {
    // Later by more than any device or server delays audio, for a whole floor: it is not coming.
    lost_ += std::uint64_t(error);
    recent_.clear();
    history_.clear();
    jumpedAt_.reset();
    return;
  }
  history_.push_back(floor);
  if (history_.size() > settings_.historyBuckets)
    history_.erase(history_.begin());
  if (!steering_) {
    const double engageAt = double(settings_.engageAt) * samplesPerMicro;
    if (!jumpedAt_) {
      if (std::abs(error) <= engageAt)
        return;
      // Within the last second the floor was still near where it settled: it jumped.
      const Micros second = 1'000'000;
      const bool jumped = std::any_of(history_.begin(), history_.end() - 1, [&](const Floor& f) {
        return f.at >= end - second && std::abs(f.lateness - *target_) <= engageAt / 2;
      });
      if (!jumped) {
        engage(end, history_.front().at);
      } else {
        jumpedAt_ = end;
        jumpedTo_ = floor.lateness;
        return;
      }
    } else {
      if (std::abs(error) <= engageAt) {
        // Back where it settled: a latency that shifted for a while, neither step nor clock.
        jumpedAt_.reset();
        return;
      }
      // Moving on from where it jumped to, the way it jumped: a clock, however soon.
      const double jump = jumpedTo_ - *target_, since = floor.lateness - jumpedTo_;
      const bool moving = jump * since > 0 && std::abs(since) > engageAt / 2;
      if (!moving && end - *jumpedAt_ < settings_.watchJumpFor)
        return;
      const double moved = floorSlope(*jumpedAt_) * double(settings_.watchJumpFor) / 1e6;
      if (!moving && std::abs(moved) <= engageAt / 2) {
        // A step: the stream is held where it now is, and the floors from before it are no
        // evidence of the clock.
        target_ = floor.lateness;
        std::erase_if(history_, [&](const Floor& f) { return f.at < *jumpedAt_; });
        jumpedAt_.reset();
        return;
      }
      engage(end, *jumpedAt_);
      jumpedAt_.reset();
    }
  }
  steer(floor);
}

void DriftFollower::engage(Micros end, Micros since) {
  steering_ = true;
  steeringSince_ = end;
  // Start from the rate the floors show, so the loop only has to trim what is left.
  integral_ = std::clamp(-floorSlope(since) / double(settings_.rate), -settings_.largestCorrection,
                         settings_.largestCorrection);
}

void DriftFollower::steer(const Floor& floor) {
  // A critically damped second-order loop on the floor's distance from where it settled: the
  // integral learns the device's drift, the proportional term takes the distance back.
  const double error = (floor.lateness - *target_) / double(settings_.rate);  // seconds
  const double period = double(settings_.bucket) / 1e6;
  const double steered = double(floor.at - steeringSince_) / 1e6;
  const double omega = 1.0 / std::min(settings_.slowest, settings_.quickest + steered / 2);
  const double integral = integral_ - omega * omega * error * period;
  const double wanted = integral - 2 * omega * error;
  const double largest = settings_.largestCorrection;
  // The integral stops growing while the correction is at its limit, so it never has to unwind.
  if (std::abs(wanted) <= largest)
    integral_ = integral;
  correction_ = std::clamp(wanted, -largest, largest);
}

double DriftFollower::floorSlope(Micros since) const {
  double meanT = 0, meanL = 0;
  std::size_t count = 0;
  for (const Floor& f : history_) {
    if (f.at < since)
      continue;
    meanT += double(f.at - since) / 1e6;
    meanL += f.lateness;
    ++count;
  }
  if (count < 2)
    return 0;
  meanT /= double(count);
  meanL /= double(count);
  double covariance = 0, variance = 0;
  for (const Floor& f : history_) {
    if (f.at < since)
      continue;
    const double t = double(f.at - since) / 1e6 - meanT;
    covariance += t * (f.lateness - meanL);
    variance += t * t;
  }
  return variance > 0 ? covariance / variance : 0;
}

}  // namespace quillmere::policy
