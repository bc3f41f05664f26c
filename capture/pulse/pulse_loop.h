#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace quillmere::pulse {

// Proof that the code holding it runs on the loop's thread. Everything the capture service owns
// takes one: the loop hands it to work it runs, and libpulse's callbacks, which come on that
// thread only, make their own with inCallback().
class OnLoop {
 public:
  // In a libpulse callback (a state, read, subscription or operation callback, or an event).
  static OnLoop inCallback() { return OnLoop(); }

 private:
  friend class PulseLoop;
  OnLoop() = default;
};

// libpulse's threaded main loop: a thread of its own on which libpulse calls back and on which
// all of the capture service's state lives. Other threads reach that state only by post().
class PulseLoop {
 public:
  // Starts the thread. Throws Error when the loop cannot be made or started.
  PulseLoop();
  // Stops and frees the loop: from another thread only (libpulse cannot stop a thread from
  // itself), once nothing is left that calls back into freed objects.
  ~PulseLoop();
  PulseLoop(const PulseLoop&) = delete;
  PulseLoop& operator=(const PulseLoop&) = delete;

  // Runs `work` on the loop's thread, after everything posted before it; from any thread.
  void post(std::function<void(OnLoop)> work);
  // Runs `work` there and returns once it has run; from another thread only.
  void call(std::function<void(OnLoop)> work);
  bool onLoopThread() const { return pa_threaded_mainloop_in_thread(loop_) != 0; }

  pa_mainloop_api* api(OnLoop) { return pa_threaded_mainloop_get_api(loop_); }

 private:
  void runPosted();

  pa_threaded_mainloop* loop_ = nullptr;
  // libpulse runs its one-shot events newest first, so posted work waits here, in order, and
  // one event runs it all.
  std::mutex postedMutex_;
  std::vector<std::function<void(OnLoop)>> posted_;
  bool runScheduled_ = false;
};

// A repeating timer on the loop's monotonic clock (a timerfd watched by the loop, so a change of
// the wall clock never stalls it). It calls back on the loop's thread.
class LoopTimer {
 public:
  LoopTimer(OnLoop on, PulseLoop& loop, std::function<void(OnLoop)> onTick);
  ~LoopTimer();  // on the loop's thread
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;

  // Ticks every `period` from now on; a period of zero stops it.
  void setPeriod(OnLoop, std::chrono::microseconds period);
  std::chrono::microseconds period() const { return period_; }

 private:
  pa_mainloop_api* api_;
  std::function<void(OnLoop)> onTick_;
  int fd_ = -1;
  pa_io_event* event_ = nullptr;
  std::chrono::microseconds period_{0};
};

// CLOCK_MONOTONIC in microseconds.
std::int64_t monotonicMicroseconds();

}  // namespace quillmere::pulse
