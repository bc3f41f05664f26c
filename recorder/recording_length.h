#pragma once

#include <cstdint>
#include <optional>

#include "util/error.h"

namespace quillmere {

// The frames a recording of `seconds` holds at `rate`: round(seconds x rate), 0 for a length
// between -1 ns and 0. Nothing when the length cannot be one: not a number, infinite, -1 ns or
// less, or 2^64 ns or more.
std::optional<std::uint64_t> recordingFrames(double seconds, double rate);

// The error for a recording length that cannot be one.
Error invalidDurationError(double seconds);

}  // namespace quillmere
