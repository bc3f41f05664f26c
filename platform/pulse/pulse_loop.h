#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>

namespace quillmere::pulse {

// libpulse's threaded main loop: a thread of its own on which libpulse calls back. Any other
// thread holds Lock while it touches a libpulse object; code on the loop's thread already holds
// it and must never take it (libpulse asserts).
class PulseLoop {
 public:
  // Starts the thread. Throws Error when the loop cannot be made or started.
  PulseLoop();
  // Stops and frees the loop: only from another thread, after every callback has been cleared.
  ~PulseLoop();
  PulseLoop(const PulseLoop&) = delete;
  PulseLoop& operator=(const PulseLoop&) = delete;

  class Lock {
   public:
    explicit Lock(PulseLoop& loop) : loop_(loop.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  pa_mainloop_api* api() { return pa_threaded_mainloop_get_api(loop_); }
  // With the lock held, off the loop's thread: sleeps until a callback signals.
  void wait() { pa_threaded_mainloop_wait(loop_); }
  // On the loop's thread: wakes whoever waits.
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

 private:
  pa_threaded_mainloop* loop_ = nullptr;
};

// A repeating timer on the loop's monotonic clock (a timerfd watched by the loop, so a change of
// the wall clock never stalls it). Made, re-armed and destroyed on the loop's thread or with the
// lock held; it calls back on the loop's thread.
class LoopTimer {
 public:
  LoopTimer(PulseLoop& loop, std::function<void()> onTick);
  ~LoopTimer();
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;

  // Ticks every `period` from now on; a period of zero stops it.
  void setPeriod(std::chrono::microseconds period);
  std::chrono::microseconds period() const { return period_; }

 private:
  PulseLoop& loop_;
  std::function<void()> onTick_;
  int fd_ = -1;
  pa_io_event* event_ = nullptr;
  std::chrono::microseconds period_{0};
};

// CLOCK_MONOTONIC in microseconds.
std::int64_t monotonicMicroseconds();

}  // namespace quillmere::pulse
