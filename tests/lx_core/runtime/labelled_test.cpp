// Work started under a run's label carries it on whichever thread it goes
// on: coroutines spawned on the process's executors, their resumptions after
// a wait, what they spawn in turn (on a strand, on the REST I/O thread);
// work started without one carries none.

#include "lx_core/runtime/labelled.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lx_core/client/rest/io_thread.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace log = lx_core::log;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "lx_core::runtime::labelled_test";

// The run label of each record of kTarget, by message.
class Labels {
 public:
  Labels() : saved_(log::filter()), seen_(std::make_shared<Seen>()) {
    log::set_filter({log::Level::Trace, {}});
    log::set_sink([seen = seen_](const log::Record& r) {
      if (r.target != kTarget) return;
      std::lock_guard lock(seen->mu);
      seen->runs[std::string(r.message)].emplace_back(r.run);
    });
  }
  ~Labels() {
    log::set_sink(nullptr);
    log::set_filter(saved_);
  }
  std::map<std::string, std::vector<std::string>> runs() const {
    std::lock_guard lock(seen_->mu);
    return seen_->runs;
  }

 private:
  struct Seen {
    std::mutex mu;
    std::map<std::string, std::vector<std::string>> runs;
  };
  log::Filter saved_;
  std::shared_ptr<Seen> seen_;
};

asio::awaitable<void> pause() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 2ms);
  co_await timer.async_wait(asio::use_awaitable);
}

struct Done {
  std::promise<void> coroutine, strand, rest;
};

// Writes `name` before and after a wait, on the strand it spawns and on the
// REST I/O thread.
asio::awaitable<void> work(std::string name, std::shared_ptr<Done> done) {
  LX_INFO(kTarget, name + " began");
  co_await pause();
  LX_INFO(kTarget, name + " resumed");
  asio::co_spawn(
      asio::make_strand(lx_core::runtime::executor()),
      [](std::string n, std::shared_ptr<Done> d) -> asio::awaitable<void> {
        co_await pause();
        LX_INFO(kTarget, n + " on its strand");
        d->strand.set_value();
      }(name, done),
      asio::detached);
  asio::post(lx_core::client::rest::io_thread::executor(), [name, done] {
    LX_INFO(kTarget, name + " on the REST I/O thread");
    done->rest.set_value();
  });
  done->coroutine.set_value();
}

std::vector<std::future<void>> spawn(const std::string& name, std::shared_ptr<const std::string> label) {
  auto done = std::make_shared<Done>();
  std::vector<std::future<void>> out;
  out.push_back(done->coroutine.get_future());
  out.push_back(done->strand.get_future());
  out.push_back(done->rest.get_future());
  log::RunScope scope(std::move(label));
  asio::co_spawn(lx_core::runtime::executor(), work(name, done), asio::detached);
  return out;
}

TEST(LabelledExecutor, WorkStartedUnderALabelCarriesItWhereverItGoes) {
  Labels labels;
  auto a = spawn("a", std::make_shared<const std::string>("manager a.json"));
  auto b = spawn("b", std::make_shared<const std::string>("manager b.json"));
  auto none = spawn("none", nullptr);
  for (auto* fs : {&a, &b, &none})
    for (auto& f : *fs) ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  const auto runs = labels.runs();
  for (const auto& [name, run] : {std::pair<std::string, std::string>{"a", "manager a.json"},
                                  {"b", "manager b.json"}, {"none", ""}}) {
    for (const std::string step : {" began", " resumed", " on its strand", " on the REST I/O thread"}) {
      ASSERT_TRUE(runs.count(name + step)) << name + step;
      EXPECT_EQ(runs.at(name + step), std::vector<std::string>{run}) << name + step;
    }
  }
  // The threads that carried them carry no label afterwards.
  auto after = std::make_shared<std::promise<void>>();
  auto f = after->get_future();
  asio::post(lx_core::runtime::executor(), [after] {
    LX_INFO(kTarget, "after");
    after->set_value();
  });
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(labels.runs().at("after"), std::vector<std::string>{""});
}

}  // namespace
