#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/api/capture.h"
#include "capture/engine/backend.h"
#include "capture/policy/route_machine.h"
#include "capture/policy/server_snapshot.h"
#include "capture/policy/source_report.h"
#include "capture/policy/timeline.h"
#include "dsp/stream_resampler.h"

namespace quillmere::engine {

// What a route records, and where its audio goes.
enum class Role {
  system,       // the default output's monitor: system audio
  reference,    // the same, only as the echo canceller's far end (system audio is applications)
  microphone,   // the default input that is not a monitor
  application,  // one application's stream, mixed into system audio
};

// One source on its way from the server to its output: the machine that says what it records
// from, the stream it has (if any) and its resampler, the time line that places its audio, and
// the audio held while a new stream's place is decided. Data on the loop's thread; the engine
// drives it.
struct Route {
  Route(Role role, std::uint32_t rate, policy::RouteMachine::Settings settings,
        std::uint64_t app = 0)
      : role(role),
        app(app),
        rate(rate),
        machine(settings),
        timeline({.rate = rate}),
        report(role == Role::application ? policy::SourceReport::Of::application
                                         : policy::SourceReport::Of::source) {}

  const char* name() const {
    switch (role) {
      case Role::microphone:
        return "Microphone";
      case Role::application:
        return "Application audio";
      case Role::system:
      case Role::reference:
        break;
    }
    return "System audio";
  }
  // The device an application's route wants: its stream, by the server's id for it.
  static std::string appDevice(std::uint64_t app) { return "app:" + std::to_string(app); }

  const Role role;
  const std::uint64_t app;   // the application stream an application route records
  const std::uint32_t rate;  // of the route's time line: the tool's, or the echo canceller's
  policy::RouteMachine machine;
  std::optional<policy::DeviceInfo> wanted;    // from the last look at the server
  StreamId stream = 0;                         // 0: none
  std::unique_ptr<StreamResampler> resampler;  // made from the stream's format once it is ready
  policy::Timeline timeline;
  std::vector<std::int16_t> held;
  // Audio that came before the clock started, placed once it has: a chunk that came before may
  // hold moments after (a monitor's audio is dated when it plays, a graph's by its cycle's end).
  struct EarlyChunk {
    policy::Moment at;
    std::optional<Micros> capturedAt;
    bool newClock = false;
    std::vector<std::int16_t> samples;
  };
  std::deque<EarlyChunk> early;
  std::string lastFailure;  // why the last stream failed, in the server's words
  // What the parent's events channel is told of the route's source.
  policy::SourceReport report;
  // An application route: whose stream it records.
  std::int64_t appProcess = 0;
  std::string appName;
  // An application route: its key in the mix, and the place of its next sample there.
  int mixKey = 0;
  std::uint64_t mixed = 0;
};

}  // namespace quillmere::engine
