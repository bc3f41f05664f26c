#pragma once

#include <optional>
#include <string>
#include <variant>

#include "capture/policy/route_machine.h"

namespace quillmere::pulse {

// The connection to the sound server as a pure state machine: events in, actions out, and every
// transition in handle(). The first connection either works or fails the start; a connection
// lost later is tried again, with a delay that grows, until the server has been away for
// giveUpAfter.
class ConnectionMachine {
 public:
  enum class State {
    connecting,  // the first connection, not answered yet
    ready,
    lost,  // tried again until giveUpAfter
    gone,  // for good
  };

  struct Settings {
    Micros giveUpAfter = 10'000'000;
    Micros firstRetry = 250'000;
    Micros longestRetry = 1'000'000;
  };

  // The context under way (the first one, or an attempt after a loss) or the live one.
  struct ContextReady {
    Micros now;
  };
  struct ContextFailed {
    Micros now;
    std::string reason;
  };
  struct Tick {
    Micros now;
  };
  using Event = std::variant<ContextReady, ContextFailed, Tick>;

  struct Actions {
    bool subscribe = false;  // a new live context: ask it for device events, then look again
    bool lost = false;       // the live context is gone, and every stream with it
    bool attempt = false;    // start a new context
    std::optional<std::string> fail;  // why the connection is gone for good
    bool operator==(const Actions&) const = default;
  };

  explicit ConnectionMachine(Settings settings) : settings_(settings) {}

  Actions handle(const Event& event);

  State state() const { return state_; }
  bool attemptUnderWay() const { return attempting_; }

 private:
  const Settings settings_;
  State state_ = State::connecting;
  Micros lostAt_ = 0;
  std::string lossReason_;
  bool attempting_ = false;
  Micros nextAttemptAt_ = 0;
  Micros retryDelay_ = 0;
};

const char* toString(ConnectionMachine::State state);

}  // namespace quillmere::pulse
