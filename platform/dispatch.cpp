#include "platform/dispatch.h"

#include <pthread.h>

namespace quillmere {

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), thread_([this] { run(); }) {}

void SerialQueue::close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_)
      return;
    closed_ = stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void SerialQueue::dispatch(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_)
      return;
    work_.push_back(std::move(work));
  }
  wake_.notify_one();
}

void SerialQueue::run() {
  // Thread names hold 15 bytes: keep the label's end, which tells the queues apart.
  const std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
  pthread_setname_np(pthread_self(), name.c_str());
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !work_.empty(); });
    if (work_.empty())
      return;  // stopping, and nothing left to run
    auto work = std::move(work_.front());
    work_.pop_front();
    lock.unlock();
    work();
    work = nullptr;  // release what the work held before taking the lock again
    lock.lock();
  }
}

}  // namespace quillmere
