#pragma once

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_format.h"
#include "audio/sample_buffer.h"
#include "util/task.h"

namespace quillmere::testing {

// Runs tasks on a strand of a pool of its own, as the tool does; the pool is joined when the
// driver goes.
class TaskDriver {
 public:
  explicit TaskDriver(std::size_t threads = 2) : pool_(threads) {}

  std::future<std::exception_ptr> start(Task<> task) {
    auto promise = std::make_shared<std::promise<std::exception_ptr>>();
    auto future = promise->get_future();
    asio::co_spawn(asio::make_strand(pool_), std::move(task),
                   [promise](std::exception_ptr failure) { promise->set_value(failure); });
    return future;
  }

  // Runs the task to its end; fails the test if it takes longer than the timeout.
  std::exception_ptr run(Task<> task, std::chrono::seconds timeout = std::chrono::seconds(10));

 private:
  asio::thread_pool pool_;
};

// The description of a failure, or "" for success.
std::string describe(std::exception_ptr failure);

// Collects everything written to a pipe; the write end goes to the code under test.
class PipeCapture {
 public:
  PipeCapture();
  ~PipeCapture();
  int writeFd() const { return writeFd_; }
  // Closes the write end and returns every byte that came through.
  std::vector<std::byte> finish();
  // Waits until at least `count` bytes came through; false on timeout.
  bool waitForBytes(std::size_t count, std::chrono::milliseconds timeout);
  std::vector<std::byte> snapshot();

 private:
  int readFd_ = -1;
  int writeFd_ = -1;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::byte> bytes_;
  std::thread reader_;
};

// Sends standard error into a pipe for its lifetime.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  std::string finish();
  // Waits until the text so far ends with `text`; false on timeout.
  bool waitFor(const std::string& text,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  int savedFd_ = -1;
  PipeCapture pipe_;
  bool finished_ = false;
};

// A sample buffer holding interleaved samples in the given format.
SampleBuffer makeSampleBuffer(const AudioFormat& format, const std::vector<double>& samples);

// n frames of a sine in every channel of `format` (interleaved), amplitude in full-scale units.
std::vector<double> sine(double frequency, double rate, std::size_t frames, double amplitude,
                         std::uint32_t channels = 1);

// The names of the entries of a directory, sorted.
std::vector<std::string> namesIn(const std::filesystem::path& directory);

// Little-endian 16-bit samples.
std::vector<std::int16_t> toInt16(const std::vector<std::byte>& bytes);

}  // namespace quillmere::testing
