#pragma once

#include <signal.h>

namespace quillmere::testing {

// Blocks SIGPIPE in this thread while alive, so a write to a closed pipe fails with EPIPE
// instead of killing the test. A SIGPIPE raised meanwhile is consumed, never delivered later.
class SigpipeGuard {
 public:
  SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  ~SigpipeGuard();

 private:
  sigset_t previous_;
};

}  // namespace quillmere::testing
