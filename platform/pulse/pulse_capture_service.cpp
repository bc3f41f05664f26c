/*
 * Serves capture requests from one PulseAudio server connection, made on first use and shared by
 * later calls and by the streams. Listing copies the server's sinks into displays, and makeStream
 * hands the connection to a new stream. Neither lets a connection error escape: listing passes it
 * to the completion, and makeStream stores it in the stream.
 */
#include "platform/pulse/pulse_capture_service.h"

#include <algorithm>

#include "platform/pulse/pulse_capture_stream.h"
#include "platform/pulse/server_connection.h"

namespace quillmere {

PulseCaptureService::PulseCaptureService() = default;
PulseCaptureService::~PulseCaptureService() = default;

// The mutex keeps two first callers from connecting twice. When connect throws, connection_ stays
// null and the next call tries again.
std::shared_ptr<pulse::ServerConnection> PulseCaptureService::connection() {
  std::lock_guard lock(mutex_);
  if (!connection_)
    connection_ = pulse::ServerConnection::connect();
  return connection_;
}

void PulseCaptureService::getShareableContent(bool, bool, ShareableContentCompletion completion) {
  ShareableContent content;
  try {
    auto server = connection();
    pulse::PulseLoop::Lock lock(server->loop());
    const pulse::ServerSnapshot snapshot = server->snapshot();
    for (const auto& sink : snapshot.sinks)
      content.displays.push_back({sink.name, sink.description});
    // Moves the default sink to the front and keeps the rest in order: a, b, c with default b
    // becomes b, a, c. With no match the order is unchanged.
    std::stable_partition(content.displays.begin(), content.displays.end(),
                          [&](const Display& d) { return d.id == snapshot.defaultSinkName; });
  } catch (const Error& error) {
    completion(std::nullopt, error);
    return;
  }
  // Runs after the try block has released the loop lock, so the completion is not called with it
  // held.
  completion(std::move(content), std::nullopt);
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
  // The stream gets either a server or an error: when connecting failed, server is null and
  // unreachable is set.
  return std::make_shared<pulse::PulseCaptureStream>(std::move(server), std::move(unreachable),
                                                     filter.display.id, configuration);
}

}  // namespace quillmere
