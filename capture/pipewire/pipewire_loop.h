#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "capture/policy/time.h"

struct pw_thread_loop;
struct pw_loop;
struct spa_source;

namespace quillmere::pipewire {

using policy::Micros;

// PipeWire's thread loop: a thread of its own on which the library calls back (with the loop's
// lock held) and on which all of the capture service's state lives. Other threads reach that
// state only by post(), which queues work behind an event source: it never runs inside the
// caller, not even on the loop's own thread, so it also defers work out of a callback.
class PipeWireLoop {
 public:
  // Initialises the library and starts the thread. Throws Error when it cannot.
  PipeWireLoop();
  // Stops and frees the loop: from another thread only. Work still posted is dropped.
  ~PipeWireLoop();
  PipeWireLoop(const PipeWireLoop&) = delete;
  PipeWireLoop& operator=(const PipeWireLoop&) = delete;

  // From any thread: `work` runs on the loop's thread, after everything posted before it.
  void post(std::function<void()> work);
  bool onLoopThread() const;
  pw_loop* loop() const { return loop_; }

  // On the loop's thread: ticks every `period` from now on; 0 stops them.
  void setTickPeriod(Micros period, std::function<void()> onTick);

 private:
  void runPosted();

  pw_thread_loop* threadLoop_ = nullptr;
  pw_loop* loop_ = nullptr;
  spa_source* wake_ = nullptr;
  spa_source* timer_ = nullptr;
  std::function<void()> onTick_;
  std::mutex postedMutex_;
  std::vector<std::function<void()>> posted_;
};

}  // namespace quillmere::pipewire
