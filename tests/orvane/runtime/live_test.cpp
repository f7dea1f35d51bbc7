// The live branch: streamed messages, the forwarding tasks, the
// reconciliation of resynchronised rows, and a live run against the local
// data service.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <algorithm>
#include <future>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "local_data_service.hpp"
#include "lx_exchanges/testing/env_guard.hpp"
#include "orvane/runtime/run_impl.hpp"
#include "orvane/runtime/state.hpp"
#include "orvane/runtime/candle_check.hpp"
#include "orvane/runtime/row_delivery.hpp"
#include "runtime_fixtures.hpp"

namespace orvane::runtime {
namespace {

using namespace testing_fixtures;
using lx_core::runtime::block_on;

bool logged(const RunLogCapture& cap, lx_core::log::Level level, const std::string& message) {
  for (const auto& r : cap.records())
    if (r.level == level && r.message == message) return true;
  return false;
}

datasource::Row row(std::string end, std::map<std::string, std::string> extra = {}) {
  datasource::Row r{{"start_time", "0"}, {"end_time", std::move(end)}, {"open", "7"}, {"high", "7"}, {"low", "7"}, {"close", "7"}};
  for (auto& [k, v] : extra) r[k] = v;
  return r;
}

TEST(LiveStreamMessages, EachKindReachesTheRightHandlers) {
  struct Case {
    std::string topic;
    datasource::Rows rows;
    std::vector<std::string> calls;  // strategy then engine calls, in order
    std::string error;               // empty: the loop goes on
  };
  const std::string bybit = "candles-1m-BTC/USDT-bybit|Normalized-v2";
  const std::string bitget = "candles-1m-BTC/USDT-bitget|Normalized-v2";
  const std::string key = "candles-1m-BTC/USDT-bybit";
  const std::string series = "glassnode|1h|addresses/active_count?a=BTC&s=1&u=2|Normalized-v2";
  const std::string series_key = "glassnode|1h|addresses/active_count?a=BTC";
  const Case cases[] = {
      {bybit,
       {row("1", {{"confirm", "true"}})},
       {"update_ringbuffer(" + key + ",1;)", "update_split_ringbuffer(" + key + ",1;)",
        "engine_update(BybitLinear,BTC/USDT,7)", "on_candle_closed(" + key + ",BTC/USDT)"}},
      {bitget,
       {row("1", {{"confirm", "true"}})},
       {"update_ringbuffer(candles-1m-BTC/USDT-bitget,1;)", "update_split_ringbuffer(candles-1m-BTC/USDT-bitget,1;)",
        "on_candle_closed(candles-1m-BTC/USDT-bitget,BTC/USDT)"}},
      {bitget, {row("1", {{"confirm", "false"}})}, {"engine_update(BitgetLinear,BTC/USDT,7)"}},
      {"candles-1m-BTC/USDT-kucoin|Normalized-v2", {row("1", {{"confirm", "false"}})}, {}},
      // Without "confirm" a candle message is handled as a data series.
      {bybit,
       {row("1")},
       {"update_ringbuffer(" + key + ",1;)", "update_split_ringbuffer(" + key + ",1;)",
        "on_datasource_interval(" + key + ",1;)"}},
      // Several rows of a frame are handed over one at a time, in time order.
      {series,
       {row("6"), row("5")},
       {"update_ringbuffer(" + series_key + ",5;)", "update_split_ringbuffer(" + series_key + ",5;)",
        "on_datasource_interval(" + series_key + ",5;)", "update_ringbuffer(" + series_key + ",6;)",
        "update_split_ringbuffer(" + series_key + ",6;)", "on_datasource_interval(" + series_key + ",6;)"}},
      {bybit,
       {row("2", {{"confirm", "true"}, {"high", "8"}, {"close", "8"}}), row("1", {{"confirm", "true"}})},
       {"update_ringbuffer(" + key + ",1;)", "update_split_ringbuffer(" + key + ",1;)",
        "engine_update(BybitLinear,BTC/USDT,7)", "on_candle_closed(" + key + ",BTC/USDT)",
        "update_ringbuffer(" + key + ",2;)", "update_split_ringbuffer(" + key + ",2;)",
        "engine_update(BybitLinear,BTC/USDT,8)", "on_candle_closed(" + key + ",BTC/USDT)"}},
      {series, {}, {}},
      {"snapshot-a-b|c", {}, {"update_ringbuffer(ab,)", "update_split_ringbuffer(ab,)"}},
      {"invalid_topic", {datasource::Row{{"error", "bad"}}}, {}, "Unsupported topic"},
      {"candles-1m-BTCUSDT-bybit|Normalized-v2", {row("1", {{"confirm", "true"}})}, {}},
  };
  for (const auto& c : cases) {
    auto log = std::make_shared<CallLog>();
    auto rt = block_on(Runtime::create(RuntimeConfig::live(live_params()), recording_handler(log),
                                       scripted_live_options(std::chrono::seconds(5), log)));
    ASSERT_TRUE(rt);
    auto lock = (*rt)->state()->data_map_lock;
    auto r = block_on(handle_stream_message(**rt, *lock, c.topic, c.rows));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.topic << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.topic;
      EXPECT_EQ(r.error().to_string(), c.error);
    }
    EXPECT_EQ(log->calls(), c.calls) << c.topic;
  }
}

// Rows the strategy holds already (by the history or an earlier frame) are
// left out; the others go on in time order.
TEST(LiveStreamMessages, RowsTheStrategyHoldsAreLeftOut) {
  auto log = std::make_shared<CallLog>();
  auto rt = block_on(Runtime::create(RuntimeConfig::live(live_params()), recording_handler(log),
                                     scripted_live_options(std::chrono::seconds(5), log)));
  ASSERT_TRUE(rt);
  const std::string topic = "candles-1m-BTC/USDT-bybit|Normalized-v2";
  const std::string key = "candles-1m-BTC/USDT-bybit";
  auto bar = [](int start, int end) {
    return datasource::Row{{"start_time", std::to_string(start)}, {"end_time", std::to_string(end)}, {"open", "7"}, {"high", "7"},
               {"low", "7"}, {"close", "7"}, {"confirm", "true"}};
  };
  DeliveredRows delivered({key, "other"});
  EXPECT_EQ(delivered.advance(datasource::TopicMap{{key, {bar(0, 60), bar(60, 120)}}, {"unknown", {bar(0, 999)}}}),
            std::vector<std::string>{key});
  ASSERT_EQ(delivered.last(key), 120);
  EXPECT_EQ(delivered.last("other"), std::nullopt);
  EXPECT_EQ(delivered.last("unknown"), std::nullopt);
  auto lock = (*rt)->state()->data_map_lock;
  auto r = block_on(handle_stream_message(**rt, *lock, topic, {bar(180, 240), bar(60, 120), bar(120, 180),
                                                               bar(180, 240)},
                                          &delivered));
  ASSERT_TRUE(r) << r.error().to_string();
  std::vector<std::string> expected;
  for (const char* end : {"180", "240"}) {
    expected.push_back("update_ringbuffer(" + key + "," + end + ";)");
    expected.push_back("update_split_ringbuffer(" + key + "," + end + ";)");
    expected.push_back("engine_update(BybitLinear,BTC/USDT,7)");
    expected.push_back("on_candle_closed(" + key + ",BTC/USDT)");
  }
  EXPECT_EQ(log->calls(), expected);
  EXPECT_EQ(delivered.last(key), 240);
  // A resynchronisation never moves a topic back.
  EXPECT_EQ(delivered.advance(datasource::TopicMap{{key, {bar(0, 60)}}}), std::vector<std::string>{});
  EXPECT_EQ(delivered.last(key), 240);
}

// A data-series row that ends before it starts, or starts when the row
// handed over before it did, is skipped with one warning; the rows around
// it go on.
TEST(LiveStreamMessages, BrokenAndRepeatedSeriesRowsAreSkippedWithAWarning) {
  RunLogCapture cap;
  auto log = std::make_shared<CallLog>();
  auto rt = block_on(Runtime::create(RuntimeConfig::live(live_params()), recording_handler(log),
                                     scripted_live_options(std::chrono::seconds(5), log)));
  ASSERT_TRUE(rt);
  const std::string key = "glassnode|1h|addresses/active_count?a=BTC";
  auto span = [](std::int64_t start, std::int64_t end) {
    return datasource::Row{{"start_time", std::to_string(start)}, {"end_time", std::to_string(end)}, {"v", "1"}};
  };
  constexpr std::int64_t kT = 1'704'067'200'000;  // 2024-01-01T00:00:00Z
  constexpr std::int64_t kH = 3'600'000;
  DeliveredRows delivered({key});
  delivered.advance(datasource::TopicMap{{key, {span(kT - kH, kT), span(kT, kT + kH)}}});
  EXPECT_EQ(delivered.last_start(key), kT);
  auto lock = (*rt)->state()->data_map_lock;
  // In end order: a second row of 00:00 (ending 01:30), the row of 01:00,
  // one of 04:00 that ends at 03:00, the row of 02:00.
  auto r = block_on(handle_stream_message(
      **rt, *lock, key + "|Normalized-v2",
      {span(kT + 2 * kH, kT + 3 * kH), span(kT + 4 * kH, kT + 3 * kH - 1), span(kT, kT + kH + kH / 2),
       span(kT + kH, kT + 2 * kH)},
      &delivered));
  ASSERT_TRUE(r) << r.error().to_string();
  std::vector<std::string> expected;
  for (std::int64_t end : {kT + 2 * kH, kT + 3 * kH}) {
    for (const char* call : {"update_ringbuffer(", "update_split_ringbuffer(", "on_datasource_interval("})
      expected.push_back(call + key + "," + std::to_string(end) + ";)");
  }
  EXPECT_EQ(log->calls(), expected);
  EXPECT_EQ(delivered.last(key), kT + 3 * kH);
  EXPECT_EQ(delivered.last_start(key), kT + 2 * kH);
  std::vector<std::string> warnings;
  for (const auto& rec : cap.records())
    if (rec.level == lx_core::log::Level::Warn) warnings.push_back(rec.message);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "The data service gave two rows of " + key +
                              " starting at 2024-01-01T00:00:00.000Z: the first is played",
                          "The row of " + key + " starting at 2024-01-01T04:00:00.000Z is not a row: end_time \"" +
                              std::to_string(kT + 3 * kH - 1) + "\" is before its start_time \"" +
                              std::to_string(kT + 4 * kH) + "\"; it is skipped"}));

  // A history is cut alike, before the run starts.
  datasource::Rows history{span(kT, kT + kH), span(kT, kT + 2 * kH), span(kT + 3 * kH, kT + 2 * kH), span(kT + kH, kT + 2 * kH)};
  EXPECT_TRUE(drop_broken_series_rows(key, history));
  EXPECT_EQ(history, (datasource::Rows{span(kT, kT + kH), span(kT + kH, kT + 2 * kH)}));
  EXPECT_FALSE(drop_broken_series_rows(key, history));
}

