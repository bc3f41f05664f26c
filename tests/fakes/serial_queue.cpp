#include "fakes/serial_queue.h"

#include <pthread.h>

namespace quillmere::testing {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  pthread_sigmask(SIG_SETMASK, nullptr, &signalMask_);
}

void SerialQueue::close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_)
      return;
    closed_ = stopping_ = true;
    wake_.notify_one();
  }
  if (thread_.joinable())
    thread_.join();
}

void SerialQueue::dispatch(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (stopping_)
    return;
  push(std::move(work));
  if (!thread_.joinable())
    thread_ = std::thread([this] { run(); });
  // Under the lock: once it is released the queue may run the work, and its owner free the
  // queue, before a wake-up outside it would touch the condition variable.
  wake_.notify_one();
}

void SerialQueue::push(std::function<void()> work) {
  if (count_ == ring_.size()) {
    std::vector<std::function<void()>> larger(ring_.size() * 2);
    for (std::size_t i = 0; i < count_; ++i)
      larger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
    ring_ = std::move(larger);
    head_ = 0;
  }
  ring_[(head_ + count_) % ring_.size()] = std::move(work);
  ++count_;
}

std::function<void()> SerialQueue::pop() {
  std::function<void()> work = std::move(ring_[head_]);
  ring_[head_] = nullptr;
  head_ = (head_ + 1) % ring_.size();
  --count_;
  return work;
}

void SerialQueue::run() {
  // Thread names hold 15 bytes: keep the label's end, which tells the queues apart.
  const std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
  pthread_setname_np(pthread_self(), name.c_str());
  pthread_sigmask(SIG_SETMASK, &signalMask_, nullptr);
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || count_ > 0; });
    if (count_ == 0)
      return;  // stopping, and nothing left to run
    auto work = pop();
    lock.unlock();
    work();
    work = nullptr;  // release what the work held before taking the lock again
    lock.lock();
  }
}

}  // namespace quillmere::testing
