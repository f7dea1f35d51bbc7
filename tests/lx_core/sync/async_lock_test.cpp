// The asynchronous lock of one holder at a time that lets guests in while
// its holder runs a handler (the live data map's gate).

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "lx_core/runtime/runtime.hpp"
#include "lx_core/sync/async_lock.hpp"

namespace lx_core::sync {
namespace {

// The calls made, in order (from any thread).
struct CallLog {
  std::mutex mu;
  std::vector<std::string> seen;
  void add(std::string s) {
    const std::scoped_lock held(mu);
    seen.push_back(std::move(s));
  }
  std::vector<std::string> calls() {
    const std::scoped_lock held(mu);
    return seen;
  }
};

// The data map's gate: one holder at a time, in the order they came; a
// resynchronisation the strategy asks for waits for a row's buffers, goes in
// as soon as the row's handler runs (it may be the one asking), and whoever
// comes next waits for it; a wait given up leaves the gate as it was.
TEST(DataMapGate, HoldersInTurnAndAskedResyncsInsideAHandler) {
  namespace asio = boost::asio;
  AsyncLock gate;
  auto ex = lx_core::runtime::executor();
  auto order = std::make_shared<CallLog>();
  auto held = [&](std::string name) {
    return asio::co_spawn(ex, [](AsyncLock& g, std::string n, std::shared_ptr<CallLog> log) -> asio::awaitable<void> {
      co_await g.lock();
      log->add(n);
    }(gate, std::move(name), order), asio::use_future);
  };
  auto asked = [&]() {
    return asio::co_spawn(ex, [](AsyncLock& g, std::shared_ptr<CallLog> log) -> asio::awaitable<AsyncLock::Entry> {
      auto e = co_await g.enter_asked();
      log->add("asked");
      co_return e;
    }(gate, order), asio::use_future);
  };
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };

  boost::asio::co_spawn(ex, gate.lock(), boost::asio::use_future).get();  // a row's step
  auto next_row = held("next row");
  auto resync = asked();
  settle();
  EXPECT_TRUE(order->calls().empty());  // both wait for the row's buffers
  gate.handler_started();
  ASSERT_EQ(resync.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(resync.get(), AsyncLock::Entry::Guest);
  gate.unlock();  // the step ends while the asked resync is inside
  settle();
  EXPECT_EQ(order->calls(), std::vector<std::string>{"asked"});
  gate.leave(AsyncLock::Entry::Guest);
  ASSERT_EQ(next_row.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(order->calls(), (std::vector<std::string>{"asked", "next row"}));

  // A waiter given up: the gate goes to the next one.
  auto given_up = asio::co_spawn(ex, [](AsyncLock& g) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    (void)co_await (g.lock() || timer.async_wait(asio::use_awaitable));
  }(gate), asio::use_future);
  ASSERT_EQ(given_up.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto last = held("last");
  gate.unlock();
  ASSERT_EQ(last.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Free: an asked resync is its holder.
  gate.unlock();
  auto alone = asked();
  ASSERT_EQ(alone.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(alone.get(), AsyncLock::Entry::Holder);
  gate.leave(AsyncLock::Entry::Holder);
}

// The gate let go while a holder is on its way in (it has found the gate
// held, and not yet joined the line): the holder gets it all the same.
TEST(DataMapGate, AHolderComingAsTheGateIsLetGoGetsIt) {
  namespace asio = boost::asio;
  auto ex = lx_core::runtime::executor();
  for (int i = 0; i < 2000; ++i) {
    AsyncLock gate;
    asio::co_spawn(ex, gate.lock(), asio::use_future).get();
    auto coming = asio::co_spawn(ex, gate.lock(), asio::use_future);
    if (i % 2 == 1) std::this_thread::yield();
    gate.unlock();
    ASSERT_EQ(coming.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "at " << i;
    coming.get();
    auto asked = asio::co_spawn(ex, gate.enter_asked(), asio::use_future);
    gate.unlock();
    ASSERT_EQ(asked.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "at " << i;
    gate.leave(asked.get());
  }
}

}  // namespace
}  // namespace lx_core::sync
