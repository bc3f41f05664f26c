/*
 * Feeds the analysis functions synthetic signals whose level, frequency and faults are known in
 * advance. Most waves pass through the 16-bit encoder and decoder first, so the measurements face
 * real rounding noise and the limits allow for it. The break tests start from a clean tone, damage
 * copies of it at a known index, and require both a clear misfit and a position near that index.
 */
#include "support/signal_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quillmere::testing {
namespace {

std::vector<std::int16_t> quantized(const std::vector<float>& wave) {
  return decodeS16le(encodeS16le(wave));
}

std::vector<std::int16_t> sine(double hz, double amplitude, int rate, std::size_t count) {
  return quantized(sineWave(hz, amplitude, rate, count));
}

TEST(SignalAnalysis, EncodesAndDecodesLittleEndianWithClipping) {
  const std::vector<float> wave{1.0f, -1.0f, 0.25f, 2.0f, -3.0f, 0.0f};
  const std::string bytes = encodeS16le(wave);
  ASSERT_EQ(bytes.size(), 12u);
  // 32767 is 0x7fff and -32767 is 0x8001, each written low byte first.
  EXPECT_EQ(bytes.substr(0, 4), std::string("\xff\x7f\x01\x80", 4));
  EXPECT_EQ(decodeS16le(bytes), (std::vector<std::int16_t>{32767, -32767, 8192, 32767, -32767, 0}));
  // The explicit length is needed because the literal begins with a zero byte. The third byte has
  // no partner and is dropped.
  EXPECT_EQ(decodeS16le(std::string("\x00\x80\x07", 3)), std::vector<std::int16_t>{-32768});
}

TEST(SignalAnalysis, MeasuresLevelAndFrequencyOfPureTones) {
  struct Case {
    double hz;
    double amplitude;
    int rate;
  };
  for (const Case& c : {Case{1000, 0.5, 16000}, Case{997.3, 0.1, 16000}, Case{440, 1.0, 48000},
                        Case{123.4, 0.01, 16000}}) {
    SCOPED_TRACE(::testing::Message() << c.hz << " Hz, amplitude " << c.amplitude);
    const auto samples = sine(c.hz, c.amplitude, c.rate, static_cast<std::size_t>(c.rate));
    // Encoding scales by 32767 while dBFS is relative to 32768; that difference is below 0.001 dB,
    // well inside the tolerance.
    const double expected = 20 * std::log10(c.amplitude);
    EXPECT_NEAR(toneLevelDbfs(samples, c.hz, c.rate), expected, 0.01);
    EXPECT_NEAR(sineLevelDbfs(samples), expected, 0.01);
    EXPECT_NEAR(dominantFrequency(samples, c.rate), c.hz, 0.01);
  }
}

TEST(SignalAnalysis, SeparatesTwoTonesAndFindsTheStronger) {
  const int rate = 16000;
  auto wave = sineWave(440, 0.3, rate, rate);
  const auto other = sineWave(1000, 0.05, rate, rate);
  for (std::size_t i = 0; i < wave.size(); ++i) {
    wave[i] += other[i];
  }
  const auto samples = quantized(wave);
  EXPECT_NEAR(toneLevelDbfs(samples, 440, rate), 20 * std::log10(0.3), 0.01);
  EXPECT_NEAR(toneLevelDbfs(samples, 1000, rate), 20 * std::log10(0.05), 0.01);
  // Nothing sounds at 700 Hz, so a high reading here would be leakage from the tones on either
  // side.
  EXPECT_LT(toneLevelDbfs(samples, 700, rate), -80);
  EXPECT_NEAR(dominantFrequency(samples, rate), 440, 0.01);
}

TEST(SignalAnalysis, SilenceHasNoLevelFrequencyOrRange) {
  const std::vector<std::int16_t> silence(16000, 0);
  EXPECT_EQ(sineLevelDbfs(silence), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(toneLevelDbfs(silence, 1000, 16000), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(dominantFrequency(silence, 16000), 0);
  // The comparison is strict, so even a threshold of 0 finds nothing in zeros.
  EXPECT_FALSE(findAbove(silence, 0));
}

TEST(SignalAnalysis, FindsWhereATonePastTheThresholdStartsAndEnds) {
  std::vector<std::int16_t> samples(1000, 3);
  samples[100] = -500;
  samples[101] = 500;
  samples[899] = 200;
  samples[900] = 100;  // not above the threshold
  const auto range = findAbove(samples, 100);
  ASSERT_TRUE(range);
  EXPECT_EQ(range->first, 100u);
  EXPECT_EQ(range->last, 899u);
  EXPECT_EQ(range->length(), 800u);
}

TEST(SignalAnalysis, ContinuityCheckPassesACleanSineBuiltInPieces) {
  const int rate = 16000;
  auto wave = sineWave(440, 0.5, rate, 5000);
  // Starting at index 5000 continues the phase of the first piece; restarting at 0 would put a
  // jump at the seam.
  const auto rest = sineWave(440, 0.5, rate, 11000, 5000);
  wave.insert(wave.end(), rest.begin(), rest.end());
  const auto result = checkSineContinuity(quantized(wave), 440, rate);
  EXPECT_NEAR(result.amplitude, 0.5 * 32767, 1);
  EXPECT_LT(result.worstRatio(), 1e-3) << result.describe();
}

TEST(SignalAnalysis, ContinuityCheckFindsBrokenSamples) {
  const int rate = 16000;
  const std::size_t fault = 7777;
  const auto clean = sine(440, 0.5, rate, 16000);
  auto dropped = clean;
  dropped.erase(dropped.begin() + fault);
  auto repeated = clean;
  repeated.insert(repeated.begin() + fault, repeated[fault]);
  auto click = clean;
  click[fault] = static_cast<std::int16_t>(click[fault] / 2 + 3000);
  auto gap = clean;
  // 16 zeroed samples, 1 ms at this rate.
  std::fill_n(gap.begin() + fault, 16, 0);

  for (const auto& [name, samples] :
       {std::pair{"dropped", dropped}, std::pair{"repeated", repeated}, std::pair{"click", click},
        std::pair{"gap", gap}}) {
    SCOPED_TRACE(name);
    const auto result = checkSineContinuity(samples, 440, rate);
    EXPECT_GT(result.worstRatio(), 0.02) << result.describe();
    // The largest misfit need not fall on the damaged sample itself, so a quarter of the
    // 256-sample window is allowed.
    EXPECT_NEAR(static_cast<double>(result.worstIndex), static_cast<double>(fault), 64);
    const auto breaks = findSineBreaks(samples, 440, rate);
    // The fault lies inside two half-overlapping windows, yet must be reported once.
    ASSERT_EQ(breaks.size(), 1u);
    EXPECT_NEAR(static_cast<double>(breaks[0]), static_cast<double>(fault), 64);
  }
  EXPECT_TRUE(findSineBreaks(clean, 440, rate).empty());
  auto twice = dropped;
  // The second loss is thousands of samples after the first, far more than one window, so the two
  // are not merged.
  twice.erase(twice.begin() + 12000);
  EXPECT_EQ(findSineBreaks(twice, 440, rate).size(), 2u);
}

// A tone whose frequency glides by half a percent passes the recurrence check; one lost or
// repeated sample, or a click, fails it.
TEST(SignalAnalysis, TheRecurrenceCheckToleratesAGlideAndCatchesABreak) {
  const int rate = 16000;
  std::vector<float> glide;
  double phase = 0;
  for (int n = 0; n < rate * 2; ++n) {
    // The frequency climbs from 440 Hz to about 442.2 Hz at the end.
    const double hz = 440 * (1 + 0.005 * n / (2.0 * rate));
    // Adding up the phase step by step keeps the wave continuous while its frequency changes.
    phase += 2 * std::acos(-1.0) * hz / rate;
    glide.push_back(float(0.25 * std::sin(phase)));
  }
  const auto clean = quantized(glide);
  EXPECT_LT(checkSineRecurrence(clean, 440, rate).worstRatio(), 0.002);
  auto lost = clean;
  lost.erase(lost.begin() + 7000);
  auto repeated = clean;
  repeated.insert(repeated.begin() + 7000, repeated[7000]);
  auto click = clean;
  // The centre sample weighs 2 cos(w), about 1.97 here, so 300 gives a residual near 591. Against
  // an amplitude of about 8192 that is some 7 percent, clear of the 2 percent limit.
  click[7000] = std::int16_t(click[7000] + 300);
  for (const auto* broken : {&lost, &repeated, &click}) {
    const SineRecurrence check = checkSineRecurrence(*broken, 440, rate);
    EXPECT_GT(check.worstRatio(), 0.02) << check.describe();
    EXPECT_NEAR(double(check.worstIndex), 7000, 2);
  }
}

}  // namespace
}  // namespace quillmere::testing
