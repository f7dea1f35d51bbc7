// The guard that ends a test's run on every way out of the test.

#include "testing/run_guard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace {

using namespace std::chrono_literals;
using testing_support::RunGuard;

// A run that goes on until it hears a stop, as a live run does; it hears
// only from the `heard_from`-th one on (before, it was not listening yet).
struct Listener {
  int heard_from = 1;
  std::atomic<int> stops{0};
  std::atomic<bool> ended{false};
};

boost::asio::awaitable<int> until_stopped(std::shared_ptr<Listener> l) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (l->stops.load() < l->heard_from) {
    timer.expires_after(5ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  l->ended = true;
  co_return 7;
}

TEST(RunGuard, ARunLeftBehindByAnEarlyReturnIsStoppedAndAwaited) {
  for (const int heard_from : {1, 2}) {
    SCOPED_TRACE(heard_from);
    auto l = std::make_shared<Listener>();
    l->heard_from = heard_from;
    [&] {
      RunGuard<int> run(until_stopped(l), [l] { ++l->stops; });
      if (run.wait_for(0ms) == std::future_status::timeout) return;  // as a failed ASSERT returns
      ADD_FAILURE() << "the run ended by itself";
    }();
    EXPECT_TRUE(l->ended);
    EXPECT_EQ(l->stops.load(), heard_from);
  }
}

TEST(RunGuard, ARunThatEndedIsNotAskedToStop) {
  auto stops = std::make_shared<std::atomic<int>>(0);
  auto seven = []() -> boost::asio::awaitable<int> { co_return 7; };
  {
    RunGuard<int> run(seven(), [stops] { ++*stops; });
    EXPECT_EQ(run.get(), 7);
  }
  {
    RunGuard<int> run(seven(), [stops] { ++*stops; });
    EXPECT_EQ(run.wait_for(5s), std::future_status::ready);
  }
  EXPECT_EQ(stops->load(), 0);
}

// A run deaf to every stop fails the test and ends the process, rather
// than go on under the test's torn-down objects.
TEST(RunGuard, ARunThatWillNotEndEndsTheProcessAsAFailure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto l = std::make_shared<Listener>();
        l->heard_from = 1'000'000;
        RunGuard<int> run(until_stopped(l), [l] { ++l->stops; }, 1s);
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
