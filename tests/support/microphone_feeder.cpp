#include "support/microphone_feeder.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/signal_analysis.h"
#include "support/sigpipe_guard.h"

namespace quillmere::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Chunks of 10 ms of samples, written every 10 ms of the feeder's own clock.
constexpr double kChunkMs = 10;
// Chunks queued ahead of real time. PipeWire's pipe source reads a whole graph cycle at once
// and a cycle that finds the pipe short comes out partly silent, so the lead must outlast the test
// graph's longest cycle (2048 frames, 42.7 ms, while a player with a long buffer plays) and a late
// wake-up of this thread on a loaded machine besides. With two chunks a cycle often found the pipe
// short.
constexpr int kLeadChunks = 6;
// What piles up in the FIFO while nobody records is replayed in a burst once somebody does;
// a small pipe (about 85 ms here, room for the lead and a chunk) keeps that short.
constexpr int kPipeBytes = 8192;
// A write that waited longer than this restarts the clock rather than catching up in a burst.
constexpr auto kStall = std::chrono::milliseconds(50);

std::string errorText() {
  return std::strerror(errno);
}

}  // namespace

MicrophoneFeeder::MicrophoneFeeder(const std::filesystem::path& fifo, int sampleRate,
                                   MicrophoneSignal signal)
    : sampleRate_(sampleRate), signal_(signal) {
  // Opening for writing does not block: the pipe source keeps its own end open for reading.
  fifo_.reset(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  if (!fifo_.valid() || ::fstat(fifo_.get(), &status) != 0 || !S_ISFIFO(status.st_mode)) {
    throw std::runtime_error("cannot open the microphone FIFO " + fifo.string() + ": " +
                             (fifo_.valid() ? "not a FIFO" : errorText()));
  }
  // Best effort: it fails harmlessly if more than this is already waiting in the pipe.
  ::fcntl(fifo_.get(), F_SETPIPE_SZ, kPipeBytes);
  stopFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stopFd_.valid()) {
    throw std::runtime_error("cannot create an eventfd: " + errorText());
  }
  thread_ = std::thread([this] { run(); });
}

MicrophoneFeeder::~MicrophoneFeeder() {
  stop();
}

void MicrophoneFeeder::stop() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto ignored = ::write(stopFd_.get(), &one, sizeof one);
  if (thread_.joinable()) {
    thread_.join();
  }
}

std::string MicrophoneFeeder::error() const {
  std::lock_guard lock(errorMutex_);
  return error_;
}

void MicrophoneFeeder::fail(std::string message) {
  std::lock_guard lock(errorMutex_);
  error_ = std::move(message);
}

void MicrophoneFeeder::run() {
  SigpipeGuard guard;
  const auto frames = static_cast<std::size_t>(sampleRate_) / 100;
  std::size_t index = 0;
  const auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double, std::milli>(kChunkMs / signal_.pace));
  auto due = Clock::now() - kLeadChunks * period;
  while (waitUntil(due)) {
    const auto started = Clock::now();
    const std::string bytes =
        encodeS16le(sineWave(signal_.frequencyHz, signal_.amplitude, sampleRate_, frames, index));
    if (!writeChunk(bytes)) {
      return;
    }
    index += frames;
    framesWritten_ += frames;
    const auto now = Clock::now();
    due = now - started > kStall ? now : due + period;
  }
}

bool MicrophoneFeeder::waitUntil(Clock::time_point due) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
    pollfd stop{stopFd_.get(), POLLIN, 0};
    const int ready = ::poll(&stop, 1, static_cast<int>(std::max<decltype(left)>(left, 0)));
    if (ready > 0) {
      return false;
    }
    if (ready == 0 && left <= 0) {
      return true;
    }
  }
}

bool MicrophoneFeeder::writeChunk(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fifo_.get(), bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written < 0 && errno != EAGAIN) {
      fail("writing the microphone FIFO failed: " + errorText());
      return false;
    }
    // Full: nobody is recording, so the source is not reading. Wait for room or for stop().
    std::array<pollfd, 2> fds{pollfd{fifo_.get(), POLLOUT, 0}, pollfd{stopFd_.get(), POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) > 0 && fds[1].revents != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace quillmere::testing
