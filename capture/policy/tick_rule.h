#pragma once

#include <optional>

#include "capture/policy/connection_machine.h"
#include "capture/policy/session_machine.h"
#include "capture/policy/time.h"

namespace quillmere::policy {

// How often the loop ticks. Busy (a usual chunk): while the server is being found again, while a
// session starts or ends, and while any source does not record or its time line fills silence or
// places a stream, so silence keeps the pace of a live stream. Calm (a quarter second, for the
// watches) while every source records. None when no session runs.
struct TickNeeds {
  ConnectionMachine::State connection = ConnectionMachine::State::idle;
  std::optional<SessionMachine::Phase> session;
  bool routeBusy = false;  // a route does not record, or its time line wants busy ticks
  bool silentMix = false;  // only applications are captured, and none plays
};

inline constexpr Micros busyTick = 20'000;
inline constexpr Micros calmTick = 250'000;

Micros tickPeriod(const TickNeeds& needs);

}  // namespace quillmere::policy
