#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "support/unique_fd.h"

namespace quillmere::testing {

struct MicrophoneSignal {
  double frequencyHz = 440;
  double amplitude = 0.5;  // linear: 1.0 is full scale
  // How fast the feeder's clock runs against the wall clock: 1.005 writes 0.5 % more samples
  // per second than the rate, as a device with a fast crystal delivers.
  double pace = 1.0;
};

// Writes an endless sine as s16le mono into the FIFO that a pipe source reads, at the real-time
// rate, like a microphone would deliver it. The sine stays continuous whatever happens: while
// nobody records, the source does not read, so the feeder waits instead of dropping samples, and
// then resumes at the real-time pace without catching up.
class MicrophoneFeeder {
 public:
  MicrophoneFeeder(const std::filesystem::path& fifo, int sampleRate, MicrophoneSignal signal);
  MicrophoneFeeder(const MicrophoneFeeder&) = delete;
  MicrophoneFeeder& operator=(const MicrophoneFeeder&) = delete;
  ~MicrophoneFeeder();

  // The microphone goes quiet: a pipe source then delivers nothing at all, not even silence.
  void stop();
  std::size_t framesWritten() const { return framesWritten_; }
  // Empty unless writing failed (the server went away).
  std::string error() const;

 private:
  void run();
  // False when told to stop while waiting.
  bool waitUntil(std::chrono::steady_clock::time_point due);
  bool writeChunk(std::string_view bytes);
  void fail(std::string message);

  const int sampleRate_;
  const MicrophoneSignal signal_;
  UniqueFd fifo_;
  UniqueFd stopFd_;  // readable once stop() was called
  std::atomic<std::size_t> framesWritten_{0};
  mutable std::mutex errorMutex_;
  std::string error_;
  std::thread thread_;
};

}  // namespace quillmere::testing
