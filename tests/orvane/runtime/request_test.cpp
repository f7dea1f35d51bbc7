// The request round trip and the engine's call queue, through a live
// runtime whose engine is scripted, and construction's refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "lx_core/client/rest/io_thread.hpp"
#include "orvane/runtime/state.hpp"
#include "runtime_fixtures.hpp"

namespace orvane::runtime {
namespace {

using namespace testing_fixtures;
using namespace boost::asio::experimental::awaitable_operators;
using lx_core::runtime::block_on;
namespace req = strategy::request;

// A live runtime on the scripted engine (whose slow requests take
// `slow_delay`); null, with the failure reported, when it cannot be made.
std::shared_ptr<Runtime> live_runtime(std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                      std::shared_ptr<CallLog> engine_log = nullptr,
                                      std::chrono::milliseconds slow_delay = std::chrono::milliseconds(400)) {
  auto r = block_on(Runtime::create(RuntimeConfig::live(live_params()), {},
                                    scripted_live_options(timeout, std::move(engine_log), slow_delay)));
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  return r ? std::move(r).value() : nullptr;
}

// An engine's calls as a test reaches them: a live runtime's (`rt`), or a
// scripted engine served as the manager runtime serves its own.
struct Engine {
  std::shared_ptr<Runtime> rt;
  StrategyRequestFn fn;
  std::shared_ptr<EngineCell> cell;
};

Engine engine_of(bool manager, std::chrono::milliseconds timeout, std::shared_ptr<CallLog> log,
                 std::chrono::milliseconds slow_delay) {
  if (!manager) {
    auto rt = live_runtime(timeout, std::move(log), slow_delay);
    if (!rt) return {};
    return {rt, rt->strategy_request_fn(), rt->state()->engine};
  }
  auto scripted = std::make_unique<ScriptedEngine>();
  scripted->log = std::move(log);
  scripted->slow_delay = slow_delay;
  auto [shutdown_tx, shutdown_rx] = lx_core::sync::broadcast_channel<Unit>(1);
  auto served = serve_engine(std::move(scripted), std::move(shutdown_tx), timeout, "orvane::manager_runtime");
  return {nullptr, std::move(served.request_fn), std::move(served.engine)};
}

constexpr std::pair<bool, const char*> kEngines[] = {{false, "a live runtime's engine"},
                                                     {true, "a manager runtime's engine"}};

double price_in(const lx_core::Res<StrategyResponse>& r) {
  if (!r) return -1.0;
  auto* reply = std::get_if<strategy::GetCurrentPriceReply>(&*r);
  return reply != nullptr && reply->outcome ? *reply->outcome : -1.0;
}

// The failure of a call: the round trip's error, or the engine's refusal.
std::string failure_of(const lx_core::Res<StrategyResponse>& r) {
  if (!r) return r.error().to_string();
  return std::visit([](const auto& reply) { return reply.outcome ? std::string() : std::string(reply.outcome.error()); },
                    *r);
}

StrategyRequest price_of(const std::string& base) {
  return req::GetCurrentPrice{new_request_id(), ent::Exchange::BybitLinear, {base, "USDT"}};
}

bool has_record(const RunLogCapture& cap, lx_core::log::Level level, const std::string& target,
                const std::string& message) {
  for (const auto& r : cap.records())
    if (r.level == level && r.target == target && r.message == message) return true;
  return false;
}

TEST(RequestRoundTrip, ConcurrentRequestsEachGetTheirOwnAnswer) {
  auto rt = live_runtime();
  ASSERT_TRUE(rt);
  const auto fn = rt->strategy_request_fn();
  const auto slow_id = new_request_id();
  const auto fast_id = new_request_id();
  // The slow answer is published after the fast one; each waiter skips the other's.
  auto both = block_on([&]() -> boost::asio::awaitable<std::tuple<lx_core::Res<StrategyResponse>, lx_core::Res<StrategyResponse>>> {
    auto slow = fn(req::GetCurrentPrice{slow_id, ent::Exchange::BybitLinear, {"SLOW", "USDT"}});
    auto fast = fn(req::GetCurrentPrice{fast_id, ent::Exchange::BybitLinear, {"ETH", "USDT"}});
    auto r = co_await (std::move(slow) && std::move(fast));
    co_return std::move(r);
  }());
  ASSERT_TRUE(std::get<0>(both)) << std::get<0>(both).error().to_string();
  ASSERT_TRUE(std::get<1>(both)) << std::get<1>(both).error().to_string();
  auto* s = std::get_if<strategy::GetCurrentPriceReply>(&*std::get<0>(both));
  auto* f = std::get_if<strategy::GetCurrentPriceReply>(&*std::get<1>(both));
  ASSERT_TRUE(s && f);
  EXPECT_EQ(s->id, slow_id);
  EXPECT_EQ(*s->outcome, 1.0);
  EXPECT_EQ(f->id, fast_id);
  EXPECT_EQ(*f->outcome, 2.0);
}

TEST(RequestRoundTrip, AnOrderUpdateWaitsForTheRequestBeingServed) {
  auto log = std::make_shared<CallLog>();
  auto made = block_on(Runtime::create(RuntimeConfig::live(live_params()), {},
                                       scripted_live_options(std::chrono::seconds(5), log)));
  ASSERT_TRUE(made);
  const auto fn = (*made)->strategy_request_fn();
  auto update = [fn, log]() -> Async<StrategyResponse> {
    while (log->calls().empty()) co_await sleep_for(std::chrono::milliseconds(5));  // the slow request is served
    StrategyRequest request = req::HandleOrderUpdate{new_request_id(), ent::UnifiedOrderUpdate{}};
    auto r = co_await fn(std::move(request));
    co_return r;
  };
  auto both = block_on([&]() -> boost::asio::awaitable<std::tuple<lx_core::Res<StrategyResponse>, lx_core::Res<StrategyResponse>>> {
    auto slow = fn(req::GetCurrentPrice{new_request_id(), ent::Exchange::BybitLinear, {"SLOW", "USDT"}});
    auto later = update();
    auto r = co_await (std::move(slow) && std::move(later));
    co_return std::move(r);
  }());
  ASSERT_TRUE(std::get<0>(both) && std::get<1>(both));
  EXPECT_TRUE(std::holds_alternative<strategy::HandleOrderUpdateReply>(*std::get<1>(both)));
  // With the engine idle again, an update is handled at once.
  ASSERT_TRUE(block_on(fn(req::HandleOrderUpdate{new_request_id(), ent::UnifiedOrderUpdate{}})));
  EXPECT_EQ(log->calls(), (std::vector<std::string>{"slow_price_start", "slow_price", "engine_order_update",
                                                    "engine_order_update"}));
}

TEST(RequestRoundTrip, EngineFailuresTravelInsideTheAnswerAndGetConfigIsServed) {
  auto rt = live_runtime();
  ASSERT_TRUE(rt);
  const auto fn = rt->strategy_request_fn();
  auto open = block_on(fn(req::Open{new_request_id()}));
  ASSERT_TRUE(open);
  auto* o = std::get_if<strategy::OpenReply>(&*open);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->outcome.error(), "insufficient margin");
  auto cfg = block_on(fn(req::GetConfig{new_request_id()}));
  ASSERT_TRUE(cfg);
  auto* c = std::get_if<strategy::GetConfigReply>(&*cfg);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->outcome.value(), (boost::json::value{{"risk", 2}}));
}

