/*
 * Stores runs of 16-bit samples in one circular buffer, with a second ring noting where each run
 * starts and how long it is. push looks for a contiguous place and evicts from the oldest end
 * until one exists; pop copies the oldest run out. Both rings, their positions and the totals
 * change under one mutex.
 */
#include "io/chunk_backlog.h"

#include <algorithm>
#include <cstring>

namespace quillmere {

namespace {
constexpr std::size_t npos = std::size_t(-1);
}

// Both bounds are at least 1, so the modulo by maxChunks_ never divides by zero.
ChunkBacklog::ChunkBacklog(std::size_t maxSamples, std::size_t maxChunks)
    : capacity_(std::max<std::size_t>(maxSamples, 1)),
      maxChunks_(std::max<std::size_t>(maxChunks, 1)),
      storage_(new std::int16_t[capacity_]),
      ring_(new Chunk[maxChunks_]) {}

std::size_t ChunkBacklog::placeFor(std::size_t n) const {
  if (count_ == 0)
    return 0;
  const std::size_t oldest = ring_[head_].offset;
  // With chunks waiting, write_ equal to oldest means full, so equality has to fall to the wrapped
  // case, which refuses any n above zero.
  if (write_ > oldest) {
    // Waiting audio lies in [oldest, write_): room after it, else at the very start.
    if (write_ + n <= capacity_)
      return write_;
    // A chunk is never split: with capacity 10 and chunks of 4 at 0 and 4, another 4 cannot go at
    // 8. Once the first is dropped it goes to 0, and 8 and 9 stay unused.
    return n <= oldest ? 0 : npos;
  }
  // Waiting audio wraps around the end: the room is the gap between the newest and the oldest.
  return write_ + n <= oldest ? write_ : npos;
}

void ChunkBacklog::dropOldest() {
  const Chunk& oldest = ring_[head_];
  dropped_ += oldest.length;
  waiting_ -= oldest.length;
  head_ = (head_ + 1) % maxChunks_;
  --count_;
}

void ChunkBacklog::push(std::span<const std::int16_t> samples) {
  if (samples.empty())
    return;
  std::lock_guard lock(mutex_);
  if (samples.size() > capacity_) {
    dropped_ += samples.size() - capacity_;
    samples = samples.last(capacity_);
  }
  std::size_t at = placeFor(samples.size());
  // Ends at the latest with no chunks left, when placeFor gives 0 and the trimmed input fits.
  while (at == npos || count_ == maxChunks_) {
    dropOldest();
    at = placeFor(samples.size());
  }
  std::memcpy(storage_.get() + at, samples.data(), samples.size_bytes());
  ring_[(head_ + count_) % maxChunks_] = {at, samples.size()};
  ++count_;
  write_ = at + samples.size();
  waiting_ += samples.size();
}

bool ChunkBacklog::pop(std::vector<std::int16_t>& out) {
  std::lock_guard lock(mutex_);
  if (count_ == 0)
    return false;
  const Chunk& oldest = ring_[head_];
  // Copied before the chunk is released and under the lock, because a push may reuse this space
  // right after.
  out.assign(storage_.get() + oldest.offset, storage_.get() + oldest.offset + oldest.length);
  waiting_ -= oldest.length;
  head_ = (head_ + 1) % maxChunks_;
  --count_;
  return true;
}

std::size_t ChunkBacklog::chunks() const {
  std::lock_guard lock(mutex_);
  return count_;
}

std::size_t ChunkBacklog::samples() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

std::uint64_t ChunkBacklog::droppedSamples() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

}  // namespace quillmere
