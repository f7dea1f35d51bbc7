#pragma once
// The process-wide task runtime: one multi-threaded Asio thread pool, created
// on first use and shared by every part of the engine that runs coroutines.

#include <boost/asio/any_io_executor.hpp>

namespace boost::asio {
class thread_pool;
}

namespace lx_core::runtime {

// The pool itself. It lives until the process ends.
boost::asio::thread_pool& pool();

// An executor of the pool, for co_spawn, timers and posting.
boost::asio::any_io_executor executor();

}  // namespace lx_core::runtime
