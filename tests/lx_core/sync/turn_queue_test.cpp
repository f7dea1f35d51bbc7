// The data loop's turn (Turn) and its queue of frames (FrameQueue).

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "lx_core/runtime/runtime.hpp"
#include "lx_core/sync/frame_queue.hpp"
#include "lx_core/sync/turn.hpp"

namespace lx_core::sync {
namespace {

namespace asio = boost::asio;

// A second taker waits until the turn is given back, then has it.
TEST(Turn, OneHolderAtATime) {
  auto ex = lx_core::runtime::executor();
  Turn turn(ex);
  asio::co_spawn(ex, turn.take(), asio::use_future).get();
  auto second = asio::co_spawn(ex, turn.take(), asio::use_future);
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  turn.give();
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  second.get();
  {
    const TurnHeld held{turn};  // given back as it goes
  }
  auto third = asio::co_spawn(ex, turn.take(), asio::use_future);
  ASSERT_EQ(third.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// Items pushed from another thread come out in the order they were pushed;
// a pop with none waits for the next push.
TEST(FrameQueue, PopsInPushOrderAndWaitsForThePush) {
  auto ex = lx_core::runtime::executor();
  FrameQueue<std::string> queue(ex);
  auto waiting = asio::co_spawn(ex, queue.pop(), asio::use_future);
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  std::thread([&queue] {
    for (const char* item : {"a", "b", "c"}) queue.push(item);
  }).join();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::vector<std::string> got{waiting.get()};
  for (int i = 0; i < 2; ++i) got.push_back(asio::co_spawn(ex, queue.pop(), asio::use_future).get());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace lx_core::sync
