#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "util/error.h"
#include "util/task.h"

namespace quillmere {

// How a run ends, whoever ends it first, from any thread: nothing when it completed (a recording
// holds all its frames), else why it failed (capture stopped for good, a write failed). Later
// outcomes are ignored. The task waits for it without holding a thread.
class RunOutcome {
 public:
  RunOutcome();
  ~RunOutcome();
  RunOutcome(const RunOutcome&) = delete;
  RunOutcome& operator=(const RunOutcome&) = delete;

  // True when this was the first outcome.
  bool set(std::optional<Error> outcome);
  // Completes with the outcome; at once when it is already there. One waiter at a time.
  Task<std::optional<Error>> wait();

 private:
  struct Waiter;

  std::mutex mutex_;
  std::optional<std::optional<Error>> outcome_;
  std::unique_ptr<Waiter> waiter_;
};

}  // namespace quillmere
