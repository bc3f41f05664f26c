#pragma once

#include <pulse/pulseaudio.h>

#include <functional>
#include <mutex>
#include <vector>

#include "capture/engine/on_loop.h"
#include "capture/policy/time.h"

namespace quillmere::pulse {

using engine::OnLoop;
using policy::Micros;

// libpulse's threaded main loop: a thread of its own on which libpulse calls back and on which
// all of the capture service's state lives. Other threads reach that state only by post().
class PulseLoop {
 public:
  // Starts the thread. Throws Error when the loop cannot be made or started.
  PulseLoop();
  // Stops and frees the loop: from another thread only (libpulse cannot stop a thread from
  // itself). Work still posted is dropped.
  ~PulseLoop();
  PulseLoop(const PulseLoop&) = delete;
  PulseLoop& operator=(const PulseLoop&) = delete;

  // Runs `work` on the loop's thread, after everything posted before it; from any thread.
  void post(std::function<void()> work);
  bool onLoopThread() const { return pa_threaded_mainloop_in_thread(loop_) != 0; }
  pa_mainloop_api* api() { return pa_threaded_mainloop_get_api(loop_); }

 private:
  void runPosted();

  pa_threaded_mainloop* loop_ = nullptr;
  // libpulse runs its one-shot events newest first, so posted work waits here, in order, and
  // one event runs it all.
  std::mutex postedMutex_;
  std::vector<std::function<void()>> posted_;
  bool runScheduled_ = false;
};

// A repeating timer on the loop's monotonic clock (a timerfd watched by the loop, so a change of
// the wall clock never stalls it). It calls back on the loop's thread.
class LoopTimer {
 public:
  LoopTimer(pa_mainloop_api* api, std::function<void()> onTick);
  ~LoopTimer();  // on the loop's thread
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;

  // Ticks every `period` from now on; a period of zero stops it.
  void setPeriod(Micros period);

 private:
  pa_mainloop_api* api_;
  std::function<void()> onTick_;
  int fd_ = -1;
  pa_io_event* event_ = nullptr;
  Micros period_ = 0;
};


}  // namespace quillmere::pulse
