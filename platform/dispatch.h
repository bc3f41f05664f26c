#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillmere {

// A labelled serial queue: work runs one item at a time, in order, on the queue's own thread.
// Items wait in a ring that only grows, so a steady stream of small items allocates nothing.
// Whoever owns the queue keeps it until every dispatch to it has returned: a dispatch may still
// be waking the queue's thread after its work has run.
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
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace quillmere
