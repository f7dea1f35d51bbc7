// The manager runtime over a scripted engine: its call queue and its
// forwarder (order, own answers, the time limits, shutdown, the kinds it
// does not serve, lag), construction's refusals, runs that end by shutdown, by
// error or by interrupt without leaving a task behind, and the order updates
// that come while no run goes on.

#include "orvane/manager_runtime/manager_runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/detached.hpp>

#include "lx_core/runtime/runtime.hpp"
#include "orvane/runtime/runtime_fixtures.hpp"

namespace orvane::manager_runtime {
namespace {

using namespace runtime::testing_fixtures;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using lx_core::runtime::block_on;
using runtime::StrategyRequest;
using runtime::StrategyResponse;
namespace req = strategy::request;
namespace asio = boost::asio;

const std::string kEngineShutDown =
    "the manager runtime's strategy engine has shut down (a Shutdown request ended it) and serves no more requests; "
    "connect a new ManagerRuntime to trade again";

// A keys file holding "[]" for the runtime's lifetime.
class KeysFile {
 public:
  KeysFile() : path_(::testing::TempDir() + "manager-keys-" + std::to_string(::getpid()) + ".json") {
    std::ofstream(path_) << "[]";
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// What the test holds of a scripted manager runtime.
struct Harness {
  std::shared_ptr<ManagerRuntime> rt;
  trader::OrderUpdateSender updates;
  lx_core::sync::BroadcastSender<std::vector<trader::ActiveOrder>> active;
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
};

struct HarnessOptions {
  std::chrono::milliseconds request_timeout = 5s;
  std::chrono::milliseconds slow_delay = 400ms;
  std::chrono::milliseconds heartbeat = 3600s;
  std::size_t active_capacity = 16;
};

ManagerRuntimeHandler recording(std::shared_ptr<CallLog> log) {
  ManagerRuntimeHandler h;
  h.on_init = [log]() -> Async<Unit> {
    log->add("on_init");
    co_return Unit{};
  };
  h.on_order_update = [log](entities::UnifiedOrderUpdate u) -> Async<Unit> {
    log->add("on_order_update(" + u.client_order_id + ")");
    co_return Unit{};
  };
  h.on_active_order_interval = [log](std::vector<trader::ActiveOrder> orders) -> Async<Unit> {
    log->add("on_active_order_interval(" + std::to_string(orders.size()) + ")");
    co_return Unit{};
  };
  return h;
}

Harness harness(const KeysFile& keys, HarnessOptions o = {}, ManagerRuntimeHandler handler = {},
                bool use_recording = true) {
  Harness hs;
  auto [utx, urx] = lx_core::sync::broadcast_channel<entities::UnifiedOrderUpdate>(2048);
  auto [atx, arx] = lx_core::sync::broadcast_channel<std::vector<trader::ActiveOrder>>(o.active_capacity);
  hs.updates = utx;
  hs.active = atx;
  ManagerRuntimeOptions options;
  options.request_timeout = o.request_timeout;
  options.heartbeat_period = o.heartbeat;
  options.watch_stop_signals = false;
  auto log = hs.log;
  auto shared_urx = std::make_shared<trader::OrderUpdateReceiver>(std::move(urx));
  auto shared_arx = std::make_shared<trader::ActiveOrderReceiver>(std::move(arx));
  const auto delay = o.slow_delay;
  options.make_engine = [log, shared_urx, shared_arx, delay](std::vector<entities::ExchangeCredentials>,
                                                             const ManagerRuntimeConfig&) -> Async<ManagerEngine> {
    auto engine = std::make_unique<ScriptedEngine>();
    engine->log = log;
    engine->slow_delay = delay;
    ManagerEngine out;
    out.engine = std::move(engine);
    out.order_updates = std::move(*shared_urx);
    out.active_orders = std::move(*shared_arx);
    co_return out;
  };
  auto made = block_on(ManagerRuntime::create({keys.path(), 1}, use_recording ? recording(log) : std::move(handler),
                                              std::move(options)));
  EXPECT_TRUE(made) << (made ? "" : made.error().to_string());
  if (made) hs.rt = std::move(made).value();
  return hs;
}

StrategyRequest price(const std::string& base) {
  return req::GetCurrentPrice{runtime::new_request_id(), entities::Exchange::BybitLinear, {base, "USDT"}};
}

double price_of(const lx_core::Res<StrategyResponse>& r) {
  const auto* reply = std::get_if<strategy::GetCurrentPriceReply>(&*r);
  return reply != nullptr && reply->outcome ? *reply->outcome : -1.0;
}

// Starts `op` on the engine's pool; its result is read from the future.
template <class T>
std::future<T> spawn(asio::awaitable<T> op) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  asio::co_spawn(
      lx_core::runtime::executor(),
      [](asio::awaitable<T> o, std::shared_ptr<std::promise<T>> p) -> asio::awaitable<void> {
        p->set_value(co_await std::move(o));
      }(std::move(op), promise),
      asio::detached);
  return future;
}

// Starts a run of the harness's runtime. On every way out of the test the
// run is interrupted and awaited.
testing_support::RunGuard<lx_core::Res<Performance>> start_run(const Harness& hs) {
  return {hs.rt->start(), [rt = hs.rt] { rt->interrupt(); }};
}

bool logged(const RunLogCapture& cap, const std::string& message) {
  for (const auto& r : cap.records())
    if (r.message == message) return true;
  return false;
}

TEST(ManagerRequests, ConcurrentCallsAnsweredInReverseOrderEachGetTheirOwnAnswer) {
  KeysFile keys;
  auto hs = harness(keys);
  const auto fn = hs.rt->strategy_request_fn();
  // The BTC call subscribes first but its request is sent second, so its
  // answer comes after the ETH one.
  auto both = block_on([&]() -> asio::awaitable<std::tuple<lx_core::Res<StrategyResponse>, lx_core::Res<StrategyResponse>>> {
    auto btc = fn(price("BTC"));
    auto eth = fn(price("ETH"));
    auto r = co_await (std::move(eth) && std::move(btc));
    co_return std::tuple(std::move(std::get<1>(r)), std::move(std::get<0>(r)));
  }());
  EXPECT_EQ(price_of(std::get<0>(both)), 1.0);
  EXPECT_EQ(price_of(std::get<1>(both)), 2.0);
}

// The failure of a call: the round trip's error, or the engine's refusal.
std::string failure_of(const lx_core::Res<StrategyResponse>& r) {
  if (!r) return r.error().to_string();
  return std::visit([](const auto& reply) { return reply.outcome ? std::string() : std::string(reply.outcome.error()); },
                    *r);
}

// The queue of the example in docs/live-trading.md, in a manager run: six placements on
// one market each served slowly, then a cancel on another, taken in that
// order. Those the engine begins within the time limit have the engine's
// own answer, the last of them past the limit; those still waiting at the
// limit never reach the engine and say they were not sent, and why.
TEST(ManagerRequests, EachCallInALongQueueIsToldWhatBecameOfIt) {
  KeysFile keys;
  // Begun at 0, 1 and 2 s (the third answered at 3 s); the fourth's turn
  // would come at 3 s, past the limit.
  auto hs = harness(keys, {.request_timeout = 2500ms, .slow_delay = 1000ms});
  const auto fn = hs.rt->strategy_request_fn();
  std::vector<std::pair<std::string, std::future<lx_core::Res<StrategyResponse>>>> calls;
  auto take = [&](std::string name, StrategyRequest request) {
    auto promise = std::make_shared<std::promise<lx_core::Res<StrategyResponse>>>();
    calls.emplace_back(std::move(name), promise->get_future());
    ASSERT_TRUE(fn.try_start(request, [promise](lx_core::Res<StrategyResponse> r) { promise->set_value(std::move(r)); }));
  };
  for (int i = 0; i < 6; ++i) {
    strategy::OrderParams p;
    p.symbol = {"BTC", "USDT"};
    p.quantity = 0.01;
    p.limit = 40000.0;
    p.client_order_id = "slow-" + std::to_string(i);
    take(*p.client_order_id, req::Order{runtime::new_request_id(), std::move(p)});
  }
  take("cancel", req::Cancel{runtime::new_request_id(), "b1", entities::Exchange::BinanceLinear, {"BTC", "USDT"}});
  const std::string behind = " was not sent: it waited 2.5 s behind the strategy's earlier calls, which the engine "
                             "serves one at a time";
  const std::string told[] = {"not offered",
                              "not offered",
                              "not offered",
                              "The order slow-3 on bybit_linear" + behind,
                              "The order slow-4 on bybit_linear" + behind,
                              "The order slow-5 on bybit_linear" + behind,
                              "The cancel of order b1 on binance_linear" + behind};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    auto& [name, answer] = calls[i];
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << name;
    EXPECT_EQ(failure_of(answer.get()), told[i]) << name;
  }
  const auto reached = hs.log->calls();
  EXPECT_EQ(reached, (std::vector<std::string>{"order(slow-0)", "order(slow-1)", "order(slow-2)"}));
}

TEST(ManagerRequests, KindsTheManagerDoesNotServeAreAnsweredAtOnce) {
  KeysFile keys;
  auto hs = harness(keys, {.request_timeout = 2s});
  const auto fn = hs.rt->strategy_request_fn();
  const auto start = std::chrono::steady_clock::now();
  auto resync = block_on(fn(req::ResyncDataMap{runtime::new_request_id(), "candles-1m-BTC/USDT-bybit"}));
  ASSERT_TRUE(resync);
  const auto* r = std::get_if<strategy::ResyncDataMapReply>(&*resync);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->outcome.error(), "ResyncDataMap is not served by the manager runtime");
  auto backtest = block_on(fn(req::WriteBacktestResult{runtime::new_request_id()}));
  ASSERT_TRUE(backtest);
  EXPECT_FALSE(std::get<strategy::WriteBacktestResultReply>(*backtest).outcome);
  auto symbols = block_on(fn(req::InitializeSymbolInfo{runtime::new_request_id(), "[]"}));
  ASSERT_TRUE(symbols);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // And the task goes on serving.
  EXPECT_EQ(price_of(block_on(fn(price("ETH")))), 2.0);
}

// More calls than any fixed buffer holds, made while the engine serves a
// slow one: each waits its turn and gets its own answer, none is lost.
TEST(ManagerRequests, AFloodOfCallsEachWaitsItsTurnAndIsAnswered) {
  KeysFile keys;
  RunLogCapture cap(lx_core::log::Level::Warn);
  auto hs = harness(keys, {.request_timeout = 5000ms, .slow_delay = 300ms});
  const auto fn = hs.rt->strategy_request_fn();
  auto slow = spawn(fn(price("SLOW")));
  std::this_thread::sleep_for(100ms);  // the engine is busy with it
  std::vector<std::future<lx_core::Res<StrategyResponse>>> flood;
  for (int i = 0; i < 2100; ++i) flood.push_back(spawn(fn(price("ETH"))));
  for (auto& f : flood) EXPECT_EQ(price_of(f.get()), 2.0);
  EXPECT_TRUE(slow.get());
  for (const auto& r : cap.records()) ADD_FAILURE() << r.message;
}

TEST(ManagerConstruction, RefusalsNameTheirCause) {
  KeysFile keys;
  const std::string missing = ::testing::TempDir() + "no-such-keys.json";
  const std::string object = ::testing::TempDir() + "object-keys-" + std::to_string(::getpid()) + ".json";
  std::ofstream(object) << "{}";
  struct Case {
    ManagerRuntimeConfig config;
    std::string error;
    std::string log;
  };
  const std::string not_open = "Failed to open exchange-keys file from provided path " + missing + ": No such file or directory";
  const std::string not_array =
      "invalid exchange-keys file " + object +
      " at line 1 column 0: the file holds an object; it must hold a JSON array of entries, "
      R"(such as [{"exchange": "bybit_linear", "api_key": "...", "api_secret": "...", "environment": "mainnet"}])";
  const std::vector<Case> cases = {
      {{missing, 0}, "active_order_interval must be at least 1 second", ""},
      {{missing, 1}, not_open, not_open},
      {{object, 1}, not_array, "Failed to parse exchange api-keys from user-inputed file: " + not_array},
  };
  // The error is the caller's report: nothing at warning or error level,
  // the detail at debug level.
  for (const auto& c : cases) {
    RunLogCapture cap(lx_core::log::Level::Debug);
    auto r = block_on(ManagerRuntime::create(c.config, {}));
    ASSERT_FALSE(r) << c.config.exchange_keys_path;
    EXPECT_EQ(r.error().to_string(), c.error);
    for (const auto& rec : cap.records()) EXPECT_GT(rec.level, lx_core::log::Level::Warn) << rec.message;
    if (c.log.empty()) {
      EXPECT_TRUE(cap.records().empty());
    } else {
      EXPECT_TRUE(logged(cap, c.log)) << c.log;
    }
  }
}

TEST(ManagerRun, AShutdownMessageEndsTheRunAndThenEveryCallEndsClosed) {
  KeysFile keys;
  RunLogCapture cap(lx_core::log::Level::Info);
  auto hs = harness(keys);
  auto run = start_run(hs);
  // The run is going (its strategy initialised, its heartbeat begun) before
  // the shutdown comes, however loaded the machine.
  for (int i = 0; i < 1000 && (hs.log->calls().empty() || !logged(cap, "[HEARTBEAT] ManagerRuntime is alive")); ++i)
    std::this_thread::sleep_for(10ms);
  const auto fn = hs.rt->strategy_request_fn();
  auto shutdown = block_on(fn(req::Shutdown{runtime::new_request_id()}));
  ASSERT_FALSE(shutdown);
  EXPECT_EQ(shutdown.error().to_string(), kEngineShutDown);
  auto performance = run.get();
  ASSERT_TRUE(performance) << performance.error().to_string();
  EXPECT_TRUE(performance->trades.empty());
  auto after = block_on(fn(price("ETH")));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().to_string(), kEngineShutDown);
  EXPECT_TRUE(runtime::is_run_ended(after.error()));
  // Also once the runtime is gone too: the same answer at once.
  KeysFile other_keys;
  auto lone = harness(other_keys);
  const auto lone_fn = lone.rt->strategy_request_fn();
  (void)block_on(lone_fn(req::Shutdown{runtime::new_request_id()}));
  lone.rt.reset();
  auto orphaned = block_on(lone_fn(price("ETH")));
  ASSERT_FALSE(orphaned);
  EXPECT_EQ(orphaned.error().to_string(), kEngineShutDown);
  // The heartbeat task says goodbye on its own thread, after the run's end.
  for (int i = 0; i < 500 && !logged(cap, "Shutting down heartbeat task..."); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(logged(cap, "Starting ManagerRuntime..."));
  EXPECT_TRUE(logged(cap, "[HEARTBEAT] ManagerRuntime is alive"));
  EXPECT_TRUE(logged(cap, "Strategy shutting down..."));
  EXPECT_TRUE(logged(cap, "Shutting down runtime..."));
  EXPECT_TRUE(logged(cap, "Shutting down heartbeat task..."));
  EXPECT_FALSE(logged(cap, "Received SIGINT, shutting down..."));
  EXPECT_EQ(hs.log->calls(), std::vector<std::string>{"on_init"});
}

TEST(ManagerRun, UpdatesReachTheEngineThenTheHandlerAndListsReachTheirHandler) {
  KeysFile keys;
  auto hs = harness(keys);
  auto run = start_run(hs);
  std::this_thread::sleep_for(50ms);
  entities::UnifiedOrderUpdate u;
  u.client_order_id = "c1";
  (void)hs.updates.send(u);
  (void)hs.active.send({});
  for (int i = 0; i < 100 && hs.log->calls().size() < 4; ++i) std::this_thread::sleep_for(10ms);
  hs.rt->interrupt();
  auto performance = run.get();
  ASSERT_TRUE(performance);
  auto calls = hs.log->calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], "on_init");
  // The engine's handling comes before the handler's.
  auto engine = std::find(calls.begin(), calls.end(), "engine_order_update");
  auto handler = std::find(calls.begin(), calls.end(), "on_order_update(c1)");
  ASSERT_NE(engine, calls.end());
  ASSERT_NE(handler, calls.end());
  EXPECT_LT(engine, handler);
  EXPECT_NE(std::find(calls.begin(), calls.end(), "on_active_order_interval(0)"), calls.end());
}

