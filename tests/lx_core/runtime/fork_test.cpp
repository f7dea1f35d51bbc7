// The engine's threads stepping aside for a fork: the stream pool's thread
// and the name resolver its connects made leave, and come back after it;
// nothing posted meanwhile, from any thread, makes one before the come-back.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>

#include "lx_core/client/rest/io_thread.hpp"
#include "lx_core/runtime/runtime.hpp"

#include "lx_core/client/ws/websocket.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "lx_core/runtime/fork.hpp"
#include "testing/scripted_ws_peer.hpp"
#include "testing/threads.hpp"

namespace lx_core::runtime {
namespace {

using namespace std::chrono_literals;
using testing_support::threads_named;

bool eventually_named(const std::string& name, int at_least, int at_most) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    const int n = threads_named(name);
    if (n >= at_least && n <= at_most) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
}

boost::asio::awaitable<bool> opens(std::string url) {
  client::ws::ConnectOptions options;
  options.timeout = 10s;
  auto opened = co_await client::ws::WebSocket::connect(std::move(url), options);
  co_return opened.has_value();
}

// Whether a connect to `url` opens (the stream pool's thread makes it).
bool connects(const std::string& url) { return block_on(opens(url)); }

// The resolver's thread is made by the stream pool's thread as a connect
// looks its host up, and bears its name: with the pool's, two of that name,
// none once they have stepped aside; after the come-back the pool's is back
// and a connect goes through.
TEST(ForkSteps, TheStreamPoolsNameResolverLeavesWithItsThreadAndComesBack) {
  testing_support::ScriptedWsPeer peer;
  ASSERT_TRUE(connects(peer.url()));
  ASSERT_TRUE(eventually_named("lx-ws-io", 2, 100));
  EXPECT_TRUE(step_aside_for_fork(10s));
  EXPECT_EQ(threads_named("lx-ws-io"), 0);
  come_back_after_fork();
  EXPECT_TRUE(eventually_named("lx-ws-io", 1, 100));
  EXPECT_TRUE(connects(peer.url()));
}

// Work posted while the threads are aside (here and from a thread of its
// own, as a completion of another engine thread or a program thread's call
// would be) waits for the come-back: no thread of the engine is made before
// it, so none is alive at the fork; after it the work runs.
TEST(ForkSteps, WorkPostedWhileTheThreadsAreAsideWaitsForTheComeBack) {
  struct Case {
    const char* name;
    const char* thread;
    std::function<void(std::function<void()>)> post;
  };
  const Case cases[] = {
      {"pool", "lx-pool", [](std::function<void()> f) { boost::asio::post(executor(), std::move(f)); }},
      {"stream pool", "lx-ws-io", [](std::function<void()> f) { boost::asio::post(stream_executor(), std::move(f)); }},
      {"REST I/O thread", "lx-rest-io",
       [](std::function<void()> f) { client::rest::io_thread::post(client::rest::io_thread::Job(std::move(f))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> ran{0};
    const auto ran_until = [&](int n) {
      const auto until = std::chrono::steady_clock::now() + 30s;
      while (ran.load() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
      return ran.load();
    };
    c.post([&] { ++ran; });
    ASSERT_EQ(ran_until(1), 1);
    ASSERT_TRUE(eventually_named(c.thread, 1, 100));
    ASSERT_TRUE(step_aside_for_fork(10s));
    EXPECT_TRUE(fork_under_way());
    c.post([&] { ++ran; });
    std::thread([&] { c.post([&] { ++ran; }); }).join();
    std::this_thread::sleep_for(100ms);  // time for a thread made to run them
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(threads_named(c.thread), 0);
    come_back_after_fork();
    EXPECT_FALSE(fork_under_way());
    EXPECT_EQ(ran_until(3), 3);
  }
}

}  // namespace
}  // namespace lx_core::runtime
