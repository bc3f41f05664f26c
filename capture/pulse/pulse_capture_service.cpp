#include "capture/pulse/pulse_capture_service.h"

#include <algorithm>

#include "capture/pulse/pulse_capture_stream.h"
#include "capture/pulse/server_connection.h"

namespace quillmere {

PulseCaptureService::PulseCaptureService() = default;
PulseCaptureService::~PulseCaptureService() = default;

std::shared_ptr<pulse::ServerConnection> PulseCaptureService::connection() {
  std::lock_guard lock(mutex_);
  if (!connection_)
    connection_ = pulse::ServerConnection::open();
  return connection_;
}

void PulseCaptureService::getShareableContent(bool, bool, ShareableContentCompletion completion) {
  std::shared_ptr<pulse::ServerConnection> server;
  try {
    server = connection();
  } catch (const Error& error) {
    completion(std::nullopt, error);
    return;
  }
  server->whenConnected([server, completion](pulse::OnLoop on, std::optional<Error> error) {
    if (error) {
      completion(std::nullopt, std::move(error));
      return;
    }
    const bool asked = server->requestSnapshot(
        on, [server, completion](pulse::OnLoop on, std::optional<pulse::ServerSnapshot> snapshot) {
          if (!snapshot) {
            completion(std::nullopt, Error(pulse::errorDomain, 2,
                                           "Could not ask the sound server for its devices: " +
                                               server->lastError(on)));
            return;
          }
          ShareableContent content;
          for (const auto& sink : snapshot->sinks)
            content.displays.push_back({sink.name, sink.description});
          std::stable_partition(
              content.displays.begin(), content.displays.end(),
              [&](const Display& d) { return d.id == snapshot->defaultSinkName; });
          completion(std::move(content), std::nullopt);
        });
    if (!asked) {
      completion(std::nullopt,
                 Error(pulse::errorDomain, 2,
                       "Could not ask the sound server for its devices: " + server->lastError(on)));
    }
  });
}

std::shared_ptr<CaptureStream> PulseCaptureService::makeStream(
    const ContentFilter& filter, const StreamConfiguration& configuration) {
  std::shared_ptr<pulse::ServerConnection> server;
  std::optional<Error> unreachable;
  try {
    server = connection();
  } catch (const Error& error) {
    unreachable = error;  // the stream reports it when it is used
  }
  return std::make_shared<pulse::PulseCaptureStream>(std::move(server), std::move(unreachable),
                                                     filter.display, configuration);
}

}  // namespace quillmere
