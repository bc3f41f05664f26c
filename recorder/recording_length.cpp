#include "recorder/recording_length.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace quillmere {

std::optional<std::uint64_t> recordingFrames(double seconds, double rate) {
  // The bounds of a wait in unsigned 64-bit nanoseconds, which lengths have always kept to.
  const double nanoseconds = seconds * 1e9;
  if (!std::isfinite(nanoseconds) || !(nanoseconds > -1.0) ||
      !(nanoseconds < 18446744073709551616.0)) {
    return std::nullopt;
  }
  if (seconds <= 0)
    return 0;
  return static_cast<std::uint64_t>(std::llround(seconds * rate));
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
