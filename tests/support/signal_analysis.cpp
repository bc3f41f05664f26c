/*
 * Turns raw PCM bytes into 16-bit samples and measures them: level, strength of a tone, its
 * frequency, and the places where a steady sine breaks. Spectral measurements window the samples
 * first and then evaluate a DFT sum at a chosen frequency; the frequency search takes a coarse
 * peak from an FFT and refines it with that sum. The continuity checks share one pass of
 * least-squares fits over overlapping windows, whereas the recurrence check compares neighbouring
 * samples and needs no fit. Nothing is kept between calls, and measured amplitudes stay in 16-bit
 * sample units until converted to dBFS.
 */
#include "support/signal_analysis.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <numbers>
#include <sstream>

namespace quillmere::testing {

namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;

// Rises from 0 at the first sample to 1 in the middle and back to 0 at the last: 0, 0.5, 1, 0.5, 0
// for a size of 5. Sizes below 2 get a flat weight, since size - 1 would be zero or wrap around.
double hann(std::size_t n, std::size_t size) {
  return size < 2 ? 1.0
                  : 0.5 - 0.5 * std::cos(kTwoPi * static_cast<double>(n) /
                                         static_cast<double>(size - 1));
}

// |windowed DFT| at any frequency, normalised so a sine of amplitude A reads A.
double windowedAmplitude(std::span<const double> windowed, double windowSum, double frequencyHz,
                         int sampleRate) {
  const double step = kTwoPi * frequencyHz / sampleRate;
  std::complex<double> sum;
  for (std::size_t n = 0; n < windowed.size(); ++n) {
    sum += windowed[n] * std::polar(1.0, -step * static_cast<double>(n));
  }
  // A real sine splits evenly between its positive and negative frequency, so the sum reaches A /
  // 2 times the window's sum; the factor 2 and the division undo both.
  return 2 * std::abs(sum) / windowSum;
}

// Also hands back the sum of the weights, which windowedAmplitude() needs to cancel the window's
// gain.
std::vector<double> applyHann(std::span<const std::int16_t> samples, double& windowSum) {
  std::vector<double> windowed(samples.size());
  windowSum = 0;
  for (std::size_t n = 0; n < samples.size(); ++n) {
    const double w = hann(n, samples.size());
    windowed[n] = w * samples[n];
    windowSum += w;
  }
  return windowed;
}

// In-place radix-2 FFT; the size is a power of two.
void fft(std::vector<std::complex<double>>& data) {
  const std::size_t size = data.size();
  // Bit-reversal reordering: j counts upwards with its bits mirrored, the inner loop carrying from
  // the top bit down. For a size of 8, i = 1 pairs with j = 4 and i = 3 with j = 6.
  for (std::size_t i = 1, j = 0; i < size; ++i) {
    std::size_t bit = size >> 1;
    for (; (j & bit) != 0; bit >>= 1) {
      j ^= bit;
    }
    j ^= bit;
    // Each pair comes up twice, once from either side; swapping only when i < j keeps the second
    // visit from undoing the first.
    if (i < j) {
      std::swap(data[i], data[j]);
    }
  }
  // Each pass merges neighbouring transforms of length / 2 into transforms of the full length, so
  // the shorter ones must be finished first.
  for (std::size_t length = 2; length <= size; length <<= 1) {
    const auto root = std::polar(1.0, -kTwoPi / static_cast<double>(length));
    for (std::size_t start = 0; start < size; start += length) {
      std::complex<double> twiddle = 1;
      for (std::size_t k = 0; k < length / 2; ++k) {
        const auto even = data[start + k];
        const auto odd = data[start + k + length / 2] * twiddle;
        data[start + k] = even + odd;
        data[start + k + length / 2] = even - odd;
        twiddle *= root;
      }
    }
  }
}

struct WindowFit {
  double amplitude = 0;
  double worstResidual = 0;
  // Counted from the start of the fitted window, not of the recording.
  std::size_t worstOffset = 0;
};

// Least-squares fit of a sin + b cos + c, solved from the 3x3 normal equations by Cramer's rule.
WindowFit fitSine(std::span<const std::int16_t> samples, double step) {
  // m sums the products of the basis functions and v their products with the samples; solving m *
  // coefficient = v gives the least-squares fit.
  std::array<std::array<double, 3>, 3> m{};
  std::array<double, 3> v{};
  for (std::size_t n = 0; n < samples.size(); ++n) {
    const std::array<double, 3> basis{std::sin(step * n), std::cos(step * n), 1.0};
    for (std::size_t i = 0; i < 3; ++i) {
      for (std::size_t j = 0; j < 3; ++j) {
        m[i][j] += basis[i] * basis[j];
      }
      v[i] += basis[i] * samples[n];
    }
  }
  const auto det = [](const std::array<std::array<double, 3>, 3>& a) {
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
           a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  };
  const double whole = det(m);
  std::array<double, 3> coefficient{};
  for (std::size_t column = 0; column < 3; ++column) {
    auto replaced = m;
    for (std::size_t row = 0; row < 3; ++row) {
      replaced[row][column] = v[row];
    }
    // A zero determinant means the basis functions cannot be told apart, for example at step 0,
    // where the sine is 0 throughout. The coefficients then stay 0 instead of becoming a division
    // by zero.
    coefficient[column] = whole != 0 ? det(replaced) / whole : 0;
  }

  WindowFit fit;
  // Sine and cosine parts combine whatever the phase: parts of 3 and 4 give an amplitude of 5. The
  // constant offset is left out.
  fit.amplitude = std::hypot(coefficient[0], coefficient[1]);
  for (std::size_t n = 0; n < samples.size(); ++n) {
    const double model =
        coefficient[0] * std::sin(step * n) + coefficient[1] * std::cos(step * n) + coefficient[2];
    const double residual = std::abs(samples[n] - model);
    if (residual > fit.worstResidual) {
      fit.worstResidual = residual;
      fit.worstOffset = n;
    }
  }
  return fit;
}

}  // namespace

