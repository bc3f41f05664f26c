#include "dsp/echo_path_follower.h"

#include "dsp/echo_canceller.h"

#include <algorithm>
#include <cmath>

namespace quillmere {

namespace {

constexpr std::size_t frame = EchoPathFollower::frameSamples;
constexpr std::size_t samplesPerMs = 16;
// The far end kept as it came in, for reads up to half a second behind; and as it went out, for
// comparing with the microphone of the last two seconds at delays up to a second.
constexpr std::size_t inLength = 16384;
constexpr std::size_t outLength = 65536;
// The read between samples: a Kaiser-windowed sinc over 64 of them, flat to about 7.5 kHz (a
// shorter one's error near the top of the band changes as the read moves, and a canceller cannot
// learn it).
constexpr int halfTaps = 32;
constexpr double kaiserBeta = 10.0;
// How far the read may move: half a second later, 2 ms earlier.
constexpr double longestShift = 8000;
constexpr double shortestShift = -double(EchoPathFollower::latencySamples - halfTaps);
// Where the strongest path is looked for: the delay estimate follows the loudness of the whole
// echo, so a room's reflections put it after the direct path, never much before.
constexpr int searchBeforeMs = 30, searchAfterMs = 5;
constexpr std::size_t findingFrames = 50;  // of far-end sound
// The peak found must be this much higher than any other this far from it (samples).
constexpr double standsOut = 1.3;
constexpr std::size_t apart = 8;
// Then it is followed a few samples either way, measured over 0.3 s of far-end sound.
constexpr int followLags = 8;
constexpr std::size_t followingFrames = 30;
// A block counts where the path stands out of the microphone: not while the near end talks
// over a faint echo, nor with no echo at all.
constexpr double clearCorrelation = 0.2;
// The path's position and rate take a measure in these parts once it has been measured a few
// times (before that, in the larger parts that fit a line through the measures so far, so the
// rate is known after three blocks, not ten); the read moves no faster than this.
constexpr double positionGain = 0.5, rateGain = 0.1;
constexpr double fastestRate = 0.0005;
// A measure this far (samples) from where the path should be, and as far again as the fastest
// drift could have taken it since the last one, is not taken.
constexpr double farFromExpected = 1.5;
// A path that has moved less than this since it was found is left as it is.
constexpr double stillWithin = 0.25;
// Blocks of far-end sound in a row without the path among the lags looked at, before it is looked
// for anew.
constexpr std::size_t lostAfter = 10;
// A delay estimate this far from the last one is another path.
constexpr int anotherPathMs = 10;
// Sound as the cancellers count it: a far end quieter than this is one they do not work on.
constexpr int soundFrom = EchoCanceller::soundFrom;

double besselI0(double x) {
  double sum = 1, term = 1;
  for (int k = 1; k < 16; ++k) {  // to 1e-7 for the window's arguments (up to 10)
    term *= (x / (2 * k)) * (x / (2 * k));
    sum += term;
  }
  return sum;
}

using Taps = std::array<float, 2 * halfTaps>;

// The read's taps for the sample `whole` back read `fraction` of a sample earlier, tap j - 1 +
// halfTaps weighing the sample j after it.
Taps tapsAt(double fraction) {
  Taps taps;
  double sum = 0;
  std::array<double, 2 * halfTaps> exact;
  for (int j = -halfTaps + 1; j <= halfTaps; ++j) {
    const double x = double(j) + fraction;
    const double sinc = x == 0 ? 1 : std::sin(M_PI * x) / (M_PI * x);
    const double r = x / (halfTaps + 1);
    const double window = std::abs(r) < 1 ? besselI0(kaiserBeta * std::sqrt(1 - r * r)) : 0;
    exact[std::size_t(j + halfTaps - 1)] = sinc * window;
    sum += sinc * window;
  }
  for (std::size_t k = 0; k < taps.size(); ++k)
    taps[k] = float(exact[k] / sum);
  return taps;
}

// The taps at 256 fractions of a sample, made once; a read between two of them takes the line
// between (within 1e-5 of the exact taps, where the frame's one fraction is already off by up to
// a hundredth of a sample).
constexpr std::size_t tapFractions = 256;

Taps readTaps(double fraction) {
  static const std::vector<Taps> table = [] {
    std::vector<Taps> t(tapFractions + 1);
    for (std::size_t i = 0; i <= tapFractions; ++i)
      t[i] = tapsAt(double(i) / tapFractions);
    return t;
  }();
  const double at = std::clamp(fraction, 0.0, 1.0) * tapFractions;
  const auto i = std::min(std::size_t(at), tapFractions - 1);
  const auto part = float(at - double(i));
  Taps taps;
  for (std::size_t k = 0; k < taps.size(); ++k)
    taps[k] = table[i][k] + part * (table[i + 1][k] - table[i][k]);
  return taps;
}

}  // namespace

EchoPathFollower::EchoPathFollower() : in_(inLength), out_(outLength), nearPast_(nearLength) {
  // Made once: nothing is allocated per frame.
  const std::size_t widest = std::size_t(searchBeforeMs + searchAfterMs) * samplesPerMs + 1;
  sums_.reserve(widest);
  past_.reserve(frame + widest);
}

std::span<const std::int16_t, EchoPathFollower::frameSamples> EchoPathFollower::reference(
    std::span<const std::int16_t, frameSamples> far) {
  const std::uint64_t first = frames_ * frame;
  for (std::size_t i = 0; i < frame; ++i) {
    in_[(first + i) % inLength] = far[i];
    if (std::abs(int(far[i])) >= soundFrom)
      soundUntil_ = first + i + 1;
  }
  if (!moved_) {
    for (std::size_t i = 0; i < frame; ++i) {
      const std::uint64_t from = first + i;
      frame_[i] = from >= latencySamples ? in_[(from - latencySamples) % inLength] : 0;
    }
  } else {
    // One fraction for the whole frame: the read moves by a hundredth of a sample per frame at
    // the most.
    const double back = double(latencySamples) + shift_;
    const double whole = std::floor(back);
    const double fraction = back - whole;  // the read is `fraction` of a sample after `whole`
    const auto w = std::int64_t(whole);
    const std::int64_t from = std::int64_t(first) - w - halfTaps + 1;
    if (std::int64_t(soundUntil_) <= from) {
      // All the far end this frame reads is silence: the nearest sample will do, and costs
      // nothing (no canceller works on a silent far end).
      const std::int64_t nearest = std::int64_t(first) - w - (fraction >= 0.5 ? 1 : 0);
      for (std::size_t i = 0; i < frame; ++i) {
        const std::int64_t at = nearest + std::int64_t(i);
        frame_[i] = at >= 0 ? in_[std::uint64_t(at) % inLength] : 0;
      }
    } else {
      const auto taps = readTaps(fraction);
      // The far end this frame reads, in one piece (so the sums below run as vectors).
      for (std::size_t k = 0; k < window_.size(); ++k) {
        const std::int64_t at = from + std::int64_t(k);
        window_[k] = at >= 0 ? float(in_[std::uint64_t(at) % inLength]) : 0.0f;
      }
      for (std::size_t i = 0; i < frame; ++i) {
        float value = 0;
        for (std::size_t j = 0; j < taps.size(); ++j)
          value += taps[j] * window_[i + j];
        frame_[i] = std::int16_t(std::clamp(std::lround(value), -32768L, 32767L));
      }
    }
  }
  // Kept high-passed as the microphone it is compared with is: the filter's phase at the low end,
  // where most of a voice's energy lies, would otherwise move the correlation's peak with what
  // is said.
  std::array<std::int16_t, frameSamples> filtered = frame_;
  farHighPass_.apply(filtered);
  for (std::size_t i = 0; i < frame; ++i)
    out_[(first + i) % outLength] = filtered[i];
  shifts_[frames_ % shifts_.size()] = shift_;
  ++frames_;
  return frame_;
}

void EchoPathFollower::observe(std::span<const std::int16_t, frameSamples> near,
                               std::optional<int> delayMs) {
  if (frames_ == 0)
    return;  // no far end yet
  const std::uint64_t first = (frames_ - 1) * frame;
  // Kept only for the first search; then nothing looks back at it.
  if (phase_ == Phase::waiting)
    std::copy(near.begin(), near.end(), nearPast_.begin() + std::ptrdiff_t(first % nearLength));
  if (delayMs && (phase_ == Phase::waiting || std::abs(*delayMs - estimateMs_) >= anotherPathMs)) {
    const bool firstEstimate = phase_ == Phase::waiting;
    startFinding(*delayMs);
    // The first path is looked for in the last two seconds first: found there, it is known at once,
    // while the cancellers are still learning it. (Another path comes after the last, and the last
    // seconds may still hold the one before.)
    const std::uint64_t frames =
        firstEstimate ? std::min<std::uint64_t>(frames_ - 1, nearLength / frame - 1) : 0;
    for (std::uint64_t back = frames; back > 0 && phase_ == Phase::finding; --back) {
      const std::uint64_t at = first - back * frame;
      measure(at, std::span(nearPast_).subspan(at % nearLength).first<frame>());
    }
  }
  if (phase_ != Phase::waiting)
    measure(first, near);
  steer();
}

void EchoPathFollower::measure(std::uint64_t first,
                               std::span<const std::int16_t, frameSamples> near) {
  // The microphone against the far end at each lag; the far end's sound counted at the middle
  // lag, where the echo of it is.
  const int middle = firstLag_ + int(sums_.size() / 2);
  if (first < std::uint64_t(firstLag_ + int(sums_.size())) + frame)
    return;
  bool sounded = false;
  double farEnergy = 0;
  for (std::size_t t = 0; t < frame; ++t) {
    const std::int16_t v = out_[(first + t - std::uint64_t(middle)) % outLength];
    farEnergy += double(v) * v;
    sounded = sounded || std::abs(int(v)) >= soundFrom;
  }
  if (!sounded)
    return;
  // What went out from the longest lag on, in one piece: at lag firstLag_ + k, sample t of
  // this frame meets past_[t + size - 1 - k].
  const std::uint64_t oldest = first - std::uint64_t(firstLag_) - (sums_.size() - 1);
  past_.resize(frame + sums_.size() - 1);
  for (std::size_t k = 0; k < past_.size(); ++k)
    past_[k] = float(out_[(oldest + k) % outLength]);
  std::array<float, frame> nearFloat;
  std::copy(near.begin(), near.end(), nearFloat.begin());
  for (std::size_t k = 0; k < sums_.size(); ++k) {
    const float* from = past_.data() + (sums_.size() - 1 - k);
    float sum = 0;
    for (std::size_t t = 0; t < frame; ++t)
      sum += nearFloat[t] * from[t];
    sums_[k] += sum;
  }
  for (const std::int16_t v : near)
    nearEnergy_ += double(v) * v;
  farEnergy_ += farEnergy;
  blockAt_ += double(first);
  // The far end there went out with the read where it was then, not where it is now.
  blockShift_ += shifts_[((first - std::uint64_t(middle)) / frame) % shifts_.size()];
  if (++blockFrames_ == (phase_ == Phase::finding ? findingFrames : followingFrames))
    endBlock();
}

void EchoPathFollower::startFinding(int delayMs) {
  phase_ = Phase::finding;
  estimateMs_ = delayMs;
  firstLag_ = std::max(0, (delayMs - searchBeforeMs) * int(samplesPerMs));
  const int lastLag = std::min(int(outLength - nearLength - 2 * frame),
                               (delayMs + searchAfterMs) * int(samplesPerMs));
  sums_.assign(std::size_t(std::max(lastLag - firstLag_ + 1, 2 * followLags + 1)), 0.0);
  farEnergy_ = nearEnergy_ = blockAt_ = blockShift_ = 0;
  blockFrames_ = 0;
  unclearBlocks_ = 0;
  // Another path: the read holds where it is, and this one is found anew from there.
  anchor_.reset();
  drift_.reset();
}

void EchoPathFollower::endBlock() {
  std::size_t peak = 0;
  for (std::size_t k = 1; k < sums_.size(); ++k) {
    if (std::abs(sums_[k]) > std::abs(sums_[peak]))
      peak = k;
  }
  const double clear = std::abs(sums_[peak]) / std::sqrt(farEnergy_ * nearEnergy_ + 1e-9);
  const double at = blockAt_ / double(blockFrames_) + frame / 2.0;
  const double shiftThen = blockShift_ / double(blockFrames_);
  const int lag = firstLag_ + int(peak);
  const bool edge = peak == 0 || peak + 1 == sums_.size();
  // Where the path lies behind what went out, between samples: a parabola through the peak and
  // its neighbours.
  const auto behindOut = [&] {
    const double a = std::abs(sums_[peak - 1]), b = std::abs(sums_[peak]),
                 c = std::abs(sums_[peak + 1]);
    const double bend = a - 2 * b + c;
    return double(lag) + (bend < 0 ? std::clamp(0.5 * (a - c) / bend, -0.5, 0.5) : 0.0);
  };
  if (phase_ == Phase::finding) {
    // The path is taken only where it stands out: a voice whose correlation peaks as high again a
    // little way off (a pitch, a formant) would have it followed to and fro between the two.
    double rival = 0;
    for (std::size_t k = 1; k + 1 < sums_.size(); ++k) {
      const double v = std::abs(sums_[k]);
      const bool localPeak = v >= std::abs(sums_[k - 1]) && v >= std::abs(sums_[k + 1]);
      if (localPeak && (k + apart <= peak || k >= peak + apart))
        rival = std::max(rival, v);
    }
    if (clear >= clearCorrelation && !edge && std::abs(sums_[peak]) >= standsOut * rival) {
      // Found: where it lies now is its first measure.
      phase_ = Phase::following;
      const double behind = behindOut();
      track(at, behind + shiftThen, behind);
      firstLag_ = std::max(0, lag - followLags);
      sums_.assign(2 * followLags + 1, 0.0);
    } else {
      std::fill(sums_.begin(), sums_.end(), 0.0);
    }
  } else {
    bool measured = false;
    if (!edge && clear >= clearCorrelation) {
      const double behind = behindOut();
      measured = track(at, behind + shiftThen, behind);
    }
    if (measured) {
      unclearBlocks_ = 0;
      // Its middle lag on the peak, for the next block.
      firstLag_ = std::max(0, lag - followLags);
    } else if (++unclearBlocks_ >= lostAfter) {
      // Three seconds of far-end sound and the path nowhere among the lags looked at, or nowhere
      // near where it should be: it jumped (or a near voice has talked over it all along). It
      // is looked for anew around the estimate, and the read holds still meanwhile rather than
      // drift on at a rate of the past.
      startFinding(estimateMs_);
      return;
    }
    std::fill(sums_.begin(), sums_.end(), 0.0);
  }
  farEnergy_ = nearEnergy_ = blockAt_ = blockShift_ = 0;
  blockFrames_ = 0;
}

bool EchoPathFollower::track(double at, double position, double behindOut) {
  if (!anchor_) {
    // Found: this is where the path stays for the cancellers.
    anchor_ = behindOut;
    measures_ = 1;
    position_ = position;
    measuredAt_ = at;
    return true;
  }
  // Where the path and its rate are, each measure taken in part (an alpha-beta filter): one
  // measure's error moves neither far, a steady drift is followed without lag.
  const double elapsed = std::max(at - measuredAt_, 1.0);
  const double rate = drift_.value_or(0.0);
  const double expected = position_ + rate * elapsed;
  const double error = position - expected;
  // A path moves smoothly: a measure far from where it should be is a near voice or the far
  // end's last word misread, not the path (one that did jump is found anew once it is lost).
  if (std::abs(error) > farFromExpected + fastestRate * elapsed)
    return false;
  ++measures_;
  const double n = double(measures_);
  position_ = expected + std::max(positionGain, 2 * (2 * n - 1) / (n * (n + 1))) * error;
  drift_ = rate + std::max(rateGain, 6 / (n * (n + 1))) * error / elapsed;
  measuredAt_ = at;
  return true;
}

void EchoPathFollower::steer() {
  if (!anchor_)
    return;
  const double now = double(frames_ * frame);
  const double wanted = position_ - *anchor_ + drift_.value_or(0.0) * (now - measuredAt_);
  if (!moved_ && std::abs(wanted) < stillWithin)
    return;
  moved_ = true;
  // Never faster than a path drifts: a measure that moves the aim is closed on gently.
  const double step = std::clamp(wanted - shift_, -fastestRate * frame, fastestRate * frame);
  shift_ = std::clamp(shift_ + step, shortestShift, longestShift);
}

}  // namespace quillmere
