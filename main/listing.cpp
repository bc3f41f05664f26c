/*
 * Asks the capture service what it offers and writes one part of the answer to a descriptor as
 * tab-separated lines. Both listing tasks await askContent, which turns the service's callback
 * into a value or a thrown Error, then format the whole list as one string and pass it to
 * writeAll. A failed query therefore leaves the descriptor untouched. The tasks hold the service
 * by reference, so it must outlive them.
 */
#include "main/listing.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/async.h"
#include "util/error.h"
#include "util/printable.h"

namespace quillmere {

namespace {

struct ContentResult {
  std::optional<ShareableContent> content;
  std::optional<Error> error;
};

}  // namespace

std::string applicationLines(const std::vector<RunningApplication>& applications) {
  std::string lines;
  for (const RunningApplication& app : applications) {
    // An id of 0 or below leaves the first field empty but keeps its tab, so the line still splits
    // into three fields.
    lines += (app.processId > 0 ? std::to_string(app.processId) : std::string()) + '\t' +
             printable(app.applicationName) + '\t' + printable(app.binary) + '\n';
  }
  return lines;
}

std::string deviceLines(const std::vector<AudioDevice>& devices) {
  std::string lines;
  for (const AudioDevice& device : devices) {
    lines += std::string(device.kind == AudioDevice::Kind::output ? "output" : "input") + '\t' +
             printable(device.name) + '\t' + printable(device.description) + '\t' +
             (device.isDefault ? "default" : "") + '\n';
  }
  return lines;
}

namespace {

Task<ShareableContent> askContent(CaptureService& service) {
  auto request = awaitOnce<ContentResult>([&service](OnceCompletion<ContentResult> done) {
    service.getShareableContent(
        false, false, [done](std::optional<ShareableContent> content, std::optional<Error> error) {
          done(ContentResult{std::move(content), std::move(error)});
        });
  });
  auto [content, error] = co_await std::move(request);
  // An error wins even if content came with it.
  if (error)
    throw *error;
  co_return content.value_or(ShareableContent{});
}

void writeAll(int fd, const std::string& lines) {
  std::size_t written = 0;
  while (written < lines.size()) {
    const ssize_t n = ::write(fd, lines.data() + written, lines.size() - written);
    if (n >= 0) {
      // A write may take only part: if 4 of 10 bytes go out, the next call starts at offset 4 with
      // 6 left.
      written += std::size_t(n);
    } else if (errno == EAGAIN) {
      pollfd ready{fd, POLLOUT, 0};  // a descriptor the parent made non-blocking
      ::poll(&ready, 1, -1);
    } else if (errno != EINTR) {
      // A closed reader never gets here: SIGPIPE ends the process first.
      throw Error(
          "Quillmere", 3,
          std::string("Could not write the list to standard output: ") + std::strerror(errno));
    }
  }
}

}  // namespace

Task<> listApplications(CaptureService& service, int fd) {
  auto asked = askContent(service);
  const ShareableContent content = co_await std::move(asked);
  writeAll(fd, applicationLines(content.applications));
}

Task<> listDevices(CaptureService& service, int fd) {
  auto asked = askContent(service);
  const ShareableContent content = co_await std::move(asked);
  writeAll(fd, deviceLines(content.devices));
}

}  // namespace quillmere