std::vector<std::int16_t> decodeS16le(std::string_view bytes) {
  std::vector<std::int16_t> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Going through uint8_t stops a byte of 0x80 or more from being sign-extended into the other
    // half. Bytes 00 80 give 0x8000, which is -32768.
    const auto low = static_cast<std::uint8_t>(bytes[2 * i]);
    const auto high = static_cast<std::uint8_t>(bytes[2 * i + 1]);
    samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
  }
  return samples;
}

std::vector<std::int16_t> decodeF32leChannel(std::string_view bytes, int channels) {
  // The memcpy below takes the bytes in the machine's own order, which matches the little-endian
  // input only on such a machine.
  static_assert(std::endian::native == std::endian::little);
  // The stride from one first-channel sample to the next; channels must be at least 1, as this is
  // a divisor. An incomplete last frame is dropped.
  const std::size_t frame = sizeof(float) * static_cast<std::size_t>(channels);
  std::vector<std::int16_t> samples(bytes.size() / frame);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    float value = 0;
    std::memcpy(&value, bytes.data() + i * frame, sizeof value);
    // Clamping comes before the narrowing, so an overloaded sample sticks at the limit instead of
    // wrapping to the opposite sign.
    samples[i] = static_cast<std::int16_t>(
        std::lround(std::clamp(double(value) * 32767.0, -32768.0, 32767.0)));
  }
  return samples;
}

std::string encodeS16le(std::span<const float> samples) {
  std::string bytes(samples.size() * 2, '\0');
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const float clipped = std::clamp(samples[i], -1.0f, 1.0f);
    const auto value =
        static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lrint(clipped * 32767.0f)));
    bytes[2 * i] = static_cast<char>(value & 0xff);
    bytes[2 * i + 1] = static_cast<char>(value >> 8);
  }
  return bytes;
}

std::vector<float> sineWave(double frequencyHz, double amplitude, int sampleRate, std::size_t count,
                            std::size_t firstIndex) {
  std::vector<float> wave(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Whole cycles are dropped first so long waves keep their precision.
    const double cycles =
        std::fmod(frequencyHz * static_cast<double>(firstIndex + i) / sampleRate, 1.0);
    wave[i] = static_cast<float>(amplitude * std::sin(kTwoPi * cycles));
  }
  return wave;
}

