#pragma once

#include <optional>
#include <string>
#include <variant>

#include "capture/policy/time.h"

namespace quillmere::policy {

// What one source records from and what it does next: events in, actions out, every transition
// in handle(). It knows devices by name only; the record stream, the server and the clock
// belong to whoever drives it.
//
// A source wants one device at a time (the default output's monitor, or the default input that
// is not a monitor) and has at most one record stream of its own; a stream it lets go is the
// driver's to end. A stream that fails is asked for again after a delay that grows while the
// device keeps refusing. A stream the tool cannot use at all (a format it cannot resample) ends
// a fatal source; any other waits for another device. A stream that delivered audio and is then
// ended by the server (its device went, the application's stream it follows moved) is replaced
// at once. Whether a source that stays silent ends
// the run is the session's to judge, from the audio it delivers.
class RouteMachine {
 public:
  enum class State {
    idle,              // not started, or stopped
    waitingForDevice,  // nothing to record from; the server is asked now and then
    creating,          // a record stream was asked for and the server has not answered
    ready,             // the stream records
    backingOff,        // the last stream failed; the next waits for retryAt()
    retrying,          // its delay is up: the server was asked which device is wanted now
    unusable,          // the device's stream cannot be used; waiting for another device
    serverLost,        // the connection is gone, and with it every stream
    failed,            // lost for good
  };

  struct Settings {
    bool fatal = false;  // a stream it cannot use ends the run
    Micros firstRetry = 250'000;
    Micros longestRetry = 4'000'000;
  };

  struct Start {
    Micros now;
  };
  // The device the source wants now, after a look at the server; none when there is nothing.
  struct Wanted {
    Micros now;
    std::optional<std::string> device;
  };
  struct StreamReady {
    Micros now;
  };
  // The server refused the stream, or ended it (its device went, the server killed it).
  struct StreamFailed {
    Micros now;
  };
  // The stream cannot be used by this tool (no resampler for its format).
  struct StreamBroken {
    Micros now;
    std::string reason;
  };
  // `from`: the real-clock moment of its first sample from the device, by the server's word or
  // its arrival. `fromDevice` false: the server marked all of it empty (its graph had nothing for
  // the stream), which proves the stream runs but not that the device is heard.
  struct Audio {
    Micros now;
    Micros from = 0;
    bool fromDevice = true;
  };
  struct Tick {
    Micros now;
  };
  struct ServerLost {
    Micros now;
  };
  struct ServerBack {
    Micros now;
  };
  struct Stop {
    Micros now;
  };
  using Event = std::variant<Start, Wanted, StreamReady, StreamFailed, StreamBroken, Audio, Tick,
                             ServerLost, ServerBack, Stop>;

  // In this order: the current stream goes, a new one records from `connect`, the server is
  // asked which device is wanted, the source is lost for good (failure() says why).
  struct Actions {
    bool retire = false;
    std::optional<std::string> connect;
    bool resolve = false;
    bool fail = false;
    bool operator==(const Actions&) const = default;
  };

  RouteMachine() : RouteMachine(Settings{}) {}
  explicit RouteMachine(Settings settings) : settings_(settings) {}

  Actions handle(const Event& event);

  State state() const { return state_; }
  // The device recorded from, or the last one wanted; empty before the first.
  const std::string& device() const { return device_; }
  bool hasStream() const { return state_ == State::creating || state_ == State::ready; }
  Micros retryAt() const { return retryAt_; }
  const std::string& failure() const { return failure_; }
  // Since when the stream records, whether it has delivered audio from the device since, and the
  // moment of the first such sample.
  Micros readySince() const { return readySince_; }
  bool heard() const { return heard_; }
  Micros heardFrom() const { return heardFrom_; }

 private:
  Actions onWanted(const Wanted& wanted);
  Actions onTick(Micros now);
  Actions waitForDevice(Micros now, Actions actions);
  Actions connectTo(const std::string& device, bool retire);

  const Settings settings_;
  State state_ = State::idle;
  std::string device_;
  Micros retryDelay_ = 0;
  Micros retryAt_ = 0;
  std::string failure_;
  Micros readySince_ = 0;
  bool delivered_ = false;  // the stream has delivered since it was ready (empty cycles too)
  bool heard_ = false;      // ... and audio from the device among it
  Micros heardFrom_ = 0;
};

const char* toString(RouteMachine::State state);

}  // namespace quillmere::policy
