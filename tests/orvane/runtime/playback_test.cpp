// Backtests played through the runtime with recording handlers over small
// hand-made data sets.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lx_core/serde/write.hpp"
#include "runtime_fixtures.hpp"

namespace orvane::runtime {
namespace {

using namespace testing_fixtures;
using lx_core::runtime::block_on;
namespace req = strategy::request;
using trader::Trade;
using trader::TradeType;

// Epoch milliseconds: 1'700'000'000'000 is 2023-11-14T22:13:20Z. The error and warning texts
// expected further down spell out times derived from it, so changing it means changing those
// strings too.
constexpr std::int64_t kStart = 1'700'000'000'000;
constexpr std::int64_t kMinute = 60'000;
const std::string kCandle = "candles-1m-BTC/USDT-bybit";
// The same series under two spellings. Rows carry this longer topic with its s and u parameters,
// while the configuration, the datacount map and the handlers use the key without them. The
// expected call list therefore checks that a row under the long topic reaches the handlers under
// the short key.
const std::string kData = "glassnode|1h|addresses/active_count?a=BTC&s=1&u=2";
const std::string kDataKey = "glassnode|1h|addresses/active_count?a=BTC";
const ent::CurrencyPair kBtc{"BTC", "USDT"};

// A one-minute candle whose four prices are all equal, so a fill at the candle's price can have
// one value whichever of them is used. Candle n covers kStart + n minutes to kStart + n + 1
// minutes: candle(0, 100) ends at 1700000060000, and candle(-1, 99) ends exactly at kStart, which
// makes it history from before the run.
datasource::Row candle(int n, double close) {
  const std::string c = lx_core::fmt::debug_string(close);
  return datasource::Row{{"start_time", std::to_string(kStart + n * kMinute)},
             {"end_time", std::to_string(kStart + (n + 1) * kMinute)},
             {"open", c},
             {"high", c},
             {"low", c},
             {"close", c},
             {"volume", "10"}};
}

// Shares candle n's start and end, so data_row(0) closes at the same moment as candle 0.
datasource::Row data_row(int n) {
  return datasource::Row{{"start_time", std::to_string(kStart + n * kMinute)},
             {"end_time", std::to_string(kStart + (n + 1) * kMinute)},
             {"v", "1"}};
}

// The symbol info as the JSON text the runtime takes: a list of pair and info entries rather than
// an object keyed by pair. The test fills BacktestData with it directly or hands it to the start
// overload that takes texts.
std::string symbol_info_text() {
  ent::UnifiedSymbolInfo info;
  info.symbol = kBtc;
  info.quantity_precision = 3;
  info.price_precision = 2;
  std::vector<std::pair<ent::CurrencyPair, ent::UnifiedSymbolInfo>> v{{kBtc, info}};
  return lx_core::serde::to_json(v);
}

// Candle 0 at 100, a data row, candle 1 at 110.
std::shared_ptr<const BacktestData> small_data() {
  auto d = std::make_shared<BacktestData>();
  // History for the buffers, kept apart from the rows to be played. Both topics need an entry for
  // initialize_ringbuffer to report 2 topics, even though the data source has no earlier rows.
  d->datacount[kCandle] = {candle(-1, 99)};
  d->datacount[kDataKey] = {};
  d->rows = {{kCandle, candle(0, 100)}, {kData, data_row(0)}, {kCandle, candle(1, 110)}};
  d->symbol_info = symbol_info_text();
  return d;
}

RuntimeConfig backtest_config() {
  strategy::BacktestStrategyParams p;
  p.candle_topics = {kCandle};
  p.datasource_topics = {kDataKey};
  p.start_date = lx_core::utils::time::UtcDateTime(std::chrono::milliseconds(kStart));
  // Two minutes after the start, which is the end time of candle 1, so the configured range covers
  // just what small_data plays.
  p.end_date = lx_core::utils::time::UtcDateTime(std::chrono::milliseconds(kStart + 2 * kMinute));
  p.initial_capital = 1000.0;
  // Shows up as the second number in the expected initialize_ringbuffer(2,1) call.
  p.data_count = 1;
  return RuntimeConfig::backtest(p);
}

RuntimeOptions quick_options() {
  RuntimeOptions o;
  // Keeps the runtime from watching the test process's own stop signals; tests that need an
  // interrupt call it on the run.
  o.watch_stop_signals = false;
  // Short, so that a handler that hangs is cut off quickly. It is also real time: a handler here
  // that needs longer than 100 ms ends its run, and a test that waits on purpose must raise it.
  o.limits.handler_timeout = std::chrono::milliseconds(100);
  return o;
}

// Returns null when creation fails, after recording the error text as a non-fatal failure. A fatal
// assertion can't be used in a function that returns a value, so callers have to check the pointer
// with ASSERT_TRUE before using it.
std::shared_ptr<Runtime> make(RuntimeHandler h, RuntimeOptions o = quick_options()) {
  auto r = block_on(Runtime::create(backtest_config(), std::move(h), std::move(o)));
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  return r ? std::move(r).value() : nullptr;
}

// Matches the whole message, not a part of it, and just under the runtime's own log target. A
// message with a varying tail needs its own search, as the interrupted-backtest warning does.
bool logged(const RunLogCapture& cap, lx_core::log::Level level, const std::string& message) {
  for (const auto& r : cap.records())
    if (r.level == level && r.target == "orvane::runtime" && r.message == message) return true;
  return false;
}

// The full happy path: the exact order of handler calls, the trades they lead to and the log lines
// of a run that finishes by itself.
TEST(BacktestPlayback, HandlersRunInOrderAndOrdersFillIntoThePerformance) {
  RunLogCapture cap;
  auto log = std::make_shared<CallLog>();
  auto h = recording_handler(log);
  // Buys 2 on the first candle, closes the long on the second.
  auto candles = std::make_shared<std::atomic<int>>(0);
  // The counter is behind a shared pointer because make takes the handler by value: the copy
  // inside the runtime must advance the same count. The call is logged by hand since this lambda
  // replaces the recording one.
  h.on_candle_closed = [log, candles](StrategyRequestFn fn, std::string key, ent::CurrencyPair p) -> Async<Unit> {
    log->add("on_candle_closed(" + key + "," + p.base + "/" + p.quote + ")");
    // The post-increment makes the first call open and later ones close. The side in Close names
    // the position being closed, not the order: closing a Buy gives the Sell trade expected below.
    StrategyRequest r = (*candles)++ == 0
                            ? StrategyRequest(req::Open{new_request_id(), ent::OrderSide::Buy, 2.0, {}, {}, {}, p})
                            : StrategyRequest(req::Close{new_request_id(), ent::OrderSide::Buy, 2.0,
                                                         ent::Exchange::BybitLinear, p});
    auto answer = co_await fn(std::move(r));
    // Hands a refused request back as the handler's failure. That alone would not stop the
    // playback, but the missing order updates would then show in the call list.
    if (!answer) co_return lx_core::Err<lx_core::Error>{answer.error()};
    co_return Unit{};
  };
  auto rt = make(h);
  ASSERT_TRUE(rt);
  auto perf = block_on(rt->start(small_data()));
  ASSERT_TRUE(perf) << perf.error().to_string();

  // Row end times as the recording handler writes them, each followed by a semicolon. Candle 0 and
  // the data row both end at 1700000060000, so they share c0; candle 1 ends a minute later.
  const std::string c0 = std::to_string(kStart + kMinute) + ";";
  const std::string c1 = std::to_string(kStart + 2 * kMinute) + ";";
  auto calls = log->calls();
  // The datacount map has no defined order: only the count of topics is checked.
  const std::vector<std::string> expected = {
      "on_init",
      "initialize_ringbuffer(2,1)",
      "initialize_split_ringbuffer(2,1)",
      "update_ringbuffer(" + kCandle + "," + c0 + ")",
      "update_split_ringbuffer(" + kCandle + "," + c0 + ")",
      "on_candle_closed(" + kCandle + ",BTC/USDT)",
      "on_order_update(Created)",
      "on_order_update(Filled)",
      "update_ringbuffer(" + kDataKey + "," + c0 + ")",
      "update_split_ringbuffer(" + kDataKey + "," + c0 + ")",
      "on_datasource_interval(" + kDataKey + "," + c0 + ")",
      "update_ringbuffer(" + kCandle + "," + c1 + ")",
      "update_split_ringbuffer(" + kCandle + "," + c1 + ")",
      "on_candle_closed(" + kCandle + ",BTC/USDT)",
      "on_order_update(Created)",
      "on_order_update(Filled)",
      "on_backtest_complete",
      "on_shutdown",
  };
  // Compares the whole list, so an extra, missing or reordered call fails. Note that both updates
  // of an order come before the next row's buffer update, and that each buffer update comes before
  // the handler that would read it.
  EXPECT_EQ(calls, expected);

  // Bought 2 at 100 on candle 0, sold 2 at 110 on candle 1, each when its
  // candle closed.
  const std::vector<Trade> trades{Trade{2.0, ent::OrderSide::Buy, 100.0, kStart + kMinute, TradeType::Open},
                                  Trade{2.0, ent::OrderSide::Sell, 110.0, kStart + 2 * kMinute, TradeType::Close}};
  // Fatal, because at() on the next line would throw if the pair had no trades.
  ASSERT_EQ(perf->trades.count(kBtc), 1u);
  EXPECT_EQ(perf->trades.at(kBtc), trades);
  EXPECT_TRUE(logged(cap, lx_core::log::Level::Info, "Starting Backtest Runtime..."));
  EXPECT_TRUE(logged(cap, lx_core::log::Level::Info, "[HEARTBEAT] Runtime is alive"));
  EXPECT_TRUE(logged(cap, lx_core::log::Level::Debug, "[Runtime] Received candle changes. Updated market state"));
  // A run that ends by itself was not interrupted.
  EXPECT_FALSE(logged(cap, lx_core::log::Level::Info, "Received SIGINT, shutting down..."));
}

// Two kinds of handler trouble with different outcomes: returning an error lets the next row play,
// while running past the time limit ends the backtest with an error.
TEST(BacktestPlayback, AFailingCandleHandlerDoesNotStopThePlaybackAndOneThatOverrunsItsLimitEndsIt) {
  struct Case {
    bool slow_first;  // the first candle's handler sleeps past the 100 ms limit
    int calls;
    bool completes;
  };
  // With false, both candles call the handler, both calls fail, and the run still completes. With
  // true, the first call overruns and there is no second, so the count stays at 1.
  for (const Case c : {Case{false, 2, true}, Case{true, 1, false}}) {
    auto log = std::make_shared<CallLog>();
    auto h = recording_handler(log);
    auto calls = std::make_shared<std::atomic<int>>(0);
    h.on_candle_closed = [calls, slow = c.slow_first](StrategyRequestFn, std::string, ent::CurrencyPair) -> Async<Unit> {
      // The 30 s sleep is far beyond the 100 ms limit from quick_options, so the outcome does not
      // depend on how loaded the machine is.
      if ((*calls)++ == 0 && slow) co_await sleep_for(std::chrono::seconds(30));
      co_return lx_core::fail("handler failed");
    };
    auto rt = make(h);
    ASSERT_TRUE(rt);
    auto perf = block_on(rt->start(small_data()));
    EXPECT_EQ(calls->load(), c.calls);
    ASSERT_EQ(bool(perf), c.completes);
    if (!c.completes) {
      // The time in the text is the end of candle 0, kStart plus one minute, and 0.1 s is the 100
      // ms limit.
      EXPECT_EQ(perf.error().to_string(),
                "on_candle_closed of " + kCandle + " (the row ending 2023-11-14T22:14:20.000Z) overran its time limit "
                "of 0.1 s: a backtest does not go on without its handler, so it ends here");
    }
    // Shutdown is told last in both cases, but completion just when the playback reached its end.
    auto made = log->calls();
    EXPECT_EQ(made.back(), "on_shutdown");
    EXPECT_EQ(std::count(made.begin(), made.end(), "on_backtest_complete"), c.completes ? 1 : 0);
  }
}

// Unlike an error from the candle handler, an error from a buffer update is fatal to the run and
// becomes its result unchanged.
TEST(BacktestPlayback, RingBufferFailureEndsThePlaybackWithShutdown) {
  RunLogCapture cap;
  auto log = std::make_shared<CallLog>();
  auto h = recording_handler(log);
  auto n = std::make_shared<std::atomic<int>>(0);
  h.update_ringbuffer = [n](std::string, datasource::Rows) -> Async<Unit> {
    // There is one update per row, so the third call is for candle 1: the failure comes in the
    // middle of a playback that has already handled a candle and a data row.
    if (++*n == 3) co_return lx_core::fail("ring buffer full");
    co_return Unit{};
  };
  auto rt = make(h);
  ASSERT_TRUE(rt);
  auto perf = block_on(rt->start(small_data()));
  ASSERT_FALSE(perf);
  EXPECT_EQ(perf.error().to_string(), "ring buffer full");
  auto calls = log->calls();
  EXPECT_EQ(calls.back(), "on_shutdown");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "on_backtest_complete"), 0);
  // The engine ends on the runtime's pool after the Shutdown request.
  bool seen = false;
  // start can return before the engine has logged its end, so this polls for up to 200 times 10
  // ms, about 2 s, and stops as soon as the line appears.
  for (int i = 0; i < 200 && !seen; ++i) {
    seen = logged(cap, lx_core::log::Level::Info, "Strategy shutting down...");
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen);
}

