#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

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

  // Runs `work` on `loop` and waits until it has run; at once on the loop's own thread. `Loop`
  // has onLoopThread() and post(std::function<void()>).
  template <typename Loop>
  static void runAndWait(Loop& loop, const std::function<void(OnLoop)>& work) {
    if (loop.onLoopThread()) {
      work(token());
      return;
    }
    std::mutex mutex;
    std::condition_variable done;
    bool ran = false;
    loop.post([&] {
      work(token());
      std::lock_guard lock(mutex);
      ran = true;
      done.notify_one();
    });
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return ran; });
  }
};

}  // namespace quillmere::engine
