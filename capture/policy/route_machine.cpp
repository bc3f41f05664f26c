#include "capture/policy/route_machine.h"

#include <algorithm>

#include "capture/policy/overloaded.h"

namespace quillmere::pulse {

RouteMachine::Actions RouteMachine::handle(const Event& event) {
  if (state_ == State::failed)
    return {};
  return std::visit(Overloaded{
                        [&](const Start& e) -> Actions {
                          if (state_ != State::idle)
                            return {};
                          return startAfresh(e.now);
                        },
                        [&](const Wanted& e) { return onWanted(e); },
                        [&](const StreamReady&) -> Actions {
                          if (state_ == State::creating)
                            state_ = State::ready;
                          return {};
                        },
                        [&](const StreamFailed& e) -> Actions {
                          if (!hasStream())
                            return {};
                          return backOff(e.now);
                        },
                        [&](const StreamBroken& e) -> Actions {
                          if (!hasStream())
                            return {};
                          return fail(e.reason, true);
                        },
                        [&](const Audio& e) -> Actions {
                          if (state_ != State::ready)
                            return {};
                          // Audio is what the watch waits for, and proof that the device takes
                          // streams.
                          lastAudioAt_ = e.now;
                          retryDelay_ = settings_.firstRetry;
                          return {};
                        },
                        [&](const Tick& e) { return onTick(e.now); },
                        [&](const ServerLost&) -> Actions {
                          if (state_ == State::idle || state_ == State::serverLost)
                            return {};
                          const bool hadStream = hasStream();
                          state_ = State::serverLost;
                          return {.retire = hadStream};
                        },
                        [&](const ServerBack& e) -> Actions {
                          if (state_ != State::serverLost)
                            return {};
                          // A server that came back is a new start: the source gets its full time
                          // again.
                          return startAfresh(e.now);
                        },
                        [&](const Stop&) -> Actions {
                          const bool hadStream = hasStream();
                          state_ = State::idle;
                          return {.retire = hadStream};
                        },
                    },
                    event);
}

RouteMachine::Actions RouteMachine::onWanted(const Wanted& wanted) {
  switch (state_) {
    case State::idle:
    case State::serverLost:
    case State::failed:
      return {};  // an answer to a question that no longer matters
    case State::waitingForDevice:
      if (!wanted.device)
        return {};
      return connectTo(*wanted.device);
    case State::creating:
    case State::ready: {
      if (wanted.device == device_)
        return {};
      if (!wanted.device) {
        state_ = State::waitingForDevice;
        retryAt_ = wanted.now + settings_.longestRetry;
        return {.retire = true};
      }
      retryDelay_ = settings_.firstRetry;  // another device gets a fresh start
      Actions actions = connectTo(*wanted.device);
      actions.retire = true;
      return actions;
    }
    case State::backingOff:
      if (!wanted.device) {
        state_ = State::waitingForDevice;
        retryAt_ = wanted.now + settings_.longestRetry;
        return {};
      }
      if (*wanted.device != device_) {
        retryDelay_ = settings_.firstRetry;
        return connectTo(*wanted.device);
      }
      // The device that refused: only once its delay is up.
      return retryDue_ ? connectTo(*wanted.device) : Actions{};
  }
  return {};
}

RouteMachine::Actions RouteMachine::onTick(Micros now) {
  switch (state_) {
    case State::idle:
    case State::serverLost:  // the connection's own watch decides
    case State::failed:
      return {};
    case State::waitingForDevice:
    case State::creating:
    case State::ready:
    case State::backingOff:
      break;
  }
  // Silence since the last audio, whatever was tried meanwhile.
  if (settings_.fatal && now - lastAudioAt_ >= settings_.giveUpAfter) {
    return fail("No audio came from \"" + device_ + "\" for " +
                    std::to_string(settings_.giveUpAfter / 1'000'000) + " seconds",
                hasStream());
  }
  if ((state_ == State::backingOff || state_ == State::waitingForDevice) && now >= retryAt_) {
    // Asked again later too, should this answer never come; a missed device event is caught
    // the same way while waiting.
    retryDue_ = state_ == State::backingOff;
    retryAt_ = now + (state_ == State::backingOff ? retryDelay_ : settings_.longestRetry);
    return {.resolve = true};
  }
  return {};
}

RouteMachine::Actions RouteMachine::startAfresh(Micros now) {
  state_ = State::waitingForDevice;
  lastAudioAt_ = now;
  retryDelay_ = settings_.firstRetry;
  retryAt_ = now + settings_.longestRetry;
  return {.resolve = true};
}

RouteMachine::Actions RouteMachine::backOff(Micros now) {
  state_ = State::backingOff;
  retryDue_ = false;
  retryAt_ = now + retryDelay_;
  retryDelay_ = std::min(retryDelay_ * 2, settings_.longestRetry);
  return {.retire = true};
}

RouteMachine::Actions RouteMachine::connectTo(const std::string& device) {
  state_ = State::creating;
  device_ = device;
  retryDue_ = false;
  return {.connect = device};
}

RouteMachine::Actions RouteMachine::fail(std::string why, bool hadStream) {
  state_ = State::failed;
  failure_ = std::move(why);
  return {.retire = hadStream, .fail = true};
}

const char* toString(RouteMachine::State state) {
  switch (state) {
    case RouteMachine::State::idle:
      return "idle";
    case RouteMachine::State::waitingForDevice:
      return "waitingForDevice";
    case RouteMachine::State::creating:
      return "creating";
    case RouteMachine::State::ready:
      return "ready";
    case RouteMachine::State::backingOff:
      return "backingOff";
    case RouteMachine::State::serverLost:
      return "serverLost";
    case RouteMachine::State::failed:
      return "failed";
  }
  return "?";
}

}  // namespace quillmere::pulse
