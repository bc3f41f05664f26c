/*
 * Blocks SIGPIPE for one thread and, on destruction, drains what became pending before the old
 * mask returns.
 */
#include "support/sigpipe_guard.h"

#include <pthread.h>

#include <ctime>

namespace quillmere::testing {

namespace {

sigset_t sigpipeOnly() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

}  // namespace

SigpipeGuard::SigpipeGuard() {
  const sigset_t set = sigpipeOnly();
  pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

SigpipeGuard::~SigpipeGuard() {
  const sigset_t set = sigpipeOnly();
  const timespec noWait{};
  // Must come before the unmasking, which would deliver a SIGPIPE still pending.
  while (sigtimedwait(&set, nullptr, &noWait) == SIGPIPE) {
  }
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace quillmere::testing