TEST(BacktestPlayback, InterruptStopsThePlaybackWithAnEmptyPerformanceAndIsLoggedOnce) {
  RunLogCapture cap;
  auto log = std::make_shared<CallLog>();
  auto h = recording_handler(log);
  auto rt = make(h);
  ASSERT_TRUE(rt);
  // Drives the steps itself and interrupts after the first row.
  auto r = block_on([&]() -> Async<Performance> {
    // The lambda captures by reference and is a temporary. That holds up because block_on runs the
    // coroutine to its end within the same full expression; storing the coroutine and running it
    // later would leave the captures dangling.
    auto run = rt->begin_run();
    auto pb = rt->prepare_backtest(small_data());
    if (!pb) co_return lx_core::Err<lx_core::Error>{pb.error()};
    auto first = (*pb)->next();
    // Both checks matter: the outer one that the step did not fail, the inner one that it produced
    // a row rather than the end of the data.
    EXPECT_TRUE(first && first->has_value());
    // Twice at once, as a Ctrl-C pressed twice: the second comes before the
    // run's interrupt task has read the first, and overruns its channel.
    run->interrupt();
    run->interrupt();
    // Suspends until the interrupt has been turned into a shutdown, so the check that follows does
    // not race with the run's interrupt task.
    co_await run->wait_shutdown();
    EXPECT_TRUE(run->shutdown_requested());
    // The run (and so its heartbeat) stays until the heartbeat has stopped.
    for (int i = 0; i < 200 && !logged(cap, lx_core::log::Level::Info, "Shutting down heartbeat task..."); ++i)
      co_await sleep_for(std::chrono::milliseconds(10));
    co_return performance_placeholder();
  }());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->trades.empty());
  const auto records = cap.records();
  // Counts instead of using logged, which would also accept two such lines. The two interrupts
  // above must give exactly one.
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const auto& record) { return record.message == "Received SIGINT, shutting down..."; }),
            1);
  // The heartbeat beat once at the start and stops on its signal.
  EXPECT_TRUE(logged(cap, lx_core::log::Level::Info, "[HEARTBEAT] Runtime is alive"));
  EXPECT_TRUE(logged(cap, lx_core::log::Level::Info, "Shutting down heartbeat task..."));
}

