#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>

namespace quillmere {

// Takes a microphone's DC offset and rumble out before echo cancellation, 16 kHz int16 in place:
// the second-order filter the canceller's library would apply itself (its coefficients, in
// floating point). Ours runs on every frame, cancelled or passed by, so the microphone never
// steps between filtered and unfiltered.
class HighPassFilter {
 public:
  void apply(std::span<std::int16_t> samples) {
    for (std::int16_t& sample : samples) {
      const double x = sample;
      const double y = b0 * x + b1 * x1_ + b2 * x2_ + a1 * y1_ + a2 * y2_;
      x2_ = x1_;
      x1_ = x;
      y2_ = y1_;
      y1_ = y;
      sample = std::int16_t(std::clamp(std::lround(y), -32768L, 32767L));
    }
  }

 private:
  static constexpr double b0 = 4012.0 / 4096, b1 = -8024.0 / 4096, b2 = 4012.0 / 4096;
  static constexpr double a1 = 8002.0 / 4096, a2 = -3913.0 / 4096;

  double x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;
};

}  // namespace quillmere
