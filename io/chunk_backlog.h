#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace quillmere {

// Audio on its way to a consumer that may stall: chunks of 16-bit samples kept in arrival order,
// up to a bound. Past the bound the oldest chunks go first, each one whole, so a consumer that
// comes back gets the freshest audio and never half a chunk. The producer never waits for the
// consumer. Safe for one producer and one consumer on different threads.
class ChunkBacklog {
 public:
  ChunkBacklog(std::size_t maxSamples, std::size_t maxChunks);
  ChunkBacklog(const ChunkBacklog&) = delete;
  ChunkBacklog& operator=(const ChunkBacklog&) = delete;

  // Appends one chunk, dropping the oldest ones while there is no room for it; a chunk longer
  // than the whole backlog keeps only its newest samples. Empty chunks are ignored.
  void push(std::span<const std::int16_t> samples);
  // Takes the oldest chunk into `out`, which it replaces. False when the backlog is empty.
  bool pop(std::vector<std::int16_t>& out);

  std::size_t chunks() const;
  std::size_t samples() const;
  // Samples dropped to make room since the backlog was made.
  std::uint64_t droppedSamples() const;

 private:
  struct Chunk {
    std::size_t offset;
    std::size_t length;
  };

  // With the lock held.
  void dropOldest();
  // Where a chunk of n samples can go without overwriting one that waits; npos when nowhere.
  std::size_t placeFor(std::size_t n) const;

  const std::size_t capacity_;
  const std::size_t maxChunks_;
  // Neither is read before it is written, so the pages of a backlog that stays short are never
  // touched: a consumer that keeps up costs a few kilobytes of memory, not the whole bound.
  std::unique_ptr<std::int16_t[]> storage_;
  std::unique_ptr<Chunk[]> ring_;
  mutable std::mutex mutex_;
  std::size_t head_ = 0;     // index in ring_ of the oldest chunk
  std::size_t count_ = 0;    // chunks waiting
  std::size_t write_ = 0;    // where the next chunk goes when it fits there
  std::size_t waiting_ = 0;  // samples waiting
  std::uint64_t dropped_ = 0;
};

}  // namespace quillmere