// Stopping from inside a handler is a normal end, not an error: start succeeds with an empty
// performance, on_shutdown is told and on_backtest_complete is not.
TEST(BacktestPlayback, StopPlaybackFromAHandlerEndsThePlaybackBeforeTheNextRow) {
  RunLogCapture cap;
  auto log = std::make_shared<CallLog>();
  auto h = recording_handler(log);
  // Asked for by the first candle's handler, which then finishes at once:
  // the shutdown signals have not fired yet when the next row comes.
  auto held = std::make_shared<std::weak_ptr<Runtime>>();
  // Holds the runtime weakly, since the runtime keeps this handler and a strong pointer would form
  // a cycle that never frees it. The pointer is filled in after make, because the runtime does not
  // exist while the handler is being built.
  h.on_candle_closed = [log, held](StrategyRequestFn, std::string, ent::CurrencyPair) -> Async<Unit> {
    log->add("on_candle_closed");
    if (auto rt = held->lock()) rt->stop_playback();
    co_return Unit{};
  };
  auto rt = make(h);
  ASSERT_TRUE(rt);
  *held = rt;
  auto perf = block_on(rt->start(small_data()));
  ASSERT_TRUE(perf) << perf.error().to_string();
  EXPECT_TRUE(perf->trades.empty());
  auto calls = log->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "on_candle_closed"), 1);
  // The prefix match counts buffer updates for any topic. One means that candle 0 went in and the
  // data row after it was never fed, although both end at the same moment.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) {
              return c.rfind("update_ringbuffer(", 0) == 0;
            }),
            1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "on_backtest_complete"), 0);
  EXPECT_EQ(calls.back(), "on_shutdown");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "on_shutdown"), 1);
  bool warned = false;
  // A prefix match, as the message may go on after this part. One of the three rows was played,
  // and its end, 22:14:20, is shown to the minute.
  for (const auto& r : cap.records())
    warned |= r.level == lx_core::log::Level::Warn &&
              r.message.rfind("Backtest interrupted after 1 of 3 rows (up to 2023-11-14 22:14 UTC)", 0) == 0;
  EXPECT_TRUE(warned);
}

