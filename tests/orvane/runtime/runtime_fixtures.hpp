/*
 * Supplies the parts from which a runtime test builds a live run with scripted answers: a handler
 * that records its callbacks, an engine with fixed replies and a client that knows just its
 * symbols. scripted_live_options installs a factory for ScriptedEngine in the runtime options, and
 * start_live_run starts the runtime and hands back the guard that ends it. Handler and engine
 * append to a CallLog held through a shared_ptr; giving both the same log shows how their calls
 * interleave. The log is locked because tasks of the run can append while the test reads. Slow
 * calls in the engine leave time for other events in between.
 */
#pragma once
// Shared pieces of the runtime tests: a recording strategy, a scriptable live
// engine and small data sets.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "testing/log_capture.hpp"
#include "testing/run_guard.hpp"
#include "lx_core/domain/exchanges/rest_caller.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "lx_core/describe/enum_table.hpp"
#include "orvane/runtime/runtime.hpp"

namespace orvane::runtime::testing_fixtures {

namespace ent = lx_core::domain::exchanges::entities;
namespace ex = lx_core::domain::exchanges;

// Suspends the calling coroutine without blocking its thread, so other work on the same executor
// goes on during the wait. The timer is a local of the coroutine frame and therefore lives until
// the wait is over; with use_awaitable a cancelled wait surfaces as an exception.
inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// Captures log records like testing_support::LogCapture, but the sink owns
// its buffer: background tasks of a run that log after the capture is gone
// write into the buffer, not into freed memory.
// Log capture whose buffer outlives late records from the run's tasks.
using RunLogCapture = testing_support::LogCapture;

// The calls a strategy received, in order.
class CallLog {
 public:
  // Takes the text by value, so that a caller's temporary is moved into the list and the lock
  // covers little more than the append.
  void add(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }
  // Returns a copy made under the lock. A test can walk through it while tasks of the run keep
  // adding, but it has to call again to see later entries.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // Mutable so that the const reader calls() can lock it too; calls_ must not be touched without
  // it.
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// Reduces rows to their end times, each closed by a semicolon, so that a whole batch fits in one
// log entry. Two rows, the first ending at "60" and the second without the column, give "60;?;",
// and an empty batch gives an empty string.
inline std::string rows_text(const datasource::Rows& rows) {
  std::string s;
  for (const auto& r : rows) {
    auto it = r.find("end_time");
    s += it == r.end() ? "?" : it->second;
    s += ";";
  }
  return s;
}

// A handler record that logs every call as "name(args)" and succeeds.
inline RuntimeHandler recording_handler(std::shared_ptr<CallLog> log) {
  // Each lambda holds its own shared_ptr to the log, so the log outlives the test's handle if need
  // be. The coroutine lambdas read that pointer from the closure stored in this record, not from
  // their own frame, so the record must stay alive until a call in progress has finished.
  RuntimeHandler h;
  using Fn = StrategyRequestFn;
  h.on_init = [log](Fn) -> Async<Unit> {
    log->add("on_init");
    co_return Unit{};
  };
  // The request function is ignored here, as in the other callbacks that receive one: this handler
  // never calls back into the engine. A test that needs such calls can replace single members of
  // the returned record.
  h.on_order_update = [log](Fn, ent::UnifiedOrderUpdate u) -> Async<Unit> {
    log->add("on_order_update(" + std::string(lx_core::serde::enum_name(u.status)) + ")");
    co_return Unit{};
  };
  h.on_backtest_complete = [log](Fn) -> Async<Unit> {
    log->add("on_backtest_complete");
    co_return Unit{};
  };
  h.on_datasource_interval = [log](Fn, std::string key, datasource::Rows rows) -> Async<Unit> {
    log->add("on_datasource_interval(" + key + "," + rows_text(rows) + ")");
    co_return Unit{};
  };
  h.on_candle_closed = [log](Fn, std::string key, ent::CurrencyPair p) -> Async<Unit> {
    log->add("on_candle_closed(" + key + "," + p.base + "/" + p.quote + ")");
    co_return Unit{};
  };
  // Logs how many topics came, not which: one topic with a size of 2 gives
  // "initialize_ringbuffer(1,2)". The split variant below differs by its name alone, so a test can
  // tell which of the two was chosen.
  h.initialize_ringbuffer = [log](std::vector<std::string> topics, std::uint16_t n, datasource::TopicMap) -> Async<Unit> {
    log->add("initialize_ringbuffer(" + std::to_string(topics.size()) + "," + std::to_string(n) + ")");
    co_return Unit{};
  };
  h.initialize_split_ringbuffer = [log](std::vector<std::string> topics, std::uint16_t n, datasource::TopicMap) -> Async<Unit> {
    log->add("initialize_split_ringbuffer(" + std::to_string(topics.size()) + "," + std::to_string(n) + ")");
    co_return Unit{};
  };
  h.update_ringbuffer = [log](std::string key, datasource::Rows rows) -> Async<Unit> {
    log->add("update_ringbuffer(" + key + "," + rows_text(rows) + ")");
    co_return Unit{};
  };
  // The one callback that answers with a bool; it is false each time, so a test that depends on
  // the true branch has to install its own function.
  h.update_split_ringbuffer = [log](std::string key, datasource::Rows rows) -> Async<bool> {
    log->add("update_split_ringbuffer(" + key + "," + rows_text(rows) + ")");
    co_return false;
  };
  // A plain function rather than a coroutine: the entry is in the log by the time the call
  // returns.
  h.on_shutdown = [log]() -> lx_core::Res<Unit> {
    log->add("on_shutdown");
    return Unit{};
  };
  return h;
}

// A live engine whose price query waits `slow_delay` when the base is "SLOW"
// (logging "slow_price_start" before and "slow_price" after), and whose
// placements log the order's client order id.
class ScriptedEngine final : public strategy::StatefulStrategy {
 public:
  template <class T>
  using Task = strategy::Task<T>;
  std::string debug_string() const override { return "ScriptedEngine"; }
  Task<Unit> init() override { co_return Unit{}; }
  Task<Unit> update(strategy::DataRow row, ent::Exchange ex, ent::CurrencyPair p) override {
    // The row is a by-value parameter because operator[] is not const and may insert a missing
    // "close", which then shows as empty text. Without a log the update succeeds silently.
    if (log) log->add("engine_update(" + std::string(lx_core::serde::enum_name(ex)) + "," + p.base + "/" + p.quote +
                      "," + row["close"] + ")");
    co_return Unit{};
  }
  Task<Unit> handle_order_update(strategy::Uuid, const ent::UnifiedOrderUpdate&) override {
    if (log) log->add("engine_order_update");
    co_return Unit{};
  }
  // May stay null, in which case nothing is recorded; each use tests it first. Both public fields
  // are meant to be set before the engine is handed over, as scripted_live_options does.
  std::shared_ptr<CallLog> log;
  std::chrono::milliseconds slow_delay{400};
  Task<strategy::OrderResponse> market_order(strategy::OrderParams, std::optional<double>,
                                             std::optional<double>) override {
    co_return lx_core::fail("not offered");
  }
  Task<strategy::OrderResponse> limit_order(strategy::OrderParams, std::optional<double>,
                                            std::optional<double>) override {
    co_return lx_core::fail("not offered");
  }
  Task<strategy::OrderResponse> stop_order(strategy::OrderParams) override { co_return lx_core::fail("not offered"); }
  // Fails with a text of its own, so a test can tell a refused open from the "not offered" of the
  // other placements.
  Task<strategy::OrderResponse> open(strategy::OpenArgs) override { co_return lx_core::fail("insufficient margin"); }
  // Logs "order(<client order id>)": the placement reached the engine; one
  // whose id begins with "slow" waits `slow_delay` first.
  Task<strategy::OrderResponse> order(strategy::OrderParams p) override {
    // An order without an id is logged as "order()" and does not wait. The prefix test is
    // case-sensitive: "slow-1" waits, "SLOW-1" does not.
    const std::string id = p.client_order_id.value_or("");
    if (id.rfind("slow", 0) == 0) co_await sleep_for(slow_delay);
    // Logged after the wait, so an entry proves that the call got through its delay and was not
    // dropped midway. The placement still ends in an error, whatever the id.
    if (log) log->add("order(" + id + ")");
    co_return lx_core::fail("not offered");
  }
  Task<strategy::OrderResponse> cancel(ent::Exchange, ent::CurrencyPair, std::string) override {
    co_return lx_core::fail("not offered");
  }
  Task<Unit> close(strategy::CloseArgs) override { co_return lx_core::fail("not offered"); }
  Task<double> get_current_price(ent::Exchange, ent::CurrencyPair symbol) override {
    if (symbol.base == "SLOW") {
      if (log) log->add("slow_price_start");
      co_await sleep_for(slow_delay);
      if (log) log->add("slow_price");
    }
    // Two distinct prices let a test see which pair was asked about: ETH gives 2.0 and anything
    // else, SLOW included, gives 1.0.
    co_return symbol.base == "ETH" ? 2.0 : 1.0;
  }
  Task<double> get_current_available_balance(ent::Exchange, ent::CurrencyPair) override { co_return 5.0; }
  Task<ent::UnifiedBalance> get_balance_data(ent::Exchange, ent::CurrencyPair) override {
    co_return lx_core::fail("not offered");
  }
  Task<strategy::Position> position(ent::Exchange, ent::CurrencyPair) override { co_return lx_core::fail("not offered"); }
  Task<std::vector<strategy::Position>> all_position(ent::Exchange) override { co_return lx_core::fail("not offered"); }
  Task<std::vector<strategy::ActiveOrder>> get_open_orders(ent::Exchange, ent::CurrencyPair) override {
    co_return lx_core::fail("not offered");
  }
  Task<ent::UnifiedOrderBook> get_order_book(ent::Exchange, ent::CurrencyPair) override {
    co_return lx_core::fail("not offered");
  }
  Task<ent::UnifiedOrderUpdate> get_order_detail(ent::Exchange, ent::CurrencyPair, std::string) override {
    co_return lx_core::fail("not offered");
  }
  Task<ent::UnifiedSymbolInfo> get_symbol_info(ent::Exchange, ent::CurrencyPair) override {
    co_return lx_core::fail("not offered");
  }
  Task<boost::json::value> get_config() override { co_return boost::json::value{{"risk", 2}}; }
  lx_core::Res<Unit> initialize_symbol_info(const std::string&) override { return Unit{}; }
  lx_core::Res<strategy::Performance> write_backtest_result() override { return lx_core::fail("not a backtest"); }
  // There is no trader behind this engine and a reference cannot be empty, so reaching either
  // accessor ends the test process at once.
  const trader::StatefulTrader& trader() const override { std::abort(); }
  trader::StatefulTrader& trader_mut() override { std::abort(); }
};

inline strategy::LiveStrategyParams live_params() {
  strategy::LiveStrategyParams p;
  p.candle_topics = {"candles-1m-BTC/USDT-bybit"};
  p.data_count = 2;
  p.api_key = "k";
  p.api_secret = "s";
  return p;
}

inline RuntimeOptions scripted_live_options(std::chrono::milliseconds request_timeout = std::chrono::seconds(5),
                                            std::shared_ptr<CallLog> engine_log = nullptr,
                                            std::chrono::milliseconds slow_delay = std::chrono::milliseconds(400)) {
  // With the defaults the request limit of 5 s is far above the engine's delay of 400 ms. For a
  // slow call to outlast the limit, pass a request_timeout shorter than slow_delay.
  RuntimeOptions o;
  o.limits.request_timeout = request_timeout;
  o.watch_stop_signals = false;
  // Each call of the factory builds a new engine, while the log is shared between them. The
  // captures are copies, so the options can be moved or kept after this function returns.
  o.live_engine = [engine_log, slow_delay](std::shared_ptr<LiveEngineInputs>)
      -> Async<std::unique_ptr<strategy::StatefulStrategy>> {
    auto e = std::make_unique<ScriptedEngine>();
    // These fields belong to ScriptedEngine, so they have to be set before the pointer is turned
    // into one to the base class.
    e->log = engine_log;
    e->slow_delay = slow_delay;
    co_return std::unique_ptr<strategy::StatefulStrategy>(std::move(e));
  };
  // No network in tests: every data-service request fails at once.
  o.rest.make_client = []() -> lx_core::Res<std::shared_ptr<lx_core::client::rest::HttpSender>> {
    return lx_core::fail("no network in tests");
  };
  return o;
}

// A market client that knows its symbols and nothing else (a trader's
// streams and their pushes are what is under test); every other call is
// refused.
class SymbolsOnlyClient final : public ex::UnifiedRestClient {
 public:
  SymbolsOnlyClient(ent::Exchange e, ent::SymbolInfoMap infos) : exchange_(e), infos_(std::move(infos)) {}