// A run that ends by error leaves no task: no heartbeat afterwards, and a
// later run can be stopped by the shutdown message.
TEST(ManagerRun, RunsEndedByErrorsLeaveNoTaskBehind) {
  KeysFile keys;
  struct Case {
    std::string name;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"on_init fails", "init refused"},
      {"on_order_update fails", "Channel for order updates from exchange had been closed unexpectedly"},
      {"active orders lag", "Active order interval channel from exchange has been closed unexpectedly: channel lagged by "},
  };
  for (const auto& c : cases) {
    auto log = std::make_shared<CallLog>();
    auto first_init = std::make_shared<std::atomic<bool>>(true);
    ManagerRuntimeHandler h = recording(log);
    if (c.name == "on_init fails")
      h.on_init = [first_init]() -> Async<Unit> {
        if (first_init->exchange(false)) co_return lx_core::fail("init refused");
        co_return Unit{};
      };
    if (c.name == "on_order_update fails")
      h.on_order_update = [](entities::UnifiedOrderUpdate) -> Async<Unit> { co_return lx_core::fail("raised"); };
    if (c.name == "active orders lag")
      h.on_active_order_interval = [](std::vector<trader::ActiveOrder>) -> Async<Unit> {
        co_await sleep_for(100ms);
        co_return Unit{};
      };
    KeysFile keys_for_case;
    auto hs = harness(keys_for_case, {.heartbeat = 30ms, .active_capacity = 2}, h, false);
    RunLogCapture cap(lx_core::log::Level::Info);
    auto run = start_run(hs);
    std::this_thread::sleep_for(50ms);
    if (c.name == "on_order_update fails") (void)hs.updates.send(entities::UnifiedOrderUpdate{});
    if (c.name == "active orders lag")
      for (int i = 0; i < 5; ++i) (void)hs.active.send({});
    auto r = run.get();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string().rfind(c.error, 0), 0u) << c.name << ": " << r.error().to_string();

    // The heartbeat says goodbye on its own thread once the run has ended,
    // and beats no more.
    for (int i = 0; i < 500 && !logged(cap, "Shutting down heartbeat task..."); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(logged(cap, "Shutting down heartbeat task...")) << c.name;
    cap.clear();
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(logged(cap, "[HEARTBEAT] ManagerRuntime is alive")) << c.name;

    auto second = start_run(hs);
    std::this_thread::sleep_for(50ms);
    (void)block_on(hs.rt->strategy_request_fn()(req::Shutdown{runtime::new_request_id()}));
    ASSERT_EQ(second.wait_for(2s), std::future_status::ready) << c.name;
    auto p = second.get();
    EXPECT_TRUE(p) << c.name << ": " << (p ? "" : p.error().to_string());
  }
}