// A shutdown asked for through the engine ends the run successfully with an empty performance. In
// contrast to stop_playback, neither on_shutdown nor on_backtest_complete is called.
TEST(BacktestPlayback, ShutdownBroadcastDuringThePlaybackEndsTheRun) {
  RunLogCapture cap;
  auto log = std::make_shared<CallLog>();
  auto h = recording_handler(log);
  // The strategy's first candle handler asks the engine to shut down, then
  // waits: the run ends through the shutdown broadcast.
  h.on_candle_closed = [](StrategyRequestFn fn, std::string, ent::CurrencyPair) -> Async<Unit> {
    StrategyRequest r = req::Shutdown{new_request_id()};
    (void)co_await fn(std::move(r));
    // Keeps the handler busy so that the run can't move on to the next row or finish by itself;
    // the broadcast has to end it while this is pending.
    co_await sleep_for(std::chrono::seconds(30));
    co_return Unit{};
  };
  auto o = quick_options();
  // Must stay above the handler's 30 s sleep. With the usual 100 ms the run would end with the
  // overrun error instead of through the broadcast.
  o.limits.handler_timeout = std::chrono::seconds(60);
  auto rt = make(h, o);
  ASSERT_TRUE(rt);
  auto perf = block_on(rt->start(small_data()));
  ASSERT_TRUE(perf) << perf.error().to_string();
  EXPECT_TRUE(perf->trades.empty());
  auto calls = log->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "on_shutdown"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "on_backtest_complete"), 0);
  EXPECT_TRUE(logged(cap, lx_core::log::Level::Info, "Shutting down runtime..."));
  EXPECT_FALSE(logged(cap, lx_core::log::Level::Info, "Received SIGINT, shutting down..."));
}

