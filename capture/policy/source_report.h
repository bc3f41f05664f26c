#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "capture/policy/connection_machine.h"
#include "capture/policy/route_machine.h"

namespace quillmere::policy {

// What the parent's events channel is told about one source (system audio or the microphone),
// decided from what its route does: which device it records and why, when it is reconnecting
// and back, and each stretch of silence that stood in for it, said once its audio is back. The
// engine tells it what happened and says what it returns. Pure.
class SourceReport {
 public:
  // A source's own report tells every silence that stood in for it. One application's stream,
  // mixed into system audio, tells only what its own audio placed (samples it lost, the time a
  // move took): an application with no stream, or a stream that gives nothing, is that
  // application being quiet.
  enum class Of { source, application };
  explicit SourceReport(Of of = Of::source) : of_(of) {}

  // The route asked for a stream on the device listed as `name`; `named`: whether that is the
  // one the parent named, `anyNamed`: whether the parent named one. Why it records that device
  // now, or nothing when it is the one it recorded (a new stream on it is no switch).
  std::optional<const char*> deviceChosen(const std::string& name, bool named, bool anyNamed);

  // The route's machine went from `before` to `after` while the run goes on.
  enum class Connection { reconnecting, back };
  std::optional<Connection> stateChanged(RouteMachine::State before, RouteMachine::State after);

  // Silence of `samples` stood in from `from` on the source's clock, for `cause`; stretches that
  // follow each other are one gap, with the cause of its start. `byAudio`: the stream's own audio
  // placed it, not the clock going on without it.
  void silence(std::uint64_t from, std::uint64_t samples, const char* cause, bool byAudio);
  struct Gap {
    std::uint64_t from = 0;
    std::uint64_t samples = 0;
    const char* cause = nullptr;
  };
  // The source's audio came (or the run ends): the gap that it ends, if there was one.
  std::optional<Gap> audio();

 private:
  Of of_;
  std::string device_;  // the device last said, by its listed name
  bool namedSeen_ = false;
  bool reconnecting_ = false;
  Gap gap_;
};

// What silence at a tick stands for: the server gone, a live stream that delivered nothing for
// longer than any stall of its own, or no stream at all.
const char* tickSilenceCause(ConnectionMachine::State connection, RouteMachine::State route);

}  // namespace quillmere::policy
