/*
 * Decides when to connect, retry and give up, without touching the server or a clock: the caller
 * carries out the returned actions and reports the outcome as Up or Down. Time comes only from the
 * events, so retries and giving up depend on Tick arriving. A loss alternates between lost and
 * retrying until Up arrives or the absence has lasted too long; gone has no way out.
 */
#include "capture/policy/connection_machine.h"

#include <algorithm>

#include "capture/policy/overloaded.h"

namespace quillmere::policy {

ConnectionMachine::Actions ConnectionMachine::handle(const Event& event) {
  return std::visit(Overloaded{
                        [&](const Want&) -> Actions {
                          if (state_ != State::idle)
                            return {};
                          state_ = State::connecting;
                          return {.attempt = true};
                        },
                        [&](const Up& e) -> Actions {
                          // Up counts only while an attempt is under way; `back` tells a recovery
                          // from the first connection.
                          const bool after = state_ == State::retrying;
                          if (state_ != State::connecting && !after)
                            return {};
                          state_ = State::ready;
                          readySince_ = e.now;
                          return {.subscribe = true, .back = after};
                        },
                        [&](const Down& e) { return onDown(e); },
                        [&](const Tick& e) { return onTick(e.now); },
                    },
                    event);
}

ConnectionMachine::Actions ConnectionMachine::onDown(const Down& down) {
  switch (state_) {
    case State::connecting:
      state_ = State::gone;
      reason_ = down.reason;
      return {.fail = "Could not connect to the sound server: " + down.reason};
    // With the default settings, a server lost at 0 s, back at 3 s and down again at 8 s was up
    // for only 5 s, so lostAt_ stays at 0 s and the machine gives up at 10 s.
    case State::ready:
      // A server that came back only for a moment is the same absence as before.
      if (!lostAt_ || down.now - readySince_ >= settings_.stableAfter)
        lostAt_ = down.now;
      state_ = State::lost;
      reason_ = down.reason;
      retryDelay_ = settings_.firstRetry;
      nextAttemptAt_ = down.now + retryDelay_;
      return {.lost = true};
    case State::retrying:
      // Not back yet.
      state_ = State::lost;
      // By default the delays run 250 ms, 500 ms, 1 s, 1 s. reason_ keeps the cause of the loss
      // rather than that of the failed retry, and the final message uses it.
      retryDelay_ = std::min(retryDelay_ * 2, settings_.longestRetry);
      nextAttemptAt_ = down.now + retryDelay_;
      return {};
    case State::idle:
    case State::lost:
    case State::gone:
      return {};
  }
  return {};
}

ConnectionMachine::Actions ConnectionMachine::onTick(Micros now) {
  if (state_ != State::lost && state_ != State::retrying)
    return {};
  // Checked before the retry time and while retrying too, so an attempt that is never answered
  // cannot put off giving up. lostAt_ is set in both states, as they are reached only through a
  // loss.
  if (now - *lostAt_ >= settings_.giveUpAfter) {
    state_ = State::gone;
    return {.fail = "Lost the sound server: " + reason_};
  }
  if (state_ == State::retrying || now < nextAttemptAt_)
    return {};
  state_ = State::retrying;
  return {.attempt = true};
}

const char* toString(ConnectionMachine::State state) {
  switch (state) {
    case ConnectionMachine::State::idle:
      return "idle";
    case ConnectionMachine::State::connecting:
      return "connecting";
    case ConnectionMachine::State::ready:
      return "ready";
    case ConnectionMachine::State::lost:
      return "lost";
    case ConnectionMachine::State::retrying:
      return "retrying";
    case ConnectionMachine::State::gone:
      return "gone";
  }
  return "?";
}

}  // namespace quillmere::policy
