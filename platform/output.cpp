#include "platform/output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace quillmere {

bool writeAll(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A non-blocking descriptor from the parent: wait until it takes bytes again.
        pollfd ready{fd, POLLOUT, 0};
        ::poll(&ready, 1, -1);
        continue;
      }
      return false;
    }
    bytes = bytes.subspan(std::size_t(written));
  }
  return true;
}

}  // namespace quillmere
