#include "util/async.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <limits>

namespace quillmere {

Task<> sleepFor(std::uint64_t nanoseconds) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The clock counts signed nanoseconds, so the longest waits are taken in two steps.
  constexpr std::uint64_t longest = std::numeric_limits<std::chrono::nanoseconds::rep>::max();
  do {
    const std::uint64_t step = std::min(nanoseconds, longest);
    nanoseconds -= step;
    timer.expires_after(std::chrono::nanoseconds(step));
    co_await timer.async_wait(asio::use_awaitable);
  } while (nanoseconds > 0);
}

Task<> waitForever() {
  // A wait on a time that never comes: the pending wait keeps the task alive without a thread,
  // and the pool destroys it cleanly if the pool itself is ever shut down.
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::steady_clock::time_point::max());
  for (;;)
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace quillmere
