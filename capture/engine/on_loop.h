#pragma once

namespace quillmere::engine {

// Proof that the code holding it runs on the capture loop's thread, where everything the
// capture service owns lives. Only a loop can make one (LoopThread), and it hands one to the
// work and the callbacks it runs; every function that touches the loop's state takes one.
class OnLoop {
 private:
  friend class LoopThread;
  OnLoop() = default;
};

// A capture loop: the thread a backend runs its server's callbacks and posted work on.
class LoopThread {
 protected:
  static OnLoop token() { return OnLoop(); }
};

}  // namespace quillmere::engine
