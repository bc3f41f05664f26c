#pragma once

#include <atomic>
#include <filesystem>
#include <thread>

#include "support/unique_fd.h"

namespace quillmere::testing {

// Reads a FIFO at a steady pace of its own: `bytesPerSecond` times `pace` against the wall
// clock. A pipe sink that takes the pipe as its clock then runs at that pace, as a sound card
// whose crystal runs fast or slow does.
class PacedReader {
 public:
  PacedReader(const std::filesystem::path& fifo, double bytesPerSecond, double pace);
  ~PacedReader();
  PacedReader(const PacedReader&) = delete;
  PacedReader& operator=(const PacedReader&) = delete;

 private:
  void run();

  UniqueFd fifo_;
  const double bytesPerSecond_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quillmere::testing
