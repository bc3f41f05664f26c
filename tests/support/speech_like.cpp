/*
 * Builds deterministic test audio for an echo canceller. speechLike shapes seeded noise into
 * syllables through a Biquad chain and scales it to a fixed level; echoOf and lateBy then turn
 * such a signal into what a microphone would pick up, by whole-sample or fractional delays.
 * Signals stay in double until toSample rounds them, so clipping and quantisation happen once, at
 * the end.
 */
#include "support/speech_like.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace quillmere::testing {

namespace {

// A second-order section (RBJ's cookbook), for band-limiting the test signals.
struct Biquad {
  double b0, b1, b2, a1, a2;
  // Filter memory carried from one sample to the next, so each stream and each stage of a cascade
  // needs its own instance.
  double z1 = 0, z2 = 0;

  static Biquad pass(double cutoffHz, bool high, int rate) {
    const double w = 2 * std::numbers::pi * cutoffHz / rate;
    const double c = std::cos(w), alpha = std::sin(w) / std::numbers::sqrt2;  // Butterworth
    // Dividing by a0 here lets the per-sample code skip that division.
    const double a0 = 1 + alpha, k = (high ? 1 + c : 1 - c) / 2 / a0;
    return {k, high ? -2 * k : 2 * k, k, -2 * c / a0, (1 - alpha) / a0};
  }
  // Transposed direct form II: y must be computed first, and z1 must take the old z2 before z2 is
  // overwritten.
  double operator()(double x) {
    const double y = b0 * x + z1;
    z1 = b1 * x - a1 * y + z2;
    z2 = b2 * x - a2 * y;
    return y;
  }
};

}  // namespace

std::size_t samplesOf(double ms, int rate) {
  // Truncates: 12 ms at 16 kHz is 192 samples, 0.1 ms is 1.
  return std::size_t(ms * rate / 1000);
}

std::vector<double> speechLike(double seconds, unsigned seed, int rate) {
  std::mt19937 rng(seed);
  // A 32-bit draw over 2^32 lies in [0, 1), so the syllable count below, 2 + int(u * 4), is 2 to
  // 5.
  const auto uniform = [&rng] { return double(rng()) / 4294967296.0; };
  Biquad high = Biquad::pass(200, true, rate), low1 = Biquad::pass(3800, false, rate),
         low2 = Biquad::pass(3800, false, rate);
  std::vector<double> out(samplesOf(seconds * 1000, rate));
  for (std::size_t i = 0; i < out.size();) {
    for (int syllables = 2 + int(uniform() * 4); syllables > 0 && i < out.size(); --syllables) {
      const std::size_t length = samplesOf(120 + uniform() * 180, rate);
      const double peak = 0.4 + 0.6 * uniform();
      for (std::size_t k = 0; k < length && i < out.size(); ++k, ++i)
        out[i] = peak * std::sin(std::numbers::pi * double(k) / double(length)) *
                 low2(low1(high(uniform() - 0.5)));
    }
    // The gap stays at zero from the vector's initialisation. It may carry i past the end, which
    // just ends the loop.
    i += samplesOf(100 + uniform() * 300, rate);
  }
  double power = 0;
  for (const double v : out)
    power += v * v;
  // The RMS covers the pauses too, so the syllables themselves are louder than -20 dBFS.
  const double scale = 0.1 / std::sqrt(power / double(out.size()));
  for (double& v : out)
    v *= scale;
  return out;
}

std::int16_t toSample(double fullScale) {
  // Clamping comes before the narrowing, so 1.2 gives 32767 and does not wrap to a negative
  // sample.
  return std::int16_t(std::clamp(std::lround(fullScale * 32767), -32768L, 32767L));
}

std::vector<std::int16_t> toSamples(const std::vector<double>& signal) {
  std::vector<std::int16_t> out(signal.size());
  std::transform(signal.begin(), signal.end(), out.begin(), toSample);
  return out;
}

std::vector<std::int16_t> echoOf(const std::vector<double>& far, double gainDb, int delayMs,
                                 std::size_t changeAt, int laterDelayMs) {
  const double gain = std::pow(10, gainDb / 20);
  std::vector<std::int16_t> echo(far.size());
  for (std::size_t i = 0; i < far.size(); ++i) {
    // The delay is chosen by output position, so the echo jumps at changeAt. At 20 ms the direct
    // path lags 320 samples and the reflection 512.
    const std::size_t direct = samplesOf(i < changeAt ? delayMs : laterDelayMs);
    const std::size_t reflected = direct + samplesOf(12);
    const double sum =
        (i >= direct ? far[i - direct] : 0) + (i >= reflected ? far[i - reflected] / 4 : 0);
    echo[i] = toSample(gain * sum);
  }
  return echo;
}

std::vector<double> lateBy(const std::vector<double>& signal,
                           const std::function<double(std::size_t)>& delay) {
  constexpr int half = 48;
  std::vector<double> out(signal.size());
  for (std::size_t n = 0; n < out.size(); ++n) {
    const double at = double(n) - delay(n);
    const auto whole = std::int64_t(std::floor(at));
    double sum = 0;
    // Takes 96 neighbours: for n = 100 and a delay of 2.5, at is 97.5 and j runs from 50 to 145.
    // Those outside the signal count as zero.
    for (std::int64_t j = whole - half + 1; j <= whole + half; ++j) {
      if (j < 0 || j >= std::int64_t(signal.size()))
        continue;
      const double x = at - double(j);
      const double sinc = x == 0 ? 1 : std::sin(M_PI * x) / (M_PI * x);
      // The Hann window falls to zero at x = ±48, so samples entering or leaving the sum cause no
      // step.
      sum += signal[std::size_t(j)] * sinc * (0.5 + 0.5 * std::cos(M_PI * x / half));
    }
    out[n] = sum;
  }
  return out;
}

}  // namespace quillmere::testing
