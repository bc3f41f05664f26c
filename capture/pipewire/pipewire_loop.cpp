/*
 * Runs a PipeWire loop on its own thread and lets other threads hand it work. post() queues a
 * function under a mutex and signals an event source, whose callback drains the queue on the
 * loop's thread; a timer on the same loop drives the tick. Both sources exist before the thread
 * starts, and the thread is stopped before they are freed.
 */
#include "capture/pipewire/pipewire_loop.h"

#include <pipewire/pipewire.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "util/error.h"

namespace quillmere::pipewire {

namespace {

Error loopError(const std::string& why) {
  return Error("SoundServer", 1, "Could not connect to the sound server: " + why);
}

}  // namespace

PipeWireLoop::PipeWireLoop() {
  pw_init(nullptr, nullptr);
  threadLoop_ = pw_thread_loop_new("quillmere-pw", nullptr);
  if (!threadLoop_) {
    pw_deinit();
    throw loopError(std::string("cannot create the client's main loop: ") + std::strerror(errno));
  }
  loop_ = pw_thread_loop_get_loop(threadLoop_);
  wake_ = pw_loop_add_event(
      loop_, [](void* data, std::uint64_t) { static_cast<PipeWireLoop*>(data)->runPosted(); },
      this);
  timer_ = pw_loop_add_timer(
      loop_,
      [](void* data, std::uint64_t) {
        auto* self = static_cast<PipeWireLoop*>(data);
        if (self->onTick_)
          self->onTick_();
      },
      this);
  // The destructor does not run when a constructor throws, so this path undoes the loop and
  // pw_init() itself.
  if (!wake_ || !timer_ || pw_thread_loop_start(threadLoop_) < 0) {
    pw_thread_loop_destroy(threadLoop_);
    pw_deinit();
    throw loopError("cannot start the client's main loop");
  }
}

PipeWireLoop::~PipeWireLoop() {
  // Joins the thread first: after this no callback can be using the sources or the members freed
  // below.
  pw_thread_loop_stop(threadLoop_);
  pw_loop_destroy_source(loop_, wake_);
  pw_loop_destroy_source(loop_, timer_);
  pw_thread_loop_destroy(threadLoop_);
  pw_deinit();
}

bool PipeWireLoop::onLoopThread() const {
  return pw_thread_loop_in_thread(threadLoop_);
}

void PipeWireLoop::post(std::function<void()> work) {
  {
    std::lock_guard lock(postedMutex_);
    posted_.push_back(std::move(work));
  }
  // Only writes an eventfd: safe from any thread, and never runs the work inline.
  pw_loop_signal_event(loop_, wake_);
}

void PipeWireLoop::runPosted() {
  // The queue is swapped out and run unlocked, so work may call post() without deadlock; what it
  // posts waits for the next wake-up. Several signals can merge into one, hence the whole batch is
  // taken.
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lock(postedMutex_);
    batch.swap(posted_);
  }
  for (auto& work : batch)
    work();
}

void PipeWireLoop::setTickPeriod(Micros period, std::function<void()> onTick) {
  onTick_ = std::move(onTick);
  // A null value and a null interval disarm the timer.
  if (period <= 0) {
    pw_loop_update_timer(loop_, timer_, nullptr, nullptr, false);
    return;
  }
  timespec every{};
  every.tv_sec = time_t(period / 1'000'000);
  every.tv_nsec = long(period % 1'000'000) * 1000;
  // The first expiry is given too: without it the library takes the period as an absolute time
  // already past.
  pw_loop_update_timer(loop_, timer_, &every, &every, false);
}

}  // namespace quillmere::pipewire