double rms(std::span<const std::int16_t> samples) {
  if (samples.empty()) {
    return 0;
  }
  double sum = 0;
  for (const std::int16_t sample : samples) {
    sum += static_cast<double>(sample) * sample;
  }
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

double amplitudeToDbfs(double amplitude) {
  return amplitude > 0 ? 20 * std::log10(amplitude / kFullScale)
                       : -std::numeric_limits<double>::infinity();
}

double sineLevelDbfs(std::span<const std::int16_t> samples) {
  // A sine of amplitude A has an RMS of A / sqrt(2), so this factor recovers the amplitude.
  return amplitudeToDbfs(rms(samples) * std::numbers::sqrt2);
}

double toneAmplitude(std::span<const std::int16_t> samples, double frequencyHz, int sampleRate) {
  if (samples.empty()) {
    return 0;
  }
  double windowSum = 0;
  const auto windowed = applyHann(samples, windowSum);
  return windowedAmplitude(windowed, windowSum, frequencyHz, sampleRate);
}

double toneLevelDbfs(std::span<const std::int16_t> samples, double frequencyHz, int sampleRate) {
  return amplitudeToDbfs(toneAmplitude(samples, frequencyHz, sampleRate));
}

double dominantFrequency(std::span<const std::int16_t> samples, int sampleRate) {
  if (samples.size() < 16) {
    return 0;
  }
  // The FFT needs a power of two: 16000 samples use 8192, starting at (16000 - 8192) / 2 = 3904.
  // Taking the middle keeps away from the edges of a recording.
  const std::size_t size = std::min<std::size_t>(std::bit_floor(samples.size()), 65536);
  const auto segment = samples.subspan((samples.size() - size) / 2, size);
  double windowSum = 0;
  const auto windowed = applyHann(segment, windowSum);

  std::vector<std::complex<double>> spectrum(windowed.begin(), windowed.end());
  fft(spectrum);
  // Bins 0 and 1 carry the window's view of any DC offset.
  std::size_t peak = 0;
  double peakMagnitude = 0;
  // The spectrum of real samples is mirrored above size / 2, so the upper half adds nothing.
  for (std::size_t bin = 2; bin <= size / 2; ++bin) {
    if (std::abs(spectrum[bin]) > peakMagnitude) {
      peakMagnitude = std::abs(spectrum[bin]);
      peak = bin;
    }
  }
  if (peakMagnitude == 0) {
    return 0;
  }

  // The Hann main lobe is unimodal within a bin of the peak: refine by golden-section search.
  const double binHz = static_cast<double>(sampleRate) / static_cast<double>(size);
  // One bin to each side of the peak encloses the true maximum. At 16000 Hz and 8192 samples a bin
  // is about 1.95 Hz.
  double low = (static_cast<double>(peak) - 1) * binHz;
  double high = (static_cast<double>(peak) + 1) * binHz;
  // The golden ratio satisfies ratio * ratio = 1 - ratio, so after each cut one of the two inner
  // points lands where the new bracket needs it. Each step therefore costs one new DFT sum, and
  // about 21 steps reach the limit.
  const double ratio = (std::sqrt(5.0) - 1) / 2;
  const auto magnitude = [&](double hz) {
    return windowedAmplitude(windowed, windowSum, hz, sampleRate);
  };
  double a = high - ratio * (high - low);
  double b = low + ratio * (high - low);
  double magnitudeA = magnitude(a);
  double magnitudeB = magnitude(b);
  while (high - low > binHz * 1e-4) {
    if (magnitudeA < magnitudeB) {
      low = a;
      a = b;
      magnitudeA = magnitudeB;
      b = low + ratio * (high - low);
      magnitudeB = magnitude(b);
    } else {
      high = b;
      b = a;
      magnitudeB = magnitudeA;
      a = high - ratio * (high - low);
      magnitudeA = magnitude(a);
    }
  }
  return (low + high) / 2;
}

std::optional<SampleRange> findAbove(std::span<const std::int16_t> samples, int threshold) {
  // The sample is promoted to int before abs, so -32768 gives 32768 without overflow.
  const auto loud = [threshold](std::int16_t sample) { return std::abs(sample) > threshold; };
  const auto first = std::ranges::find_if(samples, loud);
  if (first == samples.end()) {
    return std::nullopt;
  }
  // Searching backwards yields a reverse iterator, whose distance to rend() is the index plus one.
  // With the last loud sample at 899, that distance is 900, hence the - 1 below.
  const auto last = std::ranges::find_if(samples.rbegin(), samples.rend(), loud);
  return SampleRange{static_cast<std::size_t>(first - samples.begin()),
                     static_cast<std::size_t>(samples.rend() - last - 1)};
}

std::string SineContinuity::describe() const {
  std::ostringstream text;
  text << "sine amplitude " << amplitude << ", worst misfit " << worstResidual << " ("
       << worstRatio() << " of the amplitude) at sample " << worstIndex;
  return text.str();
}

namespace {

struct PlacedFit {
  std::size_t start;
  WindowFit fit;
};

// Sines fitted over half-overlapping windows: a break that falls on one window's edge is inside
// the next one.
std::vector<PlacedFit> fitWindows(std::span<const std::int16_t> samples, double frequencyHz,
                                  int sampleRate, std::size_t& window) {
  if (window == 0) {
    // At 16000 Hz, a 440 Hz tone gets 256 samples, since three periods are just 110; a 100 Hz tone
    // gets 480. The choice is written back to the caller, which may need the real width.
    window = static_cast<std::size_t>(
        std::ceil(std::max(0.016 * sampleRate, 3.0 * sampleRate / frequencyHz)));
  }
  window = std::min(window, samples.size());
  std::vector<PlacedFit> fits;
  if (window < 8) {
    return fits;
  }
  const double step = kTwoPi * frequencyHz / sampleRate;
  const std::size_t hop = std::max<std::size_t>(window / 2, 1);
  for (std::size_t start = 0;; start += hop) {
    // The last window is pulled back to end exactly at the last sample. For 1000 samples and a
    // window of 256, the starts run 0, 128, ... 640 and then 744 instead of 768.
    start = std::min(start, samples.size() - window);
    fits.push_back({start, fitSine(samples.subspan(start, window), step)});
    if (start + window >= samples.size()) {
      break;
    }
  }
  return fits;
}

// The median keeps a few windows spoilt by a break from shifting the reference amplitude. It needs
// at least one fit; for an even count it takes the upper of the two middle values.
double medianAmplitude(const std::vector<PlacedFit>& fits) {
  std::vector<double> amplitudes;
  for (const auto& placed : fits) {
    amplitudes.push_back(placed.fit.amplitude);
  }
  std::ranges::nth_element(amplitudes, amplitudes.begin() + amplitudes.size() / 2);
  return amplitudes[amplitudes.size() / 2];
}

}  // namespace

SineContinuity checkSineContinuity(std::span<const std::int16_t> samples, double frequencyHz,
                                   int sampleRate, std::size_t window) {
  const auto fits = fitWindows(samples, frequencyHz, sampleRate, window);
  SineContinuity result;
  // Input too short to fit leaves everything at zero, so worstRatio() is 0 as well.
  if (fits.empty()) {
    return result;
  }
  for (const auto& [start, fit] : fits) {
    if (fit.worstResidual > result.worstResidual) {
      result.worstResidual = fit.worstResidual;
      result.worstIndex = start + fit.worstOffset;
    }
  }
  result.amplitude = medianAmplitude(fits);
  return result;
}

std::vector<std::size_t> findSineBreaks(std::span<const std::int16_t> samples, double frequencyHz,
                                        int sampleRate, double ratio, std::size_t window) {
  const auto fits = fitWindows(samples, frequencyHz, sampleRate, window);
  std::vector<std::size_t> breaks;
  if (fits.empty()) {
    return breaks;
  }
  // With a ratio of 0.01 and a median amplitude of 16000, a misfit above 160 counts as a break.
  const double limit = ratio * medianAmplitude(fits);
  for (const auto& [start, fit] : fits) {
    if (fit.worstResidual <= limit) {
      continue;
    }
    const std::size_t at = start + fit.worstOffset;
    // Overlapping windows see the same break.
    if (!breaks.empty() && at < breaks.back() + window) {
      continue;
    }
    // A recorded index absorbs later finds less than one window past it, so two breaks closer
    // together than that are reported as one.
    breaks.push_back(at);
  }
  return breaks;
}

std::string SineRecurrence::describe() const {
  return "worst residual " + std::to_string(worstResidual) + " at sample " +
         std::to_string(worstIndex) + " against an amplitude of " + std::to_string(amplitude);
}

SineRecurrence checkSineRecurrence(std::span<const std::int16_t> samples, double frequencyHz,
                                   int sampleRate) {
  SineRecurrence result;
  if (samples.size() < 3)
    return result;
  result.amplitude = std::sqrt(2.0) * rms(samples);
  // For a pure sine the residual is zero up to rounding. One sample off by e shows as e at both
  // neighbours and as twoCos * e at itself, nearly 2e for low tones, so the worst index is the
  // changed sample.
  const double twoCos = 2 * std::cos(2 * std::numbers::pi * frequencyHz / sampleRate);
  for (std::size_t n = 1; n + 1 < samples.size(); ++n) {
    const double residual =
        std::abs(double(samples[n - 1]) + double(samples[n + 1]) - twoCos * double(samples[n]));
    if (residual > result.worstResidual) {
      result.worstResidual = residual;
      result.worstIndex = n;
    }
  }
  return result;
}

}  // namespace quillmere::testing
