#pragma once

#include <memory>
#include <mutex>

namespace quillmere {

// A shared reference that one thread replaces while others read it. A reader keeps what it
// loaded alive for as long as it holds it. The lock covers only the copy of the pointer.
template <typename T>
class SharedSlot {
 public:
  std::shared_ptr<T> load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void store(std::shared_ptr<T> value) {
    std::unique_lock lock(mutex_);
    value_.swap(value);
    lock.unlock();
    // The old value is released outside the lock: closing a file may take a while.
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

}  // namespace quillmere
