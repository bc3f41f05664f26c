#include "io/write_all.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace quillmere {

int writeAll(int fd, std::span<const std::byte> bytes) {
  return writeAll(fd, {bytes});
}

int writeAll(int fd, std::initializer_list<std::span<const std::byte>> pieces) {
  constexpr std::size_t maxPieces = 4;
  iovec vectors[maxPieces];
  std::size_t count = 0;
  for (const auto& piece : pieces) {
    if (!piece.empty() && count < maxPieces)
      vectors[count++] = {const_cast<std::byte*>(piece.data()), piece.size()};
  }
  iovec* next = vectors;
  while (count > 0) {
    const ssize_t written = ::writev(fd, next, int(count));
    if (written < 0) {
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A non-blocking descriptor from the parent: wait until it takes bytes again.
        pollfd ready{fd, POLLOUT, 0};
        ::poll(&ready, 1, -1);
        continue;
      }
      return errno;
    }
    // Skip what went out: whole pieces, then the start of the next one.
    std::size_t done = std::size_t(written);
    while (count > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<std::byte*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  return 0;
}

}  // namespace quillmere
