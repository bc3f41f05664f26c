#include "capture/policy/connection_machine.h"

#include <algorithm>

#include "capture/policy/overloaded.h"

namespace quillmere::pulse {

ConnectionMachine::Actions ConnectionMachine::handle(const Event& event) {
  return std::visit(Overloaded{
                        [&](const ContextReady&) -> Actions {
                          switch (state_) {
                            case State::connecting:
                              state_ = State::ready;
                              return {.subscribe = true};
                            case State::lost:
                              if (!attempting_)
                                return {};
                              attempting_ = false;
                              state_ = State::ready;
                              return {.subscribe = true};
                            case State::ready:
                            case State::gone:
                              return {};
                          }
                          return {};
                        },
                        [&](const ContextFailed& e) -> Actions {
                          switch (state_) {
                            case State::connecting:
                              state_ = State::gone;
                              return {.fail = "Could not connect to the sound server: " + e.reason};
                            case State::ready:
                              state_ = State::lost;
                              lostAt_ = e.now;
                              lossReason_ = e.reason;
                              retryDelay_ = settings_.firstRetry;
                              nextAttemptAt_ = e.now + retryDelay_;
                              return {.lost = true};
                            case State::lost:
                              // The attempt failed: the server is not back yet.
                              attempting_ = false;
                              retryDelay_ = std::min(retryDelay_ * 2, settings_.longestRetry);
                              nextAttemptAt_ = e.now + retryDelay_;
                              return {};
                            case State::gone:
                              return {};
                          }
                          return {};
                        },
                        [&](const Tick& e) -> Actions {
                          if (state_ != State::lost)
                            return {};
                          if (e.now - lostAt_ >= settings_.giveUpAfter) {
                            state_ = State::gone;
                            attempting_ = false;
                            return {.fail = "Lost the sound server: " + lossReason_};
                          }
                          if (attempting_ || e.now < nextAttemptAt_)
                            return {};
                          attempting_ = true;
                          return {.attempt = true};
                        },
                    },
                    event);
}

const char* toString(ConnectionMachine::State state) {
  switch (state) {
    case ConnectionMachine::State::connecting:
      return "connecting";
    case ConnectionMachine::State::ready:
      return "ready";
    case ConnectionMachine::State::lost:
      return "lost";
    case ConnectionMachine::State::gone:
      return "gone";
  }
  return "?";
}

}  // namespace quillmere::pulse
