#pragma once

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "util/task.h"

namespace quillmere {

// A pool of worker threads on which tasks can run.
using WorkerPool = asio::thread_pool;

// Starts one task on a serial executor (a strand of a pool, or a context that one thread runs);
// `done` gets its outcome (null when it returned normally). Being serial, the executor never
// resumes the task beside an operation's start that is still running when its completion fires
// on another thread.
template <typename SerialExecutor>
void spawnTask(const SerialExecutor& executor, Task<> task,
               std::function<void(std::exception_ptr)> done) {
  asio::co_spawn(executor, std::move(task), std::move(done));
}

// Completes a suspended task with a value. Copies share one state; only the first call resumes the
// task, later ones are ignored and return false, because resuming twice would corrupt it.
template <typename Result>
class OnceCompletion {
 public:
  template <typename Handler>
  explicit OnceCompletion(Handler handler)
      : state_(std::make_shared<State<Handler>>(std::move(handler))) {}

  bool operator()(Result result) const { return state_->fire(std::move(result)); }

 private:
  struct StateBase {
    virtual ~StateBase() = default;
    virtual bool fire(Result result) = 0;
  };
  template <typename Handler>
  struct State final : StateBase {
    explicit State(Handler h) : handler(std::move(h)) {}
    bool fire(Result result) override {
      if (fired.exchange(true))
        return false;
      // Resume on the task's own executor, never inside the caller: a service may complete
      // from within the call that started the operation.
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, [h = std::move(handler), r = std::move(result)]() mutable {
        std::move(h)(std::move(r));
      });
      return true;
    }
    std::atomic<bool> fired{false};
    Handler handler;
  };
  std::shared_ptr<StateBase> state_;
};

// Suspends the task until the completion handed to `start` is called, and yields its value.
// If every copy of the completion is dropped uncalled, the task is destroyed, never resumed.
// Not a coroutine itself: `start` is moved straight into the operation, never through a frame.
template <typename Result, typename Start>
Task<Result> awaitOnce(Start start) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
      [start = std::move(start)](auto handler) mutable {
        start(OnceCompletion<Result>(std::move(handler)));
      },
      asio::use_awaitable);
}

// Suspends the task for the given time without holding a thread. A cancelled wait throws.
Task<> sleepFor(std::uint64_t nanoseconds);

// Suspends the task for good: it neither spins nor returns, and holds no thread.
Task<> waitForever();

}  // namespace quillmere
