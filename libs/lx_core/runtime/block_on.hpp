#pragma once
// Runs an awaitable on the process-wide pool and blocks the calling thread
// until it finishes. For synchronous entry points, tests and benchmarks; never
// call it from a thread of the pool itself.

#include <future>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "lx_core/runtime/runtime.hpp"

namespace lx_core::runtime {

namespace detail {
// co_spawn needs a default-constructible result; results often are not.
template <class T>
boost::asio::awaitable<std::optional<T>> optional_result(boost::asio::awaitable<T> task) {
  T value = co_await std::move(task);
  co_return std::optional<T>(std::move(value));
}
}  // namespace detail

template <class T>
T block_on(boost::asio::awaitable<T> task) {
  if constexpr (std::is_default_constructible_v<T>) {
    return boost::asio::co_spawn(executor(), std::move(task), boost::asio::use_future).get();
  } else {
    return *boost::asio::co_spawn(executor(), detail::optional_result(std::move(task)), boost::asio::use_future).get();
  }
}

}  // namespace lx_core::runtime
