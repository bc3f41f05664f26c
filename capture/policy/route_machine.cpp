/*
 * Decides when a recording stream is connected, retired or its device looked up again, and leaves
 * the doing to the caller: handle() takes an event, changes the state and returns the actions. A
 * resolve action asks which device is wanted; the answer comes back as a Wanted event, which
 * onWanted() turns into a connection, a wait or nothing. Ticks ask again once retryAt_ has passed.
 * The retry delay grows while a device keeps refusing.
 */
#include "capture/policy/route_machine.h"

#include <algorithm>
#include <utility>

#include "capture/policy/overloaded.h"

namespace quillmere::policy {

RouteMachine::Actions RouteMachine::handle(const Event& event) {
  // Failed is final: not even Start or Stop leads out of it.
  if (state_ == State::failed)
    return {};
  return std::visit(Overloaded{
                        [&](const Start& e) -> Actions {
                          if (state_ != State::idle)
                            return {};
                          retryDelay_ = settings_.firstRetry;
                          return waitForDevice(e.now, {.resolve = true});
                        },
                        [&](const Wanted& e) { return onWanted(e); },
                        [&](const StreamReady& e) -> Actions {
                          // A late report, for a stream the route has since given up, changes
                          // nothing. Both flags describe one stream, so a new one clears them.
                          if (state_ == State::creating) {
                            state_ = State::ready;
                            readySince_ = e.now;
                            delivered_ = heard_ = false;
                          }
                          return {};
                        },
                        [&](const StreamFailed& e) -> Actions {
                          if (!hasStream())
                            return {};
                          if (state_ == State::ready && delivered_) {
                            // A stream that recorded, ended by the server: its device went, or
                            // the application's stream it follows moved. What is wanted now is
                            // asked at once; every moment waited is audio lost.
                            state_ = State::retrying;
                            // The delay is not doubled here, since the audio delivered has put it
                            // back to the first one. It only sets when onTick() asks again if no
                            // answer comes.
                            retryAt_ = e.now + retryDelay_;
                            return {.retire = true, .resolve = true};
                          }
                          state_ = State::backingOff;
                          retryAt_ = e.now + retryDelay_;
                          // The current delay is used before it doubles: with a first retry of 1 s
                          // and a longest of 5 s, the waits run 1, 2, 4, 5, 5.
                          retryDelay_ = std::min(retryDelay_ * 2, settings_.longestRetry);
                          return {.retire = true};
                        },
                        [&](const StreamBroken& e) -> Actions {
                          if (!hasStream())
                            return {};
                          if (settings_.fatal) {
                            state_ = State::failed;
                            failure_ = e.reason;
                            return {.retire = true, .fail = true};
                          }
                          // Unlike backingOff, this state has no way back to the same device:
                          // ticks keep asking, but only another device, or none, in the answer
                          // moves the route on.
                          state_ = State::unusable;
                          retryAt_ = e.now + settings_.longestRetry;
                          return {.retire = true};
                        },
                        [&](const Audio& e) -> Actions {
                          // Proof that the device takes streams: the next failure starts the delays
                          // afresh.
                          if (state_ == State::ready) {
                            retryDelay_ = settings_.firstRetry;
                            delivered_ = true;
                            // heardFrom_ keeps the value of the stream's first chunk from the
                            // device. A chunk that is not from the device leaves heard_ alone, so
                            // it cannot use up that first place.
                            if (e.fromDevice && !std::exchange(heard_, true))
                              heardFrom_ = e.from;
                          }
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
                          // In any other state this would drop a running stream into waiting
                          // without retiring it.
                          if (state_ != State::serverLost)
                            return {};
                          retryDelay_ = settings_.firstRetry;
                          return waitForDevice(e.now, {.resolve = true});
                        },
                        [&](const Stop&) -> Actions {
                          const bool hadStream = hasStream();
                          // From idle a late Wanted is ignored, and a new Start is accepted.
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
    case State::retrying:
      if (!wanted.device) {
        // When already waiting, retryAt_ is left as it is, so repeated empty answers do not put
        // off the next look.
        if (state_ == State::retrying)
          return waitForDevice(wanted.now, {});
        return {};
      }
      // The same device found while retrying keeps its grown delay, or one that refuses each time
      // would be tried at the shortest delay for ever.
      if (state_ == State::waitingForDevice || *wanted.device != device_)
        retryDelay_ = settings_.firstRetry;  // another device gets a fresh start
      return connectTo(*wanted.device, false);
    case State::creating:
    case State::ready:
      // An empty answer never equals device_, even an empty string, so it goes on to the next
      // check.
      if (wanted.device == device_)
        return {};
      if (!wanted.device)
        return waitForDevice(wanted.now, {.retire = true});
      retryDelay_ = settings_.firstRetry;
      return connectTo(*wanted.device, true);
    case State::backingOff:
    case State::unusable:
      // With the device gone its refusal is forgotten: if it comes back, it is met in
      // waitingForDevice and connected at once.
      if (!wanted.device)
        return waitForDevice(wanted.now, {});
      if (*wanted.device == device_)
        return {};  // the device that refused: only once its delay is up, or never
      retryDelay_ = settings_.firstRetry;
      return connectTo(*wanted.device, false);
  }
  return {};
}

RouteMachine::Actions RouteMachine::onTick(Micros now) {
  switch (state_) {
    case State::backingOff:
      if (now < retryAt_)
        return {};
      // The change of state is what lets onWanted() connect to the refusing device again; in
      // backingOff the same answer would be ignored.
      state_ = State::retrying;
      // Asked again later too, should this answer never come.
      retryAt_ = now + retryDelay_;
      return {.resolve = true};
    case State::waitingForDevice:
    case State::retrying:
    case State::unusable:
      // A device event that was missed is caught this way.
      if (now < retryAt_)
        return {};
      // The state stays as it is and only the next look is set: soon for a retry, at the longest
      // interval for the other two.
      retryAt_ = now + (state_ == State::retrying ? retryDelay_ : settings_.longestRetry);
      return {.resolve = true};
    case State::idle:
    case State::creating:
    case State::ready:
    case State::serverLost:
    case State::failed:
      return {};
  }
  return {};
}

// Passes the caller's actions through, so each caller says whether to look up the device now or
// retire a stream. The next look is longestRetry away, whatever retryDelay_ has grown to.
RouteMachine::Actions RouteMachine::waitForDevice(Micros now, Actions actions) {
  state_ = State::waitingForDevice;
  retryAt_ = now + settings_.longestRetry;
  return actions;
}

// Leaves retryDelay_ alone, so callers reset it first where the device deserves a fresh start.
// device_ outlives the stream: later answers are compared with it to recognise a device that
// refused.
RouteMachine::Actions RouteMachine::connectTo(const std::string& device, bool retire) {
  state_ = State::creating;
  device_ = device;
  return {.retire = retire, .connect = device};
}

// With no default case, a compiler that checks switches over enums can point out a state added
// without a name; the last return is for values outside the enum.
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
    case RouteMachine::State::retrying:
      return "retrying";
    case RouteMachine::State::unusable:
      return "unusable";
    case RouteMachine::State::serverLost:
      return "serverLost";
    case RouteMachine::State::failed:
      return "failed";
  }
  return "?";
}

}  // namespace quillmere::policy
