#include "lx_core/runtime/runtime.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/thread_pool.hpp>

namespace lx_core::runtime {

boost::asio::thread_pool& pool() {
  // Never destroyed: tasks may still be running while static objects are torn
  // down at exit, and the pool must outlive them.
  static auto* const p = new boost::asio::thread_pool(
      std::max<std::size_t>(2, std::thread::hardware_concurrency()));
  return *p;
}

boost::asio::any_io_executor executor() { return pool().get_executor(); }

}  // namespace lx_core::runtime