// Seeded random series histories, their times sometimes texts that are no
// time: the rows kept are, in their order, those that do not end before they
// start, each readable start once (its first row); a row whose times do not
// read is kept as it stands.
TEST(LiveStreamMessages, RandomSeriesHistoriesKeepEachStartOnceAndNoRowEndingBeforeItStarts) {
  RunLogCapture cap;  // the warnings stay out of the test's output
  std::mt19937 rng(83);
  const char* junk[] = {"", "x", "1e3", "5.0", "--1", "99999999999999999999", "0x10"};
  for (int round = 0; round < 300; ++round) {
    datasource::Rows rows;
    datasource::Rows expected;
    std::set<std::int64_t> starts;
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      std::optional<std::int64_t> start = static_cast<std::int64_t>(rng() % 6) * 60;
      std::optional<std::int64_t> end = *start + (static_cast<std::int64_t>(rng() % 5) - 1) * 60;
      datasource::Row row{{"v", std::to_string(i)}};
      using Field = std::pair<const char*, std::optional<std::int64_t>*>;
      for (const auto& [name, time] : {Field{"start_time", &start}, Field{"end_time", &end}}) {
        if (rng() % 8 == 0) {
          row[name] = junk[rng() % std::size(junk)];
          time->reset();
        } else {
          row[name] = std::to_string(**time);
        }
      }
      const bool broken = start && end && *end < *start;
      if (!broken && (!start || starts.insert(*start).second)) expected.push_back(row);
      rows.push_back(std::move(row));
    }
    const bool dropped = drop_broken_series_rows("glassnode|1h|p?a=B", rows);
    EXPECT_EQ(rows, expected) << "round " << round;
    EXPECT_EQ(dropped, static_cast<int>(expected.size()) != n) << "round " << round;
  }
}

