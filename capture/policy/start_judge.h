#pragma once

#include <optional>
#include <span>
#include <string>

#include "capture/policy/route_machine.h"

namespace quillmere::policy {

// How a start is judged, once the server has been looked at: every source records (the start is
// done), one cannot (refused, with why in the user's words), or some are still on their way.
// A source records once its stream has delivered audio from the device (what the server marks
// empty, such as a graph's first cycle after a link, is not) and the moment of that audio's first
// sample has come, or once it has been ready for firstAudioWait without any: a device behind a
// loopback or a remapped source may deliver its first audio half a second after its stream is
// ready, and a graph may date it up to a cycle ahead. The clock starts when all are heard, so
// that sample 0 of each holds what it captured (or played) then. Pure: the engine tells it how each
// source stands and carries out the verdict.
struct RouteAtStart {
  RouteMachine::State state;
  bool microphone = false;
  std::string device;       // what it records from
  std::string failure;      // its machine's own failure, if any
  std::string lastFailure;  // why its last stream failed, in the server's words
  bool heard = false;       // ready, and audio from the device has come since
  Micros readySince = 0;    // awake time
  Micros heardFrom = 0;     // the real-clock moment of the first sample heard
};

// Long enough for a null sink's idle render block under a virtual device; a source that has
// not delivered by then (a microphone nothing feeds) starts as silence.
inline constexpr Micros firstAudioWait = 2'000'000;

struct StartVerdict {
  enum class Kind { waiting, ready, refused };
  Kind kind = Kind::waiting;
  std::string why;  // refused
  bool operator==(const StartVerdict&) const = default;
};

// `output`: the output the run was asked to capture; `serverError`: why the server went, if it
// did.
StartVerdict judgeStart(std::span<const RouteAtStart> routes, const std::string& output,
                        const std::string& serverError, Moment now);

}  // namespace quillmere::policy
