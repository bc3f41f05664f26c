/*
 * Sends chunks of audio to a descriptor and queues what it will not take. put() writes directly
 * while nothing waits; otherwise keep() copies the chunk into its source's ring and flush() works
 * through the backlog. flush() first finishes pending_, the tail of a frame that went out in part,
 * then sends the entries of the three sources by their shared order number. Both paths use
 * writeChunk(), which must be called with pending_ empty. The first failed write sets error_, and
 * after that put() and flush() write nothing.
 */
#include "io/audio_outlet.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "io/frame_header.h"

namespace quillmere {

namespace {

constexpr std::size_t sampleBytes = sizeof(std::int16_t);
// Zeros that stand in for dropped audio go out in frames of this many samples.
constexpr std::size_t zeroFrame = 4096;
constexpr std::array<std::int16_t, zeroFrame> zeroSamples{};

}  // namespace

// At least one sample of room is forced because ring positions are taken modulo maxSamples_. The
// reserve fits a header and a full frame of zeros, 5 + 4096 * 2 = 8197 bytes.
AudioOutlet::AudioOutlet(int fd, Framing framing, std::size_t maxSamples)
    : end_(fd), framing_(framing), maxSamples_(std::max<std::size_t>(maxSamples, 1)) {
  pending_.reserve(frameHeaderSize + zeroFrame * sampleBytes);
}

AudioOutlet::~AudioOutlet() {
  drain(1000);
}

bool AudioOutlet::drain(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!error_ && waiting()) {
    flush();
    // The time left is worked out afresh each round, so a reader that takes a little at a time
    // cannot stretch the total. flush() still runs once when timeoutMs is 0.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!waiting() || left.count() <= 0)
      break;
    pollfd ready{end_.fd(), POLLOUT, 0};
    ::poll(&ready, 1, int(left.count()));
  }
  return !waiting();
}

long AudioOutlet::writeSome(const iovec* pieces, int count) {
  std::size_t total = 0;
  for (int i = 0; i < count; ++i)
    total += pieces[i].iov_len;
  if (end_.mode() != WriteEnd::Mode::blocking) {
    for (;;) {
      msghdr message{};
      message.msg_iov = const_cast<iovec*>(pieces);
      message.msg_iovlen = std::size_t(count);
      const ssize_t written = end_.mode() == WriteEnd::Mode::socket
                                  ? ::sendmsg(end_.fd(), &message, MSG_DONTWAIT)
                                  : ::writev(end_.fd(), pieces, count);
      if (written < 0 && errno == EINTR)
        continue;
      // writeChunk() and flush() test for EAGAIN alone.
      if (written < 0 && errno == EWOULDBLOCK)
        errno = EAGAIN;
      return long(written);
    }
  }
  // A descriptor that never makes us wait for a reader: everything, across short writes.
  iovec rest[3]{};
  count = std::clamp(count, 0, 3);
  for (int i = 0; i < count; ++i)
    rest[i] = pieces[i];
  iovec* next = rest;
  std::size_t done = 0;
  while (done < total) {
    const ssize_t written = ::writev(end_.fd(), next, count);
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return -1;
    }
    done += std::size_t(written);
    std::size_t skip = std::size_t(written);
    // With pieces of 5 and 100 bytes and 45 written, the first is passed over, skip falls to 40,
    // and the second goes on from byte 40 with 60 left.
    while (count > 0 && skip >= next->iov_len) {
      skip -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<std::byte*>(next->iov_base) + skip;
      next->iov_len -= skip;
    }
  }
  return long(done);
}

// True means the frame is committed, its unsent tail copied to pending_, so the caller may release
// the samples. False with error_ still 0 means no byte went out, so the same chunk can be offered
// again.
bool AudioOutlet::writeChunk(std::uint8_t type, std::span<const std::byte> first,
                             std::span<const std::byte> second) {
  const auto header = frameHeader(type, std::uint32_t(first.size() + second.size()));
  iovec pieces[3]{};
  int count = 0;
  if (framing_ == Framing::framed)
    pieces[count++] = {const_cast<std::byte*>(header.data()), header.size()};
  for (const auto piece : {first, second}) {
    if (!piece.empty())
      pieces[count++] = {const_cast<std::byte*>(piece.data()), piece.size()};
  }
  std::size_t total = 0;
  for (int i = 0; i < count; ++i)
    total += pieces[i].iov_len;
  const long written = writeSome(pieces, count);
  if (written < 0) {
    if (errno != EAGAIN)
      error_ = errno;
    return false;
  }
  // What did not go out is committed: the reader must get the rest of this frame next.
  std::size_t skip = std::size_t(written);
  for (int i = 0; i < count && std::size_t(written) < total; ++i) {
    const auto* bytes = static_cast<const std::byte*>(pieces[i].iov_base);
    if (skip >= pieces[i].iov_len) {
      skip -= pieces[i].iov_len;
      continue;
    }
    pending_.insert(pending_.end(), bytes + skip, bytes + pieces[i].iov_len);
    skip = 0;
  }
  return true;
}

bool AudioOutlet::waiting() const {
  return pendingAt_ < pending_.size() ||
         std::any_of(std::begin(sources_), std::end(sources_),
                     [](const Source& s) { return !s.entries.empty(); });
}