TEST(LiveStreamMessages, SplitRingBufferAnsweringTrueSuppressesTheHandler) {
  auto log = std::make_shared<CallLog>();
  auto h = recording_handler(log);
  h.update_split_ringbuffer = [](std::string, datasource::Rows) -> Async<bool> { co_return true; };
  auto rt = block_on(Runtime::create(RuntimeConfig::live(live_params()), h, scripted_live_options()));
  ASSERT_TRUE(rt);
  auto r = block_on(handle_stream_message(**rt, *(*rt)->state()->data_map_lock, "glassnode|1h|p?a=B", {row("1")}));
  ASSERT_TRUE(r);
  EXPECT_EQ(log->calls(), std::vector<std::string>{"update_ringbuffer(glassnode|1h|p?a=B,1;)"});
}

// --- forwarding tasks -------------------------------------------------------------

TEST(LiveForwarding, OrderUpdatesReachTheEngineFirstAndAFailingHandlerEndsTheRun) {
  RunLogCapture cap;
  auto log = std::make_shared<CallLog>();
  auto rt = block_on(Runtime::create(RuntimeConfig::live(live_params()), {},
                                     scripted_live_options(std::chrono::seconds(5), log)));
  ASSERT_TRUE(rt);
  auto [tx, rx] = trader::broadcast_channel<ent::UnifiedOrderUpdate>(16);
  auto [notice_tx, notice_rx] = lx_core::sync::oneshot<lx_core::Res<Performance>>();
  auto seen = std::make_shared<std::atomic<int>>(0);
  auto cb = [log, seen](StrategyRequestFn, ent::UnifiedOrderUpdate) -> Async<Unit> {
    log->add("on_order_update");
    if (++*seen == 2) co_return lx_core::fail("strategy raised");
    co_return Unit{};
  };
  boost::asio::co_spawn(lx_core::runtime::executor(),
                        live_order_update_task(std::move(rx), (*rt)->strategy_request_fn(), cb, std::move(notice_tx),
                                               true),
                        boost::asio::detached);
  ASSERT_TRUE(tx.send(ent::UnifiedOrderUpdate{}));
  ASSERT_TRUE(tx.send(ent::UnifiedOrderUpdate{}));
  auto got = block_on(notice_rx.recv());
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().to_string(), "Channel for order updates from exchange had been closed unexpectedly: strategy raised");
  EXPECT_EQ(log->calls(), (std::vector<std::string>{"engine_order_update", "on_order_update", "engine_order_update",
                                                    "on_order_update"}));
  EXPECT_TRUE(logged(cap, lx_core::log::Level::Error, "Failed to forward order update from exchange: strategy raised"));
}