// A failing on_order_update is fatal, unlike a failing on_candle_closed. The error returned from
// start puts the handler's name before the strategy's own text, while the log has its own wording.
TEST(BacktestPlayback, OrderUpdateHandlerFailureEndsTheRunNamingItAndTellsOnShutdown) {
  RunLogCapture cap;
  auto log = std::make_shared<CallLog>();
  auto h = recording_handler(log);
  h.on_candle_closed = [](StrategyRequestFn fn, std::string, ent::CurrencyPair p) -> Async<Unit> {
    // Any order will do: its first update reaches the failing handler below.
    StrategyRequest r = req::Open{new_request_id(), ent::OrderSide::Buy, 1.0, {}, {}, {}, p};
    (void)co_await fn(std::move(r));
    co_return Unit{};
  };
  h.on_order_update = [](StrategyRequestFn, ent::UnifiedOrderUpdate) -> Async<Unit> {
    co_return lx_core::fail("bad update");
  };
  auto rt = make(h);
  ASSERT_TRUE(rt);
  auto perf = block_on(rt->start(small_data()));
  ASSERT_FALSE(perf);
  EXPECT_EQ(perf.error().to_string(), "The strategy's on_order_update failed: bad update");
  EXPECT_TRUE(logged(cap, lx_core::log::Level::Error, "Failed to forward order update to Python: bad update"));
  auto calls = log->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "on_shutdown"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "on_backtest_complete"), 0);
}

