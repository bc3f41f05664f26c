#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace quillmere {

// A labelled serial queue: work runs one item at a time, in order, on the queue's own thread.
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

  std::string label_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> work_;
  bool stopping_ = false;
  bool closed_ = false;
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace quillmere
