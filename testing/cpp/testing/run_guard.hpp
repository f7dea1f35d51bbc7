#pragma once
// A run that a test starts on the engine's pool, ended on every way out of
// the test.
//
// A test that returns early (a failed ASSERT) would otherwise leave its run
// going while the test's objects are torn down: the runtime under it, the
// local services it talks to, and the environment that points it at them (a
// live run then reconnects to the default address of an exchange or of the
// data service, off this machine).
//
// Declare the guard after everything the run uses (services, environment
// guards, files, the runtime): it is destroyed first, and it asks the run to
// stop and waits for its end before any of them goes.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "lx_core/runtime/block_on.hpp"
#include "lx_core/runtime/runtime.hpp"

namespace testing_support {

template <class T>
class RunGuard {
 public:
  // Starts `run` on the pool. `stop` asks the run to end (a shutdown
  // message, an interrupt) without waiting for it; the guard calls it again
  // every second while the run goes on, for a run that was not listening
  // yet. A run that has not ended `bound` after the first call fails the
  // test.
  RunGuard(boost::asio::awaitable<T> run, std::function<void()> stop,
           std::chrono::seconds bound = std::chrono::seconds(30))
      : done_(boost::asio::co_spawn(lx_core::runtime::executor(),
                                    lx_core::runtime::detail::optional_result(std::move(run)),
                                    boost::asio::use_future)),
        stop_(std::move(stop)),
        bound_(bound) {}
  ~RunGuard() { end(); }
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;

  template <class Rep, class Period>
  std::future_status wait_for(std::chrono::duration<Rep, Period> d) const {
    return done_.wait_for(d);
  }

  // The run's result, once it has ended.
  T get() { return std::move(*done_.get()); }

  // Asks a run that still goes on to stop, and waits for its end.
  void end() {
    if (!done_.valid()) return;
    const auto deadline = std::chrono::steady_clock::now() + bound_;
    while (done_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << "the run did not end within " << bound_.count() << " s of being asked to stop";
        // Going on would tear down under the run what it still uses, and
        // turn this failure into a crash or a connection off the machine.
        std::fflush(nullptr);
        std::_Exit(1);
      }
      stop_();
      (void)done_.wait_for(std::chrono::seconds(1));
    }
  }

 private:
  std::future<std::optional<T>> done_;
  std::function<void()> stop_;
  std::chrono::seconds bound_;
};

}  // namespace testing_support
