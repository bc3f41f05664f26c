#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::testing {

// Sample units per full scale: an int16 sine of amplitude 32768 is 0 dBFS.
inline constexpr double kFullScale = 32768.0;

// A trailing odd byte is ignored.
std::vector<std::int16_t> decodeS16le(std::string_view bytes);
// The first channel of interleaved float32le frames, scaled to 16-bit sample units (1.0 is
// 32767), so a recording at the device's own format can be measured like the tool's output.
std::vector<std::int16_t> decodeF32leChannel(std::string_view bytes, int channels);
// 1.0 becomes 32767; values outside [-1, 1] are clipped.
std::string encodeS16le(std::span<const float> samples);

// amplitude * sin(2 pi f n / rate) for n = firstIndex .. firstIndex + count - 1, so consecutive
// calls continue the same wave.
std::vector<float> sineWave(double frequencyHz, double amplitude, int sampleRate, std::size_t count,
                            std::size_t firstIndex = 0);

double rms(std::span<const std::int16_t> samples);
// 20 log10(amplitude / 32768); -inf for 0.
double amplitudeToDbfs(double amplitude);
// The level of a sine with the same RMS, so a full-scale sine reads 0 dBFS; -inf for silence.
double sineLevelDbfs(std::span<const std::int16_t> samples);

// Peak amplitude, in sample units, of the component at exactly this frequency: a Hann-windowed
// DFT evaluated at that frequency, so there is no scalloping between bins. For a pure sine over
// dozens of periods it is accurate to far better than 0.01 dB.
double toneAmplitude(std::span<const std::int16_t> samples, double frequencyHz, int sampleRate);
double toneLevelDbfs(std::span<const std::int16_t> samples, double frequencyHz, int sampleRate);

// The strongest frequency above DC, to a small fraction of a hertz for a clean tone; 0 for silence.
// Looks at no more than the middle 65536 samples.
double dominantFrequency(std::span<const std::int16_t> samples, int sampleRate);

struct SampleRange {
  std::size_t first = 0;
  std::size_t last = 0;  // inclusive

  std::size_t length() const { return last - first + 1; }
};

// The first and last sample whose magnitude exceeds the threshold; nothing if none does.
std::optional<SampleRange> findAbove(std::span<const std::int16_t> samples, int threshold);

struct SineContinuity {
  double amplitude = 0;      // median of the fitted amplitudes, sample units
  double worstResidual = 0;  // largest |sample - fit|, sample units
  std::size_t worstIndex = 0;

  // Clean paths stay near 1e-3 or below; a dropped or repeated sample of a tone of a few hundred
  // hertz, or a click, gives several percent.
  double worstRatio() const { return amplitude > 0 ? worstResidual / amplitude : 0; }
  std::string describe() const;
};

// Fits a sine of the known frequency (with offset) by least squares over half-overlapping windows
// and reports the worst misfit. Only give it the steady part of a tone: its edges are misfits too.
// A window of 0 picks about 16 ms or three periods, whichever is longer.
SineContinuity checkSineContinuity(std::span<const std::int16_t> samples, double frequencyHz,
                                   int sampleRate, std::size_t window = 0);

// Where a steady sine breaks (a sample lost, repeated or changed, a click, a gap): the worst
// sample of each stretch of windows whose misfit exceeds `ratio` of the sine's amplitude.
std::vector<std::size_t> findSineBreaks(std::span<const std::int16_t> samples, double frequencyHz,
                                        int sampleRate, double ratio = 0.01,
                                        std::size_t window = 0);

// For a tone whose frequency may move slowly (a resampler steered to follow a device's clock),
// where a fit at one frequency would see the drift as a misfit: how far each sample strays from
// what its two neighbours predict, s[n-1] + s[n+1] = 2 cos(w) s[n], relative to the amplitude. A
// drift of a percent barely moves it; a lost, repeated or changed sample raises it to several
// percent.
struct SineRecurrence {
  double amplitude = 0;
  double worstResidual = 0;
  std::size_t worstIndex = 0;

  double worstRatio() const { return amplitude > 0 ? worstResidual / amplitude : 0; }
  std::string describe() const;
};
SineRecurrence checkSineRecurrence(std::span<const std::int16_t> samples, double frequencyHz,
                                   int sampleRate);

}  // namespace quillmere::testing
