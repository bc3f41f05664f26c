// The capture's resampler on its own: any device rate and channel count to 16 kHz mono 16-bit,
// fed in uneven chunks as the sound server hands them over.
#include "dsp/stream_resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <ostream>
#include <vector>

#include "support/signal_analysis.h"

namespace quillmere {
namespace {

// Interleaved float32 frames of a sine, the same in every channel.
std::vector<float> deviceSine(double frequency, std::uint32_t rate, std::uint32_t channels,
                              double seconds) {
  std::vector<float> frames;
  const auto count = std::size_t(seconds * rate);
  for (std::size_t i = 0; i < count; ++i) {
    const float v = float(0.5 * std::sin(2 * std::numbers::pi * frequency * double(i) / rate));
    frames.insert(frames.end(), channels, v);
  }
  return frames;
}

// Through the resampler in chunks of the listed frame counts, over and over.
std::vector<std::int16_t> resample(StreamResampler& resampler, const std::vector<float>& frames,
                                   std::uint32_t channels) {
  constexpr std::size_t chunkFrames[] = {960, 1, 479, 2, 1023, 4096, 7, 882};
  std::vector<std::int16_t> out;
  std::size_t at = 0;
  const std::size_t total = frames.size() / channels;
  for (std::size_t i = 0; at < total; ++i) {
    const std::size_t n = std::min(chunkFrames[i % std::size(chunkFrames)], total - at);
    resampler.process(std::span(frames).subspan(at * channels, n * channels), out);
    at += n;
  }
  return out;
}

struct Device {
  std::uint32_t rate;
  std::uint32_t channels;
  friend void PrintTo(const Device& d, std::ostream* os) {
    *os << d.rate << " Hz, " << d.channels << " channels";
  }
};

class StreamResamplerTest : public ::testing::TestWithParam<Device> {};

// A tone comes out at its level as a clean sine, as long as it went in (less what the filter
// still holds), with nothing broken at any chunk boundary; 7 kHz keeps its level.
TEST_P(StreamResamplerTest, KeepsToneLevelAndLength) {
  const auto [rate, channels] = GetParam();
  for (const double frequency : {1000.0, 7000.0}) {
    SCOPED_TRACE(frequency);
    StreamResampler resampler(rate, channels, 16000);
    const auto out = resample(resampler, deviceSine(frequency, rate, channels, 2), channels);
    // The filter holds back about 3 ms; it never adds samples.
    EXPECT_LE(out.size(), 32000u);
    EXPECT_GE(out.size(), 32000u - 64);
    const auto steady = std::span(out).subspan(1600, 28000);
    EXPECT_NEAR(testing::toneLevelDbfs(steady, frequency, 16000), -6.02, 0.05);
    const auto continuity = testing::checkSineContinuity(steady, frequency, 16000);
    EXPECT_LT(continuity.worstRatio(), 0.002) << continuity.describe();
  }
}

// What lies above the band leaves nothing behind where it would alias to.
TEST_P(StreamResamplerTest, RejectsWhatLiesAboveTheBand) {
  const auto [rate, channels] = GetParam();
  if (rate < 32000)
    GTEST_SKIP() << "12 kHz does not exist at " << rate << " Hz";
  StreamResampler resampler(rate, channels, 16000);
  const auto out = resample(resampler, deviceSine(12000, rate, channels, 2), channels);
  const auto steady = std::span(out).subspan(1600, 28000);
  EXPECT_LT(testing::toneLevelDbfs(steady, 4000, 16000), -100);
  EXPECT_LT(testing::sineLevelDbfs(steady), -90);
}

// At every rate the tool may deliver, from the usual device rates: flat to 0.45 of the rate
// (or of the device's, where that is lower) within 0.5 dB, and what lies above the band more
// than 90 dB down where it would alias to.
TEST(StreamResamplerRates, KeepTheBandAndRejectWhatLiesAbove) {
  for (const std::uint32_t outRate : {8000u, 11025u, 16000u, 22050u, 24000u, 32000u, 48000u}) {
    for (const std::uint32_t inRate : {44100u, 48000u}) {
      SCOPED_TRACE(std::to_string(inRate) + " Hz to " + std::to_string(outRate) + " Hz");
      const double edge = 0.45 * std::min(inRate, outRate);
      for (const double frequency : {1000.0, edge}) {
        StreamResampler resampler(inRate, 1, outRate);
        const auto out = resample(resampler, deviceSine(frequency, inRate, 1, 1), 1);
        const auto steady = std::span(out).subspan(outRate / 10, outRate * 8 / 10);
        EXPECT_NEAR(testing::toneLevelDbfs(steady, frequency, outRate), -6.02, 0.5) << frequency;
      }
      if (inRate <= outRate)
        continue;  // nothing lies above the band
      // Halfway from half the rate to what the device holds (or to the rate): it would fold to
      // the rate less itself.
      const double above = (outRate / 2.0 + std::min(inRate / 2.0, double(outRate))) / 2;
      StreamResampler resampler(inRate, 1, outRate);
      const auto out = resample(resampler, deviceSine(above, inRate, 1, 1), 1);
      const auto steady = std::span(out).subspan(outRate / 10, outRate * 8 / 10);
      EXPECT_LT(testing::toneLevelDbfs(steady, outRate - above, outRate), -90) << above;
    }
  }
}

// Steered while it runs, across the filter lengths a fast or slow clock brings, the resampler
// takes in every frame and puts out as many samples as each stretch's rate says, with no break
// in the tone at any change.
TEST(StreamResamplerSteering, FollowsTheRateWithoutABreak) {
  const std::uint32_t rate = 48000, channels = 2;
  StreamResampler resampler(rate, channels, 16000);
  const double scales[] = {1.0, 1.002, 1.005, 1.008, 1.001, 1.0, 0.996, 0.99, 0.9995, 1.0};
  const auto frames = deviceSine(440, rate, channels, 0.5);
  std::vector<std::int16_t> out;
  double expected = 0;
  for (const double scale : scales) {
    resampler.setRateScale(scale);
    // Once steered it stays on the fine path, where the filter's phase carries over.
    EXPECT_EQ(resampler.steered(), scale != 1.0 || out.size() > 0);
    // The same half second of frames each time: a tone that goes on, since 440 Hz fits it.
    const auto before = out.size();
    const auto piece = resample(resampler, frames, channels);
    out.insert(out.end(), piece.begin(), piece.end());
    expected += 0.5 * 16000 / scale;
    EXPECT_NEAR(double(out.size()), expected, 64) << "after " << (out.size() - before);
  }
  const auto steady = std::span(out).subspan(1600, out.size() - 3200);
  const auto check = testing::checkSineRecurrence(steady, 440, 16000);
  EXPECT_LT(check.worstRatio(), 0.002) << check.describe();
  // Back at the nominal rate, the tone is at its level and frequency.
  const auto last = std::span(out).last(6000);
  EXPECT_NEAR(testing::toneLevelDbfs(last, 440, 16000), -6.02, 0.05);
}

INSTANTIATE_TEST_SUITE_P(Devices, StreamResamplerTest,
                         ::testing::Values(Device{48000, 2}, Device{44100, 1}, Device{96000, 2},
                                           Device{16000, 1}, Device{32000, 6}),
                         [](const auto& info) {
                           return std::to_string(info.param.rate) + "Hz" +
                                  std::to_string(info.param.channels) + "ch";
                         });

}  // namespace
}  // namespace quillmere
