#include "io/event_outlet.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <nlohmann/json.hpp>

namespace quillmere {

std::string eventLine(const CaptureEvent& event) {
  nlohmann::ordered_json line;
  line["event"] = event.event;
  if (!event.source.empty())
    line["source"] = event.source;
  line["sample"] = event.sample;
  for (const auto& [key, value] : event.text)
    line[key] = value;
  for (const auto& [key, value] : event.numbers)
    line[key] = value;
  // Names are the server's and may hold anything: invalid UTF-8 is replaced, never thrown on.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

EventOutlet::EventOutlet(int fd, std::size_t maxWaiting)
    : end_(fd), maxWaiting_(std::max<std::size_t>(maxWaiting, 2)) {}

void EventOutlet::put(const CaptureEvent& event) {
  if (broken_)
    return;
  // One place is kept for the line that says what was dropped.
  if (waiting_.size() + 1 >= maxWaiting_) {
    ++dropped_;
    ++unsaid_;
    return;
  }
  if (unsaid_ > 0) {
    add(eventLine({.event = "dropped", .numbers = {{"count", std::int64_t(unsaid_)}}}));
    unsaid_ = 0;
  }
  add(eventLine(event));
  flush();
}

void EventOutlet::add(std::string line) {
  line.push_back('\n');
  waiting_.push_back(std::move(line));
}

void EventOutlet::flush() {
  while (!broken_ && !waiting_.empty()) {
    const std::string& first = waiting_.front();
    const long written = writeSome(first.data() + writtenOfFirst_, first.size() - writtenOfFirst_);
    if (written < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return;
      broken_ = true;  // the reader is gone, or the descriptor cannot be written
      waiting_.clear();
      return;
    }
    writtenOfFirst_ += std::size_t(written);
    if (writtenOfFirst_ < first.size())
      return;
    waiting_.pop_front();
    writtenOfFirst_ = 0;
  }
}

long EventOutlet::writeSome(const char* data, std::size_t size) {
  if (end_.mode() == WriteEnd::Mode::socket) {
    for (;;) {
      const ssize_t sent = ::send(end_.fd(), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR)
        continue;
      return long(sent);
    }
  }
  // A pipe whose reader is gone raises SIGPIPE at the write: held back on this thread for it,
  // and taken if it came, so standard output's own closed reader still ends the process.
  sigset_t pipe, before;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe, &before);
  ssize_t written;
  do {
    written = ::write(end_.fd(), data, size);
  } while (written < 0 && errno == EINTR);
  const int error = errno;
  if (written < 0 && error == EPIPE && !alreadyPending) {
    const timespec now{0, 0};
    sigtimedwait(&pipe, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = error;
  return long(written);
}

}  // namespace quillmere
