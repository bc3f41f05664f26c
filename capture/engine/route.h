#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/api/capture.h"
#include "capture/engine/backend.h"
#include "capture/policy/route_machine.h"
#include "capture/policy/server_snapshot.h"
#include "capture/policy/timeline.h"
#include "dsp/stream_resampler.h"

namespace quillmere::engine {

// One source on its way from the server to its output: the machine that says what it records
// from, the stream it has (if any) and its resampler, the time line that places its audio, and
// the audio held while a new stream's place is decided. Data on the loop's thread; the engine
// drives it.
struct Route {
  Route(StreamOutputType type, StreamOutput& output, policy::RouteMachine::Settings settings)
      : type(type), output(&output), machine(settings) {}

  const char* name() const {
    return type == StreamOutputType::audio ? "System audio" : "Microphone";
  }

  const StreamOutputType type;
  StreamOutput* output;  // null once the stream object is let go
  policy::RouteMachine machine;
  std::optional<policy::DeviceInfo> wanted;    // from the last look at the server
  StreamId stream = 0;                         // 0: none
  std::unique_ptr<StreamResampler> resampler;  // made from the stream's format once it is ready
  policy::Timeline timeline;
  std::vector<std::int16_t> held;
  std::string lastFailure;  // why the last stream failed, in the server's words
};

}  // namespace quillmere::engine
