#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "io/write_end.h"

struct iovec;

namespace quillmere {

// Audio on its way to standard output (or any descriptor), written as it arrives when the
// reader keeps up, as a plain client writes on its own loop: no thread, no lock. While the
// reader is behind, each source's audio waits in a bounded ring of its own; a descriptor that
// cannot take more is never waited for (a pipe or socket is written without blocking), so a
// stalled reader never holds up capture. Past the bound a source's oldest audio goes first and
// only its length is kept: that many zero samples are written in its place when the reader
// catches up, so sample n of each source stays the moment n / rate for every source. Memory
// stays bounded: a count, not audio.
//
// Raw: the samples alone (one source). Framed: each chunk as a frame, a type byte, its length
// as four bytes lowest first, then the samples; frames go out whole and in the order they came,
// across sources.
//
// One thread uses it (the capture loop's).
class AudioOutlet {
 public:
  enum class Framing { raw, framed };

  // `maxSamples`: what each source may hold while the reader is behind.
  AudioOutlet(int fd, Framing framing, std::size_t maxSamples);
  // Gives a reader that is behind a moment (drain()) to take what waits.
  ~AudioOutlet();
  AudioOutlet(const AudioOutlet&) = delete;
  AudioOutlet& operator=(const AudioOutlet&) = delete;

  // A chunk of 16-bit little-endian samples of source `type` (1 to 3); written at once if the
  // descriptor takes it, else kept. 0, or the errno of a write that failed (then nothing more
  // is ever written).
  int put(std::uint8_t type, std::span<const std::byte> samples);
  // Writes what waits, as far as the descriptor takes it now.
  int flush();
  // Writes what waits, waiting up to `timeoutMs` for the reader; true when nothing is left.
  bool drain(int timeoutMs);

  // For tests and measurements.
  std::size_t waitingSamples(std::uint8_t type) const;
  std::uint64_t droppedSamples(std::uint8_t type) const;
  bool blocking() const { return end_.mode() == WriteEnd::Mode::blocking; }

 private:
  // A chunk that waits: audio in the source's ring, or zeros standing in for dropped audio.
  struct Entry {
    std::uint64_t order;
    std::size_t offset;  // in the ring, for audio
    std::size_t samples;
    bool zeros;
  };
  struct Source {
    std::unique_ptr<std::int16_t[]> ring;
    std::size_t head = 0;  // the oldest waiting sample's place
    std::size_t used = 0;  // samples waiting in the ring
    std::deque<Entry> entries;
    std::uint64_t dropped = 0;
  };

  // Writes what the descriptor takes of these pieces: the bytes written, or -1 with errno set
  // (EAGAIN when it takes nothing now).
  long writeSome(const iovec* pieces, int count);
  // Writes a whole frame (or the raw samples) at once, keeping in pending_ what did not go.
  // False when it must wait; error_ set when it failed.
  bool writeChunk(std::uint8_t type, std::span<const std::byte> first,
                  std::span<const std::byte> second);
  void keep(Source& source, std::uint8_t type, std::span<const std::byte> samples);
  void dropOldest(Source& source);
  // Sources 1 to 3: system audio, the microphone, the microphone as heard.
  static constexpr std::uint8_t sourceCount = 3;
  Source& source(std::uint8_t type) { return sources_[std::clamp<std::uint8_t>(type, 1, 3) - 1]; }
  const Source& source(std::uint8_t type) const {
    return sources_[std::clamp<std::uint8_t>(type, 1, 3) - 1];
  }
  bool waiting() const;

  WriteEnd end_;
  const Framing framing_;
  const std::size_t maxSamples_;
  Source sources_[sourceCount];
  std::uint64_t nextOrder_ = 0;
  std::vector<std::byte> pending_;  // the rest of a frame that went out in part
  std::size_t pendingAt_ = 0;
  int error_ = 0;
};

}  // namespace quillmere
