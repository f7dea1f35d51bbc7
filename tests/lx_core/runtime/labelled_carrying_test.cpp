#include "lx_core/runtime/labelled.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "lx_core/runtime/run_on.hpp"
#include "lx_core/runtime/runtime.hpp"
#include "testing/log_capture.hpp"

namespace lx_core::runtime {
namespace {

namespace asio = boost::asio;

// Writes a record tagged `name` after each of `hops` waits, half of them
// on a strand of their own (run_on), whichever pool thread resumes it.
asio::awaitable<void> hop_and_write(std::string name, int hops) {
  for (int i = 0; i < hops; ++i) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::microseconds(50));
    co_await timer.async_wait(asio::use_awaitable);
    if (i % 2 == 1) {
      (void)co_await run_on(asio::make_strand(executor()), [](std::string n) -> asio::awaitable<int> {
        LX_INFO("t", n);
        co_return 0;
      }(name));
    } else {
      LX_INFO("t", name);
    }
  }
}

std::future<void> spawn_as(const char* run, std::string name, int hops) {
  std::optional<log::RunScope> scope;
  if (run != nullptr) scope.emplace(std::make_shared<const std::string>(run));
  return asio::co_spawn(carrying_run(asio::make_strand(executor())), hop_and_write(std::move(name), hops),
                        asio::use_future);
}

// Work spawned for a run writes as that run on every thread it resumes on,
// what it runs on a strand of its own included, beside another run's and
// work of none; the spawning thread's own label is left as it was.
TEST(CarryingRun, EachRunsWorkWritesAsItsRunWhereverItResumes) {
  testing_support::LogCapture cap;
  constexpr int kHops = 40;
  std::vector<std::future<void>> runs;
  runs.push_back(spawn_as("run-a", "a", kHops));
  runs.push_back(spawn_as("run-b", "b", kHops));
  runs.push_back(spawn_as(nullptr, "none", kHops));
  EXPECT_EQ(log::current_run(), nullptr);
  for (auto& r : runs) ASSERT_EQ(r.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const std::vector<std::pair<std::string, std::string>> want{{"a", "run-a"}, {"b", "run-b"}, {"none", ""}};
  for (const auto& [name, run] : want) {
    int seen = 0;
    for (const auto& r : cap.records()) {
      if (r.message != name) continue;
      ++seen;
      EXPECT_EQ(r.run, run) << name;
    }
    EXPECT_EQ(seen, kHops) << name;
  }
}

// A strand made within a run carries its label already: carrying_run()
// leaves it a strand (so that work on it is known to be serialised, and a
// post to it is not labelled twice), and leaves any executor as it is
// outside a run; a strand of another run's, or of none, is labelled.
TEST(CarryingRun, LeavesAStrandOfTheRunAStrandAndLabelsOthers) {
  using AnyStrand = asio::strand<asio::any_io_executor>;
  auto carried = [](const asio::any_io_executor& ex) -> asio::any_io_executor { return carrying_run(ex); };
  const asio::any_io_executor bare = asio::make_strand(executor());
  EXPECT_TRUE(carried(bare) == bare);
  const log::RunScope scope(std::make_shared<const std::string>("run-a"));
  const asio::any_io_executor own = asio::make_strand(executor());
  EXPECT_NE(carried(own).target<AnyStrand>(), nullptr);
  EXPECT_EQ(carried(bare).target<AnyStrand>(), nullptr);
  asio::any_io_executor other;
  {
    const log::RunScope b(std::make_shared<const std::string>("run-b"));
    other = asio::make_strand(executor());
  }
  EXPECT_EQ(carried(other).target<AnyStrand>(), nullptr);
  // Labelled again under the same run, an executor stays what it was.
  const asio::any_io_executor labelled_once = executor();
  EXPECT_TRUE(labelled(labelled_once, log::current_run()) == labelled_once);
}

}  // namespace
}  // namespace lx_core::runtime