// BTC/USDT from two markets: Bybit closing near 100, Binance near 1000,
// their candles interleaved. Each order fills against its own market only.
TEST(BacktestPlayback, EachMarketsOrdersFillAgainstThatMarketsCandles) {
  const std::string bybit = "candles-1m-BTC/USDT-bybit";
  const std::string binance = "candles-1m-BTC/USDT-binance";
  auto data = std::make_shared<BacktestData>();
  // Each market has its own history and its own price level, about ten times apart, so a fill
  // against the wrong market's candles would show at once in the price.
  data->datacount[bybit] = {candle(-1, 99)};
  data->datacount[binance] = {candle(-1, 999)};
  data->rows = {{bybit, candle(0, 100)},   {binance, candle(0, 1000)}, {bybit, candle(1, 101)},
                {binance, candle(1, 1001)}, {bybit, candle(2, 102)},   {binance, candle(2, 990)}};
  data->symbol_info = symbol_info_text();
  strategy::BacktestStrategyParams p;
  // Bybit is listed first on purpose to differ from the playing order, in which Binance comes
  // first. The result's market order is checked against the latter.
  p.candle_topics = {bybit, binance};
  p.start_date = lx_core::utils::time::UtcDateTime(std::chrono::milliseconds(kStart));
  p.end_date = lx_core::utils::time::UtcDateTime(std::chrono::milliseconds(kStart + 3 * kMinute));
  p.initial_capital = 10'000.0;
  p.data_count = 1;

  auto log = std::make_shared<CallLog>();
  auto h = recording_handler(log);
  h.on_order_update = [log](StrategyRequestFn, ent::UnifiedOrderUpdate u) -> Async<Unit> {
    // The close's order has a generated id.
    const bool named = u.client_order_id.starts_with("bi") || u.client_order_id.starts_with("by");
    if (u.status == ent::OrderStatus::Filled)
      log->add((named ? u.client_order_id : "close") + " at " + lx_core::fmt::f64_display(u.price));
    co_return Unit{};
  };
  // After Binance's first candle a market buy on each market; after Bybit's
  // second a limit buy on Binance at 995; after Bybit's third a close of the
  // Bybit long.
  auto n = std::make_shared<std::atomic<int>>(0);
  // The count runs over both markets. Two candles close at each moment, so calls 1 and 2 belong to
  // the first minute, 3 and 4 to the second, and 5 and 6 to the third.
  h.on_candle_closed = [n](StrategyRequestFn fn, std::string, ent::CurrencyPair pair) -> Async<Unit> {
    std::vector<StrategyRequest> requests;
    auto open = [&](ent::Exchange market, std::string id) {
      req::Open o{new_request_id(), ent::OrderSide::Buy, 1.0, {}, {}, {}, pair};
      // Names the market, which the pair alone can't do here since both markets trade BTC/USDT.
      o.exchange = market;
      o.client_order_id = std::move(id);
      requests.emplace_back(std::move(o));
    };
    switch (++*n) {
      case 2:
        open(ent::Exchange::BinanceLinear, "binance-buy");
        open(ent::Exchange::BybitLinear, "bybit-buy");
        break;
      case 3: {
        strategy::OrderParams limit;
        limit.quantity = 1.0;
        // Below Binance's closes of 1000 and 1001, so the order rests until the third candle at
        // 990 crosses it. The fill is then at the limit, 995, not at the candle's price.
        limit.limit = 995.0;
        limit.symbol = pair;
        limit.exchange = ent::Exchange::BinanceLinear;
        limit.client_order_id = "binance-limit";
        requests.emplace_back(req::Order{new_request_id(), std::move(limit)});
        break;
      }
      case 5:
        requests.emplace_back(req::Close{new_request_id(), ent::OrderSide::Buy, 1.0, ent::Exchange::BybitLinear, pair});
        break;
      default:
        break;
    }
    // Sent one at a time and in the order queued, each answered before the next goes out. The
    // expected fills rely on this to have the Binance buy before the Bybit buy.
    for (auto& r : requests) {
      auto answer = co_await fn(std::move(r));
      if (!answer) co_return lx_core::Err<lx_core::Error>{answer.error()};
    }
    co_return Unit{};
  };
  // Not through make, which is tied to the configuration with a single candle topic.
  auto rt = block_on(Runtime::create(RuntimeConfig::backtest(p), std::move(h), quick_options()));
  ASSERT_TRUE(rt) << rt.error().to_string();
  auto perf = block_on((*rt)->start(data));
  ASSERT_TRUE(perf) << perf.error().to_string();

  std::vector<std::string> fills;
  for (const auto& c : log->calls())
    if (c.find(" at ") != std::string::npos) fills.push_back(c);
  // Both markets' third candles are in before the third moment's handlers
  // (Binance's candle plays first: its source's name comes first): the
  // limit fills on Binance's (990) before the handler closes the long.
  EXPECT_EQ(fills, (std::vector<std::string>{"binance-buy at 1000", "bybit-buy at 100", "binance-limit at 995",
                                             "close at 102"}));
  // The pair's trades are kept per market, and none under the pair alone.
  EXPECT_EQ(perf->trades.count(kBtc), 0u);
  // Fatal, because the checks below index both entries.
  ASSERT_EQ(perf->market_trades.size(), 2u);
  // Per market in the order a moment plays their candles, whatever the
  // topic list's.
  EXPECT_EQ(perf->market_trades[1].pair, kBtc);
  EXPECT_EQ(perf->market_trades[1].exchange, ent::Exchange::BybitLinear);
  EXPECT_EQ(perf->market_trades[1].trades,
            (std::vector<Trade>{{1.0, ent::OrderSide::Buy, 100.0, kStart + kMinute, TradeType::Open},
                                {1.0, ent::OrderSide::Sell, 102.0, kStart + 3 * kMinute, TradeType::Close}}));
  EXPECT_EQ(perf->market_trades[0].exchange, ent::Exchange::BinanceLinear);
  EXPECT_EQ(perf->market_trades[0].trades,
            (std::vector<Trade>{{1.0, ent::OrderSide::Buy, 1000.0, kStart + kMinute, TradeType::Open},
                                {1.0, ent::OrderSide::Buy, 995.0, kStart + 3 * kMinute, TradeType::Open}}));
}

