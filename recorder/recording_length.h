#pragma once

#include <cstdint>
#include <optional>

#include "platform/error.h"

namespace quillmere {

// The recording length in whole nanoseconds, truncated toward zero; nothing when it cannot be
// formed (not a number, infinite, -1 s or less, 2^64 ns or more).
std::optional<std::uint64_t> waitLengthNanoseconds(double seconds);

// The error for a recording length that cannot be waited.
Error invalidDurationError(double seconds);

}  // namespace quillmere