int AudioOutlet::put(std::uint8_t type, std::span<const std::byte> samples) {
  if (error_ || samples.empty())
    return error_;
  if (!waiting()) {
    // The usual case: straight out, no copy.
    if (writeChunk(type, samples, {}) || error_)
      return error_;
    // Nothing went out, so the whole chunk is queued; a partial write would have returned true
    // above.
    keep(source(type), type, samples);
    return 0;
  }
  keep(source(type), type, samples);
  return flush();
}

int AudioOutlet::flush() {
  while (!error_) {
    if (pendingAt_ < pending_.size()) {
      const iovec rest{pending_.data() + pendingAt_, pending_.size() - pendingAt_};
      const long written = writeSome(&rest, 1);
      if (written < 0) {
        if (errno != EAGAIN)
          error_ = errno;
        return error_;
      }
      pendingAt_ += std::size_t(written);
      if (pendingAt_ < pending_.size())
        return 0;
      pending_.clear();
      pendingAt_ = 0;
    }
    // The oldest chunk of any source.
    Source* next = nullptr;
    std::uint8_t type = 1;
    for (std::uint8_t t = 1; t <= sourceCount; ++t) {
      Source& s = source(t);
      if (!s.entries.empty() && (!next || s.entries.front().order < next->entries.front().order)) {
        next = &s;
        type = t;
      }
    }
    if (!next)
      return 0;
    Entry& entry = next->entries.front();
    if (entry.zeros) {
      // A stretch of 10000 zeros goes out as 4096, 4096 and 1808; a stop in between leaves the
      // remainder in the entry for the next flush().
      const std::size_t n = std::min(entry.samples, zeroFrame);
      if (!writeChunk(type, std::as_bytes(std::span(zeroSamples).first(n)), {}))
        return error_;
      entry.samples -= n;
      if (entry.samples == 0)
        next->entries.pop_front();
      continue;
    }
    const std::int16_t* ring = next->ring.get();
    // With maxSamples_ 10, an entry of 5 samples at offset 8 is sent as 2 from the ring's end and
    // 3 from its start, and head becomes 13 % 10 = 3.
    const std::size_t firstPart = std::min(entry.samples, maxSamples_ - entry.offset);
    const auto first = std::as_bytes(std::span(ring + entry.offset, firstPart));
    const auto second = std::as_bytes(std::span(ring, entry.samples - firstPart));
    if (!writeChunk(type, first, second))
      return error_;
    // Released only now: writeChunk() has written the samples or copied them to pending_, so the
    // ring may overwrite them.
    next->head = (entry.offset + entry.samples) % maxSamples_;
    next->used -= entry.samples;
    next->entries.pop_front();
  }
  return error_;
}

void AudioOutlet::keep(Source& s, std::uint8_t, std::span<const std::byte> bytes) {
  if (!s.ring)
    s.ring.reset(new std::int16_t[maxSamples_]);  // untouched pages cost no memory
  std::size_t n = bytes.size() / sampleBytes;
  // With room for 1000, a chunk of 2500 samples becomes 1500 zeros and its last 1000 samples, and
  // the loop below then drops all older audio.
  if (n > maxSamples_) {
    // Only the newest part fits; the rest is counted like any dropped audio.
    s.entries.push_back({nextOrder_++, 0, n - maxSamples_, true});
    s.dropped += n - maxSamples_;
    bytes = bytes.last(maxSamples_ * sampleBytes);
    n = maxSamples_;
  }
  // This ends because n is at most maxSamples_: while the test holds, used is above 0 and there is
  // an audio entry to drop.
  while (s.used + n > maxSamples_)
    dropOldest(s);
  const std::size_t offset = (s.head + s.used) % maxSamples_;
  const std::size_t firstPart = std::min(n, maxSamples_ - offset);
  std::memcpy(s.ring.get() + offset, bytes.data(), firstPart * sampleBytes);
  std::memcpy(s.ring.get(), bytes.data() + firstPart * sampleBytes, (n - firstPart) * sampleBytes);
  s.used += n;
  s.entries.push_back({nextOrder_++, offset, n, false});
}

void AudioOutlet::dropOldest(Source& s) {
  const auto oldest =
      std::find_if(s.entries.begin(), s.entries.end(), [](const Entry& e) { return !e.zeros; });
  // The ring holds audio, so some entry is audio.
  s.dropped += oldest->samples;
  s.head = (oldest->offset + oldest->samples) % maxSamples_;
  s.used -= oldest->samples;
  // The entry keeps its order and length, so the zeros are sent where the audio would have been.
  oldest->zeros = true;
  // Zeros beside zeros are one stretch.
  if (oldest != s.entries.begin() && std::prev(oldest)->zeros) {
    std::prev(oldest)->samples += oldest->samples;
    s.entries.erase(oldest);
  }
}

// Counts the audio in the ring alone, not queued zeros or the bytes in pending_.
std::size_t AudioOutlet::waitingSamples(std::uint8_t type) const {
  return source(type).used;
}

std::uint64_t AudioOutlet::droppedSamples(std::uint8_t type) const {
  return source(type).dropped;
}

}  // namespace quillmere
