#pragma once

#include <asio/awaitable.hpp>

namespace quillmere {

// An asynchronous operation: a coroutine that runs on the worker pool and suspends, holding no
// thread, while it waits.
template <typename T = void>
using Task = asio::awaitable<T>;

}  // namespace quillmere
