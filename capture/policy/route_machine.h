#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace quillmere::pulse {

// Monotonic time, and lengths of time, in microseconds.
using Micros = std::int64_t;

// What one source (system audio, or the microphone) records from and what it does next: events
// in, actions out, and every transition in handle(). It knows devices by name only; the record
// stream, the server and the clock belong to whoever drives it.
//
// A source wants one device at a time (the default output's monitor, or the default input that
// is not a monitor) and has at most one record stream of its own; a stream it lets go is the
// driver's to retire. A stream that fails is asked for again after a delay that grows while the
// device keeps refusing. A fatal source (system audio) that delivers no audio for giveUpAfter
// fails for good, whatever attempts were made meanwhile; the other one never does.
class RouteMachine {
 public:
  enum class State {
    idle,              // not started, or stopped
    waitingForDevice,  // nothing to record from yet; a device is asked for
    creating,          // a record stream was asked for and the server has not answered
    ready,             // the stream records
    backingOff,        // the last stream failed; the next one waits for retryAt()
    serverLost,        // the connection is gone, and with it every stream
    failed,            // lost for good
  };

  struct Settings {
    bool fatal = false;  // losing this source ends the run
    Micros giveUpAfter = 10'000'000;
    Micros firstRetry = 250'000;
    Micros longestRetry = 4'000'000;
  };

  // The device a source wants now, after a look at the server; none when there is nothing.
  struct Wanted {
    Micros now;
    std::optional<std::string> device;
  };
  struct Start {
    Micros now;
  };
  struct StreamReady {
    Micros now;
  };
  // The server refused the stream, or killed it (its device went, the server ended it).
  struct StreamFailed {
    Micros now;
  };
  // The stream cannot be used by this tool at all (no resampler for its format): lost for good,
  // whatever the source.
  struct StreamBroken {
    Micros now;
    std::string reason;
  };
  struct Audio {
    Micros now;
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

  explicit RouteMachine(Settings settings) : settings_(settings) {}

  Actions handle(const Event& event);

  State state() const { return state_; }
  // The device recorded from, or the last one wanted; empty before the first.
  const std::string& device() const { return device_; }
  // A stream exists, so audio may come: the time line waits a little before it counts a gap.
  bool expectsAudio() const { return state_ == State::ready; }
  bool hasStream() const { return state_ == State::creating || state_ == State::ready; }
  Micros retryAt() const { return retryAt_; }
  // Why a failed source failed.
  const std::string& failure() const { return failure_; }

 private:
  Actions onWanted(const Wanted& wanted);
  Actions onTick(Micros now);
  // Nothing to record from yet, the watch and the retries from the start, and a look at the
  // server.
  Actions startAfresh(Micros now);
  Actions backOff(Micros now);
  Actions connectTo(const std::string& device);
  Actions fail(std::string why, bool hadStream);

  const Settings settings_;
  State state_ = State::idle;
  std::string device_;
  Micros lastAudioAt_ = 0;  // or when the watch last started afresh
  Micros retryDelay_ = 0;
  Micros retryAt_ = 0;
  bool retryDue_ = false;
  std::string failure_;
};

const char* toString(RouteMachine::State state);

}  // namespace quillmere::pulse
