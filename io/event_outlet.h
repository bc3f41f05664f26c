#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "io/write_end.h"

namespace quillmere {

// One thing that happened during a run, for the parent: what (`event`), the source it concerns
// ("system", "microphone", or none), the sample on that source's clock at which it took effect,
// and what else it says, in the order given.
struct CaptureEvent {
  std::string event;
  std::string source;
  std::uint64_t sample = 0;
  std::vector<std::pair<std::string, std::string>> text;
  std::vector<std::pair<std::string, std::int64_t>> numbers;
};

// The event as one line of JSON, without its newline: "event" first, then "source" (when it has
// one), "sample", the text and the numbers.
std::string eventLine(const CaptureEvent& event);

// Events on their way to a descriptor the parent gave, one JSON object per line, written as they
// come and never waited for: while the reader is behind, up to `maxWaiting` lines wait; past
// that the newest are dropped and counted, and a {"event":"dropped","count":N} line goes out once
// there is room again. A reader that is gone ends the writing, never the run: the audio goes on.
// One thread uses it (the capture loop's).
class EventOutlet {
 public:
  explicit EventOutlet(int fd, std::size_t maxWaiting = 256);

  void put(const CaptureEvent& event);
  // Writes what waits, as far as the descriptor takes it now.
  void flush();

  std::uint64_t dropped() const { return dropped_; }
  std::size_t waiting() const { return waiting_.size(); }
  bool broken() const { return broken_; }

 private:
  void add(std::string line);
  // A write that cannot raise SIGPIPE: a closed reader is an error here, not the process's end.
  long writeSome(const char* data, std::size_t size);

  WriteEnd end_;
  const std::size_t maxWaiting_;
  std::deque<std::string> waiting_;  // each with its newline
  std::size_t writtenOfFirst_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t unsaid_ = 0;  // dropped since the last line that said so
  bool broken_ = false;
};

}  // namespace quillmere