bool logged(const CallLog& log, const std::string& call) {
  const auto calls = log.calls();
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

StrategyRequest placement(const std::string& client_order_id) {
  strategy::OrderParams p;
  p.symbol = {"BTC", "USDT"};
  p.quantity = 0.01;
  p.limit = 40000.0;
  p.client_order_id = client_order_id;
  return req::Order{new_request_id(), std::move(p)};
}

// A request the engine has begun is waited for past the time limit, for a
// second one at most; the failure names what was asked, in words, and a
// placement's says its outcome is unknown. One answered within the second
// limit has its answer. A manager runtime's calls are told the same.
TEST(RequestRoundTrip, ABegunRequestIsWaitedForASecondLimitAndFailsInItsOwnWords) {
  for (const auto& [manager, name] : kEngines) {
    SCOPED_TRACE(name);
    for (const bool answered : {false, true}) {
      auto log = std::make_shared<CallLog>();
      // Served for 1 s: past both limits of 0.2 s, or past the first of 0.7 s.
      const auto limit = std::chrono::milliseconds(answered ? 700 : 200);
      Engine engine = engine_of(manager, limit, log, std::chrono::milliseconds(1000));
      ASSERT_TRUE(engine.fn);
      const std::tuple<StrategyRequest, std::string, std::string> cases[] = {
          {price_of("SLOW"), "The price query for SLOW/USDT on bybit_linear got no answer within 0.4 s",
           "slow_price"},
          {placement("slow-1"),
           "Outcome of order slow-1 on bybit_linear is unknown: the engine gave no answer within 0.4 s; the order "
           "may exist on the exchange",
           "order(slow-1)"},
      };
      for (const auto& [request, text, done] : cases) {
        auto r = block_on(engine.fn(request));
        if (answered) {
          // The engine's own answer: the price, or its refusal of the order.
          ASSERT_TRUE(r) << r.error().to_string();
          EXPECT_TRUE(price_in(r) == 1.0 || failure_of(r) == "not offered") << failure_of(r);
        } else {
          ASSERT_FALSE(r);
          EXPECT_EQ(r.error().to_string(), text);
        }
        // The engine is free again once it is done with it.
        for (int i = 0; i < 1000 && !logged(*log, done); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }
}

// Once the engine has ended, nothing can answer: a request fails at once
// instead of waiting out its time limit, whether it was made later, was
// waiting when the engine shut down, or is made once the runtime is gone
// too.
TEST(RequestRoundTrip, OnceTheEngineHasShutDownRequestsFailAtOnce) {
  RunLogCapture cap;
  const std::string ended = "the run has ended: its strategy engine has shut down and serves no more requests";
  auto log = std::make_shared<CallLog>();
  std::shared_ptr<Runtime> rt = live_runtime(std::chrono::seconds(60), log);
  ASSERT_TRUE(rt);
  const auto fn = rt->strategy_request_fn();
  const auto start = std::chrono::steady_clock::now();
  // While a slow request is served, a Shutdown and then another request
  // queue behind it: the slow one is answered, the last never is.
  auto behind = [&]() -> Async<StrategyResponse> {
    while (log->calls().empty()) co_await sleep_for(std::chrono::milliseconds(5));
    auto shutdown = co_await rt->shutdown();
    EXPECT_EQ(shutdown.error().to_string(), "Request to shutdown.");
    auto r = co_await fn(req::GetConfig{new_request_id()});
    co_return r;
  };
  auto both = block_on([&]() -> boost::asio::awaitable<std::tuple<lx_core::Res<StrategyResponse>, lx_core::Res<StrategyResponse>>> {
    auto slow = fn(req::GetCurrentPrice{new_request_id(), ent::Exchange::BybitLinear, {"SLOW", "USDT"}});
    auto r = co_await (std::move(slow) && behind());
    co_return std::move(r);
  }());
  ASSERT_TRUE(std::get<0>(both));
  ASSERT_FALSE(std::get<1>(both));
  EXPECT_EQ(std::get<1>(both).error().to_string().rfind(ended, 0), 0u) << std::get<1>(both).error().to_string();
  EXPECT_TRUE(is_run_ended(std::get<1>(both).error()));

  auto later = block_on(fn(req::GetConfig{new_request_id()}));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().to_string().rfind(ended, 0), 0u);

  rt.reset();
  auto orphaned = block_on(fn(req::GetConfig{new_request_id()}));
  ASSERT_FALSE(orphaned);
  EXPECT_EQ(orphaned.error().to_string().rfind(ended, 0), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(has_record(cap, lx_core::log::Level::Info, "orvane::runtime", "Strategy shutting down..."));
}

TEST(RequestRoundTrip, ARuntimeLetGoEndsItsEngineThoughItsRequestFunctionIsKept) {
  auto log = std::make_shared<CallLog>();
  std::shared_ptr<Runtime> rt = live_runtime(std::chrono::seconds(60), log);
  ASSERT_TRUE(rt);
  const auto kept = rt->strategy_request_fn();
  // Let go of while a slow request is served: that one is answered, and the
  // engine ends once it is done; the kept function fails at once after.
  auto slow_then_ended = block_on([&]() -> boost::asio::awaitable<std::tuple<lx_core::Res<StrategyResponse>, bool>> {
    auto slow = kept(req::GetCurrentPrice{new_request_id(), ent::Exchange::BybitLinear, {"SLOW", "USDT"}});
    auto let_go = [&]() -> Async<bool> {
      while (log->calls().empty()) co_await sleep_for(std::chrono::milliseconds(5));
      rt->let_go();
      rt->let_go();  // twice is once
      for (int i = 0; i < 2000 && !kept.engine_ended(); ++i) co_await sleep_for(std::chrono::milliseconds(5));
      co_return kept.engine_ended();
    };
    auto r = co_await (std::move(slow) && let_go());
    auto& ended = std::get<1>(r);
    co_return std::make_tuple(std::move(std::get<0>(r)), ended && *ended);
  }());
  EXPECT_EQ(price_in(std::get<0>(slow_then_ended)), 1.0);
  EXPECT_TRUE(std::get<1>(slow_then_ended));
  auto later = block_on(kept(req::GetConfig{new_request_id()}));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().to_string(), "the run has ended");
  EXPECT_FALSE(rt->has_order_update_rx());
  EXPECT_FALSE(block_on(rt->start(std::shared_ptr<const BacktestData>())));
}

TEST(RequestRoundTrip, FailedResyncIsAnsweredAtOnceWithItsError) {
  auto rt = live_runtime();
  ASSERT_TRUE(rt);
  auto r = block_on(rt->strategy_request_fn()(req::ResyncDataMap{new_request_id(), "candles-1m-BTC/USDT-bybit"}));
  ASSERT_TRUE(r) << r.error().to_string();
  auto* reply = std::get_if<strategy::ResyncDataMapReply>(&*r);
  ASSERT_TRUE(reply);
  ASSERT_FALSE(reply->outcome);
  EXPECT_EQ(reply->outcome.error().rfind("Failed to resync data_map: ", 0), 0u) << reply->outcome.error();
}

// --- calls taken into the queue ---------------------------------------------------

// Answers of calls taken with try_start: each with whether it came on the
// REST I/O thread.
class Answers {
 public:
  StrategyRequestFn::Done done() {
    return [this](lx_core::Res<StrategyResponse> r) {
      std::lock_guard lock(mu_);
      got_.emplace_back(std::move(r), lx_core::client::rest::io_thread::here());
      cv_.notify_all();
    };
  }
  // The first `n` answers, waiting (bounded) for them.
  std::vector<std::pair<lx_core::Res<StrategyResponse>, bool>> first(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return got_.size() >= n; });
    return {got_.begin(), got_.begin() + static_cast<std::ptrdiff_t>(std::min(n, got_.size()))};
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<lx_core::Res<StrategyResponse>, bool>> got_;
};


TEST(QueuedCalls, AreServedOnTheRestThreadOneAfterAnotherWithRequestsSentMeanwhile) {
  auto log = std::make_shared<CallLog>();
  auto rt = live_runtime(std::chrono::seconds(5), log);
  ASSERT_TRUE(rt);
  const auto fn = rt->strategy_request_fn();
  Answers answers;
  StrategyRequest slow = price_of("SLOW");
  StrategyRequest eth = price_of("ETH");
  ASSERT_TRUE(fn.try_start(slow, answers.done()));
  // An order update asked to be taken at once queues behind it and counts as
  // taken; what is asked next queues behind the update.
  auto taken = fn.try_now(req::HandleOrderUpdate{new_request_id(), ent::UnifiedOrderUpdate{}});
  ASSERT_TRUE(taken && *taken);
  EXPECT_TRUE(std::holds_alternative<strategy::HandleOrderUpdateReply>(**taken));
  EXPECT_TRUE(log->calls().empty() || log->calls() == std::vector<std::string>{"slow_price_start"});
  ASSERT_TRUE(fn.try_start(eth, answers.done()));
  // One sent over the round trip meanwhile queues too, and its answer is its own.
  auto update = block_on(fn(req::HandleOrderUpdate{new_request_id(), ent::UnifiedOrderUpdate{}}));
  ASSERT_TRUE(update) << update.error().to_string();
  EXPECT_TRUE(std::holds_alternative<strategy::HandleOrderUpdateReply>(*update));
  auto got = answers.first(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(price_in(got[0].first), 1.0);
  EXPECT_EQ(price_in(got[1].first), 2.0);
  EXPECT_TRUE(got[0].second && got[1].second);
  EXPECT_EQ(log->calls(), (std::vector<std::string>{"slow_price_start", "slow_price", "engine_order_update",
                                                    "engine_order_update"}));
  // Idle again: a round trip now is begun at once.
  EXPECT_EQ(price_in(block_on(fn(price_of("ETH")))), 2.0);
}

TEST(QueuedCalls, AreRefusedWhereTheyDoNotApplyAndLeaveTheRequestWhole) {
  auto rt = live_runtime();
  ASSERT_TRUE(rt);
  const auto fn = rt->strategy_request_fn();
  Answers answers;
  StrategyRequest shutdown = req::Shutdown{new_request_id()};
  EXPECT_FALSE(fn.try_start(shutdown, answers.done()));
  EXPECT_TRUE(std::holds_alternative<req::Shutdown>(shutdown));
  // While a round trip holds the engine, one taken waits for its turn, and
  // has its own answer.
  auto busy = std::async(std::launch::async, [&] { return block_on(fn(price_of("SLOW"))); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  StrategyRequest queued = price_of("ETH");
  EXPECT_TRUE(fn.try_start(queued, answers.done()));
  EXPECT_EQ(price_in(busy.get()), 1.0);
  auto got = answers.first(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(price_in(got[0].first), 2.0);
  // A resynchronisation is served apart from the queue, answered as any call.
  StrategyRequest resync = req::ResyncDataMap{new_request_id(), "candles-1m-BTC/USDT-bybit"};
  EXPECT_TRUE(fn.try_start(resync, answers.done()));
  got = answers.first(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(failure_of(got[1].first).rfind("Failed to resync data_map: ", 0), 0u) << failure_of(got[1].first);
  // None is taken once the run has ended.
  StrategyRequest eth = price_of("ETH");
  fn.set_run_ended(true);
  EXPECT_FALSE(fn.try_start(eth, answers.done()));
  EXPECT_EQ(std::get<req::GetCurrentPrice>(eth).symbol.base, "ETH");
  fn.set_run_ended(false);
}

TEST(QueuedCalls, TimeOutWithTheRoundTripTextAndTheEngineOutlivesThemToTheEnd) {
  auto log = std::make_shared<CallLog>();
  auto rt = live_runtime(std::chrono::milliseconds(100), log);
  ASSERT_TRUE(rt);
  const auto fn = rt->strategy_request_fn();
  Answers answers;
  StrategyRequest slow = price_of("SLOW");
  ASSERT_TRUE(fn.try_start(slow, answers.done()));
  auto got = answers.first(1);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_FALSE(got[0].first);
  EXPECT_EQ(got[0].first.error().to_string(),
            "The price query for SLOW/USDT on bybit_linear got no answer within 0.2 s");
  // The run ends while the engine still serves it: the engine goes once it
  // is done with it, and later requests are not taken.
  EXPECT_EQ(block_on(rt->shutdown()).error().to_string(), "Request to shutdown.");
  for (int i = 0; i < 200 && log->calls().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(log->calls(), (std::vector<std::string>{"slow_price_start", "slow_price"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  StrategyRequest eth = price_of("ETH");
  EXPECT_FALSE(fn.try_start(eth, answers.done()));
  EXPECT_EQ(answers.count(), 1u);  // answered once
}

// --- requests withdrawn -----------------------------------------------------------

// A slow price query holding the engine, taken with try_start or sent as a
// round trip; its answer once it is done.
struct Holder {
  Answers answers;
  std::future<lx_core::Res<StrategyResponse>> sent;
  bool direct = false;

  Holder(const StrategyRequestFn& fn, const CallLog& log, bool direct_) : direct(direct_) {
    StrategyRequest slow = price_of("SLOW");
    if (direct) {
      EXPECT_TRUE(fn.try_start(slow, answers.done()));
    } else {
      sent = std::async(std::launch::async, [fn, slow] { return block_on(fn(slow)); });
    }
    for (int i = 0; i < 1000 && !logged(log, "slow_price_start"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  lx_core::Res<StrategyResponse> answer() {
    if (!direct) return sent.get();
    auto got = answers.first(1);
    return got.empty() ? lx_core::Res<StrategyResponse>(lx_core::fail("no answer")) : std::move(got[0].first);
  }
};

// Waits (bounded) until `n` calls queue behind the one being served.
void until_queued(EngineCell& cell, std::size_t n) {
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lock(cell.mutex);
      if (cell.queue.size() >= n) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ADD_FAILURE() << "nothing queued";
}

// A placement queued behind a slow call whose time limit passes is withdrawn:
// it never reaches the engine and fails saying it was not sent, while the
// slow call, begun already, is waited for past the limit and answered; the
// engine goes on with what comes next. A manager runtime's calls alike.
TEST(RequestWithdrawal, AQueuedPlacementWhoseLimitPassedIsNeverSent) {
  for (const auto& [manager, name] : kEngines) {
    for (const bool direct : {true, false}) {
      SCOPED_TRACE(std::string(name) + (direct ? ", behind a call taken" : ", behind a round trip"));
      auto log = std::make_shared<CallLog>();
      Engine engine = engine_of(manager, std::chrono::seconds(2), log, std::chrono::seconds(3));
      ASSERT_TRUE(engine.fn);
      const auto fn = engine.fn;
      Holder slow(fn, *log, direct);
      auto placed = block_on(fn(placement("q1")));
      EXPECT_EQ(failure_of(placed),
                "The order q1 on bybit_linear was not sent: it waited 2 s behind the strategy's earlier calls, which "
                "the engine serves one at a time");
      EXPECT_EQ(price_in(slow.answer()), 1.0);
      EXPECT_EQ(failure_of(block_on(fn(placement("q2")))), "not offered");
      EXPECT_FALSE(logged(*log, "order(q1)"));
      EXPECT_TRUE(logged(*log, "order(q2)"));
    }
  }
}

// Once the run stops (a Shutdown sent, or its end), what was queued and not
// begun is not sent; the call the engine was serving is answered, and
// `settled` waits for it.
TEST(RequestWithdrawal, WhatIsQueuedWhenTheRunStopsIsNeverSent) {
  for (const bool direct : {true, false}) {
    for (const bool by_shutdown : {true, false}) {
      SCOPED_TRACE(std::string(direct ? "behind a call taken" : "behind a round trip") +
                   (by_shutdown ? ", a Shutdown" : ", the run's end"));
      auto log = std::make_shared<CallLog>();
      std::shared_ptr<Runtime> rt = live_runtime(std::chrono::seconds(10), log, std::chrono::milliseconds(600));
      ASSERT_TRUE(rt);
      const auto fn = rt->strategy_request_fn();
      Holder slow(fn, *log, direct);
      auto placed = std::async(std::launch::async, [fn] { return block_on(fn(placement("q1"))); });
      until_queued(*rt->state()->engine, 1);
      if (by_shutdown)
        EXPECT_EQ(block_on(rt->shutdown()).error().to_string(), "Request to shutdown.");
      else
        fn.set_run_ended(true);
      EXPECT_TRUE(block_on(engine_settled(rt->state()->engine, std::chrono::seconds(10))));
      EXPECT_TRUE(logged(*log, "slow_price"));
      EXPECT_EQ(failure_of(placed.get()), "The order q1 on bybit_linear was not sent: the run has ended");
      EXPECT_EQ(price_in(slow.answer()), 1.0);
      EXPECT_FALSE(logged(*log, "order(q1)"));
    }
  }
}

// The engine's own bookkeeping queued behind a slow call (an order update
// handed over as taken, a market update, an order update awaited as a round
// trip) is no caller's call: past the calls' time limit, at the run's end and
// at a Shutdown, the placement queued with it is given up, while each update
// keeps its place and is served in its turn, before the engine goes.
TEST(RequestWithdrawal, TheEnginesOwnUpdatesAreServedInTheirTurnWhateverGivesTheCallsUp) {
  enum class End { Limit, RunEnded, Shutdown };
  struct Case {
    End end;
    const char* name;
    std::chrono::milliseconds limit;
    std::chrono::milliseconds slow;
    std::string placement_text;
  };
  const Case cases[] = {
      {End::Limit, "the limit passes", std::chrono::milliseconds(200), std::chrono::milliseconds(1000),
       "The order q1 on bybit_linear was not sent: it waited 0.2 s behind the strategy's earlier calls, which the "
       "engine serves one at a time"},
      {End::RunEnded, "the run ends", std::chrono::seconds(10), std::chrono::milliseconds(600),
       "The order q1 on bybit_linear was not sent: the run has ended"},
      {End::Shutdown, "a Shutdown", std::chrono::seconds(10), std::chrono::milliseconds(600),
       "The order q1 on bybit_linear was not sent: the run has ended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunLogCapture cap(lx_core::log::Level::Warn);
    auto log = std::make_shared<CallLog>();
    std::shared_ptr<Runtime> rt = live_runtime(c.limit, log, c.slow);
    ASSERT_TRUE(rt);
    const auto fn = rt->strategy_request_fn();
    Holder slow(fn, *log, true);
    auto taken = fn.try_now(req::HandleOrderUpdate{new_request_id(), ent::UnifiedOrderUpdate{}});
    ASSERT_TRUE(taken && *taken);
    Answers placed;
    StrategyRequest q1 = placement("q1");
    ASSERT_TRUE(fn.try_start(q1, placed.done()));
    Answers market;
    StrategyRequest candle = req::Update{new_request_id(), {{"close", "7"}}, ent::Exchange::BybitLinear, {"BTC", "USDT"}};
    const auto ticket = fn.try_start(candle, market.done());
    ASSERT_TRUE(ticket);
    EXPECT_FALSE(StrategyRequestFn::withdraw(ticket));  // its taker giving up leaves it in place
    auto awaited = std::async(std::launch::async, [fn] {
      return block_on(fn(req::HandleOrderUpdate{new_request_id(), ent::UnifiedOrderUpdate{}}));
    });
    until_queued(*rt->state()->engine, 4);
    if (c.end == End::RunEnded) fn.set_run_ended(true);
    if (c.end == End::Shutdown) {
      EXPECT_EQ(block_on(rt->shutdown()).error().to_string(), "Request to shutdown.");
    }

    auto got = placed.first(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(failure_of(got[0].first), c.placement_text);
    const auto update = awaited.get();
    ASSERT_TRUE(update) << update.error().to_string();
    EXPECT_TRUE(std::holds_alternative<strategy::HandleOrderUpdateReply>(*update));
    got = market.first(1);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].first) << got[0].first.error().to_string();
    EXPECT_TRUE(std::holds_alternative<strategy::UpdateReply>(*got[0].first));
    for (int i = 0; i < 1000 && log->calls().size() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(log->calls(), (std::vector<std::string>{"slow_price_start", "slow_price", "engine_order_update",
                                                      "engine_update(BybitLinear,BTC/USDT,7)",
                                                      "engine_order_update"}));
    // Nothing told of an update given up.
    for (const auto& r : cap.records()) EXPECT_EQ(r.message.find("update"), std::string::npos) << r.message;
  }
}

// Whether nothing of the calls given up or answered is left in the engine's
// queue.
bool nothing_left(Runtime& rt) {
  auto& cell = *rt.state()->engine;
  std::lock_guard lock(cell.mutex);
  return cell.queue.empty();
}

// A placement whose caller gives up before the engine begins it (its
// coroutine cancelled, or a call taken with try_start withdrawn) never
// reaches the engine, whatever holds the engine. The same placement made
// again reaches it once.
TEST(RequestWithdrawal, ACallGivenUpBeforeItsTurnIsNeverSent) {
  enum class GiveUp { Withdrawn, Cancelled };
  const std::tuple<bool, GiveUp, const char*> cases[] = {
      {true, GiveUp::Withdrawn, "taken behind one taken, withdrawn"},
      {false, GiveUp::Withdrawn, "taken behind a round trip, withdrawn"},
      {true, GiveUp::Cancelled, "a round trip behind one taken, cancelled"},
      {false, GiveUp::Cancelled, "a round trip behind a round trip, cancelled"},
  };
  for (const auto& [direct, how, name] : cases) {
    SCOPED_TRACE(name);
    auto log = std::make_shared<CallLog>();
    std::shared_ptr<Runtime> rt = live_runtime(std::chrono::seconds(10), log, std::chrono::seconds(2));
    ASSERT_TRUE(rt);
    const auto fn = rt->strategy_request_fn();
    Holder slow(fn, *log, direct);
    if (how == GiveUp::Withdrawn) {
      Answers mine;
      StrategyRequest q1 = placement("q1");
      const auto ticket = fn.try_start(q1, mine.done());
      ASSERT_TRUE(ticket);
      EXPECT_TRUE(StrategyRequestFn::withdraw(ticket));
      EXPECT_FALSE(StrategyRequestFn::withdraw(ticket));
      auto got = mine.first(1);  // answered, for nobody, at once
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(failure_of(got[0].first), "The order q1 on bybit_linear was not sent: its caller stopped waiting for it");
    } else {
      auto raced = block_on(fn(placement("q1")) || sleep_for(std::chrono::milliseconds(50)));
      EXPECT_EQ(raced.index(), 1u);
    }
    EXPECT_TRUE(nothing_left(*rt));
    EXPECT_EQ(price_in(slow.answer()), 1.0);
    EXPECT_EQ(failure_of(block_on(fn(placement("q1")))), "not offered");
    const auto calls = log->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "order(q1)"), 1);
  }
}

// Any number of calls taken while the engine is held (by a call taken
// with try_start, or by a round trip) waits its turn: each is served, in the
// order they came, and answered with its own answer; nothing is left behind.
TEST(RequestFlood, ThousandsOfCallsEachGetTheirOwnAnswerInTurn) {
  constexpr std::size_t kCalls = 5000;
  for (const bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "behind a call taken" : "behind a round trip");
    auto log = std::make_shared<CallLog>();
    std::shared_ptr<Runtime> rt = live_runtime(std::chrono::seconds(30), log);
    ASSERT_TRUE(rt);
    const auto fn = rt->strategy_request_fn();
    Holder slow(fn, *log, direct);
    Answers answers;
    std::vector<strategy::Uuid> ids;
    for (std::size_t i = 0; i < kCalls; ++i) {
      StrategyRequest q = price_of(i % 2 == 0 ? "ETH" : "BTC");
      ids.push_back(strategy::request_id(q));
      ASSERT_TRUE(fn.try_start(q, answers.done()));
    }
    EXPECT_EQ(price_in(slow.answer()), 1.0);
    auto got = answers.first(kCalls);
    ASSERT_EQ(got.size(), kCalls);
    for (std::size_t i = 0; i < kCalls; ++i) {
      ASSERT_TRUE(got[i].first) << i;
      EXPECT_EQ(strategy::response_id(*got[i].first), ids[i]) << i;
      EXPECT_EQ(price_in(got[i].first), i % 2 == 0 ? 2.0 : 1.0) << i;
    }
    EXPECT_TRUE(nothing_left(*rt));
  }
}

TEST(LogErr, LogsErrorsOnlyWithTheirDisplayText) {
  RunLogCapture cap;
  auto ok = log_err(lx_core::Res<int>(3));
  EXPECT_EQ(*ok, 3);
  EXPECT_TRUE(cap.records().empty());
  auto bad = log_err(lx_core::Res<int>(lx_core::fail("boom")));
  EXPECT_EQ(bad.error().to_string(), "boom");
  ASSERT_EQ(cap.records().size(), 1u);
  EXPECT_TRUE(has_record(cap, lx_core::log::Level::Error, "orvane::utils", "boom"));
}

// --- construction ---------------------------------------------------------------

std::string write_temp(const std::string& name, const std::string& text) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream(path) << text;
  // Its owner's alone, also when an earlier run left it: the engine warns
  // of a keys file that others may read.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return path;
}

TEST(RuntimeConstruction, RefusesPaperAndConflictingOrBrokenKeyFiles) {
  RunLogCapture cap;
  const std::string testnet_key =
      R"([{"exchange": "bybit_linear", "api_key": "k", "api_secret": "SECRETVALUE", "environment": "testnet"}])";
  const std::string mainnet_key =
      R"([{"exchange": "bybit_linear", "api_key": "k", "api_secret": "SECRETVALUE", "environment": "mainnet"}])";
  const std::string broken = R"([{"exchange": "bybit_linear", "api_key": "k", "api_secret": 7, "environment": "x"}])";
  struct Case {
    RuntimeMode mode;
    std::optional<std::string> keys;  // file content; nullopt: a missing file
    std::string error_prefix;
    std::string log_prefix;
  };
  const Case cases[] = {
      {RuntimeMode::Paper, "[]", "Paper is currently not supported", ""},
      {RuntimeMode::Live, testnet_key,
       "Conflicting environment in retrieved api keys: entry 1 (bybit_linear) of the exchange-keys file {path} is for "
       "testnet, and a Live run takes mainnet entries only",
       "Provided api key for Testnet when attempting to run Live Trade."},
      {RuntimeMode::LiveTestnet, mainnet_key,
       "Conflicting environment in retrieved api keys: entry 1 (bybit_linear) of the exchange-keys file {path} is for "
       "mainnet, and a LiveTestnet run takes testnet and demo entries only",
       "Provided api key for Mainnet when attempting to run LiveTestnet."},
      // The failure names the file, as the log line does.
      {RuntimeMode::Live, std::nullopt, "Failed to open exchange-keys file from provided path /nonexistent/keys.json: ",
       "Failed to open exchange-keys file from provided path /nonexistent/keys.json: "},
      {RuntimeMode::LiveTestnet, std::nullopt,
       "Failed to open exchange api-keys file from provided path /nonexistent/keys.json: ",
       "Failed to open exchange api-keys file from provided path /nonexistent/keys.json: "},
      {RuntimeMode::Live, broken, "invalid exchange-keys file {path} at line 1 column ",
       "Failed to parse exchange api-keys from user-inputed file: invalid exchange-keys file {path} at line 1 column "},
  };
  int n = 0;
  for (const auto& c : cases) {
    cap.clear();
    auto p = live_params();
    p.exchange_keys_path = c.keys ? write_temp("keys" + std::to_string(n++) + ".json", *c.keys)
                                  : std::string("/nonexistent/keys.json");
    RuntimeConfig cfg = c.mode == RuntimeMode::Paper  ? RuntimeConfig::paper(p)
                        : c.mode == RuntimeMode::Live ? RuntimeConfig::live(p)
                                                      : RuntimeConfig::live_testnet(p);
    auto r = block_on(Runtime::create(cfg, {}, scripted_live_options()));
    // Every refusal of the file names it.
    auto with_path = [&](std::string text) {
      if (const auto at = text.find("{path}"); at != std::string::npos) text.replace(at, 6, *p.exchange_keys_path);
      return text;
    };
    const std::string error_prefix = with_path(c.error_prefix);
    const std::string log_prefix = with_path(c.log_prefix);
    ASSERT_FALSE(r) << error_prefix;
    EXPECT_EQ(r.error().to_string().rfind(error_prefix, 0), 0u) << r.error().to_string();
    // The error is the caller's report: the log holds it at debug level,
    // with no warning or error of its own.
    bool logged = log_prefix.empty();
    for (const auto& rec : cap.records()) {
      if (rec.level == lx_core::log::Level::Debug && rec.message.rfind(log_prefix, 0) == 0) logged = true;
      EXPECT_GT(rec.level, lx_core::log::Level::Warn) << rec.message;
      EXPECT_EQ(rec.message.find("SECRETVALUE"), std::string::npos) << rec.message;
    }
    EXPECT_TRUE(logged) << log_prefix;
    EXPECT_EQ(r.error().to_string().find("SECRETVALUE"), std::string::npos);
  }
}

// A file that gives the run no market to trade, or an entry of a market
// with no client, is refused naming the file (and the entry and market).
TEST(RuntimeConstruction, RefusesKeyFilesOfNoEntryOrOfAMarketWithoutClient) {
  const std::string bybit = R"({"exchange": "bybit_linear", "api_key": "k", "api_secret": "s", "environment": "mainnet"})";
  struct Case {
    RuntimeMode mode;
    std::string keys;
    std::string error;  // after the file's name
  };
  const Case cases[] = {
      {RuntimeMode::Live, "[]",
       " holds no entry: a live run trades on the markets its entries hold the keys of, so the file holds one entry "
       "for each market the run trades"},
      {RuntimeMode::LiveTestnet, " [ ] ",
       " holds no entry: a live run trades on the markets its entries hold the keys of, so the file holds one entry "
       "for each market the run trades"},
      {RuntimeMode::Live,
       "[" + bybit + R"(, {"exchange": "zoomex_spot", "api_key": "k", "api_secret": "s", "environment": "mainnet"}])",
       ": entry 2 of 2 is for zoomex_spot, a market the engine has no client for (This exchange has no support yet); "
       "the file holds entries of markets with a client only"},
      {RuntimeMode::Live,
       R"([{"exchange": "bitget_spot", "api_key": "k", "api_secret": "s", "api_passphrase": "p", "environment": "mainnet"}])",
       ": entry 1 of 1 is for bitget_spot, a market the engine has no client for (This exchange has no support yet); "
       "the file holds entries of markets with a client only"},
      {RuntimeMode::LiveTestnet,
       R"([["bitmart_spot_margin", "k", "s", "testnet"]])",
       ": entry 1 of 1 is for bitmart_spot_margin, a market the engine has no client for (This exchange is has no "
       "support yet); the file holds entries of markets with a client only"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto p = live_params();
    const std::string path = write_temp("empty-or-clientless" + std::to_string(n++) + ".json", c.keys);
    p.exchange_keys_path = path;
    RuntimeConfig cfg = c.mode == RuntimeMode::Live ? RuntimeConfig::live(p) : RuntimeConfig::live_testnet(p);
    auto r = block_on(Runtime::create(cfg, {}, scripted_live_options()));
    ASSERT_FALSE(r) << c.keys;
    const std::string head = c.error.starts_with(" holds no entry") ? "The exchange-keys file " + path
                                                                     : "invalid exchange-keys file " + path;
    EXPECT_EQ(r.error().to_string(), head + c.error);
  }
}

// The runtime checks its series itself, for callers that build a
// configuration without the Python models' checks.
TEST(RuntimeConstruction, RefusesASeriesOfAnIntervalTheEngineCannotCountIn) {
  const std::string topic = "coinglass|1h|/oi?symbol=BTC&interval=3d";
  auto live = live_params();
  live.datasource_topics = {topic};
  strategy::BacktestStrategyParams backtest;
  backtest.datasource_topics = {"cryptoquant|1d|/btc/x?window=day", topic};
  backtest.start_date = lx_core::utils::time::UtcDateTime(std::chrono::milliseconds(1'700'000'000'000));
  backtest.end_date = lx_core::utils::time::UtcDateTime(std::chrono::milliseconds(1'700'003'600'000));
  backtest.initial_capital = 1000.0;
  backtest.data_count = 1;
  for (const RuntimeConfig& cfg : {RuntimeConfig::live(live), RuntimeConfig::backtest(backtest)}) {
    auto r = block_on(Runtime::create(cfg, {}, scripted_live_options()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string().rfind("Invalid interval \"3d\" in topic: " + topic + "; a coinglass series' ", 0),
              0u)
        << r.error().to_string();
  }
}

TEST(RuntimeConstruction, LiveWithoutKeysHasNoAccountChannels) {
  RunLogCapture cap;
  auto rt = live_runtime();
  ASSERT_TRUE(rt);
  EXPECT_FALSE(rt->has_order_update_rx());
  EXPECT_FALSE(rt->has_active_order_rx());
  EXPECT_TRUE(has_record(cap, lx_core::log::Level::Info, "orvane::runtime",
                         "The strategy engine serves its calls one at a time, in the order they come"));
}

}  // namespace
}  // namespace orvane::runtime
