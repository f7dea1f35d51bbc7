#pragma once
// The REST transport's I/O thread as an executor. Work handed to it runs on
// the thread that drives every transfer, so a coroutine whose waits are
// mostly REST calls resumes where its transfers complete, without a hop to
// the pool and back for each of them. Timers made with it are the pool's;
// their completions come back to the I/O thread.
//
// What runs there must not block: every transfer of the process waits while
// it runs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>

#include "lx_core/runtime/labelled.hpp"
#include "lx_core/utils/job.hpp"

namespace lx_core::client::rest::io_thread {

using lx_core::Job;

// Runs `job` on the I/O thread, after the caller returns (starting the
// thread on first use).
void post(Job job);
// True on the I/O thread.
bool here() noexcept;
// The execution context whose services (timers among them) serve work of
// the executor: the pool's.
boost::asio::execution_context& context() noexcept;

class Executor {
 public:
  template <class F>
  void execute(F&& f) const {
    post(Job(std::forward<F>(f)));
  }
  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept { return context(); }
  static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.never;
  }
  Executor require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }
  friend bool operator==(const Executor&, const Executor&) noexcept { return true; }
  friend bool operator!=(const Executor&, const Executor&) noexcept { return false; }
};

// Asked for under a run's label, the work it runs carries the label
// (lx_core/runtime/labelled.hpp).
inline boost::asio::any_io_executor executor() { return lx_core::runtime::with_current_run(Executor{}); }

// Calls `fn` on the I/O thread once `deadline` has passed, unless cancelled
// before. Both may be called from any thread; the id is never 0. A call
// cancelled on the I/O thread does not run afterwards.
std::uint64_t call_at(std::chrono::steady_clock::time_point deadline, std::function<void()> fn);
void cancel(std::uint64_t id) noexcept;

}  // namespace lx_core::client::rest::io_thread
