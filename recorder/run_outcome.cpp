/*
 * Passes a run's first outcome to a waiting task; set() and wait() check under one mutex, so
 * whichever comes second resumes it.
 */
#include "recorder/run_outcome.h"

#include "util/async.h"

namespace quillmere {

struct RunOutcome::Waiter {
  OnceCompletion<std::optional<Error>> resume;
};

RunOutcome::RunOutcome() = default;
RunOutcome::~RunOutcome() = default;

bool RunOutcome::set(std::optional<Error> outcome) {
  std::unique_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    // Tests the outer optional: a completed run stores an empty inner one, which still counts as
    // set.
    if (outcome_)
      return false;
    outcome_ = std::move(outcome);
    // Taken under the lock but resumed after it, so resumed code that calls in here cannot
    // deadlock.
    waiter.swap(waiter_);
  }
  // The outcome never changes once set, so it is read without the lock.
  if (waiter)
    waiter->resume(*outcome_);
  return true;
}

Task<std::optional<Error>> RunOutcome::wait() {
  return awaitOnce<std::optional<Error>>([this](OnceCompletion<std::optional<Error>> done) {
    std::unique_lock lock(mutex_);
    if (!outcome_) {
      waiter_ = std::make_unique<Waiter>(Waiter{std::move(done)});
      return;
    }
    auto outcome = *outcome_;
    lock.unlock();
    done(std::move(outcome));
  });
}

}  // namespace quillmere
