/*
 * Helpers that run a task under a time limit, collect what is written to a pipe or to standard
 * error, and turn sample values into buffers and bytes back into samples. PipeCapture's thread
 * moves bytes from the pipe into a store guarded by a mutex and wakes those who wait for more.
 * StderrCapture builds on it by pointing standard error at that pipe until its finish(). In both,
 * finish() ends the capture and returns everything collected.
 */
#include "unit/test_helpers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include <cmath>
#include <cstring>
#include <numbers>

namespace quillmere::testing {

// Null comes back both when the task ended without an exception and when it ran out of time; in
// the second case the test has already been marked as failed.
std::exception_ptr TaskDriver::run(Task<> task, std::chrono::seconds timeout) {
  auto future = start(std::move(task));
  if (future.wait_for(timeout) != std::future_status::ready) {
    ADD_FAILURE() << "the task did not end in time";
    return nullptr;
  }
  return future.get();
}

std::vector<std::string> namesIn(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  // Directory iteration has no set order, so sorting is what lets callers compare with a fixed
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

std::string describe(std::exception_ptr failure) {
  if (!failure)
    return "";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  }
}

PipeCapture::PipeCapture() {
  int fds[2];
  // Close-on-exec keeps these descriptors out of programs the test starts; an inherited write end
  // would keep the reader from seeing the end.
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  readFd_ = fds[0];
  writeFd_ = fds[1];
  // Reading from the start keeps a writer from blocking on a full pipe before finish() is called.
  reader_ = std::thread([this] {
    std::byte chunk[65536];
    for (;;) {
      // Read without the lock, so snapshot() is not held up while the pipe is quiet.
      const ssize_t n = ::read(readFd_, chunk, sizeof chunk);
      if (n <= 0)
        break;
      std::lock_guard lock(mutex_);
      bytes_.insert(bytes_.end(), chunk, chunk + n);
      arrived_.notify_all();
    }
  });
}

PipeCapture::~PipeCapture() {
  finish();
}

// The write end is closed before the join because the thread stops at the end of the pipe, which
// comes only when every copy of that end is closed; a copy still open elsewhere would block here.
// A second call skips the closed descriptors and returns the same bytes, as the destructor needs.
std::vector<std::byte> PipeCapture::finish() {
  if (writeFd_ >= 0) {
    ::close(writeFd_);
    writeFd_ = -1;
  }
  if (reader_.joinable())
    reader_.join();
  if (readFd_ >= 0) {
    ::close(readFd_);
    readFd_ = -1;
  }
  std::lock_guard lock(mutex_);
  return bytes_;
}

// count is the total since the capture began, not the number of new bytes.
bool PipeCapture::waitForBytes(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return bytes_.size() >= count; });
}

std::vector<std::byte> PipeCapture::snapshot() {
  std::lock_guard lock(mutex_);
  return bytes_;
}

// The text must be the very end of what has come so far; output that follows it hides the match.
bool StderrCapture::waitFor(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto bytes = pipe_.snapshot();
    const std::string sofar(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (sofar.size() >= text.size() &&
        sofar.compare(sofar.size() - text.size(), text.size(), text) == 0) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    // Waits for one byte more than was seen, in slices of 100 ms so that the deadline is looked at
    // again.
    pipe_.waitForBytes(bytes.size() + 1, std::chrono::milliseconds(100));
  }
}

StderrCapture::StderrCapture() {
  savedFd_ = ::dup(STDERR_FILENO);
  ::dup2(pipe_.writeFd(), STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
  finish();
}

// Standard error is put back first: that closes its copy of the pipe's write end, without which
// pipe_.finish() would never return.
std::string StderrCapture::finish() {
  if (!finished_) {
    finished_ = true;
    ::dup2(savedFd_, STDERR_FILENO);
    ::close(savedFd_);
  }
  const auto bytes = pipe_.finish();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

SampleBuffer makeSampleBuffer(const AudioFormat& format, const std::vector<double>& samples) {
  const std::size_t size = format.bytesPerSample();
  std::vector<std::byte> data(samples.size() * size);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::byte* p = data.data() + i * size;
    switch (format.commonFormat()) {
      case CommonFormat::int16: {
        // Full scale does not fit on the positive side: 1.0 gives 32768 and is held to 32767,
        // while -1.0 gives -32768 exactly.
        const auto v =
            std::int16_t(std::lround(std::clamp(samples[i] * 32768.0, -32768.0, 32767.0)));
        std::memcpy(p, &v, size);
        break;
      }
      case CommonFormat::int32: {
        const auto v = std::int32_t(
            std::llround(std::clamp(samples[i] * 2147483648.0, -2147483648.0, 2147483647.0)));
        std::memcpy(p, &v, size);
        break;
      }
      case CommonFormat::float32: {
        const float v = float(samples[i]);
        std::memcpy(p, &v, size);
        break;
      }
      case CommonFormat::float64:
        std::memcpy(p, &samples[i], size);
        break;
    }
  }
  return SampleBuffer::interleaved(format.streamDescription(), std::move(data));
}

std::vector<double> sine(double frequency, double rate, std::size_t frames, double amplitude,
                         std::uint32_t channels) {
  std::vector<double> samples;
  samples.reserve(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    const double v = amplitude * std::sin(2 * std::numbers::pi * frequency * double(i) / rate);
    for (std::uint32_t c = 0; c < channels; ++c)
      samples.push_back(v);
  }
  return samples;
}

// Low byte first: 00 c0 is 0xc000, which as a signed value is -16384. An odd last byte is left
// out.
std::vector<std::int16_t> toInt16(const std::vector<std::byte>& bytes) {
  std::vector<std::int16_t> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = std::int16_t(std::uint16_t(bytes[2 * i]) | (std::uint16_t(bytes[2 * i + 1]) << 8));
  }
  return samples;
}

}  // namespace quillmere::testing