  void fmt(lx_core::fmt::DebugWriter& w) const override { w.write("SymbolsOnlyClient"); }
  ex::Task<std::string> base_url() const override { co_return "http://127.0.0.1:1"; }
  std::string client_id() const override { return "symbols-only"; }
  ent::Exchange exchange() const override { return exchange_; }
  ex::Task<ex::UnifiedResult<ent::SymbolInfoMap>> unified_symbol_info(std::optional<ent::CurrencyPair>,
                                                                      ent::ExtraParams) const override {
    // Hands out a copy of the whole map; the pair asked for is ignored, so a caller that wants one
    // symbol must look it up itself.
    co_return infos_;
  }

// Defines an override that fails with its own name, for example "unified_get_order refused". Angle
// brackets do not shield commas from the preprocessor, so Result must not contain one, while the
// parameter types may be many because they arrive through the variadic part.
#define ORVANE_REFUSED(Result, name, ...)                                              \
  ex::Task<ex::UnifiedResult<Result>> name(__VA_ARGS__) const override {               \
    co_return lx_core::Err<ex::UnifiedRestClientError>{lx_core::Error(#name " refused")}; \
  }
  ORVANE_REFUSED(lx_core::domain::exchanges::OrderResponse, unified_create_order, ent::OrderRequest)
  ORVANE_REFUSED(lx_core::domain::exchanges::OrderResponse, unified_replace_order, ent::ReplaceOrderRequest)
  ORVANE_REFUSED(lx_core::domain::exchanges::OrderResponse, unified_cancel_order, ent::CancelOrderRequest)
  ORVANE_REFUSED(void, unified_cancel_all_orders, ent::CancelAllOrdersRequest)
  ORVANE_REFUSED(std::vector<ent::UnifiedGetOrder>, unified_get_open_orders, std::optional<ent::CurrencyPair>,
                 ent::ExtraParams)
  ORVANE_REFUSED(std::vector<ent::UnifiedPosition>, unified_get_open_positions, std::optional<ent::CurrencyPair>,
                 ent::ExtraParams)
  ORVANE_REFUSED(std::vector<ent::UnifiedBalance>, unified_get_wallet_balance, std::optional<std::vector<std::string>>,
                 ent::ExtraParams)
  ORVANE_REFUSED(ent::UnifiedOrderBook, unified_order_book_snapshot, ent::CurrencyPair, ent::ExtraParams)
  ORVANE_REFUSED(ent::UnifiedFundingRate, unified_funding_rate, ent::CurrencyPair)
  ORVANE_REFUSED(std::vector<lx_core::domain::exchanges::OrderResponse>, unified_batch_create_order, std::vector<ent::OrderRequest>)
  ORVANE_REFUSED(std::vector<lx_core::domain::exchanges::OrderResponse>, unified_batch_replace_order, std::vector<ent::ReplaceOrderRequest>)
  ORVANE_REFUSED(std::vector<lx_core::domain::exchanges::OrderResponse>, unified_batch_cancel_order, std::vector<ent::CancelOrderRequest>)
  ORVANE_REFUSED(std::vector<ent::UnifiedSpotMarginInfo>, unified_get_spot_margin_info, std::vector<std::string>)
  ORVANE_REFUSED(bool, unified_get_current_hedge_mode, ent::ExtraParams)
  ORVANE_REFUSED(ent::UnifiedOrderUpdate, unified_get_order, ent::CurrencyPair, std::string)
#undef ORVANE_REFUSED

 private:
  ent::Exchange exchange_;
  ent::SymbolInfoMap infos_;
};

// Starts a live run of `rt` on the pool. On every way out of the test the
// run is sent Shutdown and awaited; the guard keeps the runtime until then.
inline testing_support::RunGuard<lx_core::Res<Performance>> start_live_run(std::shared_ptr<Runtime> rt) {
  // The closure keeps its own reference to the runtime, and the result of the shutdown is dropped,
  // so an error from it does not fail the test.
  auto run = rt->start(nullptr);
  return {std::move(run), [rt] { (void)lx_core::runtime::block_on(rt->shutdown()); }};
}

}  // namespace orvane::runtime::testing_fixtures
