#pragma once
// Runs an awaitable on the process-wide pool and blocks the calling thread
// until it finishes. For synchronous entry points, tests and benchmarks; never
// call it from a thread of the pool itself.

#include <future>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "lx_core/runtime/runtime.hpp"

namespace lx_core::runtime {

template <class T>
T block_on(boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(executor(), std::move(task), boost::asio::use_future).get();
}

}  // namespace lx_core::runtime
