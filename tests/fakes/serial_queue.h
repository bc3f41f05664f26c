#pragma once

#include <signal.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillmere::testing {

// A labelled serial queue, as a capture service's delivery thread: work runs one item at a time,
// in order, on the queue's own thread,
// which starts with the first item (a queue that is never used costs no thread). Items wait in a
// ring that only grows, so a steady stream of small items allocates nothing.
class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue() { close(); }
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }
  // Work dispatched after close() is dropped.
  void dispatch(std::function<void()> work);
  // Runs what is still queued, then joins the thread. Idempotent.
  void close();

 private:
  void run();
  // With the lock held.
  void push(std::function<void()> work);
  std::function<void()> pop();

  std::string label_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::function<void()>> ring_ = std::vector<std::function<void()>>(16);
  std::size_t head_ = 0;   // the oldest item
  std::size_t count_ = 0;  // items waiting
  bool stopping_ = false;
  bool closed_ = false;
  // The signals blocked where the queue was made: its thread keeps them, whichever thread starts
  // it (libpulse's own blocks every signal).
  sigset_t signalMask_;
  std::thread thread_;  // started by the first dispatch
};

}  // namespace quillmere::testing
