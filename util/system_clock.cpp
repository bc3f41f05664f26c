#include "util/system_clock.h"

#include <time.h>

namespace quillmere {

namespace {

std::int64_t micros(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return std::int64_t(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

// The other clock read between two reads of the boot clock, against their middle.
std::int64_t offsetTo(clockid_t clock) {
  const std::int64_t before = micros(CLOCK_BOOTTIME);
  const std::int64_t other = micros(clock);
  const std::int64_t after = micros(CLOCK_BOOTTIME);
  return before + (after - before) / 2 - other;
}

}  // namespace

std::int64_t bootMicros() {
  return micros(CLOCK_BOOTTIME);
}

std::int64_t monotonicToBoot() {
  return offsetTo(CLOCK_MONOTONIC);
}

std::int64_t realtimeToBoot() {
  return offsetTo(CLOCK_REALTIME);
}

}  // namespace quillmere
