#include "capture/policy/session_machine.h"

#include <algorithm>

#include "capture/policy/overloaded.h"

namespace quillmere::policy {

namespace {
constexpr const char* stoppedBeforeStarting = "Capture was stopped before it started";
}

SessionMachine::Actions SessionMachine::handle(const Event& event) {
  return std::visit(
      Overloaded{
          [&](const Start&) -> Actions {
            // Every phase but idle refuses and stays as it is, so a machine serves one session
            // only.
            if (phase_ != Phase::idle)
              return {.completeStart =
                          std::optional<std::string>("Capture has been started already")};
            phase_ = Phase::starting;
            return {.startRoutes = true};
          },
          [&](const Stop& e) -> Actions {
            switch (phase_) {
              case Phase::idle:
                phase_ = Phase::ended;
                return {.completeStop = true};
              case Phase::starting:
                // Two answers are owed here, the start's error and the stop's completion; settle()
                // gives both in one Actions.
                return end(e.now,
                           {.start = true, .startError = stoppedBeforeStarting, .stop = true});
              case Phase::running:
                return end(e.now, {.stop = true});
              case Phase::ending:
                // Added to what is owed already, so a failure noted earlier is still told along
                // with the stop.
                owed_.stop = true;
                return {};
              case Phase::ended:
                return {.completeStop = true};
            }
            return {};
          },
          [&](const Resolved&) -> Actions {
            // RoutesReady is ignored until this is set.
            if (phase_ == Phase::starting)
              resolvedOnce_ = true;
            return {};
          },
          [&](const ResolveFailed& e) -> Actions {
            // Later, a route that waits asks again; only the first look decides the start.
            if (phase_ != Phase::starting || resolvedOnce_)
              return {};
            return end(e.now, {.start = true, .startError = e.why});
          },
          [&](const RoutesReady& e) -> Actions {
            if (phase_ != Phase::starting || !resolvedOnce_)
              return {};
            phase_ = Phase::running;
            // Silence is counted from the moment capture runs; left at 0, the first tick could end
            // the run at once.
            lastSystemAudio_ = lastMicrophoneAudio_ = e.now;
            // The outer optional is set and the inner one empty, which means a start that
            // succeeded.
            return {.startClock = true, .completeStart = std::optional<std::string>()};
          },
          [&](const RouteRefused& e) -> Actions {
            if (phase_ != Phase::starting)
              return {};
            return end(e.now, {.start = true, .startError = e.why});
          },
          [&](const Failed& e) -> Actions {
            if (phase_ == Phase::starting)
              return end(e.now, {.start = true, .startError = e.why});
            if (phase_ == Phase::running)
              return end(e.now, {.failure = e.why});
            return {};
          },
          [&](const Audio& e) -> Actions {
            (e.source == Source::system ? lastSystemAudio_ : lastMicrophoneAudio_) = e.now;
            return {};
          },
          [&](const StreamsEnded&) -> Actions {
            if (phase_ != Phase::ending)
              return {};
            return settle();
          },
          [&](const Tick& e) { return onTick(e); },
      },
      event);
}

SessionMachine::Actions SessionMachine::onTick(const Tick& tick) {
  if (phase_ == Phase::ending) {
    // The server has not answered for every stream: go on without it.
    return tick.now - endingSince_ >= settings_.endingGrace ? settle() : Actions{};
  }
  if (phase_ != Phase::running || tick.serverAway)
    return {};
  const Micros last =
      settings_.bothSources ? std::max(lastSystemAudio_, lastMicrophoneAudio_) : lastSystemAudio_;
  if (tick.now - last < settings_.giveUpAfter)
    return {};
  // Built by appending: GCC 12 at -O3 gives a false -Wrestrict for a literal put in front of a
  // temporary string.
  std::string devices;
  devices.append("\"").append(tick.systemDevice).append("\"");
  if (settings_.bothSources)
    devices.append(" or \"").append(tick.microphoneDevice).append("\"");
  return end(tick.now, {.failure = "No audio came from " + devices + " for " +
                                   std::to_string(settings_.giveUpAfter / 1'000'000) + " seconds"});
}

// Replaces whatever was owed, so it is called only from starting or running, never while already
// ending.
SessionMachine::Actions SessionMachine::end(Micros now, Owed owed) {
  phase_ = Phase::ending;
  endingSince_ = now;
  owed_ = std::move(owed);
  return {.endStreams = true};
}

SessionMachine::Actions SessionMachine::settle() {
  phase_ = Phase::ended;
  Actions actions;
  // Assigning even an empty startError would set the outer optional and read as a successful
  // start, hence the guard.
  if (owed_.start)
    actions.completeStart = owed_.startError;
  actions.completeStop = owed_.stop;
  actions.failRun = owed_.failure;
  owed_ = {};
  return actions;
}

const char* toString(SessionMachine::Phase phase) {
  switch (phase) {
    case SessionMachine::Phase::idle:
      return "idle";
    case SessionMachine::Phase::starting:
      return "starting";
    case SessionMachine::Phase::running:
      return "running";
    case SessionMachine::Phase::ending:
      return "ending";
    case SessionMachine::Phase::ended:
      return "ended";
  }
  return "?";
}

}  // namespace quillmere::policy
