/*
 * Chooses how a descriptor will be written to from its file type and flags, and closes only the
 * descriptor it opened itself.
 */
#include "io/write_end.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace quillmere {

WriteEnd::WriteEnd(int fd) : fd_(fd) {
  struct stat info {};
  const bool known = ::fstat(fd, &info) == 0;
  const int flags = ::fcntl(fd, F_GETFL);
  if (known && S_ISSOCK(info.st_mode)) {
    mode_ = Mode::socket;
  } else if (flags >= 0 && (flags & O_NONBLOCK)) {
    mode_ = Mode::nonBlocking;
  } else if (known && S_ISFIFO(info.st_mode)) {
    // If this open fails, fd_ stays the given descriptor and the mode stays blocking.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    own_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (own_ >= 0) {
      fd_ = own_;
      mode_ = Mode::nonBlocking;
    }
  }
}

WriteEnd::~WriteEnd() {
  if (own_ >= 0)
    ::close(own_);
}

}  // namespace quillmere