entities::UnifiedOrderUpdate update_of(const std::string& id) {
  entities::UnifiedOrderUpdate u;
  u.client_order_id = id;
  return u;
}

// The handler calls of order updates, in order.
std::vector<std::string> handed_over(const CallLog& log) {
  std::vector<std::string> out;
  for (const auto& c : log.calls())
    if (c.rfind("on_order_update(", 0) == 0) out.push_back(c);
  return out;
}

// Updates sent while no run goes on (orders placed through the trader
// before start(), or between runs) reach the next run's handler, after
// on_init and after the engine, once each; more than the channel holds
// wait for the run (the sender is held back) instead of being lost.
TEST(ManagerRun, UpdatesSentWhileNoRunGoesOnReachTheNextRunOnce) {
  KeysFile keys;
  auto hs = harness(keys);
  constexpr int kBefore = 3000;  // more than the channel's 2048
  auto sent = spawn([](trader::OrderUpdateSender tx) -> asio::awaitable<int> {
    int n = 0;
    for (int i = 0; i < kBefore; ++i) n += co_await tx.send_waiting(update_of("b" + std::to_string(i))) ? 1 : 0;
    co_return n;
  }(hs.updates));
  // The sender waits for the run: nothing has room for the rest.
  EXPECT_EQ(sent.wait_for(300ms), std::future_status::timeout);
  EXPECT_TRUE(hs.log->calls().empty());
  std::vector<std::string> expected;
  for (int i = 0; i < kBefore; ++i) expected.push_back("on_order_update(b" + std::to_string(i) + ")");
  {
    auto run = start_run(hs);
    ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(sent.get(), kBefore);
    for (int i = 0; i < 1000 && handed_over(*hs.log).size() < expected.size(); ++i) std::this_thread::sleep_for(10ms);
    hs.rt->interrupt();
    ASSERT_TRUE(run.get());
  }
  auto calls = hs.log->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "on_init");
  EXPECT_EQ(handed_over(*hs.log), expected);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "engine_order_update"), kBefore);
  // The engine takes each before the handler does.
  EXPECT_EQ(calls[1], "engine_order_update");

  (void)hs.updates.send(update_of("between"));
  auto second = start_run(hs);
  expected.push_back("on_order_update(between)");
  for (int i = 0; i < 300 && handed_over(*hs.log).size() < expected.size(); ++i) std::this_thread::sleep_for(10ms);
  hs.rt->interrupt();
  ASSERT_TRUE(second.get());
  EXPECT_EQ(handed_over(*hs.log), expected);
}

