#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "capture/policy/time.h"

namespace quillmere::policy {

// One capture session from its start to its end, as a pure machine: events in, actions out,
// every transition in handle(). It starts the routes, says when capture runs (every route
// records, after a first look at the server), watches that audio keeps coming, and ends every
// stream on the server before it completes a stop or tells why capture cannot go on.
//
// The watch: with system audio alone (a stream, a recording), system audio that delivers
// nothing for giveUpAfter ends the run. With both sources, a source that stalls while the other
// delivers is silence on the clock; the run ends only when neither delivers for giveUpAfter.
// It counts from the last audio, whatever was tried meanwhile. System audio that is only named
// applications is not watched: none of them playing is no fault.
class SessionMachine {
 public:
  enum class Phase { idle, starting, running, ending, ended };
  enum class Source { system, microphone };

  struct Settings {
    bool bothSources = false;
    // Whether system audio's silence counts (not when it is only what named applications play,
    // which may be nothing for hours).
    bool watchSystem = true;
    Micros giveUpAfter = 10'000'000;
    // How long streams that are ending may keep the server from answering before the end goes
    // on without its answer.
    Micros endingGrace = 2'000'000;
  };

  struct Start {
    Micros now;
  };
  struct Stop {
    Micros now;
  };
  // A first look at the server has been given to every route.
  struct Resolved {
    Micros now;
  };
  // The server could not say what it offers.
  struct ResolveFailed {
    Micros now;
    std::string why;
  };
  // Starting: every route records.
  struct RoutesReady {
    Micros now;
  };
  // Starting: a route cannot start (no device, a refusing one, a lost server).
  struct RouteRefused {
    Micros now;
    std::string why;
  };
  // A route is lost for good, or the server is.
  struct Failed {
    Micros now;
    std::string why;
  };
  struct Audio {
    Micros now;
    Source source;
  };
  // The server holds none of the session's streams any more.
  struct StreamsEnded {
    Micros now;
  };
  // With the devices the sources record from, to name them when audio stops coming. While the
  // server is away the connection's own watch decides, in its own words.
  struct Tick {
    Micros now;
    std::string_view systemDevice;
    std::string_view microphoneDevice;
    bool serverAway = false;
  };
  using Event = std::variant<Start, Stop, Resolved, ResolveFailed, RoutesReady, RouteRefused,
                             Failed, Audio, StreamsEnded, Tick>;

  struct Actions {
    bool startRoutes = false;  // the routes start: each looks for its device
    bool startClock = false;   // the one instant every source's time line starts from
    bool endStreams = false;   // every route stops, and its stream ends on the server
    // Complete the start: with nothing when capture runs, else with why not.
    std::optional<std::optional<std::string>> completeStart;
    bool completeStop = false;
    std::optional<std::string> failRun;  // capture cannot go on: say why
    bool operator==(const Actions&) const = default;
  };

  SessionMachine() : SessionMachine(Settings{}) {}
  explicit SessionMachine(Settings settings) : settings_(settings) {}

  Actions handle(const Event& event);

  Phase phase() const { return phase_; }
  bool resolvedOnce() const { return resolvedOnce_; }
  // Starting or running: the routes follow the server.
  bool live() const { return phase_ == Phase::starting || phase_ == Phase::running; }

 private:
  // What is owed once every stream has ended.
  struct Owed {
    bool start = false;
    std::optional<std::string> startError;
    bool stop = false;
    std::optional<std::string> failure;
  };

  Actions end(Micros now, Owed owed);
  Actions settle();
  Actions onTick(const Tick& tick);

  const Settings settings_;
  Phase phase_ = Phase::idle;
  bool resolvedOnce_ = false;
  Micros lastSystemAudio_ = 0;
  Micros lastMicrophoneAudio_ = 0;
  Micros endingSince_ = 0;
  Owed owed_;
};

const char* toString(SessionMachine::Phase phase);

}  // namespace quillmere::policy
