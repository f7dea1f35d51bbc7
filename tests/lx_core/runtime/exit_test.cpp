// The process's exit while the engine's threads are at work: it ends with
// the status exit was given, never with a crash in a library (OpenSSL) torn
// down under a thread that still uses it. Each case runs in a process of its
// own, started afresh, so that the pool and OpenSSL are first set up there.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lx_core/runtime/runtime.hpp"
#include "lx_core/utils/random.hpp"

namespace {

std::atomic<long> g_drawn{0};

// Draws request ids in short tasks, one after another, for ever: the way
// order updates keep the pool busy.
boost::asio::awaitable<void> keep_drawing() {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    for (int i = 0; i < 1000; ++i) (void)lx_core::utils::random::random_uuid();
    g_drawn.fetch_add(1);
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
  }
}

// Draws request ids in one task that never gives its thread back.
void draw_for_ever() {
  for (;;) {
    (void)lx_core::utils::random::random_uuid();
    g_drawn.fetch_add(1);
  }
}

[[noreturn]] void exit_while_busy(bool stuck, int status) {
  // Fully buffered, so that only a flush at exit writes it.
  std::setvbuf(stderr, nullptr, _IOFBF, 1 << 12);
  for (int i = 0; i < 4; ++i) boost::asio::co_spawn(lx_core::runtime::executor(), keep_drawing(), boost::asio::detached);
  if (stuck) boost::asio::post(lx_core::runtime::executor(), draw_for_ever);
  while (g_drawn.load() < 20) std::this_thread::yield();
  std::fputs("still in the buffer at exit", stderr);
  std::exit(status);
}

// The same, exit being called from a task of the streams' thread: that
// thread is not waited for, the pool's are.
[[noreturn]] void exit_from_stream_thread_while_stuck(int status) {
  std::setvbuf(stderr, nullptr, _IOFBF, 1 << 12);
  boost::asio::post(lx_core::runtime::executor(), draw_for_ever);
  while (g_drawn.load() < 20) std::this_thread::yield();
  boost::asio::post(lx_core::runtime::stream_executor(), [status] {
    std::fputs("still in the buffer at exit", stderr);
    std::exit(status);
  });
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

class RuntimeExit : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(RuntimeExit, TheThreadsStopBeforeOpenSslIsCleanedUp) {
  for (int run = 0; run < 20; ++run)
    EXPECT_EXIT(exit_while_busy(false, 0), ::testing::ExitedWithCode(0), "still in the buffer at exit")
        << "run " << run;
}

// A thread the grace period leaves behind: the process ends there, with
// exit's status and its buffers written, and nothing is cleaned up under
// the thread.
TEST_F(RuntimeExit, AThreadLeftBehindEndsTheProcessWithItsStatus) {
  for (int run = 0; run < 2; ++run)
    EXPECT_EXIT(exit_while_busy(true, 3), ::testing::ExitedWithCode(3), "still in the buffer at exit")
        << "run " << run;
}

TEST_F(RuntimeExit, AnExitFromTheStreamThreadStillWaitsForThePool) {
  for (int run = 0; run < 2; ++run)
    EXPECT_EXIT(exit_from_stream_thread_while_stuck(3), ::testing::ExitedWithCode(3), "still in the buffer at exit")
        << "run " << run;
}

}  // namespace
