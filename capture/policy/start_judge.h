#pragma once

#include <optional>
#include <span>
#include <string>

#include "capture/policy/route_machine.h"

namespace quillmere::policy {

// How a start is judged, once the server has been looked at: every source records (the start is
// done), one cannot (refused, with why in the user's words), or some are still on their way.
// Pure: the engine tells it how each source stands and carries out the verdict.
struct RouteAtStart {
  RouteMachine::State state;
  bool microphone = false;
  std::string device;       // what it records from
  std::string failure;      // its machine's own failure, if any
  std::string lastFailure;  // why its last stream failed, in the server's words
};

struct StartVerdict {
  enum class Kind { waiting, ready, refused };
  Kind kind = Kind::waiting;
  std::string why;  // refused
  bool operator==(const StartVerdict&) const = default;
};

// `output`: the output the run was asked to capture; `serverError`: why the server went, if it
// did.
StartVerdict judgeStart(std::span<const RouteAtStart> routes, const std::string& output,
                        const std::string& serverError);

}  // namespace quillmere::policy