// A run's stop hands over the updates waiting as it stops and then ends,
// while the exchange goes on sending: each update sent at any moment of
// the stop (before the hand-over took its last one, in between, or once
// the run has ended) reaches this run or the next, once, in order. Each
// round's stop comes while the handler holds an update; as the hand-over
// begins, a burst of updates starts, long enough to outlast the run's end.
TEST(ManagerRun, UpdatesSentAsARunStopsReachItOrTheNextOnce) {
  KeysFile keys;
  constexpr int kRounds = 20;
  constexpr int kBurst = 300;
  struct Shared {
    std::atomic<int> holding{-1};  // the round whose update the handler holds
    trader::OrderUpdateSender tx;
    std::thread burst;
    ~Shared() {
      if (burst.joinable()) burst.join();
    }
  };
  auto shared = std::make_shared<Shared>();
  auto log = std::make_shared<CallLog>();
  ManagerRuntimeHandler h;
  h.on_order_updates = [log, shared](std::shared_ptr<runtime::OrderUpdateRun> run,
                                     std::size_t from) -> Async<std::size_t> {
    for (std::size_t i = from; i < run->updates.size(); ++i) {
      if (!run->ready(i)) co_return i;
      const std::string& id = run->updates[i].client_order_id;
      log->add("on_order_update(" + id + ")");
      if (!id.starts_with("hold-")) continue;
      // Held until the stop's hand-over has begun, then the burst starts.
      shared->holding = std::stoi(id.substr(5));
      while (run->drain && !run->drain->draining.load()) co_await sleep_for(1ms);
      shared->burst = std::thread([tx = shared->tx, round = id.substr(5)] {
        for (int b = 0; b < kBurst; ++b) {
          (void)tx.send(update_of(round + "." + std::to_string(b)));
          const auto until = std::chrono::steady_clock::now() + 20us;
          while (std::chrono::steady_clock::now() < until) {
          }
        }
      });
    }
    co_return run->updates.size();
  };
  auto hs = harness(keys, {}, h, false);
  shared->tx = hs.updates;
  std::vector<std::string> expected;
  for (int k = 0; k < kRounds; ++k) {
    SCOPED_TRACE("round " + std::to_string(k));
    auto run = start_run(hs);
    (void)hs.updates.send(update_of("hold-" + std::to_string(k)));
    expected.push_back("on_order_update(hold-" + std::to_string(k) + ")");
    for (int i = 0; i < 1000 && shared->holding != k; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(shared->holding.load(), k);
    hs.rt->interrupt();
    ASSERT_TRUE(run.get());
    ASSERT_TRUE(shared->burst.joinable());
    shared->burst.join();
    for (int b = 0; b < kBurst; ++b)
      expected.push_back("on_order_update(" + std::to_string(k) + "." + std::to_string(b) + ")");
  }
  // The last round's rest reaches one more run.
  auto last = start_run(hs);
  for (int i = 0; i < 1000 && log->calls().size() < expected.size(); ++i) std::this_thread::sleep_for(5ms);
  hs.rt->interrupt();
  ASSERT_TRUE(last.get());
  EXPECT_EQ(log->calls(), expected);
}

TEST(ManagerRun, AnInterruptEndsTheRunAndTheRequestTaskKeepsServing) {
  KeysFile keys;
  RunLogCapture cap(lx_core::log::Level::Info);
  auto hs = harness(keys);
  auto run = start_run(hs);
  std::this_thread::sleep_for(50ms);
  hs.rt->interrupt();
  auto p = run.get();
  ASSERT_TRUE(p);
  EXPECT_TRUE(logged(cap, "Received SIGINT, shutting down..."));
  EXPECT_EQ(price_of(block_on(hs.rt->strategy_request_fn()(price("ETH")))), 2.0);
}


// The default engine's exchange trader: each run starts its order streams
// (the first when the runtime subscribes) and stops them when it ends, and
// the stop has ended them when start() completes.
TEST(ManagerRun, ARunsEndStopsTheOrderStreamsAndTheNextRunStartsThemAgain) {
  const std::string path = ::testing::TempDir() + "manager-stream-keys-" + std::to_string(::getpid()) + ".json";
  std::ofstream(path) << R"([{"exchange":"bybit_linear","api_key":"k","api_secret":"s","environment":"mainnet"}])";
  struct Counts {
    std::atomic<int> runs{0};
    std::atomic<int> started{0};
    std::atomic<int> stopped{0};
  };
  auto counts = std::make_shared<Counts>();
  ManagerRuntimeOptions o;
  o.watch_stop_signals = false;
  o.trader_seams.keys_file_period = 20ms;
  o.trader_seams.make_client = [](entities::ExchangeCredentials c,
                                  lx_core::cache::SharedCache) -> trader::Task<trader::exchange_trader::RestClient> {
    co_return std::make_shared<const SymbolsOnlyClient>(c.exchange(), entities::SymbolInfoMap{});
  };
  o.trader_seams.run_stream = [counts](trader::exchange_trader::StreamClientSettings, trader::exchange_trader::OrderPushSender,
                                       trader::SignalSender, lx_core::sync::OneShotReceiver<entities::Exchange> stop,
                                       std::shared_ptr<const trader::SymbolInfoMap>) -> asio::awaitable<void> {
    ++counts->started;
    (void)co_await stop.recv();
    ++counts->stopped;
  };
  ManagerRuntimeHandler h;
  h.on_init = [counts]() -> Async<Unit> {
    ++counts->runs;
    co_return Unit{};
  };
  auto made = block_on(ManagerRuntime::create({path, 1}, std::move(h), std::move(o)));
  ASSERT_TRUE(made) << made.error().to_string();
  auto rt = std::move(made).value();
  const auto eventually = [](const std::function<bool()>& holds) {
    for (int i = 0; i < 200 && !holds(); ++i) std::this_thread::sleep_for(10ms);
    return holds();
  };
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE("run " + std::to_string(n));
    testing_support::RunGuard<lx_core::Res<Performance>> run(rt->start(), [rt] { rt->interrupt(); });
    ASSERT_TRUE(eventually([&] { return counts->runs == n && counts->started == n; }));
    EXPECT_EQ(counts->stopped, n - 1);
    rt->interrupt();
    ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
    ASSERT_TRUE(run.get());
    EXPECT_EQ(counts->stopped, n);
  }
  std::remove(path.c_str());
}

}  // namespace
}  // namespace orvane::manager_runtime