// The run has begun with on_init: its failure is told with on_shutdown.
TEST(BacktestStart, TextsAreCheckedAfterOnInit) {
  const std::string dc = R"({"candles-1m-BTC/USDT-bybit": []})";
  struct Case {
    std::optional<std::string> datacount, backtest, symbol_info;
    std::string error;
  };
  const Case cases[] = {
      {dc, std::nullopt, "[]", "Attempted to start backtest without requested data"},
      {std::nullopt, "[]", "[]", "Attempted to start backtest without requested data"},
      {dc, "[]", std::nullopt, "SymbolInfo not retrieved for backtest"},
      {"[]", "[]", std::nullopt, "invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) {
    auto log = std::make_shared<CallLog>();
    auto rt = make(recording_handler(log));
    ASSERT_TRUE(rt);
    auto r = block_on(rt->start(c.datacount, c.backtest, c.symbol_info));
    ASSERT_FALSE(r);
    // Compares just the beginning, so a parse error may add details such as a position after the
    // expected words.
    EXPECT_EQ(r.error().to_string().rfind(c.error, 0), 0u) << r.error().to_string();
    // Nothing between the two calls: the texts are rejected before the buffers are initialized.
    EXPECT_EQ(log->calls(), (std::vector<std::string>{"on_init", "on_shutdown"}));
  }
}

// on_shutdown comes once the run is over for the strategy, however it ended:
// a placement there would be in no update and no result, so every call
// fails at once, as a kept trader's does.
TEST(BacktestStart, OnShutdownFindsTheRunOver) {
  // Covers a run that completes and one that fails at its very first handler; the strategy must
  // get the same answer in both.
  for (const bool init_fails : {false, true}) {
    auto log = std::make_shared<CallLog>();
    auto h = recording_handler(log);
    if (init_fails) h.on_init = [](StrategyRequestFn) -> Async<Unit> { co_return lx_core::fail("init failed"); };
    // An empty holder shared with the shutdown handler. The request function comes from the
    // runtime, which is created from that handler, so it can be filled in only after make and
    // before start.
    auto fn = std::make_shared<StrategyRequestFn>();
    auto told = std::make_shared<std::vector<std::string>>();
    h.on_shutdown = [fn, told]() -> lx_core::Res<Unit> {
      const StrategyRequest asked[] = {req::Open{new_request_id(), ent::OrderSide::Buy, 1.0, {}, {}, {}, kBtc},
                                       req::Position{new_request_id(), ent::Exchange::BybitLinear, kBtc}};
      for (const auto& r : asked) {
        // This handler is a plain function and can't await, so it needs an answer on the spot. The
        // three results stay distinct in the text: no immediate answer, a successful answer, or
        // the error's words.
        auto now = fn->try_now(r);
        told->push_back(!now ? "not at once" : *now ? "answered" : now->error().to_string());
      }
      return Unit{};
    };
    auto rt = make(h);
    ASSERT_TRUE(rt);
    *fn = rt->strategy_request_fn();
    auto r = block_on(rt->start(small_data()));
    EXPECT_EQ(bool(r), !init_fails);
    // One entry for the placement and one for the position query, so reading is refused after the
    // end just as trading is.
    EXPECT_EQ(*told, (std::vector<std::string>{"the run has ended", "the run has ended"})) << init_fails;
  }
}

TEST(BacktestStart, EmptyPlaybackStillCompletesAndWritesTheResult) {
  auto log = std::make_shared<CallLog>();
  auto rt = make(recording_handler(log));
  ASSERT_TRUE(rt);
  // Empty but present texts are valid, unlike the missing ones above. The first number in the
  // initialize calls is 0 although the configuration names two topics, since it follows the
  // datacount map rather than the configuration.
  auto perf = block_on(rt->start(R"({})", "[]", symbol_info_text()));
  ASSERT_TRUE(perf) << perf.error().to_string();
  EXPECT_EQ(log->calls(), (std::vector<std::string>{"on_init", "initialize_ringbuffer(0,1)",
                                                    "initialize_split_ringbuffer(0,1)", "on_backtest_complete",
                                                    "on_shutdown"}));
}

}  // namespace
}  // namespace orvane::runtime
