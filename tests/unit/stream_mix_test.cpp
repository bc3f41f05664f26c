// Applications' streams summed on one clock: exact while the sum fits, never clipped when it
// does not, and nobody held back by a stream that lags.
#include "dsp/stream_mix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace quillmere {
namespace {

std::vector<std::int16_t> tone(double frequency, double amplitude, std::size_t n,
                               std::size_t first = 0) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = std::int16_t(
        std::lrint(amplitude * 32767 *
                   std::sin(2 * std::numbers::pi * frequency * double(first + i) / 16000)));
  return out;
}

TEST(StreamMix, SumsExactlyWhatFitsAndWaitsForEverySource) {
  StreamMix mix;
  const auto a = tone(440, 0.3, 320), b = tone(1000, 0.3, 320);
  mix.advance(2, 0);
  mix.add(1, 0, a);
  EXPECT_TRUE(mix.take().empty());  // source 2 has not come that far
  mix.add(2, 0, std::span(b).first(160));
  auto out = mix.take();  // all but the limiter's look ahead (32)
  ASSERT_EQ(out.size(), 160u - 32);
  for (std::size_t i = 0; i < out.size(); ++i)
    ASSERT_EQ(out[i], a[i] + b[i]);
  mix.add(2, 160, std::span(b).subspan(160));
  out = mix.take();
  ASSERT_EQ(out.size(), 160u);
  EXPECT_EQ(out.back(), a[287] + b[287]);
  // Silence moves a source on without adding anything.
  mix.advance(1, 640);
  mix.advance(2, 640);
  out = mix.take();
  EXPECT_EQ(out.size(), 320u);
  EXPECT_TRUE(std::all_of(out.begin() + 32, out.end(), [](auto s) { return s == 0; }));
}

TEST(StreamMix, LoudStreamsTogetherNeverClip) {
  StreamMix mix;
  std::vector<std::int16_t> out;
  for (std::size_t at = 0; at < 16000; at += 320) {
    mix.add(1, at, tone(440, 0.9, 320, at));
    mix.add(2, at, tone(440, 0.9, 320, at));  // in phase: twice full scale unlimited
    const auto piece = mix.take();
    out.insert(out.end(), piece.begin(), piece.end());
  }
  ASSERT_EQ(out.size(), 16000u - 32);
  // Loud, and still a clean 440 Hz sine: clipped tops would show as odd harmonics.
  const auto level = [&](double frequency) {
    double re = 0, im = 0;
    for (std::size_t i = 8000; i < out.size(); ++i) {
      re += out[i] * std::cos(2 * std::numbers::pi * frequency * double(i) / 16000);
      im += out[i] * std::sin(2 * std::numbers::pi * frequency * double(i) / 16000);
    }
    return std::hypot(re, im);
  };
  const auto peak = *std::max_element(out.begin() + 8000, out.end());
  EXPECT_GT(peak, 30000);
  EXPECT_LT(level(1320) / level(440), 0.001);  // the third harmonic 60 dB down
}

TEST(StreamMix, NobodyIsHeldBackByAStreamThatLagsAndSilenceKeepsTheClockWithNone) {
  StreamMix mix(16000);
  mix.add(1, 0, tone(440, 0.3, 8000));
  mix.add(2, 0, tone(1000, 0.3, 160));
  // Source 2 is 7840 samples behind: the mix goes on to 3200 behind source 1.
  EXPECT_EQ(mix.take().size(), 8000u - 3200 - 32);
  // What source 2 brings later for moments gone is left out; the rest is mixed.
  mix.add(2, 160, tone(1000, 0.3, 8000, 160));
  EXPECT_EQ(mix.take().size(), 3200u);
  mix.remove(1);
  mix.remove(2);
  EXPECT_TRUE(mix.empty());
  mix.take(9000);
  EXPECT_EQ(mix.taken(), 9000u);
}

}  // namespace
}  // namespace quillmere
