// Backtests from the local data service through the set-up, the runtime and
// a strategy of test handlers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "orvane/runtime/local_data_service.hpp"
#include "lx_core/domain/exchanges/entities/unified.hpp"
#include "orvane/runtime/backtest/setup.hpp"
#include "orvane/runtime/runtime_fixtures.hpp"

namespace orvane::runtime {
namespace {

using namespace testing_fixtures;
using lx_core::runtime::block_on;
namespace req = strategy::request;
using trader::Trade;
using trader::TradeType;

// The same text is the topic asked for and the key handed to on_candle_closed, so the test can
// count the handler's calls by it.
const std::string kCandle = "candles-1m-BTC/USDT-bybit";
const ent::CurrencyPair kBtc{"BTC", "USDT"};
constexpr std::int64_t kWindowStart = 1'704'067'200'000;  // 2024-01-01T00:00:00Z
constexpr std::int64_t kMinute = 60'000;

// One data service, started before the first test, serves the whole suite. A test takes its
// parameters from params, turns them into rows with setup and hands both to play, which runs a
// fresh runtime over them.
class BacktestEndToEnd : public ::testing::Test {
 protected:
  // The variables are set only once the service is ready, as its address is not usable before; a
  // service that did not start is reported by SetUp, for each test.
  static void SetUpTestSuite() {
    service_ = new LocalDataService("K", "S");
    if (service_->ready()) {
      setenv("DATASOURCE_RESTFUL_HOST", service_->rest_url().c_str(), 1);
      // Symbol information comes from the factory's Bybit linear client,
      // which the override points at the service's instruments endpoint.
      setenv("ORVANE_BYBIT_REST_URL", service_->rest_url().c_str(), 1);
    }
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
    unsetenv("DATASOURCE_RESTFUL_HOST");
    unsetenv("ORVANE_BYBIT_REST_URL");
  }
  // A failed ASSERT here keeps the test body from running, so the bodies may use the service
  // without a check. The null test comes first because ready() needs an object.
  void SetUp() override { ASSERT_TRUE(service_ && service_->ready()) << "the local data service did not start"; }

  // The window is `minutes` one-minute candles long: 30 gives an end of 1'704'067'200'000 +
  // 1'800'000 = 1'704'069'000'000, half past midnight. Without a cache path the set-up keeps no
  // files.
  static strategy::BacktestStrategyParams params(int minutes, std::optional<std::string> cache = std::nullopt) {
    strategy::BacktestStrategyParams p;
    p.candle_topics = {kCandle};
    p.start_date = lx_core::utils::time::UtcDateTime(std::chrono::milliseconds(kWindowStart));
    p.end_date = lx_core::utils::time::UtcDateTime(std::chrono::milliseconds(kWindowStart + minutes * kMinute));
    p.initial_capital = 100'000.0;
    p.data_count = 5;
    p.api_key = "K";
    p.api_secret = "S";
    p.cache_path = std::move(cache);
    return p;
  }

  // Gives null after recording the failure, so callers must assert the pointer before using it.
  // The data is shared and const: play can hand it to the runtime while the test still compares
  // against the same rows.
  static std::shared_ptr<const BacktestData> setup(const strategy::BacktestStrategyParams& p) {
    auto r = block_on(setup_backtest(p, BacktestSetupOptions{}));
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    if (!r) return nullptr;
    return std::make_shared<const BacktestData>(std::move(r).value());
  }

  struct Outcome {
    // Starts as a success, since a result needs some value; a runtime that could not be created is
    // reported by the EXPECT_TRUE in play, not by this field.
    lx_core::Res<Performance> performance = Performance{};
    std::vector<std::string> calls;
    std::vector<datasource::Row> played;  // rows as update_ringbuffer saw them
  };

  // Buys 1 on the first candle and closes it on the fifth.
  static Outcome play(const strategy::BacktestStrategyParams& p, std::shared_ptr<const BacktestData> data) {
    auto log = std::make_shared<CallLog>();
    auto played = std::make_shared<std::vector<datasource::Row>>();
    auto h = recording_handler(log);
    // Replaces the recorder's own handler, because the test needs the rows themselves and not just
    // the call. Only the front row is kept, so the count of played rows equals that of the data
    // only if each call brings one row.
    h.update_ringbuffer = [played](std::string, datasource::Rows rows) -> Async<Unit> {
      played->push_back(rows.front());
      co_return Unit{};
    };
    // Shared, so that copies of the handler count the candles together.
    auto n = std::make_shared<std::atomic<int>>(0);
    // The parameters are taken by value: they then live in the coroutine's frame and stay valid
    // while it waits for the order's answer.
    h.on_candle_closed = [log, n](StrategyRequestFn fn, std::string key, ent::CurrencyPair pair) -> Async<Unit> {
      log->add("on_candle_closed(" + key + ")");
      const int i = (*n)++;
      // `i` is the candle's index from zero, so 0 opens, 4 closes, and the other candles send no
      // order.
      if (i != 0 && i != 4) co_return Unit{};
      // A Close names the side of the position, not of the order that ends it: Buy here closes the
      // long and shows up as a Sell trade.
      StrategyRequest r = i == 0 ? StrategyRequest(req::Open{new_request_id(), ent::OrderSide::Buy, 1.0, {}, {}, {}, pair})
                                 : StrategyRequest(req::Close{new_request_id(), ent::OrderSide::Buy, 1.0,
                                                              ent::Exchange::BybitLinear, pair});
      auto answer = co_await fn(std::move(r));
      // A refused order becomes the handler's own error instead of passing unnoticed.
      if (!answer) co_return lx_core::Err<lx_core::Error>{answer.error()};
      co_return Unit{};
    };
    RuntimeOptions o;
    o.watch_stop_signals = false;
    auto rt = block_on(Runtime::create(RuntimeConfig::backtest(p), h, o));
    EXPECT_TRUE(rt);
    Outcome out;
    if (!rt) return out;
    // Blocks until the backtest has ended; the log and the rows are read only afterwards, when
    // they are complete.
    out.performance = block_on((*rt)->start(std::move(data)));
    out.calls = log->calls();
    out.played = *played;
    return out;
  }

