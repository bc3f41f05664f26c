#pragma once

#include <cstdint>

namespace quillmere::policy {

// Monotonic time, and lengths of time, in microseconds.
using Micros = std::int64_t;

// One moment as the capture loop sees it: the monotonic clock, and the loop's awake time, which
// stands still while the process or its loop is held up (stopped, swapped out, a slow write).
// Audio that a source owes is judged on awake time, so a stall of the process itself never
// passes for a source that went quiet.
struct Moment {
  Micros real = 0;
  Micros awake = 0;
};

}  // namespace quillmere::policy
