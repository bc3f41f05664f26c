#pragma once

#include <cstdint>

namespace quillmere {

// Real time as capture counts it, in microseconds: CLOCK_BOOTTIME, which runs on while the
// machine sleeps, so a suspend is time like any other.
std::int64_t bootMicros();

// What to add to a stamp on CLOCK_MONOTONIC (which stands still while the machine sleeps) or on
// the wall clock (CLOCK_REALTIME, which may be set) to put it on CLOCK_BOOTTIME. Read afresh for
// each stamp: the offsets change across a suspend, or when the wall clock is set.
std::int64_t monotonicToBoot();
std::int64_t realtimeToBoot();

}  // namespace quillmere
