/*
 * Runs libpulse's threaded main loop and gives other code a way to work and keep time on it. Work
 * posted from any thread joins a mutex-guarded queue, which a single one-shot loop event drains in
 * order. Timers are timerfds watched through the loop's API, silent until given a period.
 */
#include "capture/pulse/pulse_loop.h"

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "util/error.h"

namespace quillmere::pulse {

namespace {

Error loopError(const std::string& why) {
  return Error("SoundServer", 1, "Could not connect to the sound server: " + why);
}

}  // namespace

PulseLoop::PulseLoop() {
  loop_ = pa_threaded_mainloop_new();
  if (!loop_)
    throw loopError("cannot create the client's main loop");
  pa_threaded_mainloop_set_name(loop_, "quillmere-pulse");
  // The destructor does not run when a constructor throws, so the loop is freed here.
  if (pa_threaded_mainloop_start(loop_) < 0) {
    pa_threaded_mainloop_free(loop_);
    throw loopError("cannot start the client's main loop");
  }
}

PulseLoop::~PulseLoop() {
  // Stopping joins the loop's thread, so this must not run on it; work still queued is dropped.
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

void PulseLoop::post(std::function<void()> work) {
  {
    std::lock_guard lock(postedMutex_);
    posted_.push_back(std::move(work));
    if (std::exchange(runScheduled_, true))
      return;  // the event that runs it is on its way
  }
  // postedMutex_ is released by now: runPosted() takes it while holding libpulse's lock, so
  // nesting them the other way round could deadlock.
  const auto run = [](pa_mainloop_api*, void* userdata) {
    static_cast<PulseLoop*>(userdata)->runPosted();
  };
  // The loop's own thread already holds libpulse's lock; any other takes it to add the event.
  const bool elsewhere = !onLoopThread();
  if (elsewhere)
    pa_threaded_mainloop_lock(loop_);
  pa_mainloop_api_once(pa_threaded_mainloop_get_api(loop_), run, this);
  if (elsewhere)
    pa_threaded_mainloop_unlock(loop_);
}

void PulseLoop::runPosted() {
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lock(postedMutex_);
    // Work runs outside the mutex and may post more, which lands in a new batch with its own
    // event.
    batch.swap(posted_);
    runScheduled_ = false;
  }
  for (auto& work : batch)
    work();
}

LoopTimer::LoopTimer(pa_mainloop_api* api, std::function<void()> onTick)
    : api_(api), onTick_(std::move(onTick)) {
  fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd_ < 0)
    throw Error("SoundServer", 9, std::string("Could not make a timer: ") + std::strerror(errno));
  event_ = api_->io_new(
      api_, fd_, PA_IO_EVENT_INPUT,
      [](pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* userdata) {
        std::uint64_t expirations = 0;
        // Several missed ticks count as one: the work looks at the clock, not at the count.
        if (::read(fd, &expirations, sizeof expirations) == sizeof expirations)
          static_cast<LoopTimer*>(userdata)->onTick_();
      },
      this);
}

LoopTimer::~LoopTimer() {
  // Before the close, so the loop never polls a closed descriptor.
  if (event_)
    api_->io_free(event_);
  if (fd_ >= 0)
    ::close(fd_);
}

void LoopTimer::setPeriod(Micros period) {
  // Rearming restarts the countdown, so repeating the same period must not delay the next tick.
  if (period == period_)
    return;
  period_ = period;
  itimerspec timing{};
  timing.it_interval.tv_sec = time_t(period / 1'000'000);
  // 1,500,000 µs becomes 1 s and 500,000,000 ns.
  timing.it_interval.tv_nsec = long(period % 1'000'000) * 1000;
  // The first tick comes one full period from now; a zero period disarms the timer.
  timing.it_value = timing.it_interval;
  ::timerfd_settime(fd_, 0, &timing, nullptr);
}

}  // namespace quillmere::pulse
