#pragma once

#include <optional>
#include <string>
#include <variant>

#include "capture/policy/time.h"

namespace quillmere::policy {

// The connection to the sound server as a pure state machine: events in, actions out, every
// transition in handle(). Nobody connects until asked. The first connection either works or
// fails the start; one lost later is tried again, with a delay that grows, until the server has
// been away for giveUpAfter. A server that comes back and goes again before it has stayed for
// stableAfter is still the same absence: its clock is not started afresh, so a server that
// keeps coming and going is given up on too.
class ConnectionMachine {
 public:
  enum class State {
    idle,        // nobody has asked for the server yet
    connecting,  // the first connection, not answered yet
    ready,
    lost,      // waiting to try again
    retrying,  // an attempt after a loss, not answered yet
    gone,      // for good
  };

  struct Settings {
    Micros giveUpAfter = 10'000'000;
    Micros stableAfter = 10'000'000;
    Micros firstRetry = 250'000;
    Micros longestRetry = 1'000'000;
  };

  // Someone needs the server.
  struct Want {
    Micros now;
  };
  // The connection under way (the first, or an attempt after a loss) is ready.
  struct Up {
    Micros now;
  };
  // The connection under way failed, or the live one died.
  struct Down {
    Micros now;
    std::string reason;
  };
  struct Tick {
    Micros now;
  };
  using Event = std::variant<Want, Up, Down, Tick>;

  struct Actions {
    bool attempt = false;    // start a new connection
    bool subscribe = false;  // a new live connection: ask it for device events, then look again
    bool lost = false;       // the live connection is gone, and every stream with it
    bool back = false;       // a live connection again after a loss
    std::optional<std::string> fail;  // why the connection is gone for good
    bool operator==(const Actions&) const = default;
  };

  ConnectionMachine() : ConnectionMachine(Settings{}) {}
  explicit ConnectionMachine(Settings settings) : settings_(settings) {}

  Actions handle(const Event& event);

  State state() const { return state_; }
  // Why the server was lost, or could not be reached.
  const std::string& reason() const { return reason_; }

 private:
  Actions onDown(const Down& down);
  Actions onTick(Micros now);

  const Settings settings_;
  State state_ = State::idle;
  std::string reason_;
  Micros readySince_ = 0;
  std::optional<Micros> lostAt_;  // when the current absence began
  Micros nextAttemptAt_ = 0;
  Micros retryDelay_ = 0;
};

const char* toString(ConnectionMachine::State state);

}  // namespace quillmere::policy
