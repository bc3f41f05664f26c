#include "recorder/wait_length.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace quillmere {

std::optional<std::uint64_t> waitLengthNanoseconds(double seconds) {
  const double p = seconds * 1e9;
  if (!std::isfinite(p) || !(p > -1.0) || !(p < 18446744073709551616.0))
    return std::nullopt;
  if (p <= 0)
    return 0;
  return static_cast<std::uint64_t>(p);
}

Error invalidDurationError(double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", seconds);
  return Error("Quillmere", 2,
               std::string("Invalid duration ") + text +
                   " seconds: the recording length must be a finite number of seconds, "
                   "above -1e-9 and below 18446744073.709551616");
}

}  // namespace quillmere