  static double close_of(const datasource::Row& r) { return std::stod(r.at("close")); }
  static std::int64_t start_of(const datasource::Row& r) { return std::stoll(r.at("start_time")); }

  static LocalDataService* service_;
};

LocalDataService* BacktestEndToEnd::service_ = nullptr;

TEST_F(BacktestEndToEnd, PlaysTheWindowInOrderAndFillsReachThePerformance) {
  const auto p = params(30);
  auto data = setup(p);
  ASSERT_TRUE(data);
  // The fifth row is indexed below and must exist; a sixth makes the close happen before the data
  // runs out.
  ASSERT_GE(data->rows.size(), 6u);
  auto out = play(p, data);
  ASSERT_TRUE(out.performance) << out.performance.error().to_string();

  // Every row once, in end-time order, each followed by its candle handler.
  ASSERT_EQ(out.played.size(), data->rows.size());
  // Strictly less, as the data has a single topic: two equal end times would be a candle played
  // twice.
  for (std::size_t i = 1; i < out.played.size(); ++i)
    EXPECT_LT(std::stoll(out.played[i - 1].at("end_time")), std::stoll(out.played[i].at("end_time")));
  EXPECT_EQ(std::count(out.calls.begin(), out.calls.end(), "on_candle_closed(" + kCandle + ")"),
            static_cast<long>(data->rows.size()));
  // One fill for the Open and one for the Close.
  EXPECT_EQ(std::count(out.calls.begin(), out.calls.end(), "on_order_update(Filled)"), 2);
  EXPECT_EQ(out.calls.front(), "on_init");
  EXPECT_EQ(out.calls.back(), "on_shutdown");

  // The trades happened at the closes of the first and fifth candles as the
  // service gave them, at their close times: a market order takes the price
  // the market offered, on the market's tick or not.
  const auto end_of = [](const auto& row) { return static_cast<std::int64_t>(std::stoll(row.at("end_time"))); };
  // With one-minute candles from the window's start, the trades fall at 1'704'067'260'000 and
  // 1'704'067'500'000, the ends of the first and fifth minute.
  const std::vector<Trade> expected{
      Trade{1.0, ent::OrderSide::Buy, close_of(out.played[0]), end_of(out.played[0]), TradeType::Open},
      Trade{1.0, ent::OrderSide::Sell, close_of(out.played[4]), end_of(out.played[4]), TradeType::Close}};
  ASSERT_EQ(out.performance->trades.count(kBtc), 1u);
  EXPECT_EQ(out.performance->trades.at(kBtc), expected);
}

TEST_F(BacktestEndToEnd, CachedSetUpPlaysTheSameRowsAndAnotherWindowGetsItsOwnData) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "orvane_runtime_cache";
  // The folder's name is fixed, so files of an earlier run are removed first; otherwise the first
  // set-up could be served from them instead of filling the folder.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto cached_first = setup(params(30, dir.string()));
  const auto cached_again = setup(params(30, dir.string()));
  ASSERT_TRUE(cached_first && cached_again);
  ASSERT_FALSE(cached_first->rows.empty());
  // The second set-up reads back what the first one wrote.
  EXPECT_TRUE(cached_again->rows == cached_first->rows);
  EXPECT_FALSE(std::filesystem::is_empty(dir));
  const auto fresh = cached_first;

  // A shorter window without a cache, set up in the same process: it must neither receive the
  // longer window's rows nor change them.
  const auto other = setup(params(10));
  ASSERT_TRUE(other);
  EXPECT_LT(other->rows.size(), fresh->rows.size());
  auto a = play(params(30, dir.string()), cached_again);
  auto b = play(params(10), other);
  ASSERT_TRUE(a.performance && b.performance);
  EXPECT_EQ(a.played.size(), fresh->rows.size());
  EXPECT_EQ(b.played.size(), other->rows.size());
}

}  // namespace
}  // namespace orvane::runtime
