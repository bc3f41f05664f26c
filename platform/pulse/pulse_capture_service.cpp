#include "platform/pulse/pulse_capture_service.h"

#include <algorithm>

#include "platform/pulse/pulse_capture_stream.h"
#include "platform/pulse/pulse_connection.h"

namespace quillmere {

PulseCaptureService::PulseCaptureService() = default;
PulseCaptureService::~PulseCaptureService() = default;

std::shared_ptr<pulse::PulseConnection> PulseCaptureService::connection() {
  std::lock_guard lock(mutex_);
  if (!connection_)
    connection_ = pulse::PulseConnection::connect();
  return connection_;
}

void PulseCaptureService::getShareableContent(bool, bool, ShareableContentCompletion completion) {
  ShareableContent content;
  try {
    auto server = connection();
    pulse::PulseConnection::Lock lock(*server);
    const auto defaults = server->serverInfo();
    for (const auto& sink : server->sinks()) {
      content.displays.push_back({sink.name, sink.description});
    }
    std::stable_partition(content.displays.begin(), content.displays.end(),
                          [&](const Display& d) { return d.id == defaults.defaultSinkName; });
  } catch (const Error& error) {
    completion(std::nullopt, error);
    return;
  }
  completion(std::move(content), std::nullopt);
}

std::shared_ptr<CaptureStream> PulseCaptureService::makeStream(
    const ContentFilter& filter, const StreamConfiguration& configuration) {
  std::shared_ptr<pulse::PulseConnection> server;
  try {
    server = connection();
  } catch (const Error&) {
    // The stream reports the unreachable server when it is used.
  }
  return std::make_shared<pulse::PulseCaptureStream>(std::move(server), filter.display.id,
                                                     configuration);
}

}  // namespace quillmere
