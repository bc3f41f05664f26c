#include "support/paced_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace quillmere::testing {

PacedReader::PacedReader(const std::filesystem::path& fifo, double bytesPerSecond, double pace)
    : bytesPerSecond_(bytesPerSecond * pace) {
  fifo_.reset(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fifo_.valid())
    throw std::runtime_error("cannot open " + fifo.string() + ": " + std::strerror(errno));
  thread_ = std::thread([this] { run(); });
}

PacedReader::~PacedReader() {
  stop_ = true;
  thread_.join();
}

void PacedReader::run() {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  double taken = 0;
  std::vector<char> buffer(1 << 16);
  while (!stop_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double due =
        std::chrono::duration<double>(Clock::now() - start).count() * bytesPerSecond_;
    // Whole frames of float32 stereo, as much as is due; what the sink has not written yet is
    // not caught up on later (a reader does not run ahead of its own clock).
    auto want = std::size_t(std::max(0.0, due - taken)) / 8 * 8;
    while (want > 0) {
      const ssize_t n = ::read(fifo_.get(), buffer.data(), std::min(want, buffer.size()));
      if (n <= 0) {
        taken = due;  // nothing to read now: the clock goes on
        break;
      }
      taken += double(n);
      want -= std::size_t(n);
    }
  }
}

}  // namespace quillmere::testing
