#include "capture/policy/source_report.h"

#include <utility>

namespace quillmere::policy {

std::optional<const char*> SourceReport::deviceChosen(const std::string& name, bool named,
                                                      bool anyNamed) {
  if (name == device_)
    return std::nullopt;
  const char* why = "default";
  if (named)
    why = std::exchange(namedSeen_, true) ? "named device back" : "named";
  else if (anyNamed)
    why = "fallback";  // the named one is not there: the default stands in
  else if (!device_.empty())
    why = "default changed";
  device_ = name;
  return why;
}

std::optional<SourceReport::Connection> SourceReport::stateChanged(RouteMachine::State before,
                                                                   RouteMachine::State after) {
  using State = RouteMachine::State;
  // A stream that failed, or a server that went; a switch to another device goes straight to its
  // new stream and is none.
  const bool lost =
      after == State::backingOff || after == State::retrying || after == State::serverLost;
  if ((before == State::ready || before == State::creating) && lost && !reconnecting_) {
    reconnecting_ = true;
    return Connection::reconnecting;
  }
  if (after == State::ready && reconnecting_) {
    reconnecting_ = false;
    return Connection::back;
  }
  return std::nullopt;
}

void SourceReport::silence(std::uint64_t from, std::uint64_t samples, const char* cause,
                           bool byAudio) {
  if (samples == 0 || (of_ == Of::application && !byAudio))
    return;
  if (gap_.samples == 0)
    gap_ = {.from = from, .samples = 0, .cause = cause};
  gap_.samples += samples;
}

std::optional<SourceReport::Gap> SourceReport::audio() {
  if (gap_.samples == 0)
    return std::nullopt;
  return std::exchange(gap_, Gap{});
}

const char* tickSilenceCause(ConnectionMachine::State connection, RouteMachine::State route) {
  if (connection == ConnectionMachine::State::lost ||
      connection == ConnectionMachine::State::retrying || route == RouteMachine::State::serverLost)
    return "server gone";
  return route == RouteMachine::State::ready ? "stall" : "no stream";
}

}  // namespace quillmere::policy
