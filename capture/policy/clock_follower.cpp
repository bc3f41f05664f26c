#include "capture/policy/clock_follower.h"

#include <algorithm>
#include <cmath>

namespace quillmere::policy {

ClockFollower::ClockFollower(Settings settings) : settings_(settings) {
  history_.reserve(settings_.historyBuckets + 1);
}

void ClockFollower::reset() {
  target_.reset();
  noise_.reset();
  spreads_.clear();
  minima_.clear();
  retarget_ = false;
  buckets_ = 0;
  haveLevel_ = false;
  trend_ = trendError_ = 0;
  bucketCount_ = 0;
  bucketSum_ = bucketAt_ = 0;
  history_.clear();
  pending_.reset();
  steering_ = false;
  integral_ = 0;
  correction_ = 0;
}

double ClockFollower::samplesIn(Micros span) const {
  return double(span) * double(settings_.rate) / 1e6;
}

double ClockFollower::beyondNoise(Micros span) const {
  // A server whose reports spread by a cycle moves the lateness that far with no cause.
  return std::max(samplesIn(span), 2 * noise_.value_or(0));
}

ClockFollower::Verdict ClockFollower::observe(Micros capturedAt, double lateness) {
  if (!haveLevel_) {
    haveLevel_ = true;
    level_ = lateness;
    levelAt_ = capturedAt;
  }
  // Against where the lateness stood, carried on along its slope: a drift is never a jump.
  const double expected = level_ + trend_ * double(capturedAt - levelAt_) / 1e6;
  const double distance = lateness - expected;
  // Jumps are told from the evidence's own noise, so none is looked for before it is known.
  if (noise_ && std::abs(distance) > beyondNoise(settings_.jumpAt)) {
    const int sign = distance > 0 ? 1 : -1;
    if (!pending_ || pending_->sign != sign)
      pending_ = Pending{.sign = sign, .since = capturedAt};
    ++pending_->chunks;
    pending_->least =
        pending_->chunks == 1 ? std::abs(distance) : std::min(pending_->least, std::abs(distance));
    if (pending_->chunks >= 2 && capturedAt - pending_->since >= settings_.confirmFor)
      return confirm();
    // Silence for a loss goes before the audio that came after it.
    return {.hold = sign > 0};
  }
  // Back where it was: it was no jump.
  pending_.reset();
  add(capturedAt, lateness);
  return {};
}

ClockFollower::Verdict ClockFollower::settlePending() {
  return pending_ ? confirm() : Verdict{};
}

ClockFollower::Verdict ClockFollower::confirm() {
  const Pending jump = *pending_;
  pending_.reset();
  forgetHistory();
  // The jump as the chunks since it show it at least: a capture time may come late (a server
  // that stamps a report when it answers), never early. Where the stream then stands is where
  // it is held: what is left of the jump is the evidence's noise, and no reason to steer.
  const double size = std::floor(jump.least);
  retarget_ = true;
  if (jump.sign > 0)
    return {.lost = std::uint64_t(size)};
  // Capture times set back: what went out stays, and the stream is held where it now stands.
  level_ -= size;
  ++jumpsDown_;
  return {};
}

void ClockFollower::forgetHistory() {
  history_.clear();
  minima_.clear();
  bucketCount_ = 0;
  bucketSum_ = bucketAt_ = 0;
}

void ClockFollower::add(Micros at, double lateness) {
  if (bucketCount_ > 0 && at >= bucketEnd_)
    closeBucket();
  if (bucketCount_ == 0)
    bucketEnd_ = at + settings_.bucket;
  bucketLeast_ = bucketCount_ == 0 ? lateness : std::min(bucketLeast_, lateness);
  bucketMost_ = bucketCount_ == 0 ? lateness : std::max(bucketMost_, lateness);
  bucketSum_ += lateness;
  bucketAt_ += double(at);
  ++bucketCount_;
}

void ClockFollower::closeBucket() {
  // The least lateness of the bucket, and the least of the last two: a capture time may come
  // late, never early, so the floor is where the stream stands.
  minima_.push_back(bucketLeast_);
  if (minima_.size() > 2)
    minima_.erase(minima_.begin());
  const Point point{Micros(bucketAt_ / double(bucketCount_)),
                    *std::min_element(minima_.begin(), minima_.end())};
  // How far the evidence spreads within a bucket, the most of the last few: a server whose
  // capture times are only as fine as its cycles (pipewire-pulse stamps a report with the time
  // it answers, up to a cycle after the bytes it counts) spreads by a cycle.
  spreads_.push_back(bucketMost_ - bucketLeast_);
  if (spreads_.size() > 4)
    spreads_.erase(spreads_.begin());
  noise_ = *std::max_element(spreads_.begin(), spreads_.end());
  bucketCount_ = 0;
  bucketSum_ = bucketAt_ = 0;
  level_ = point.lateness;
  levelAt_ = point.at;
  // Where the stream settled in its second bucket is where it is held: the placement of its
  // first chunk set it in real time, and only a clock that runs off moves it from there. (A
  // server's first reports of a stream may stand a cycle apart from the rest: pipewire-pulse's
  // do.)
  ++buckets_;
  if (buckets_ < 2)
    return;
  // A floor that stepped, further than the history's slope carries it but too little for a
  // jump (a server whose reports stand a cycle apart now and then), is neither a clock nor a
  // loss: the stream is held where it now stands, and the floors before it are no evidence.
  if (!steering_ && history_.size() >= 3) {
    const Point& last = history_.back();
    const double carried = last.lateness + trend_ * double(point.at - last.at) / 1e6;
    if (std::abs(point.lateness - carried) > beyondNoise(settings_.wanderAt)) {
      history_.clear();
      retarget_ = true;
    }
  }
  if (!target_ || retarget_)
    target_ = point.lateness;
  retarget_ = false;
  history_.push_back(point);
  if (history_.size() > settings_.historyBuckets)
    history_.erase(history_.begin());
  // While it steers, the loop keeps the lateness flat: what is left is no slope to carry on.
  const Fit fitted = fit();
  trend_ = steering_ ? 0 : fitted.slope;
  trendError_ = fitted.error;
  if (!steering_)
    decide(point);
  if (steering_)
    steer(point);
}

void ClockFollower::decide(const Point& point) {
  // Three buckets at least: fewer show a start's settling as much as a clock.
  if (history_.size() < 3)
    return;
  const double drift = -trend_ / double(settings_.rate);
  // Only a drift its own uncertainty cannot explain is a clock.
  const double sure = std::abs(drift) - 2 * trendError_ / double(settings_.rate);
  if (sure > settings_.deadBand) {
    const double span = double(history_.back().at - history_.front().at) / 1e6;
    const bool minute = history_.size() >= settings_.historyBuckets;
    const bool evident = history_.size() >= 6 &&
                         sure * double(settings_.rate) * span >= samplesIn(settings_.evident);
    if (minute || evident) {
      engage(drift);
      return;
    }
  }
  // A drift too small to stand out of the dead band, kept up for long enough, moves the stream:
  // the loop takes it back, from the drift the last minute shows.
  if (history_.size() >= settings_.historyBuckets &&
      std::abs(point.lateness - *target_) > beyondNoise(settings_.wanderAt))
    engage(drift);
}

void ClockFollower::engage(double drift) {
  steering_ = true;
  steeringSince_ = levelAt_;
  // Start from the drift the history shows, so the loop only has to trim what is left.
  integral_ = std::clamp(drift, -settings_.largestCorrection, settings_.largestCorrection);
  correction_ = integral_;
}

void ClockFollower::steer(const Point& point) {
  // A critically damped second-order loop on the lateness's distance from where it settled:
  // the integral learns the device's drift, the proportional term takes the distance back.
  const double error = (point.lateness - *target_) / double(settings_.rate);  // seconds
  const double period = double(settings_.bucket) / 1e6;
  const double steered = double(point.at - steeringSince_) / 1e6;
  // Evidence that spreads by more than the loop acts on (a server's coarse reports) is heard
  // over a longer time, up to ten times, so its spread does not become the rate's.
  const double coarse = std::clamp(noise_.value_or(0) / samplesIn(settings_.evident), 1.0, 10.0);
  const double omega = 1.0 / std::min(settings_.slowest * coarse, settings_.quickest + steered / 2);
  const double integral = integral_ - omega * omega * error * period;
  const double wanted = integral - 2 * omega * error;
  const double largest = settings_.largestCorrection;
  // The integral stops growing while the correction is at its limit, so it never has to unwind.
  if (std::abs(wanted) <= largest)
    integral_ = integral;
  correction_ = std::clamp(wanted, -largest, largest);
}

ClockFollower::Fit ClockFollower::fit() const {
  // Least squares over the history, with the slope's standard error from the residuals.
  const std::size_t n = history_.size();
  if (n < 3)
    return {};
  const Micros origin = history_.front().at;
  const auto seconds = [&](const Point& p) { return double(p.at - origin) / 1e6; };
  double meanT = 0, meanL = 0;
  for (const Point& p : history_) {
    meanT += seconds(p);
    meanL += p.lateness;
  }
  meanT /= double(n);
  meanL /= double(n);
  double covariance = 0, variance = 0;
  for (const Point& p : history_) {
    const double t = seconds(p) - meanT;
    covariance += t * (p.lateness - meanL);
    variance += t * t;
  }
  if (variance <= 0)
    return {};
  const double slope = covariance / variance;
  double residuals = 0;
  for (const Point& p : history_) {
    const double r = p.lateness - meanL - slope * (seconds(p) - meanT);
    residuals += r * r;
  }
  return {.slope = slope, .error = std::sqrt(residuals / double(n - 2) / variance)};
}

}  // namespace quillmere::policy