// Updates missed all the same (a sender that cannot wait overran the ring)
// cost no run: the trader is asked for a refresh and the updates after the
// gap still reach the strategy.
TEST(LiveForwarding, MissedOrderUpdatesAskForARefreshAndTheTaskGoesOn) {
  RunLogCapture cap;
  auto rt = block_on(Runtime::create(RuntimeConfig::live(live_params()), {}, scripted_live_options()));
  ASSERT_TRUE(rt);
  auto [tx, rx] = trader::broadcast_channel<ent::UnifiedOrderUpdate>(4);
  for (int i = 0; i < 10; ++i) {
    ent::UnifiedOrderUpdate u;
    u.client_order_id = std::to_string(i);
    ASSERT_TRUE(tx.send(u));  // the receiver is 6 behind before it starts
  }
  auto [refresh_tx, refresh_rx] = lx_core::sync::signal_channel();
  auto [notice_tx, notice_rx] = lx_core::sync::oneshot<lx_core::Res<Performance>>();
  auto seen = std::make_shared<CallLog>();
  auto cb = [seen](StrategyRequestFn, ent::UnifiedOrderUpdate u) -> Async<Unit> {
    seen->add(u.client_order_id);
    co_return Unit{};
  };
  boost::asio::co_spawn(lx_core::runtime::executor(),
                        live_order_update_task(std::move(rx), (*rt)->strategy_request_fn(), cb, std::move(notice_tx),
                                               false, kLogTarget, false, refresh_tx),
                        boost::asio::detached);
  const std::vector<std::string> after_gap{"6", "7", "8", "9"};
  for (int i = 0; i < 500 && seen->calls().size() < after_gap.size(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(seen->calls(), after_gap);
  EXPECT_TRUE(refresh_rx.try_recv());
  EXPECT_TRUE(logged(cap, lx_core::log::Level::Warn,
                     "Missed 6 order updates from exchange; refreshing the active orders"));
  tx = trader::OrderUpdateSender{};  // a real close still ends the run
  auto got = block_on(notice_rx.recv());
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error().to_string(),
            "Channel for order updates from exchange had been closed unexpectedly: channel closed");
}

// Updates waiting together go to the strategy in one hand-over, each one
// taken by the engine just before its handler. When the engine cannot take
// one in place (here: no engine serving in place at all), the hand-over
// stops there, the update goes the long way, and the rest follow in order.
// A handler's failure still ends the run with its text.
TEST(LiveForwarding, WaitingOrderUpdatesGoInOneHandOverInOrder) {
  struct Case {
    const char* name;
    bool in_place;
    int fail_at;  // the update whose handler fails; -1: none
    std::size_t hand_overs;
  };
  for (const Case& c : {Case{"engine in place", true, -1, 1}, Case{"engine not in place", false, -1, 6},
                        Case{"a handler fails", true, 2, 1}}) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<CallLog>();
    auto rt = block_on(Runtime::create(RuntimeConfig::live(live_params()), {},
                                       scripted_live_options(std::chrono::seconds(5), log)));
    ASSERT_TRUE(rt);
    auto [tx, rx] = trader::broadcast_channel<ent::UnifiedOrderUpdate>(16);
    for (int i = 0; i < 5; ++i) {
      ent::UnifiedOrderUpdate u;
      u.client_order_id = std::to_string(i);
      ASSERT_TRUE(tx.send(u));
    }
    auto hand_overs = std::make_shared<std::atomic<std::size_t>>(0);
    OrderUpdatesFn batch = [log, hand_overs, fail_at = c.fail_at](StrategyRequestFn, std::shared_ptr<OrderUpdateRun> run,
                                                                  std::size_t from) -> Async<std::size_t> {
      ++*hand_overs;
      for (std::size_t i = from; i < run->updates.size(); ++i) {
        if (!run->ready(i)) co_return i;
        log->add("on_order_update(" + run->updates[i].client_order_id + ")");
        if (static_cast<int>(i) == fail_at) co_return lx_core::fail("strategy raised");
      }
      co_return run->updates.size();
    };
    auto [notice_tx, notice_rx] = lx_core::sync::oneshot<lx_core::Res<Performance>>();
    StrategyRequestFn fn = c.in_place ? (*rt)->strategy_request_fn() : StrategyRequestFn{};
    boost::asio::co_spawn(lx_core::runtime::executor(),
                          live_order_update_task(std::move(rx), fn, {}, std::move(notice_tx), true, kLogTarget, false,
                                                 {}, batch),
                          boost::asio::detached);
    std::vector<std::string> expected;
    const int last = c.fail_at >= 0 ? c.fail_at : 4;
    for (int i = 0; i <= last; ++i) {
      if (c.in_place) expected.push_back("engine_order_update");
      expected.push_back("on_order_update(" + std::to_string(i) + ")");
    }
    if (c.fail_at >= 0) {
      auto got = block_on(notice_rx.recv());
      ASSERT_TRUE(got && !*got);
      EXPECT_EQ(got->error().to_string(),
                "Channel for order updates from exchange had been closed unexpectedly: strategy raised");
    } else {
      for (int i = 0; i < 500 && log->calls().size() < expected.size(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(log->calls(), expected);
    EXPECT_EQ(hand_overs->load(), c.hand_overs);
  }
}

// As a stopped run begins its last hand-over, the updates streaming in
// meanwhile reach the strategy in order, none lost: whatever the drain's
// start meets (the task waiting for its next update, or taking one), every
// update taken from the channel is handed on, and every one sent before
// the drain began is among them.
TEST(LiveForwarding, NoUpdateIsLostAsTheDrainBegins) {
  constexpr int kRounds = 1000;
  constexpr int kUpdates = 100;
  std::mt19937 random(20261217);
  for (int round = 0; round < kRounds; ++round) {
    auto [tx, rx] = trader::broadcast_channel<ent::UnifiedOrderUpdate>(lx_core::sync::kUnbounded);
    // Written by the task alone, read once it has ended.
    auto seen = std::make_shared<std::vector<int>>();
    auto cb = [seen](StrategyRequestFn, ent::UnifiedOrderUpdate u) -> Async<Unit> {
      seen->push_back(std::stoi(u.client_order_id));
      co_return Unit{};
    };
    auto drain = std::make_shared<RunDrain>();
    auto [notice_tx, notice_rx] = lx_core::sync::oneshot<lx_core::Res<Performance>>();
    std::promise<void> ended;
    auto task_ended = ended.get_future();
    boost::asio::co_spawn(boost::asio::make_strand(lx_core::runtime::executor()),
                          live_order_update_task(std::move(rx), StrategyRequestFn{}, cb, std::move(notice_tx), false,
                                                 kLogTarget, false, {}, {}, drain),
                          [&ended](std::exception_ptr) { ended.set_value(); });
    const int drain_at = static_cast<int>(random() % kUpdates);
    for (int i = 0; i < kUpdates; ++i) {
      if (i == drain_at) {
        drain->updates->begin(false);
        drain->task_wake->notify();
      }
      ent::UnifiedOrderUpdate u;
      u.client_order_id = std::to_string(i);
      (void)tx.send(std::move(u));
      // An update every 20 µs or so.
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
      while (std::chrono::steady_clock::now() < until) {
      }
    }
    ASSERT_EQ(task_ended.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "round " << round;
    ASSERT_GE(seen->size(), static_cast<std::size_t>(drain_at)) << "round " << round;
    for (std::size_t i = 0; i < seen->size(); ++i) ASSERT_EQ((*seen)[i], static_cast<int>(i)) << "round " << round;
  }
}

// A stopped run's last hand-over, behind a handler that never returns, ends
// at its limit, or at once on an interrupt past the one that stopped the run
// (a second Ctrl-C); the run's end then says at warning how many updates it
// leaves and what cut them off, and nothing else tells them.
TEST(LiveRunEnd, TheLastHandOverEndsAtItsLimitOrAtOnceOnASecondInterrupt) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    bool second;                 // a second interrupt comes once the hand-over has begun
    milliseconds limit;          // the hand-over's
    std::string why;
    bool os = false;             // the run watches the signals, which the process is sent
  };
  const Case cases[] = {
      {"limit", false, milliseconds(300),
       "handing over those waiting as it stopped took longer than its limit of 0.3 s"},
      {"second SIGTERM", true, milliseconds(600'000), "SIGTERM cut short the hand-over of those waiting as it stopped"},
      {"second SIGTERM to the process", true, milliseconds(600'000),
       "SIGTERM cut short the hand-over of those waiting as it stopped", true},
  };
  constexpr int kUpdates = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunLogCapture cap;
    auto [shutdown_tx, shutdown_rx] = lx_core::sync::broadcast_channel<Unit>(1);
    auto srx = std::make_shared<ShutdownRx>();
    srx->rx = std::move(shutdown_rx);
    RunSetup setup;
    setup.shutdown_rx = srx;
    setup.watch_stop_signals = c.os;
    auto run = begin_run(std::move(setup));
    // Held as the runtime holds it while its run lasts.
    const auto interrupt = run->impl().interrupt_tx;
    const auto send = [&](int signum) {
      if (c.os) {
        ASSERT_EQ(::kill(::getpid(), signum), 0);
      } else {
        ASSERT_TRUE(interrupt.send(signum));
      }
    };

    auto [tx, rx] = trader::broadcast_channel<ent::UnifiedOrderUpdate>(lx_core::sync::kUnbounded);
    for (int i = 0; i < kUpdates; ++i) {
      ent::UnifiedOrderUpdate u;
      u.client_order_id = std::to_string(i);
      ASSERT_TRUE(tx.send(std::move(u)));
    }
    // The strategy takes the first update and never returns.
    OrderUpdatesFn stuck = [](StrategyRequestFn, std::shared_ptr<OrderUpdateRun> r,
                              std::size_t from) -> Async<std::size_t> {
      EXPECT_TRUE(r->ready(from));
      co_await sleep_for(std::chrono::hours(1));
      co_return lx_core::Err<lx_core::Error>{run_ended_error()};
    };
    auto drain = std::make_shared<RunDrain>();
    drain->limit = c.limit;
    auto [notice_tx, notice_rx] = lx_core::sync::oneshot<lx_core::Res<Performance>>();
    spawn_drained_task(run->impl(), drain,
                       live_order_update_task(std::move(rx), StrategyRequestFn{}, {}, std::move(notice_tx), false,
                                              kLogTarget, false, {}, stuck, drain));
    std::function<Async<Performance>(runtime::Run&)> body = [](runtime::Run& going) -> Async<Performance> {
      co_await going.wait_shutdown();
      co_return Performance{};
    };
    std::promise<void> ended;
    auto run_ended = ended.get_future();
    boost::asio::co_spawn(
        lx_core::runtime::executor(),
        [](Async<Performance> whole) -> boost::asio::awaitable<void> { (void)co_await std::move(whole); }(
            run_to_end(std::move(run), trader::exchange_trader::OrderStreams{}, body, kLogTarget)),
        [&ended](std::exception_ptr) { ended.set_value(); });
    // Before the stop: the hand-over's limit runs from after it, however
    // late this thread is let on after the send.
    const auto began = std::chrono::steady_clock::now();
    send(SIGTERM);  // stops the run
    if (c.second) {
      while (!drain->updates->draining.load()) std::this_thread::sleep_for(milliseconds(1));
      send(SIGTERM);
    }
    ASSERT_EQ(run_ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    if (!c.second) {
      EXPECT_GE(std::chrono::steady_clock::now() - began, c.limit);
    }
    std::size_t warnings = 0;
    std::string told;
    for (const auto& r : cap.records()) {
      if (r.level != lx_core::log::Level::Warn && r.level != lx_core::log::Level::Error) continue;
      ++warnings;
      told += r.message + "\n";
    }
    EXPECT_TRUE(logged(cap, lx_core::log::Level::Warn,
                       "The run stopped with " + std::to_string(kUpdates - 1) +
                           " order update(s) not handed to the strategy: " + c.why))
        << told;
    EXPECT_EQ(warnings, 1u) << told;
  }
}

TEST(LiveForwarding, ClosedChannelsReportTheirTexts) {
  auto rt = block_on(Runtime::create(RuntimeConfig::live(live_params()), {}, scripted_live_options()));
  ASSERT_TRUE(rt);
  {
    auto [tx, rx] = trader::broadcast_channel<ent::UnifiedOrderUpdate>(16);
    tx = trader::OrderUpdateSender{};
    auto [ntx, nrx] = lx_core::sync::oneshot<lx_core::Res<Performance>>();
    boost::asio::co_spawn(lx_core::runtime::executor(),
                          live_order_update_task(std::move(rx), (*rt)->strategy_request_fn(), {}, std::move(ntx), true),
                          boost::asio::detached);
    auto got = block_on(nrx.recv());
    ASSERT_TRUE(got && !*got);
    EXPECT_EQ(got->error().to_string().rfind("Channel for order updates from exchange had been closed unexpectedly: ", 0),
              0u);
  }
  {
    auto [tx, rx] = trader::broadcast_channel<std::vector<trader::ActiveOrder>>(16);
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto cb = [calls](StrategyRequestFn, std::vector<trader::ActiveOrder>) -> Async<Unit> {
      ++*calls;
      co_return lx_core::fail("ignored");
    };
    auto [ntx, nrx] = lx_core::sync::oneshot<lx_core::Res<Performance>>();
    boost::asio::co_spawn(lx_core::runtime::executor(),
                          active_order_task(std::move(rx), cb, (*rt)->strategy_request_fn(), std::move(ntx)),
                          boost::asio::detached);
    ASSERT_TRUE(tx.send({}));
    ASSERT_TRUE(tx.send({}));
    while (calls->load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    tx = trader::BroadcastSender<std::vector<trader::ActiveOrder>>{};
    auto got = block_on(nrx.recv());
    ASSERT_TRUE(got && !*got);
    EXPECT_EQ(got->error().to_string(), "Active order interval has been closed!");
  }
}

// --- resynchronisation ---------------------------------------------------------------

// A resynchronised map holds what the strategy was handed, no more and no
// less: rows after the newest handed over are set apart, in order, for the
// data loop to hand over (else they would never reach a handler); a map
// that ends before it is followed by the strategy's own newer rows;
// whatever the strategy's own map holds (even nothing).
TEST(Resync, TheNewMapEndsWhereTheStrategyWasHandedRows) {
  struct Case {
    const char* what;
    std::vector<std::string> fetched_ends;
    std::vector<std::string> held_ends;
    std::vector<std::string> expected_ends;
    std::vector<std::string> ahead_ends;
  };
  const Case cases[] = {
      {"same end", {"500", "1000"}, {"1000"}, {"500", "1000"}, {}},
      {"rows closed meanwhile go", {"500", "1000", "1500", "2000"}, {"1000"}, {"500", "1000"}, {"1500", "2000"}},
      {"the strategy's map read empty", {"500", "1000", "1500"}, {}, {"500", "1000"}, {"1500"}},
      {"service behind: held rows follow", {"500"}, {"250", "750", "1000"}, {"500", "750", "1000"}, {}},
      {"service behind, nothing held", {"500"}, {}, {"500"}, {}},
  };
  for (const auto& c : cases) {
    DeliveredRows delivered({"k", "new"});
    delivered.advance("k", 1000);
    datasource::TopicMap fetched{{"k", {}}, {"new", {row("300"), row("600")}}};
    for (const auto& e : c.fetched_ends) fetched["k"].push_back(row(e));
    datasource::TopicMap held{{"k", {}}};
    for (const auto& e : c.held_ends) held["k"].push_back(row(e));
    datasource::TopicMap ahead;
    align_to_delivered(fetched, held, delivered, &ahead);
    std::vector<std::string> ends;
    for (const auto& r : fetched["k"]) ends.push_back(r.at("end_time"));
    EXPECT_EQ(ends, c.expected_ends) << c.what;
    std::vector<std::string> later;
    for (const auto& r : ahead["k"]) later.push_back(r.at("end_time"));
    EXPECT_EQ(later, c.ahead_ends) << c.what;
    EXPECT_FALSE(ahead.contains("new")) << c.what;
    EXPECT_EQ(delivered.last("k"), 1000) << c.what;
    // A topic handed nothing yet takes the rows as its history.
    EXPECT_EQ(fetched["new"].size(), 2u) << c.what;
    EXPECT_EQ(delivered.last("new"), 600) << c.what;
  }
}

// However far behind the service the strategy is, the new map holds the
// service's rows up to the newest one handed over: where the rows fetched
// do not reach back that far, or were fetched before the newest rows were
// handed over, its history up to it (fetched for the topics topics_behind
// names), each end once, in order, as many rows as a fetch holds. The
// strategy's own map adds only what the service lacks, and a map that could
// not be read (left empty) changes nothing else.
TEST(Resync, FarBehindTheServiceTheMapHoldsItsRowsUpToTheNewestHanded) {
  struct Case {
    const char* what;
    bool history_asked;  // named by topics_behind
    std::vector<std::string> fetched_ends;
    std::vector<std::string> history_ends;
    std::vector<std::string> held_ends;
    std::vector<std::string> expected_ends;
    std::vector<std::string> ahead_ends;
  };
  const std::vector<std::string> later{"1600", "1700", "1800", "1900", "2000"};
  const std::vector<std::string> history{"600", "700", "800", "900", "1000"};
  const Case cases[] = {
      {"far behind", true, later, history, {"1000"}, history, later},
      {"far behind, the strategy's map unread", true, later, history, {}, history, later},
      {"far behind, the service's history short of it", true, later, {"600", "700", "800"}, {"900", "1000"},
       {"600", "700", "800", "900", "1000"}, later},
      {"the fetched rows end at the newest handed: no history", false, {"800", "900", "1000"}, {}, {},
       {"800", "900", "1000"}, {}},
      {"the fetched rows go on past it, the history not at hand", true, {"900", "1000", "1100"}, {}, {},
       {"900", "1000"}, {"1100"}},
      {"the fetched rows go on past it: as many rows of history", true, {"700", "800", "900", "1000", "1100"},
       history, {}, history, {"1100"}},
      {"fetched two rows before the newest handed", true, {"400", "500", "600", "700", "800"}, history, {"1000"},
       history, {}},
      {"fetched stale, the service's history short of it", true, {"600", "700", "800"}, {"700", "800", "900"},
       {"800", "900", "1000"}, {"700", "800", "900", "1000"}, {}},
  };
  for (const auto& c : cases) {
    DeliveredRows delivered({"k"});
    delivered.advance("k", RowSpan{900, 1000});
    datasource::TopicMap fetched{{"k", {}}};
    for (const auto& e : c.fetched_ends) fetched["k"].push_back(row(e));
    const auto behind = topics_behind(fetched, delivered);
    if (c.history_asked)
      EXPECT_EQ(behind, (std::vector<std::pair<std::string, std::int64_t>>{{"k", 1000}})) << c.what;
    else
      EXPECT_TRUE(behind.empty()) << c.what;
    datasource::TopicMap older{{"k", {}}};
    for (const auto& e : c.history_ends) older["k"].push_back(row(e));
    datasource::TopicMap held{{"k", {}}};
    for (const auto& e : c.held_ends) held["k"].push_back(row(e));
    datasource::TopicMap ahead;
    align_to_delivered(fetched, held, delivered, &ahead, older);
    std::vector<std::string> ends;
    for (const auto& r : fetched["k"]) ends.push_back(r.at("end_time"));
    EXPECT_EQ(ends, c.expected_ends) << c.what;
    std::vector<std::string> next;
    for (const auto& r : ahead["k"]) next.push_back(r.at("end_time"));
    EXPECT_EQ(next, c.ahead_ends) << c.what;
    EXPECT_EQ(delivered.last("k"), 1000) << c.what;
  }
}

// Caught-up rows of several topics go in time order across topics, the rows
// of one moment in the one order of topics, each topic's own order kept.
TEST(CatchUp, RowsOfAllTopicsMergeInTimeOrder) {
  const std::string btc = "candles-1m-BTC/USDT-bybit";
  const std::string btc4h = "candles-4h-BTC/USDT-bybit";
  const std::string eth = "candles-1m-ETH/USDT-bybit";
  const std::string series = "glassnode|1h|addresses/active_count?a=BTC";
  datasource::TopicMap rows{{eth, {row("60"), row("120"), row("x"), row("180")}},
                {series, {row("120")}},
                {btc4h, {row("120")}},
                {btc, {row("60"), row("120"), row("180")}}};
  std::vector<std::string> order;
  for (const auto& r : merge_in_time_order(rows)) order.push_back(r.key + "@" + r.row.at("end_time"));
  EXPECT_EQ(order, (std::vector<std::string>{btc + "@60", eth + "@60", btc + "@120", btc4h + "@120", eth + "@120",
                                             eth + "@x", series + "@120", btc + "@180", eth + "@180"}));
  EXPECT_TRUE(merge_in_time_order({}).empty());
}

// A run stopped while it waits for the interrupt lock (the run before still
// holding it) gives its wait up: the lock still goes to the run after.
TEST(ShutdownLock, AWaitGivenUpLeavesTheLockToTheNextHolder) {
  namespace asio = boost::asio;
  auto ex = lx_core::runtime::executor();
  ShutdownRx srx;
  asio::co_spawn(ex, srx.lock.lock(), asio::use_future).get();  // the run before
  auto stopped = asio::co_spawn(ex, [](ShutdownRx& s) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    (void)co_await (s.lock.lock() || timer.async_wait(asio::use_awaitable));
  }(srx), asio::use_future);
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  srx.lock.unlock();
  auto next = asio::co_spawn(ex, srx.lock.lock(), asio::use_future);
  ASSERT_EQ(next.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  srx.lock.unlock();
}

TEST(Resync, OnlyLiveConfigurationsAreServed) {
  strategy::BacktestStrategyParams p;
  auto r = block_on(Runtime::retrieve_resync_data(RuntimeConfig::backtest(p), 5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "[Runtime] Failed to retrieve historical data for resync");
}

// --- a live run against the local data service ----------------------------------------

TEST(LiveRun, WarmsUpStreamsCandlesAndStopsOnShutdown) {
  LocalDataService service("K", "S");
  ASSERT_TRUE(service.ready());
  lx_exchanges::test::EnvGuard data_rest{"DATASOURCE_RESTFUL_HOST", service.rest_url()};
  lx_exchanges::test::EnvGuard data_ws{"DATASOURCE_WS_URL", service.ws_url()};
  RunLogCapture cap(lx_core::log::Level::Info);
  auto log = std::make_shared<CallLog>();
  auto closed = std::make_shared<std::promise<void>>();
  auto once = std::make_shared<std::atomic<bool>>(false);
  auto h = recording_handler(log);
  h.on_candle_closed = [log, closed, once](StrategyRequestFn fn, std::string key, ent::CurrencyPair) -> Async<Unit> {
    log->add("on_candle_closed(" + key + ")");
    if (!once->exchange(true)) {
      closed->set_value();
      StrategyRequest r = strategy::request::Shutdown{new_request_id()};
      (void)co_await fn(std::move(r));
    }
    co_return Unit{};
  };
  // Periodic resynchronisation every 20 ms: the map put in place ends where
  // the rows handed over end (the history's two rows, or one of them and
  // the first candle the stream brings), whatever the strategy's map says.
  h.retrieve_data_map = []() -> lx_core::Res<datasource::TopicMap> {
    return datasource::TopicMap{{"candles-1m-BTC/USDT-bybit", {datasource::Row{{"end_time", "0"}}}}};
  };
  auto replaced = std::make_shared<std::atomic<int>>(-1);
  h.replace_data_map = [replaced](datasource::TopicMap m) -> lx_core::Res<Unit> {
    auto it = m.find("candles-1m-BTC/USDT-bybit");
    replaced->store(it == m.end() ? -2 : static_cast<int>(it->second.size()));
    return Unit{};
  };
  h.on_periodic_resync = [log](StrategyRequestFn) -> Async<Unit> {
    log->add("on_periodic_resync");
    co_return Unit{};
  };
  auto engine_log = std::make_shared<CallLog>();
  auto o = scripted_live_options(std::chrono::seconds(5), engine_log);
  o.rest = {};
  auto p = live_params();
  p.api_key = "K";
  p.api_secret = "S";
  p.periodic_resync = true;
  o.limits.resync_period = std::chrono::milliseconds(20);
  auto rt = block_on(Runtime::create(RuntimeConfig::live(p), h, o));
  ASSERT_TRUE(rt);
  // Once the stream is flowing (candles in progress reach the engine), ask
  // the service to send the closed candles at once.
  const std::string emit = "curl -s -o /dev/null -X POST -H 'x-orvane-api-key: K' -H 'x-orvane-api-secret: S' " +
                           service.rest_url() + "/admin/emit";
  std::jthread poke([&](std::stop_token stop) {
    for (int i = 0; i < 400 && !once->load() && !stop.stop_requested(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const auto calls = engine_log->calls();
      const auto strategy_calls = log->calls();
      const bool resynced =
          std::find(strategy_calls.begin(), strategy_calls.end(), "on_periodic_resync") != strategy_calls.end();
      if (!calls.empty() && resynced && i % 4 == 0) (void)std::system(emit.c_str());
    }
  });
  auto run = start_live_run(*rt);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(90)), std::future_status::ready);
  poke.join();
  auto perf = run.get();
  ASSERT_TRUE(perf) << perf.error().to_string();
  EXPECT_TRUE(perf->trades.empty());
  auto calls = log->calls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[0], "on_init");
  EXPECT_EQ(calls[1], "initialize_ringbuffer(1,2)");
  EXPECT_NE(std::find(calls.begin(), calls.end(), "on_candle_closed(candles-1m-BTC/USDT-bybit)"), calls.end());
  EXPECT_TRUE(logged(cap, lx_core::log::Level::Info, "Starting Live Runtime..."));
  EXPECT_TRUE(logged(cap, lx_core::log::Level::Info, "[Runtime] retrieving requested 2 datacount data."));
  EXPECT_TRUE(logged(cap, lx_core::log::Level::Info, "Shutting down runtime..."));
  EXPECT_TRUE(logged(cap, lx_core::log::Level::Info, "[periodic_resync] Resyncing data map!"));
  EXPECT_GE(replaced->load(), 1);
  EXPECT_LE(replaced->load(), 2);
}


// A step that waits (here a handler as long as ten of the stream's pings)
// costs the stream nothing: it is read on meanwhile, its pings answered,
// and the rows that closed meanwhile follow the step in order, none lost.
TEST(LiveRun, TheStreamKeepsItsConnectionWhileAStepWaits) {
  LocalDataService service("K", "S", {"--tick", "0.05", "--clock-speed", "60"});
  ASSERT_TRUE(service.ready());
  lx_exchanges::test::EnvGuard data_rest{"DATASOURCE_RESTFUL_HOST", service.rest_url()};
  lx_exchanges::test::EnvGuard data_ws{"DATASOURCE_WS_URL", service.ws_url()};
  RunLogCapture cap(lx_core::log::Level::Info);
  auto log = std::make_shared<CallLog>();
  auto h = recording_handler(log);
  auto closed = std::make_shared<std::atomic<int>>(0);
  h.on_candle_closed = [closed](StrategyRequestFn fn, std::string, ent::CurrencyPair) -> Async<Unit> {
    const int n = ++*closed;
    if (n == 1) {
      boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, std::chrono::seconds(2));
      co_await wait.async_wait(boost::asio::use_awaitable);
    } else if (n == 5) {
      StrategyRequest r = strategy::request::Shutdown{new_request_id()};
      (void)co_await fn(std::move(r));
    }
    co_return Unit{};
  };
  auto o = scripted_live_options();
  o.rest = {};
  o.stream.heartbeat = std::chrono::milliseconds(200);
  o.limits.handler_timeout = std::chrono::seconds(60);
  auto p = live_params();
  p.api_key = "K";
  p.api_secret = "S";
  auto rt = block_on(Runtime::create(RuntimeConfig::live(p), h, o));
  ASSERT_TRUE(rt);
  auto run = start_live_run(*rt);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(90)), std::future_status::ready);
  auto perf = run.get();
  ASSERT_TRUE(perf) << perf.error().to_string();
  EXPECT_GE(closed->load(), 5);
  for (const auto& r : cap.records()) {
    EXPECT_EQ(r.message.find("Lost the data stream"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("missing from the data stream"), std::string::npos) << r.message;
  }
  // The candles handed over, one a minute, none twice or missing.
  std::vector<std::int64_t> ends;
  const std::string prefix = "update_ringbuffer(candles-1m-BTC/USDT-bybit,";
  for (const auto& call : log->calls())
    if (call.rfind(prefix, 0) == 0) ends.push_back(std::stoll(call.substr(prefix.size())));
  ASSERT_GE(ends.size(), 5u);
  for (std::size_t i = 1; i < ends.size(); ++i) EXPECT_EQ(ends[i] - ends[i - 1], 60'000) << i;
}

// A live run holds what it uses: the runtime destroyed while the run is
// streaming leaves the run nothing freed, and shuts the engine down, which
// ends the run.
TEST(LiveRun, ARuntimeDestroyedDuringItsRunEndsTheRun) {
  LocalDataService service("K", "S");
  ASSERT_TRUE(service.ready());
  lx_exchanges::test::EnvGuard data_rest{"DATASOURCE_RESTFUL_HOST", service.rest_url()};
  lx_exchanges::test::EnvGuard data_ws{"DATASOURCE_WS_URL", service.ws_url()};
  RunLogCapture cap(lx_core::log::Level::Info);
  auto log = std::make_shared<CallLog>();
  auto o = scripted_live_options();
  o.rest = {};
  auto p = live_params();
  p.api_key = "K";
  p.api_secret = "S";
  auto made = block_on(Runtime::create(RuntimeConfig::live(p), recording_handler(log), o));
  ASSERT_TRUE(made);
  std::shared_ptr<Runtime> rt = std::move(made).value();
  std::weak_ptr<Runtime> weak = rt;
  testing_support::RunGuard<lx_core::Res<Performance>> run(rt->start(nullptr), [weak] {
    if (auto still = weak.lock()) (void)block_on(still->shutdown());
  });
  const auto streaming = [&] {
    const auto calls = log->calls();
    return std::find(calls.begin(), calls.end(), "initialize_ringbuffer(1,2)") != calls.end() &&
           logged(cap, lx_core::log::Level::Info, "[Runtime] Initializing connection to websocket.");
  };
  for (int i = 0; i < 200 && !streaming(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(streaming());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  rt.reset();
  EXPECT_TRUE(weak.expired());
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto perf = run.get();
  ASSERT_TRUE(perf) << perf.error().to_string();
  EXPECT_TRUE(logged(cap, lx_core::log::Level::Info, "Shutting down runtime..."));
}

}  // namespace
}  // namespace orvane::runtime
