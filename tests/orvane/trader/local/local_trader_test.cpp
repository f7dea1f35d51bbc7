// Replays small hand-made candle sequences through the backtest trader. Every
// expected balance, position and trade is worked out by hand in the comments.

#include "orvane/trader/local/local_trader.hpp"
#include "orvane/trader/local/fill_rules.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "lx_core/fmt/debug.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "testing/log_capture.hpp"

namespace orvane::trader::local_trader {
namespace {

namespace ent = lx_core::domain::exchanges::entities;
using ent::OrderSide;
using ent::OrderStatus;
using Kind = ent::OrderType::Kind;
using lx_core::runtime::block_on;

const ent::CurrencyPair kBtc{"BTC", "USDT"};
constexpr std::int64_t kStart = 1'700'000'000'000;  // ms
constexpr std::int64_t kMinute = 60'000;

std::int64_t t(int candle) { return kStart + candle * kMinute; }

struct OrderSpec {
  OrderSide side = OrderSide::Buy;
  ent::OrderType type = Kind::Market;
  double quantity = 1.0;
  double price = 0.0;
  bool reduce_only = false;
  std::optional<std::string> stop_price;
  std::optional<std::string> id;
};

class LocalTraderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LocalTraderParams params;
    params.candle_topics = {"candles-1m-BTC/USDT-bybit"};
    params.start_date = lx_core::utils::time::UtcDateTime(std::chrono::milliseconds(kStart));
    params.initial_capital = 1000.0;
    auto created = LocalTrader::create(params);
    ASSERT_TRUE(created) << created.error().to_string();
    trader = std::move(created).value();
    ent::UnifiedSymbolInfo info;
    info.symbol = kBtc;
    info.quantity_precision = 3;
    info.price_precision = 2;
    info.min_qty = 0.001;
    trader->set_symbol_info({{kBtc, info}});
    events = block_on(trader->subscribe_order_update(SignalSender{})).value();
  }

  // Candle `n` (start time t(n)) with the given range and close, and its
  // open when given (without one, a fired stop fills at its trigger).
  lx_core::Res<lx_core::Unit> candle(int n, double low, double high, double close,
                                     std::optional<double> open = std::nullopt) {
    CandleData c{{"start_time", std::to_string(t(n))},
                 {"high", lx_core::fmt::debug_string(high)},
                 {"low", lx_core::fmt::debug_string(low)},
                 {"close", lx_core::fmt::debug_string(close)},
                 {"volume", "10"}};
    if (open) c["open"] = lx_core::fmt::debug_string(*open);
    auto r = block_on(trader->update(ent::Exchange::BybitLinear, c, kBtc));
    return r;
  }

  // A candle from `start` to `end` (ms), opening at its close.
  lx_core::Res<lx_core::Unit> spanned(std::int64_t start, std::int64_t end, double low, double high, double close) {
    CandleData c{{"start_time", std::to_string(start)}, {"end_time", std::to_string(end)},
                 {"open", lx_core::fmt::debug_string(close)}, {"high", lx_core::fmt::debug_string(high)},
                 {"low", lx_core::fmt::debug_string(low)}, {"close", lx_core::fmt::debug_string(close)}};
    auto r = block_on(trader->update(ent::Exchange::BybitLinear, c, kBtc));
    return r;
  }
  static lx_core::utils::time::UtcDateTime at(int minute) {
    return lx_core::utils::time::UtcDateTime(std::chrono::milliseconds(t(minute)));
  }

  lx_core::Res<OrderResponse> place(const OrderSpec& s) {
    ent::OrderRequest o;
    o.currency_pair = kBtc;
    o.side = s.side;
    o.order_type = s.type;
    o.quantity = s.quantity;
    o.price = s.price;
    o.reduce_only = s.reduce_only;
    if (s.id) o.client_order_id = ent::ClientOrderId(*s.id);
    if (s.stop_price) o.extra_params = ent::ParamMap{{"stop_price", *s.stop_price}};
    auto r = block_on(trader->place_order(ent::Exchange::BybitLinear, o));
    return r;
  }

  lx_core::Res<OrderResponse> cancel(const std::string& id) {
    ent::CancelOrderRequest c;
    c.currency_pair = kBtc;
    c.order_id = ent::ClientOrderId(id);
    auto r = block_on(trader->cancel_order(ent::Exchange::BybitLinear, c));
    return r;
  }

  double balance() { return block_on(trader->get_current_available_balance(ent::Exchange::BybitLinear, kBtc)).value(); }
  Position position() { return block_on(trader->position(ent::Exchange::BybitLinear, kBtc)).value(); }
  const std::vector<Trade>& trades() { return trader->state().trades.at(kBtc); }
  const OrderPool& pool() { return trader->order_pools().at(kBtc); }
  const StopOrderMap& stops() { return trader->stop_orders().at(kBtc); }

  std::vector<ent::UnifiedOrderUpdate> drain() {
    std::vector<ent::UnifiedOrderUpdate> out;
    while (true) {
      auto r = events.try_recv();
      if (!r) break;
      out.push_back(std::move(r).value());
    }
    return out;
  }

  std::unique_ptr<LocalTrader> trader;
  OrderUpdateReceiver events;
};

Trade trade(double qty, OrderSide side, double price, int candle_no, TradeType type) {
  return Trade{qty, side, price, t(candle_no), type};
}

// --- Market orders -------------------------------------------------------------

TEST_F(LocalTraderTest, MarketLongOpensAtTheCloseAndClosesWithProfit) {
  ASSERT_TRUE(candle(0, 99, 101, 100));
  auto r = place({.side = OrderSide::Buy, .quantity = 2, .id = "buy"});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->client_order_id.str(), "buy");
  EXPECT_EQ(r->exchange, ent::Exchange::BybitLinear);
  EXPECT_EQ(r->exchange_order_id.str(), "1");  // the run's first order

  // Opening 2 at 100 costs 200: 1000 - 200 = 800.
  EXPECT_DOUBLE_EQ(balance(), 800.0);
  auto ev = drain();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].status, OrderStatus::Created);
  EXPECT_EQ(ev[0].filled_size, 0.0);
  EXPECT_EQ(ev[0].price, 100.0);
  EXPECT_EQ(ev[0].order_time.time_since_epoch().count(), t(0));
  EXPECT_EQ(ev[1].status, OrderStatus::Filled);
  EXPECT_EQ(ev[1].filled_size, 2.0);
  EXPECT_EQ(ev[1].remain_size, 0.0);
  EXPECT_EQ(ev[1].exchange, ent::Exchange::BybitLinear);
  EXPECT_TRUE(pool().empty());

  auto p = position();
  EXPECT_EQ(p.long_, (PositionData{2.0, 100.0}));
  EXPECT_EQ(p.short_, (PositionData{0.0, 0.0}));
  EXPECT_EQ(p.updated_time, t(0));

  // Close at 110: cost 2 x 100 = 200, profit 2 x 10 = 20: 800 + 220 = 1020.
  ASSERT_TRUE(candle(1, 105, 111, 110));
  ASSERT_TRUE(place({.side = OrderSide::Sell, .quantity = 2, .reduce_only = true}));
  EXPECT_DOUBLE_EQ(balance(), 1020.0);
  EXPECT_EQ(position().long_, (PositionData{0.0, 0.0}));
  EXPECT_EQ(trades(), (std::vector<Trade>{trade(2, OrderSide::Buy, 100, 0, TradeType::Open),
                                          trade(2, OrderSide::Sell, 110, 1, TradeType::Close)}));
}

TEST_F(LocalTraderTest, MarketShortGainsWhenThePriceFalls) {
  ASSERT_TRUE(candle(0, 99, 101, 100));
  ASSERT_TRUE(place({.side = OrderSide::Sell, .quantity = 1}));
  // Opening short 1 at 100 sets aside 100: 900.
  EXPECT_DOUBLE_EQ(balance(), 900.0);
  auto p = position();
  EXPECT_EQ(p.short_, (PositionData{1.0, 100.0}));
  EXPECT_EQ(p.long_, (PositionData{0.0, 0.0}));

  // Buy back at 90: cost C = 100, profit C - X = 100 - 90 = 10: 900 + 110 = 1010.
  ASSERT_TRUE(candle(1, 88, 92, 90));
  ASSERT_TRUE(place({.side = OrderSide::Buy, .quantity = 1, .reduce_only = true}));
  EXPECT_DOUBLE_EQ(balance(), 1010.0);
  EXPECT_EQ(position().short_, (PositionData{0.0, 0.0}));
  EXPECT_EQ(trades().back(), trade(1, OrderSide::Buy, 90, 1, TradeType::Close));
}

TEST_F(LocalTraderTest, FillsAddToTheAveragePriceAndPartialClosesSettleAgainstIt) {
  ASSERT_TRUE(candle(0, 99, 101, 100));
  ASSERT_TRUE(place({.side = OrderSide::Buy, .quantity = 1}));
  ASSERT_TRUE(candle(1, 109, 111, 110));
  ASSERT_TRUE(place({.side = OrderSide::Buy, .quantity = 1}));
  // 1000 - 100 - 110 = 790; average (100 + 110) / 2 = 105.
  EXPECT_DOUBLE_EQ(balance(), 790.0);
  auto p = position();
  EXPECT_EQ(p.long_, (PositionData{2.0, 105.0}));
  EXPECT_EQ(p.updated_time, t(1));

  // Close 0.5 at 120: C = 52.5, profit 0.5 x 15 = 7.5: 790 + 60 = 850.
  ASSERT_TRUE(candle(2, 119, 121, 120));
  ASSERT_TRUE(place({.side = OrderSide::Sell, .quantity = 0.5, .reduce_only = true}));
  EXPECT_DOUBLE_EQ(balance(), 850.0);
  EXPECT_EQ(position().long_, (PositionData{1.5, 105.0}));

  // Close the remaining 1.5 at 100: C = 157.5, profit 1.5 x -5 = -7.5: 850 + 150 = 1000.
  ASSERT_TRUE(candle(3, 99, 101, 100));
  ASSERT_TRUE(place({.side = OrderSide::Sell, .quantity = 1.5, .reduce_only = true}));
  EXPECT_DOUBLE_EQ(balance(), 1000.0);
  EXPECT_EQ(position().long_, (PositionData{0.0, 0.0}));
  EXPECT_EQ(trades().size(), 4u);
  EXPECT_EQ(trades()[2], trade(0.5, OrderSide::Sell, 120, 2, TradeType::Close));
}

// Prices and quantities that read as decimals give decimal amounts: an
// order's average price, a position's entry price and the balance carry no
// noise of binary arithmetic (which makes the flip's average
// 110.29999999999998 and the second entry price 123.39999999999999).
TEST_F(LocalTraderTest, DecimalPricesAndQuantitiesGiveDecimalAmounts) {
  ASSERT_TRUE(candle(0, 110, 111, 110.3));
  ASSERT_TRUE(place({.side = OrderSide::Sell, .quantity = 0.3}));
  EXPECT_EQ(balance(), 966.91);
  drain();
  // A flip: 0.3 closed, 0.7 opened, both at 110.3.
  ASSERT_TRUE(place({.side = OrderSide::Buy, .quantity = 1.0}));
  const auto ev = drain();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().status, OrderStatus::Filled);
  EXPECT_EQ(ev.back().price, 110.3);
  EXPECT_EQ(balance(), 922.79);
  EXPECT_EQ(position().long_, (PositionData{0.7, 110.3}));
  // Closed at 123.4: 922.79 + 0.7 x 110.3 + 0.7 x 13.1 = 1009.17.
  ASSERT_TRUE(candle(1, 123, 124, 123.4));
  ASSERT_TRUE(place({.side = OrderSide::Sell, .quantity = 0.7, .reduce_only = true}));
  EXPECT_EQ(balance(), 1009.17);
  // Two buys at one price: the entry price is that price.
  ASSERT_TRUE(place({.side = OrderSide::Buy, .quantity = 0.1}));
  ASSERT_TRUE(place({.side = OrderSide::Buy, .quantity = 0.2}));
  EXPECT_EQ(position().long_, (PositionData{0.3, 123.4}));
  EXPECT_EQ(balance(), 972.15);
}

TEST_F(LocalTraderTest, ReduceOnlyOrderAgainstAFlatPositionIsRefused) {
  ASSERT_TRUE(candle(0, 99, 101, 100));
  drain();
  auto r = place({.side = OrderSide::Sell, .quantity = 1, .reduce_only = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "The order for BTC/USDT on bybit_linear was not sent: a reduce-only sell needs a long position to reduce, "
            "and there is none");
  EXPECT_TRUE(drain().empty());
  EXPECT_DOUBLE_EQ(balance(), 1000.0);
  EXPECT_TRUE(trades().empty());
  EXPECT_TRUE(pool().empty());
}

TEST_F(LocalTraderTest, ClosingSideOrderThatIsNotReduceOnlyStillTradesAfterTheClose) {
  ASSERT_TRUE(candle(0, 99, 101, 100));
  ASSERT_TRUE(place({.side = OrderSide::Buy, .quantity = 1}));  // 900
  // Registered as closing (it sells against a long) but not reduce-only.
  ASSERT_TRUE(place({.side = OrderSide::Sell, .type = Kind::Limit, .quantity = 1, .price = 110, .id = "s"}));
  ASSERT_TRUE(place({.side = OrderSide::Sell, .quantity = 1, .reduce_only = true}));  // flat: 1000
  ASSERT_TRUE(candle(1, 100, 111, 105));
  // It now opens a short of 1 at 110, paying 110: 890.
  EXPECT_DOUBLE_EQ(balance(), 890.0);
  EXPECT_EQ(position().short_, (PositionData{1.0, 110.0}));
  EXPECT_EQ(trades().back(), trade(1, OrderSide::Sell, 110, 1, TradeType::Close));
}

TEST_F(LocalTraderTest, ReduceOnlyOrderOnTheSideOfThePositionIsRefused) {
  ASSERT_TRUE(candle(0, 99, 101, 100));
  ASSERT_TRUE(place({.side = OrderSide::Buy, .quantity = 1}));  // 900
  drain();
  ASSERT_FALSE(place({.side = OrderSide::Buy, .quantity = 1, .reduce_only = true}));
  EXPECT_TRUE(drain().empty());
  EXPECT_DOUBLE_EQ(balance(), 900.0);
  EXPECT_EQ(position().long_, (PositionData{1.0, 100.0}));
  EXPECT_EQ(trades().size(), 1u);
  EXPECT_TRUE(pool().empty());
}

// --- Limit orders ----------------------------------------------------------------

TEST_F(LocalTraderTest, LimitBuyWaitsForALaterCandleReachingItsPrice) {
  ASSERT_TRUE(candle(0, 90, 101, 100));  // its low already crossed 95: no look-ahead
  ASSERT_TRUE(place({.side = OrderSide::Buy, .type = Kind::Limit, .quantity = 1.0004, .price = 95.129, .id = "lb"}));
  // Truncated to 1.000 at 95.12: 1000 - 95.12 = 904.88, reserved at placement.
  EXPECT_DOUBLE_EQ(balance(), 904.88);
  EXPECT_EQ(pool().size(), 1u);
  EXPECT_TRUE(trades().empty());

  ASSERT_TRUE(candle(1, 96, 99, 97));
  EXPECT_TRUE(trades().empty());
  drain();
  ASSERT_TRUE(candle(2, 94, 98, 96));
  EXPECT_EQ(trades(), (std::vector<Trade>{trade(1, OrderSide::Buy, 95.12, 2, TradeType::Open)}));
  EXPECT_EQ(position().long_, (PositionData{1.0, 95.12}));
  EXPECT_DOUBLE_EQ(balance(), 904.88);
  auto ev = drain();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].status, OrderStatus::Filled);
  EXPECT_EQ(ev[0].price, 95.12);
  EXPECT_EQ(ev[0].updated_time.time_since_epoch().count(), t(2));
  EXPECT_TRUE(pool().empty());
}

TEST_F(LocalTraderTest, LimitSellOpensAShortWhenTheHighReachesIt) {
  ASSERT_TRUE(candle(0, 99, 101, 100));
  ASSERT_TRUE(place({.side = OrderSide::Sell, .type = Kind::Limit, .quantity = 2, .price = 105}));
  EXPECT_DOUBLE_EQ(balance(), 790.0);  // 1000 - 2 x 105
  ASSERT_TRUE(candle(1, 100, 104.99, 104));
  EXPECT_TRUE(trades().empty());
  ASSERT_TRUE(candle(2, 100, 106, 103));
  EXPECT_EQ(position().short_, (PositionData{2.0, 105.0}));
  EXPECT_EQ(trades(), (std::vector<Trade>{trade(2, OrderSide::Sell, 105, 2, TradeType::Open)}));
}

TEST_F(LocalTraderTest, TakeProfitOfAShortFillsWhenTheLowReachesIt) {
  ASSERT_TRUE(candle(0, 99, 101, 100));
  ASSERT_TRUE(place({.side = OrderSide::Sell, .quantity = 1}));  // 900
  ASSERT_TRUE(place({.side = OrderSide::Buy, .type = Kind::Limit, .quantity = 1, .price = 90, .reduce_only = true}));
  EXPECT_DOUBLE_EQ(balance(), 900.0);  // a closing order reserves nothing
  ASSERT_TRUE(candle(1, 89, 95, 92));
  // C = 100, profit 100 - 90 = 10: 900 + 110 = 1010.
  EXPECT_DOUBLE_EQ(balance(), 1010.0);
  EXPECT_EQ(trades().back(), trade(1, OrderSide::Buy, 90, 1, TradeType::Close));
  EXPECT_TRUE(pool().empty());
}

// Candles of two intervals of one pair, each with its end: an order placed
// mid-hour (the backtest's clock there) meets no part of the hour candle
// that began before it, however far that candle reached, and fills on the
// first minute candle after it that reaches its price; so does a stop.
TEST_F(LocalTraderTest, AnOrderMeetsOnlyCandlesThatBeganAfterIt) {
  ASSERT_TRUE(spanned(t(29), t(30), 99.5, 100.5, 100));
  // Placed in a handler of the series row ending at 00:35.
  trader->set_clock(at(35));
  ASSERT_TRUE(place({.side = OrderSide::Buy, .type = Kind::Limit, .quantity = 1, .price = 95, .id = "limit"}));
  ASSERT_TRUE(place({.side = OrderSide::Sell, .type = ent::OrderType::stop_market(ent::Direction::Down, 95),
                     .quantity = 1, .stop_price = "95", .id = "stop"}));
  auto created = drain();
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0].order_time, at(35));
  EXPECT_EQ(created[1].updated_time, at(35));
  // The hour 00:00-01:00 dipped to 90 before 00:35; the minute 00:59-01:00 did not.
  trader->set_clock(at(60));
  ASSERT_TRUE(spanned(t(59), t(60), 99.5, 100.5, 100));
  ASSERT_TRUE(spanned(t(0), t(60), 90, 100.5, 100));
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(trades().empty());
  // The minute 01:00-01:01 dips to 94: both fill at 95, at its close.
  trader->set_clock(at(61));
  ASSERT_TRUE(spanned(t(60), t(61), 94, 100, 99));
  std::vector<std::pair<std::string, OrderStatus>> seen;
  for (const auto& u : drain()) {
    seen.emplace_back(u.client_order_id, u.status);
    EXPECT_EQ(u.updated_time, at(61));
    EXPECT_EQ(u.price, 95.0);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, OrderStatus>>{
                      {"stop", OrderStatus::Triggered}, {"limit", OrderStatus::Filled}, {"stop", OrderStatus::Filled}}));
}

// A pair's candles of one moment test its orders finest first, and a
// coarser candle closing with finer ones meets no order they tested, however
// far it reached (here further than its minutes did). A coarser candle that
// begins where the finer ones stop (a hole in their data) tests the orders
// again.
TEST_F(LocalTraderTest, ACoarserCandleOfAMomentRetestsNoOrderTheFinerOnesTested) {
  trader->set_clock(at(5));
  ASSERT_TRUE(spanned(t(4), t(5), 99.5, 100.5, 100));
  ASSERT_TRUE(place({.side = OrderSide::Buy, .type = Kind::Limit, .quantity = 1, .price = 95, .id = "limit"}));
  ASSERT_TRUE(place({.side = OrderSide::Sell, .type = ent::OrderType::stop_market(ent::Direction::Down, 95),
                     .quantity = 1, .stop_price = "95", .id = "stop"}));
  drain();
  for (int m = 6; m <= 10; ++m) {
    trader->set_clock(at(m));
    ASSERT_TRUE(spanned(t(m - 1), t(m), 99.5, 100.5, 100));
  }
  // The five minutes 00:05-00:10 tested both orders; their five-minute
  // candle, closing with the last of them, does not.
  ASSERT_TRUE(spanned(t(5), t(10), 90, 100.5, 100));
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(trades().empty());
  // No minute of 00:10-00:15 came: the five-minute candle tests them.
  trader->set_clock(at(15));
  ASSERT_TRUE(spanned(t(10), t(15), 94, 100, 99));
  std::vector<std::pair<std::string, OrderStatus>> seen;
  for (const auto& u : drain()) {
    seen.emplace_back(u.client_order_id, u.status);
    EXPECT_EQ(u.updated_time, at(15));
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, OrderStatus>>{
                      {"stop", OrderStatus::Triggered}, {"limit", OrderStatus::Filled}, {"stop", OrderStatus::Filled}}));
}

// A coarser candle whose finer candles stop before its close offers the
// orders they tested what they did not show: its low below all of their
// lows, its high above all of their highs, which came in the missing
// minutes. An order placed by the time they stop meets it; one placed later
// does not. A stop fires there at its trigger (the coarse open was long
// before).
TEST_F(LocalTraderTest, ACoarserCandleOffersThePricesItsMissingMinutesReached) {
  trader->set_clock(at(5));
  ASSERT_TRUE(spanned(t(4), t(5), 99.5, 100.5, 100));
  ASSERT_TRUE(place({.side = OrderSide::Buy, .type = Kind::Limit, .quantity = 1, .price = 95, .id = "limit"}));
  ASSERT_TRUE(place({.side = OrderSide::Sell, .type = ent::OrderType::stop_market(ent::Direction::Down, 96),
                     .quantity = 1, .stop_price = "96", .id = "stop"}));
  for (int m = 6; m <= 8; ++m) {
    trader->set_clock(at(m));
    ASSERT_TRUE(spanned(t(m - 1), t(m), 99.5, 100.5, 100));
  }
  ASSERT_TRUE(place({.side = OrderSide::Buy, .type = Kind::Limit, .quantity = 1, .price = 97, .id = "late"}));
  trader->set_clock(at(9));
  ASSERT_TRUE(place({.side = OrderSide::Buy, .type = Kind::Limit, .quantity = 1, .price = 98, .id = "after"}));
  drain();
  // The minutes 00:08-00:10 are missing; the five minutes 00:05-00:10 went
  // down to 90 (opening at 93, below the stop's trigger).
  trader->set_clock(at(10));
  ASSERT_TRUE(spanned(t(5), t(10), 90, 100.5, 93));
  std::vector<std::tuple<std::string, OrderStatus, double>> seen;
  for (const auto& u : drain()) {
    seen.emplace_back(u.client_order_id, u.status, u.price);
    EXPECT_EQ(u.updated_time, at(10));
  }
  EXPECT_EQ(seen, (std::vector<std::tuple<std::string, OrderStatus, double>>{{"stop", OrderStatus::Triggered, 96},
                                                                             {"limit", OrderStatus::Filled, 95},
                                                                             {"late", OrderStatus::Filled, 97},
                                                                             {"stop", OrderStatus::Filled, 96}}));
  EXPECT_EQ(pool().size(), 1u);
  EXPECT_TRUE(pool().contains("after"));
}

// A market price must lie within the finest candle of the moment: a
// coarser one closing with it widens nothing. A moment with one candle
// bounds it by that one.
TEST_F(LocalTraderTest, AMarketPriceIsBoundedByTheFinestCandleOfTheMoment) {
  auto priced = [&](const std::string& id, const std::string& price) {
    ent::OrderRequest o;
    o.currency_pair = kBtc;
    o.side = OrderSide::Buy;
    o.order_type = Kind::Market;
    o.quantity = 1.0;
    o.client_order_id = ent::ClientOrderId(id);
    o.extra_params = ent::ParamMap{{"market_price", price}};
    return block_on(trader->place_order(ent::Exchange::BybitLinear, o));
  };
  trader->set_clock(at(5));
  ASSERT_TRUE(spanned(t(4), t(5), 99, 101, 100));
  ASSERT_TRUE(spanned(t(0), t(5), 90, 110, 100));
  const auto refused = priced("wide", "95");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "The market_price 95 of the order for BTC/USDT on bybit_linear is outside the last candle's range 99 to "
            "101: an order fills only at a price the market offered");
  ASSERT_TRUE(priced("edge", "101"));
  trader->set_clock(at(10));
  ASSERT_TRUE(spanned(t(5), t(10), 90, 110, 100));
  ASSERT_TRUE(priced("coarse", "91"));
  std::vector<std::pair<std::string, double>> filled;
  for (const auto& u : drain())
    if (u.status == OrderStatus::Filled) filled.emplace_back(u.client_order_id, u.price);
  EXPECT_EQ(filled, (std::vector<std::pair<std::string, double>>{{"edge", 101}, {"coarse", 91}}));
}

// What a coarser candle spanning 00:05-00:10 offers beyond the finer
// candles recorded inside it.
TEST(FillRules, UnshownPricesOfACoarserCandle) {
  using fill_rules::CandleSpan;
  using lx_core::utils::time::UtcDateTime;
  using Unshown = fill_rules::TestedCandles::Unshown;
  const auto m = [](int minute) { return UtcDateTime(std::chrono::milliseconds(minute * kMinute)); };
  const double nan = fill_rules::TestedCandles::kUnread;
  struct Finer {
    int start, close;
    double low, high;
  };
  struct Case {
    const char* name;
    std::vector<Finer> finer;
    double low, high;  // the coarser candle's
    std::optional<Unshown> expected;
  };
  const std::vector<Case> cases = {
      {"hole at the end", {{5, 6, 99, 101}, {6, 7, 98, 102}, {7, 8, 99, 101}}, 90, 110, Unshown{90, 110, m(8)}},
      {"only below", {{5, 6, 99, 101}, {6, 7, 98, 102}}, 90, 102, Unshown{90, std::nullopt, m(7)}},
      {"only above", {{5, 6, 99, 101}, {6, 7, 98, 102}}, 98, 103, Unshown{std::nullopt, 103, m(7)}},
      {"nothing beyond theirs", {{5, 6, 99, 101}, {6, 7, 98, 102}}, 98, 102, std::nullopt},
      {"finer to the close", {{5, 6, 99, 101}, {6, 8, 99, 101}, {8, 10, 99, 101}}, 90, 110, std::nullopt},
      {"no finer", {}, 90, 110, std::nullopt},
      {"hole at the start: orders placed by the start", {{7, 8, 99, 101}}, 90, 110, Unshown{90, 110, m(5)}},
      {"hole inside", {{5, 6, 99, 101}, {7, 8, 99, 101}}, 90, 110, Unshown{90, 110, m(6)}},
      {"a finer range unread", {{5, 6, 99, 101}, {6, 7, nan, nan}}, 90, 110, std::nullopt},
      {"candles outside the window", {{3, 5, 80, 120}, {5, 6, 99, 101}}, 90, 110, Unshown{90, 110, m(6)}},
  };
  const CandleSpan coarse{m(5), m(10)};
  for (const auto& c : cases) {
    fill_rules::TestedCandles tested;
    for (const auto& f : c.finer) tested.record(CandleSpan{m(f.start), m(f.close)}, f.low, f.high);
    // The coarser candle itself recorded first, as a later pass over it does.
    tested.record(coarse, c.low, c.high);
    const auto got = tested.unshown(coarse, c.low, c.high);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->low, c.expected->low) << c.name;
    EXPECT_EQ(got->high, c.expected->high) << c.name;
    EXPECT_EQ(got->through, c.expected->through) << c.name;
  }
  // Records that came out of the order of closes, or that go back less far
  // than the window, tell nothing.
  fill_rules::TestedCandles shuffled;
  shuffled.record(CandleSpan{m(6), m(7)}, 99, 101);
  shuffled.record(CandleSpan{m(5), m(6)}, 99, 101);
  EXPECT_FALSE(shuffled.unshown(coarse, 90, 110));
  fill_rules::TestedCandles weeks;
  const int week = 7 * 24 * 60;
  for (int k = 0; k < 2 * 24 * 60; ++k) weeks.record(CandleSpan{m(week + k), m(week + k + 1)}, 99, 101);
  EXPECT_FALSE(weeks.unshown(CandleSpan{m(0), m(week + 3 * 24 * 60)}, 90, 110));
}

TEST(FillRules, TestedCandlesKeepWhatALaterCandleNeeds) {
  using fill_rules::CandleSpan;
  using lx_core::utils::time::UtcDateTime;
  const auto m = [](int minute) { return UtcDateTime(std::chrono::milliseconds(minute * kMinute)); };
  fill_rules::TestedCandles tested;
  EXPECT_FALSE(tested.tested_through(m(0)));
  // 1m, 5m and 1h candles closing at 01:00, finest first.
  tested.record(CandleSpan{m(59), m(60)});
  tested.record(CandleSpan{m(55), m(60)});
  tested.record(CandleSpan{m(0), m(60)});
  // The hour: the minute 00:59 tested what was placed by then.
  EXPECT_EQ(tested.tested_through(m(0)), m(59));
  const CandleSpan hour{m(0), m(60)};
  EXPECT_FALSE(fill_rules::tests(m(0), hour, tested.tested_through(m(0))));
  // The next minute: nothing recorded closed after its start.
  EXPECT_FALSE(tested.tested_through(m(60)));
  // A 3m candle beside 5m ones: 00:10-00:13 tested orders placed by 00:10,
  // so the 5m 00:10-00:15 (the minute 00:13-00:15 missing) tests only later
  // ones; one 00:12-00:15 after a 00:09-00:12 tests what came after 00:09.
  fill_rules::TestedCandles mixed;
  mixed.record(CandleSpan{m(10), m(13)});
  EXPECT_EQ(mixed.tested_through(m(10)), m(10));
  EXPECT_TRUE(fill_rules::tests(m(11), CandleSpan{m(11), m(15)}, mixed.tested_through(m(11))));
  fill_rules::TestedCandles threes;
  threes.record(CandleSpan{m(9), m(12)});
  EXPECT_TRUE(fill_rules::tests(m(10), CandleSpan{m(10), m(15)}, threes.tested_through(m(10))));
  EXPECT_FALSE(fill_rules::tests(m(9), CandleSpan{m(10), m(15)}, threes.tested_through(m(10))));
}

// --- Stop orders -----------------------------------------------------------------

TEST_F(LocalTraderTest, OpeningStopFiresOnALaterCandleAtItsTrigger) {
  ASSERT_TRUE(candle(0, 99, 106, 100));  // already above 105: not tested on its own candle
  ASSERT_TRUE(place({.side = OrderSide::Buy, .type = ent::OrderType::stop_market(ent::Direction::Up, 105),
                     .quantity = 1, .stop_price = "105", .id = "entry"}));
  // Reserved at its trigger: 1000 - 105 = 895.
  EXPECT_DOUBLE_EQ(balance(), 895.0);
  ASSERT_EQ(stops().size(), 1u);
  EXPECT_EQ(stops().begin()->first, (StopKey{100.0, 105.0, ent::Direction::Up}));
  const auto& stored = stops().begin()->second.at(0);
  EXPECT_EQ(stored.first.str(), "entry");
  EXPECT_FALSE(stored.second.client_order_id);
  EXPECT_FALSE(stored.second.extra_params);
  drain();

  ASSERT_TRUE(candle(1, 100, 104, 103));
  EXPECT_TRUE(trades().empty());
  ASSERT_TRUE(candle(2, 103, 107, 106));
  // Fills at the trigger: the reserve (100) comes back, 105 is paid: 895.
  EXPECT_DOUBLE_EQ(balance(), 895.0);
  EXPECT_EQ(position().long_, (PositionData{1.0, 105.0}));
  EXPECT_EQ(trades(), (std::vector<Trade>{trade(1, OrderSide::Buy, 105, 2, TradeType::Open)}));
  auto ev = drain();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].status, OrderStatus::Triggered);
  EXPECT_EQ(ev[0].filled_size, 0.0);
  EXPECT_EQ(ev[1].status, OrderStatus::Filled);
  EXPECT_EQ(ev[1].price, 105.0);
  EXPECT_TRUE(stops().empty());
  EXPECT_TRUE(pool().empty());
}

TEST_F(LocalTraderTest, StopLossFiresWhenTheMarketGapsThroughIt) {
  ASSERT_TRUE(candle(0, 99, 101, 100));
  ASSERT_TRUE(place({.side = OrderSide::Buy, .quantity = 1}));  // 900
  ASSERT_TRUE(place({.side = OrderSide::Sell, .type = ent::OrderType::stop_market(ent::Direction::Down, 95),
                     .quantity = 1, .reduce_only = true, .stop_price = "95"}));
  ASSERT_TRUE(candle(1, 96, 99, 97, 98));
  EXPECT_EQ(position().long_.quantity, 1.0);
  // The next candle opens far below: 85..90 never touches 95 but passed it.
  ASSERT_TRUE(candle(2, 85, 90, 88, 89));
  // Fills at the open, the first price offered: C = 100, profit 89 - 100 =
  // -11: 900 + 89 = 989.
  EXPECT_DOUBLE_EQ(balance(), 989.0);
  EXPECT_EQ(position().long_, (PositionData{0.0, 0.0}));
  EXPECT_EQ(trades().back(), trade(1, OrderSide::Sell, 89, 2, TradeType::Close));
  EXPECT_TRUE(stops().empty());
}

TEST_F(LocalTraderTest, StopLossOfAShortFiresWhenTheHighReachesIt) {
  ASSERT_TRUE(candle(0, 99, 101, 100));
  ASSERT_TRUE(place({.side = OrderSide::Sell, .quantity = 1}));  // 900
  ASSERT_TRUE(place({.side = OrderSide::Buy, .type = ent::OrderType::stop_market(ent::Direction::Up, 105),
                     .quantity = 1, .reduce_only = true, .stop_price = "105"}));
  ASSERT_TRUE(candle(1, 101, 106, 104));
  // C = 100, profit 100 - 105 = -5: 900 + 95 = 995.
  EXPECT_DOUBLE_EQ(balance(), 995.0);
  EXPECT_EQ(position().short_, (PositionData{0.0, 0.0}));
  EXPECT_EQ(trades().back(), trade(1, OrderSide::Buy, 105, 1, TradeType::Close));
}

// A fired stop-limit reports Triggered when it fires, as the limit order it
// becomes (placed at the fire time), and books nothing; from the next candle
// on it rests as that limit: it fills at its limit, or a cancel ends it.
TEST_F(LocalTraderTest, StopLimitReportsTriggeredThenRestsAsALimitOrder) {
  using Time = lx_core::utils::time::UtcDateTime;
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled before filling" : "filled");
    SetUp();
    ASSERT_TRUE(candle(0, 99, 101, 100));
    ASSERT_TRUE(place({.side = OrderSide::Buy, .type = ent::OrderType::stop_limit(ent::Direction::Up, 105),
                       .quantity = 1, .price = 104, .stop_price = "105", .id = "sl"}));
    EXPECT_DOUBLE_EQ(balance(), 896.0);  // reserved at its limit price 104
    drain();
    ASSERT_TRUE(candle(1, 103, 106, 105.5));  // fires; the limit is placed at t(1)
    const auto fired = drain();
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].client_order_id, "sl");
    EXPECT_EQ(fired[0].status, OrderStatus::Triggered);
    EXPECT_EQ(fired[0].order_type.kind(), Kind::Limit);
    EXPECT_EQ(fired[0].price, 104.0);
    EXPECT_EQ(fired[0].filled_size, 0.0);
    EXPECT_EQ(fired[0].remain_size, 1.0);
    EXPECT_EQ(fired[0].order_time, Time(std::chrono::milliseconds(t(1))));
    EXPECT_EQ(fired[0].updated_time, Time(std::chrono::milliseconds(t(1))));
    EXPECT_TRUE(trades().empty());
    EXPECT_DOUBLE_EQ(balance(), 896.0);
    ASSERT_EQ(pool().count("sl"), 1u);
    EXPECT_EQ(strategy::variant_name(pool().at("sl")), "OpenCreated");
    EXPECT_EQ(strategy::associated_order_param(pool().at("sl")).order_type.kind(), Kind::Limit);
    EXPECT_EQ(strategy::created_at(pool().at("sl")), Time(std::chrono::milliseconds(t(1))));
    EXPECT_TRUE(stops().empty());

    if (cancelled) {
      ASSERT_TRUE(cancel("sl"));
      const auto ended = drain();
      ASSERT_EQ(ended.size(), 1u);
      EXPECT_EQ(ended[0].status, OrderStatus::Cancelled);
      EXPECT_EQ(ended[0].filled_size, 0.0);
      EXPECT_DOUBLE_EQ(balance(), 1000.0);  // the reserve comes back
      EXPECT_TRUE(trades().empty());
      EXPECT_EQ(cancel("sl").error().to_string(), "Order with ClientOrderId(\"sl\") has already been cancelled");
    } else {
      ASSERT_TRUE(candle(2, 103.5, 106, 104.5));  // low 103.5 <= 104: fills
      const auto filled = drain();
      ASSERT_EQ(filled.size(), 1u);
      EXPECT_EQ(filled[0].status, OrderStatus::Filled);
      EXPECT_EQ(filled[0].price, 104.0);
      EXPECT_EQ(trades(), (std::vector<Trade>{trade(1, OrderSide::Buy, 104, 2, TradeType::Open)}));
      EXPECT_DOUBLE_EQ(balance(), 896.0);
    }
    EXPECT_TRUE(pool().empty());
  }
}

// A stop fires when the market reaches its trigger in the direction its order
// names, whatever its limit; one whose order was not built with its trigger
// fires towards the trigger from the price it was placed at (for a
// stop-limit, its limit). Without a candle the last price stands for it.
TEST_F(LocalTraderTest, StopsFireOnlyInTheirOwnDirection) {
  using ent::Direction;
  struct Case {
    const char* name;
    OrderSide side;
    ent::OrderType type;
    double limit;
    std::optional<std::pair<double, double>> range;  // (low, high) of the next candle; none: no candle
    double last;                                     // the last price without a candle
    bool fires;
  };
  const auto up = ent::OrderType::stop_limit(Direction::Up, 105);
  const auto down = ent::OrderType::stop_limit(Direction::Down, 95);
  const Case cases[] = {
      {"up, limit above, the low passes under the trigger", OrderSide::Buy, up, 106, {{90, 104}}, 0, false},
      {"up, limit above, the high reaches the trigger", OrderSide::Buy, up, 106, {{100, 105}}, 0, true},
      {"up, limit below, the high reaches the trigger", OrderSide::Buy, up, 104, {{100, 105}}, 0, true},
      {"down, limit below, the high passes over the trigger", OrderSide::Sell, down, 94, {{96, 110}}, 0, false},
      {"down, limit below, the low reaches the trigger", OrderSide::Sell, down, 94, {{95, 99}}, 0, true},
      {"no direction, limit above the trigger: fires falling", OrderSide::Buy, Kind::StopLimit, 106, {{104, 104.5}}, 0,
       true},
      {"no direction, limit above the trigger: not rising", OrderSide::Buy, Kind::StopLimit, 106, {{105.5, 110}}, 0,
       false},
      {"no candle, up, last under the trigger", OrderSide::Buy, up, 106, std::nullopt, 90, false},
      {"no candle, up, last at the trigger", OrderSide::Buy, up, 106, std::nullopt, 105, true},
      {"no candle, down, last over the trigger", OrderSide::Sell, down, 94, std::nullopt, 110, false},
      {"no candle, down, last at the trigger", OrderSide::Sell, down, 94, std::nullopt, 95, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ASSERT_TRUE(candle(0, 99, 101, 100));
    const std::string trigger = c.type.kind() == Kind::StopLimit && c.type.trigger_price() == 0.0
                                    ? "105"
                                    : lx_core::fmt::debug_string(c.type.trigger_price());
    ASSERT_TRUE(place({.side = c.side, .type = c.type, .quantity = 1, .price = c.limit, .stop_price = trigger,
                       .id = "stop"}));
    if (c.range) {
      ASSERT_TRUE(candle(1, c.range->first, c.range->second, (c.range->first + c.range->second) / 2));
    } else {
      auto local = trader->local_states();
      MarketData& market = local.state.market.at(kBtc);
      market = MarketData::blank(lx_core::utils::time::UtcDateTime(std::chrono::milliseconds(t(1))));
      market.last_price = c.last;
      ASSERT_TRUE(LocalTrader::execute(kBtc, local, trader->order_update_sender(), ent::Exchange::BybitLinear));
    }
    EXPECT_EQ(stops().empty(), c.fires);
    const auto ev = drain();
    EXPECT_EQ(std::count_if(ev.begin(), ev.end(), [](const auto& u) { return u.status == OrderStatus::Triggered; }),
              c.fires ? 1 : 0);
    // A fired stop-limit rests as a limit order.
    EXPECT_EQ(strategy::associated_order_param(pool().at("stop")).order_type.kind(),
              c.fires ? Kind::Limit : Kind::StopLimit);
  }
}

// --- One-cancels-other pairs -------------------------------------------------------

class OcoTest : public LocalTraderTest {
 protected:
  // Long 1 at 100 (balance 900) with a take-profit at 110 and a stop-loss at 95.
  void open_with_tp_sl() {
    ASSERT_TRUE(candle(0, 99, 101, 100));
    ASSERT_TRUE(place({.side = OrderSide::Buy, .quantity = 1}));
    ASSERT_TRUE(place({.side = OrderSide::Sell, .type = Kind::Limit, .quantity = 1, .price = 110,
                       .reduce_only = true, .id = "tp"}));
    ASSERT_TRUE(place({.side = OrderSide::Sell, .type = ent::OrderType::stop_market(ent::Direction::Down, 95),
                       .quantity = 1, .reduce_only = true, .stop_price = "95", .id = "sl"}));
    trader->associated_orders().emplace_back(ent::ClientOrderId("tp"), ent::ClientOrderId("sl"));
    ASSERT_EQ(pool().size(), 2u);
    drain();
  }
};

TEST_F(OcoTest, StopLossWinsWhenOneCandleReachesBoth) {
  open_with_tp_sl();
  ASSERT_TRUE(candle(1, 94, 111, 100));
  // Stop-loss at 95: 900 + 100 + (95 - 100) = 995; the take-profit leaves unfilled.
  EXPECT_DOUBLE_EQ(balance(), 995.0);
  EXPECT_EQ(trades().size(), 2u);
  EXPECT_EQ(trades().back(), trade(1, OrderSide::Sell, 95, 1, TradeType::Close));
  EXPECT_TRUE(pool().empty());
  EXPECT_TRUE(stops().empty());
  // The stop-loss triggered and filled, then the take-profit's end it caused.
  auto ev = drain();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].client_order_id, "sl");
  EXPECT_EQ(ev[0].status, OrderStatus::Triggered);
  EXPECT_EQ(ev[1].client_order_id, "sl");
  EXPECT_EQ(ev[1].status, OrderStatus::Filled);
  EXPECT_EQ(ev[2].client_order_id, "tp");
  EXPECT_EQ(ev[2].status, OrderStatus::Cancelled);
}

TEST_F(OcoTest, TakeProfitFillTakesItsStopLossAlong) {
  open_with_tp_sl();
  ASSERT_TRUE(candle(1, 99, 111, 108));
  // Take-profit at 110: 900 + 100 + 10 = 1010.
  EXPECT_DOUBLE_EQ(balance(), 1010.0);
  EXPECT_EQ(trades().back(), trade(1, OrderSide::Sell, 110, 1, TradeType::Close));
  EXPECT_TRUE(pool().empty());
  EXPECT_TRUE(stops().empty());
  // A later fall through 95 changes nothing.
  ASSERT_TRUE(candle(2, 80, 100, 85));
  EXPECT_DOUBLE_EQ(balance(), 1010.0);
  EXPECT_EQ(trades().size(), 2u);
}

TEST_F(OcoTest, TakeProfitLeftAfterTheCloseGoesAloneWithoutCredit) {
  open_with_tp_sl();
  ASSERT_TRUE(place({.side = OrderSide::Sell, .quantity = 1, .reduce_only = true}));  // closes at 100: 1000
  ASSERT_TRUE(place({.side = OrderSide::Buy, .type = Kind::Limit, .quantity = 1, .price = 80, .id = "newer"}));
  EXPECT_DOUBLE_EQ(balance(), 920.0);  // 1000 - 80
  ASSERT_TRUE(candle(1, 96, 111, 100));  // reaches the take-profit on a flat position
  EXPECT_DOUBLE_EQ(balance(), 920.0);
  EXPECT_EQ(trades().size(), 2u);
  EXPECT_EQ(pool().count("tp"), 0u);
  EXPECT_EQ(pool().count("sl"), 0u);  // its stop-loss partner goes too
  EXPECT_TRUE(stops().empty());
  EXPECT_EQ(pool().count("newer"), 1u);
}

// --- Cancellation ----------------------------------------------------------------

TEST_F(LocalTraderTest, CancellingAnOpeningOrderRefundsItsReserve) {
  ASSERT_TRUE(candle(0, 99, 101, 100));
  ASSERT_TRUE(place({.side = OrderSide::Buy, .type = Kind::Limit, .quantity = 2, .price = 95, .id = "a"}));
  EXPECT_DOUBLE_EQ(balance(), 810.0);  // 1000 - 190
  auto r = cancel("a");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->exchange_order_id.str(), "1");
  EXPECT_EQ(r->client_order_id.str(), "a");
  EXPECT_DOUBLE_EQ(balance(), 1000.0);
  EXPECT_TRUE(pool().empty());

  auto again = cancel("a");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "Order with ClientOrderId(\"a\") has already been cancelled");
  auto unknown = cancel("b");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "Failed to find order with ClientOrderId(\"b\") in the order pool");
}

TEST_F(LocalTraderTest, CancellingAStopRemovesItFromTheStopTable) {
  ASSERT_TRUE(candle(0, 99, 101, 100));
  ASSERT_TRUE(place({.side = OrderSide::Buy, .quantity = 1}));  // 900
  ASSERT_TRUE(place({.side = OrderSide::Sell, .type = ent::OrderType::stop_market(ent::Direction::Down, 95),
                     .quantity = 1, .reduce_only = true, .stop_price = "95", .id = "sl"}));
  // A newer order of the user must survive whatever the old stop would do.
  ASSERT_TRUE(cancel("sl"));
  EXPECT_TRUE(stops().empty());
  ASSERT_TRUE(place({.side = OrderSide::Buy, .type = Kind::Limit, .quantity = 1, .price = 80, .id = "newer"}));
  ASSERT_TRUE(candle(1, 90, 99, 92));
  EXPECT_EQ(position().long_.quantity, 1.0);
  EXPECT_EQ(pool().count("newer"), 1u);
  EXPECT_DOUBLE_EQ(balance(), 812.0);  // 900 - 80, less the long's loss of 8 at 92
}

TEST_F(LocalTraderTest, CancellingAStopTakesOnlyThatOrderOffItsKey) {
  ASSERT_TRUE(candle(0, 99, 101, 100));
  ASSERT_TRUE(place({.side = OrderSide::Buy, .quantity = 2}));
  for (const auto& [id, trigger] : {std::pair{"a", "95"}, std::pair{"b", "95"}, std::pair{"c", "90"}}) {
    ASSERT_TRUE(place({.side = OrderSide::Sell,
                       .type = ent::OrderType::stop_market(ent::Direction::Down, std::stod(trigger)),
                       .quantity = 1, .reduce_only = true, .stop_price = trigger, .id = id}));
  }
  auto ids_on_keys = [&] {
    std::vector<std::vector<std::string>> out;
    for (const auto& [key, list] : stops()) {
      out.emplace_back();
      for (const auto& [id, order] : list) out.back().push_back(id.str());
    }
    return out;
  };
  using Lists = std::vector<std::vector<std::string>>;
  ASSERT_EQ(ids_on_keys(), (Lists{{"c"}, {"a", "b"}}));
  ASSERT_TRUE(cancel("a"));
  EXPECT_EQ(ids_on_keys(), (Lists{{"c"}, {"b"}}));
  ASSERT_TRUE(cancel("c"));
  EXPECT_EQ(ids_on_keys(), (Lists{{"b"}}));
  // The stop left fires alone.
  ASSERT_TRUE(candle(1, 94, 99, 96));
  EXPECT_TRUE(stops().empty());
  EXPECT_EQ(position().long_.quantity, 1.0);
  auto gone = cancel("b");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().to_string(), "Order with ClientOrderId(\"b\") has already been filled");
}

TEST_F(LocalTraderTest, StaleStopLossAfterTheCloseLeavesNewerOrdersAlone) {
  ASSERT_TRUE(candle(0, 99, 101, 100));
  ASSERT_TRUE(place({.side = OrderSide::Buy, .quantity = 1}));  // 900
  ASSERT_TRUE(place({.side = OrderSide::Sell, .type = ent::OrderType::stop_market(ent::Direction::Down, 95),
                     .quantity = 1, .reduce_only = true, .stop_price = "95", .id = "sl"}));
  ASSERT_TRUE(place({.side = OrderSide::Sell, .quantity = 1, .reduce_only = true}));  // closes at 100: 1000
  ASSERT_TRUE(place({.side = OrderSide::Buy, .type = Kind::Limit, .quantity = 1, .price = 80, .id = "newer"}));
  EXPECT_DOUBLE_EQ(balance(), 920.0);  // 1000 - 80
  ASSERT_TRUE(candle(1, 90, 99, 92));  // the old stop fires on a flat position
  EXPECT_DOUBLE_EQ(balance(), 920.0);
  EXPECT_EQ(pool().count("sl"), 0u);
  EXPECT_EQ(pool().count("newer"), 1u);
  EXPECT_TRUE(stops().empty());
  EXPECT_EQ(trades().size(), 2u);
}

// --- What the events say -----------------------------------------------------------

struct Event {
  std::string id;
  OrderStatus status;
  double filled;
  double remain;
  double price;
  bool operator==(const Event&) const = default;
};

std::vector<Event> events_of(const std::vector<ent::UnifiedOrderUpdate>& updates) {
  std::vector<Event> out;
  for (const auto& u : updates) out.push_back({u.client_order_id, u.status, u.filled_size, u.remain_size, u.price});
  return out;
}

void PrintTo(const Event& e, std::ostream* os) {
  *os << e.id << " status " << static_cast<int>(e.status) << " " << e.filled << "/" << e.remain << " @" << e.price;
}

TEST_F(LocalTraderTest, ReduceOnlyOrderBeyondThePositionReportsWhatTradedThenItsEnd) {
  ASSERT_TRUE(candle(0, 99, 101, 100));
  ASSERT_TRUE(place({.side = OrderSide::Buy, .quantity = 2}));  // 1000 - 200 = 800
  ASSERT_TRUE(candle(1, 105, 111, 110));
  drain();
  ASSERT_TRUE(place({.side = OrderSide::Sell, .quantity = 5, .reduce_only = true, .id = "r"}));
  // Only the 2 held trade, at 110: C = 200, profit 20: 800 + 220 = 1020.
  EXPECT_EQ(events_of(drain()), (std::vector<Event>{{"r", OrderStatus::Created, 0, 5, 110},
                                                    {"r", OrderStatus::PartiallyFilled, 2, 3, 110},
                                                    {"r", OrderStatus::PartiallyFilledCancelled, 2, 3, 110}}));
  EXPECT_DOUBLE_EQ(balance(), 1020.0);
  EXPECT_EQ(position().long_, (PositionData{0.0, 0.0}));
  EXPECT_EQ(position().short_, (PositionData{0.0, 0.0}));
  EXPECT_EQ(trades().back(), trade(2, OrderSide::Sell, 110, 1, TradeType::Close));
  EXPECT_TRUE(pool().empty());
  EXPECT_EQ(cancel("r").error().to_string(), "Order with ClientOrderId(\"r\") has already been cancelled");
}

TEST_F(LocalTraderTest, StopLossAfterAPartialCloseReportsOnlyWhatWasLeft) {
  ASSERT_TRUE(candle(0, 99, 101, 100));
  ASSERT_TRUE(place({.side = OrderSide::Buy, .quantity = 2}));  // 800
  ASSERT_TRUE(place({.side = OrderSide::Sell, .type = ent::OrderType::stop_market(ent::Direction::Down, 95),
                     .quantity = 2, .reduce_only = true, .stop_price = "95", .id = "sl"}));
  ASSERT_TRUE(place({.side = OrderSide::Sell, .quantity = 1, .reduce_only = true}));  // C = 100, no profit: 900
  drain();
  // Opens at 98 and falls through 95: the stop fills at its trigger.
  ASSERT_TRUE(candle(1, 94, 99, 96, 98));
  EXPECT_EQ(events_of(drain()), (std::vector<Event>{{"sl", OrderStatus::Triggered, 0, 2, 95},
                                                    {"sl", OrderStatus::PartiallyFilled, 1, 1, 95},
                                                    {"sl", OrderStatus::PartiallyFilledCancelled, 1, 1, 95}}));
  // C = 100, profit 95 - 100 = -5: 900 + 95 = 995.
  EXPECT_DOUBLE_EQ(balance(), 995.0);
  EXPECT_EQ(position().long_, (PositionData{0.0, 0.0}));
  EXPECT_EQ(trades().back(), trade(1, OrderSide::Sell, 95, 1, TradeType::Close));
  EXPECT_TRUE(stops().empty());
}

TEST_F(LocalTraderTest, FilledOrderCannotBeCancelled) {
  ASSERT_TRUE(candle(0, 99, 101, 100));
  ASSERT_TRUE(place({.side = OrderSide::Buy, .quantity = 1, .id = "m"}));
  auto r = cancel("m");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Order with ClientOrderId(\"m\") has already been filled");
  EXPECT_DOUBLE_EQ(balance(), 900.0);
}

TEST_F(LocalTraderTest, UserCancelIsAnnouncedOnce) {
  ASSERT_TRUE(candle(0, 99, 101, 100));
  ASSERT_TRUE(place({.side = OrderSide::Buy, .type = Kind::Limit, .quantity = 2, .price = 95, .id = "a"}));
  ASSERT_TRUE(place({.side = OrderSide::Sell, .type = ent::OrderType::stop_market(ent::Direction::Down, 90),
                     .quantity = 1, .stop_price = "90", .id = "s"}));  // opening: 1000 - 190 - 90 = 720
  drain();
  ASSERT_TRUE(cancel("a"));
  ASSERT_TRUE(cancel("s"));
  EXPECT_EQ(events_of(drain()), (std::vector<Event>{{"a", OrderStatus::Cancelled, 0, 2, 95},
                                                    {"s", OrderStatus::Cancelled, 0, 1, 90}}));
  EXPECT_DOUBLE_EQ(balance(), 1000.0);
  ASSERT_TRUE(candle(1, 80, 99, 85));  // would have reached both
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(trades().empty());
}

TEST_F(OcoTest, TakeProfitFillAnnouncesTheEndOfItsStopLoss) {
  open_with_tp_sl();
  ASSERT_TRUE(candle(1, 99, 111, 108));
  EXPECT_EQ(events_of(drain()), (std::vector<Event>{{"tp", OrderStatus::Filled, 1, 0, 110},
                                                    {"sl", OrderStatus::Cancelled, 0, 1, 95}}));
  ASSERT_TRUE(candle(2, 80, 100, 85));
  EXPECT_TRUE(drain().empty());
}

TEST_F(OcoTest, TakeProfitReachedOnAFlatPositionEndsWithItsStopLoss) {
  open_with_tp_sl();
  ASSERT_TRUE(place({.side = OrderSide::Sell, .quantity = 1, .reduce_only = true, .id = "c"}));  // flat: 1000
  drain();
  ASSERT_TRUE(candle(1, 96, 111, 100));
  EXPECT_EQ(events_of(drain()), (std::vector<Event>{{"tp", OrderStatus::Cancelled, 0, 1, 110},
                                                    {"sl", OrderStatus::Cancelled, 0, 1, 95}}));
  EXPECT_DOUBLE_EQ(balance(), 1000.0);
}

// --- Spending limits --------------------------------------------------------------

TEST_F(LocalTraderTest, OpeningOrdersBeyondTheAvailableBalanceAreRefused) {
  ASSERT_TRUE(candle(0, 99, 101, 100));
  struct Case {
    OrderSpec spec;
    const char* error;
  };
  const Case refused[] = {
      {{.side = OrderSide::Buy, .quantity = 15},
       "Insufficient balance for BTC/USDT on bybit_linear: opening 15 at 100 costs 1500, the available balance is 1000"},
      {{.side = OrderSide::Sell, .type = Kind::Limit, .quantity = 10, .price = 101},
       "Insufficient balance for BTC/USDT on bybit_linear: opening 10 at 101 costs 1010, the available balance is 1000"},
      {{.side = OrderSide::Buy, .type = ent::OrderType::stop_market(ent::Direction::Up, 105), .quantity = 11,
        .stop_price = "105"},
       "Insufficient balance for BTC/USDT on bybit_linear: opening 11 at 105 costs 1155, the available balance is "
       "1000"},
  };
  for (const auto& c : refused) {
    auto r = place(c.spec);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(pool().empty());
  EXPECT_TRUE(stops().empty());
  EXPECT_DOUBLE_EQ(balance(), 1000.0);

  // Exactly the balance is enough: 10 at 100 leaves 0.
  ASSERT_TRUE(place({.side = OrderSide::Buy, .quantity = 10}));
  EXPECT_DOUBLE_EQ(balance(), 0.0);
  // Reducing needs nothing: sell 10 at 100 gives the 1000 back.
  ASSERT_TRUE(place({.side = OrderSide::Sell, .quantity = 10, .reduce_only = true}));
  EXPECT_DOUBLE_EQ(balance(), 1000.0);
}

// The cost is the decimal product (40041.8 x 100 is 4004180, where the
// binary one is 4004180.0000000005): the refusal reads the amounts at the
// digits a double holds, unless they then read the same, when both are
// given in full.
TEST_F(LocalTraderTest, ABalanceRefusalReadsItsAmountsAsAPersonDoes) {
  ASSERT_TRUE(candle(0, 99, 101, 100));
  const OrderSpec sell{.side = OrderSide::Sell, .type = Kind::Limit, .quantity = 100, .price = 40041.8};
  struct Case {
    double available;
    const char* error;
  };
  const Case cases[] = {
      {1000.0, "Insufficient balance for BTC/USDT on bybit_linear: opening 100 at 40041.8 costs 4004180, the available balance is 1000"},
      {std::nextafter(4004180.0, 0.0),
       "Insufficient balance for BTC/USDT on bybit_linear: opening 100 at 40041.8 costs 4004180, the available balance is "
       "4004179.9999999995"},
  };
  for (const auto& c : cases) {
    trader->local_states().state.available_balances.back().value = c.available;
    auto r = place(sell);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // The exact cost is paid by the exact balance.
  trader->local_states().state.available_balances.back().value = 4004180.0;
  EXPECT_TRUE(place(sell));
  EXPECT_EQ(balance(), 0.0);
}

TEST_F(LocalTraderTest, FlipIsRefusedWhenItsOpeningPartExceedsTheBalance) {
  ASSERT_TRUE(candle(0, 99, 101, 100));
  ASSERT_TRUE(place({.side = OrderSide::Buy, .quantity = 2}));  // 800
  // Selling 12 closes 2 and opens 10 short, which costs 1000 > 800.
  auto r = place({.side = OrderSide::Sell, .quantity = 12});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "Insufficient balance for BTC/USDT on bybit_linear: opening 10 at 100 costs 1000, the available balance is 800");
  EXPECT_EQ(position().long_, (PositionData{2.0, 100.0}));
  EXPECT_DOUBLE_EQ(balance(), 800.0);
  // Selling 9 opens 7 (700 <= 800): the close gives back 200 (1000), the
  // short takes 700: 300.
  ASSERT_TRUE(place({.side = OrderSide::Sell, .quantity = 9}));
  EXPECT_DOUBLE_EQ(balance(), 300.0);
  EXPECT_EQ(position().short_, (PositionData{7.0, 100.0}));
}

TEST_F(LocalTraderTest, AShortLossBeyondItsEntryCostTakesTheBalanceBelowZeroSilently) {
  testing_support::LogCapture logs(lx_core::log::Level::Warn);
  ASSERT_TRUE(candle(0, 99, 101, 100));
  ASSERT_TRUE(place({.side = OrderSide::Sell, .quantity = 10}));  // 1000 held: 0
  ASSERT_TRUE(candle(1, 240, 260, 250));
  // Buy back at 250: C = 1000, profit 1000 - 2500 = -1500: 0 + 1000 - 1500 =
  // -500, the capital plus what the trades realised.
  ASSERT_TRUE(place({.side = OrderSide::Buy, .quantity = 10, .reduce_only = true}));
  EXPECT_DOUBLE_EQ(balance(), -500.0);
  EXPECT_EQ(position().short_, (PositionData{0.0, 0.0}));
  EXPECT_TRUE(logs.records().empty());
}

// A stop-market reserves at its trigger; gapping past it, it fills in full
// at the open and pays the difference, which may take the balance below
// zero: then orders that open are refused until the account can pay.
TEST_F(LocalTraderTest, AStopFilledBeyondItsReservePaysTheDifference) {
  testing_support::LogCapture logs(lx_core::log::Level::Warn);
  ASSERT_TRUE(candle(0, 99, 101, 100));
  ASSERT_TRUE(place({.side = OrderSide::Buy, .type = ent::OrderType::stop_market(ent::Direction::Up, 105),
                     .quantity = 9, .stop_price = "105", .id = "e"}));  // reserves 945: 55
  ASSERT_TRUE(place({.side = OrderSide::Buy, .type = Kind::Limit, .quantity = 0.5, .price = 90}));  // 10
  EXPECT_DOUBLE_EQ(balance(), 10.0);
  drain();
  // Gaps up to 120: 9 x 120 = 1080, 135 more than reserved: 10 - 135.
  ASSERT_TRUE(candle(1, 110, 125, 121, 120));
  EXPECT_EQ(events_of(drain()), (std::vector<Event>{{"e", OrderStatus::Triggered, 0, 9, 120},
                                                    {"e", OrderStatus::Filled, 9, 0, 120}}));
  EXPECT_DOUBLE_EQ(balance(), -125.0);
  EXPECT_EQ(position().long_, (PositionData{9.0, 120.0}));
  EXPECT_TRUE(logs.records().empty());
  auto more = place({.side = OrderSide::Buy, .type = Kind::Limit, .quantity = 0.1, .price = 100});
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().to_string(),
            "Insufficient balance for BTC/USDT on bybit_linear: opening 0.1 at 100 costs 10, the available balance "
            "is -125");
}

// --- Gaps through stops -------------------------------------------------------------

TEST_F(LocalTraderTest, StopsFillAtTheOpenWhenTheMarketGapsPastThem) {
  struct Case {
    const char* name;
    OrderSide position;  // the market order placed before the stop
    double position_qty;  // 0: none, the stop opens
    OrderSide stop_side;
    double trigger;
    double open, low, high;
    double fill;
  };
  const Case cases[] = {
      {"stop-loss of a long, gap down", OrderSide::Buy, 1, OrderSide::Sell, 95, 90, 85, 92, 90},
      {"stop-loss of a long, reached inside", OrderSide::Buy, 1, OrderSide::Sell, 95, 98, 94, 99, 95},
      {"stop-loss of a short, gap up", OrderSide::Sell, 1, OrderSide::Buy, 105, 108, 106, 110, 108},
      {"stop-loss of a short, reached inside", OrderSide::Sell, 1, OrderSide::Buy, 105, 101, 100, 106, 105},
      {"opening buy stop, gap up", OrderSide::Buy, 0, OrderSide::Buy, 105, 107, 106, 109, 107},
      {"opening sell stop, gap down", OrderSide::Buy, 0, OrderSide::Sell, 95, 93, 91, 94, 93},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ASSERT_TRUE(candle(0, 99, 101, 100, 100));
    if (c.position_qty > 0) {
      ASSERT_TRUE(place({.side = c.position, .quantity = c.position_qty}));
    }
    const auto dir = c.trigger < 100 ? ent::Direction::Down : ent::Direction::Up;
    ASSERT_TRUE(place({.side = c.stop_side, .type = ent::OrderType::stop_market(dir, c.trigger), .quantity = 1,
                       .reduce_only = c.position_qty > 0, .stop_price = lx_core::fmt::f64_display(c.trigger),
                       .id = "stop"}));
    drain();
    ASSERT_TRUE(candle(1, c.low, c.high, c.open, c.open));
    const auto ev = drain();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1].status, OrderStatus::Filled);
    EXPECT_EQ(ev[1].price, c.fill);
    EXPECT_EQ(trades().back().entry_price, c.fill);
    // Closing stops leave the position flat; opening ones hold 1.
    const double held = c.position_qty > 0 ? 0.0 : 1.0;
    EXPECT_EQ(position().long_.quantity + position().short_.quantity, held);
  }
}

// --- Bad input -------------------------------------------------------------------

TEST_F(LocalTraderTest, RefusedOrdersChangeNothing) {
  EXPECT_EQ(place({}).error().to_string(), "No market price for BTC/USDT: no candle received yet");
  ASSERT_TRUE(candle(0, 99, 101, 100));
  drain();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    OrderSpec spec;
    const char* error;
  };
  const Case cases[] = {
      {{.quantity = 0}, "Invalid order quantity: 0.0"},
      {{.quantity = -1}, "Invalid order quantity: -1.0"},
      // As the live run refuses it.
      {{.quantity = 0.0004},
       "The quantity is invalid: 0.0004 BTC/USDT on bybit_linear rounds to 0 at the market's 3 decimals; its minimum "
       "order quantity is 0.001"},
      {{.quantity = nan}, "Invalid order quantity: NaN"},
      {{.type = Kind::Limit, .price = nan},
       "The price is invalid for BTC/USDT on bybit_linear: the limit price NaN cannot be held at the market's 2 price "
       "decimals: could not convert NaN into the decimal type"},
      {{.type = Kind::Limit, .price = 0}, "Invalid order price: 0.0"},
      // A market order's own price is replaced by the market's, yet one the
      // market's decimals cannot hold is refused as the live run refuses it.
      {{.price = nan},
       "The price is invalid for BTC/USDT on bybit_linear: the price NaN cannot be held at the market's 2 price "
       "decimals: could not convert NaN into the decimal type"},
      {{.side = OrderSide::Sell, .price = 1e27},
       "The price is invalid for BTC/USDT on bybit_linear: the price 1e27 cannot be held at the market's 2 price "
       "decimals: could not cut 1e+27 to 2 decimals: the scaled value exceeds the decimal type"},
      {{.type = ent::OrderType::stop_market(ent::Direction::Down, 0), .stop_price = "abc"}, "invalid float literal"},
      {{.type = ent::OrderType::stop_market(ent::Direction::Down, 0), .stop_price = "nan"}, "Invalid stop_price: nan"},
      {{.type = ent::OrderType::stop_market(ent::Direction::Down, 0)}, "Stop order without a trigger price"},
      {{.stop_price = "95"}, "A stop_price needs a StopMarket or StopLimit order, not Market"},
      {{.type = Kind::TakeProfitMarket}, "Order type TakeProfitMarket is not supported in backtests"},
  };
  for (const auto& c : cases) {
    auto r = place(c.spec);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  ent::OrderRequest other;
  other.currency_pair = ent::CurrencyPair{"ETH", "USDT"};
  other.quantity = 1;
  EXPECT_EQ(block_on(trader->place_order(ent::Exchange::BybitLinear, other)).error().to_string(),
            "Symbol ETH/USDT is not traded by this backtest");

  EXPECT_DOUBLE_EQ(balance(), 1000.0);
  EXPECT_TRUE(pool().empty());
  EXPECT_TRUE(stops().empty());
  EXPECT_TRUE(drain().empty());
}

TEST_F(LocalTraderTest, UnparseableCandleIsRefusedAndRunsNoPass) {
  ASSERT_TRUE(candle(0, 99, 101, 100));
  ASSERT_TRUE(place({.side = OrderSide::Buy, .type = Kind::Limit, .quantity = 1, .price = 95}));
  CandleData bad{{"start_time", std::to_string(t(1))}, {"low", "90"}, {"high", "99"}, {"close", "x"}};
  auto r = block_on(trader->update(ent::Exchange::BybitLinear, bad, kBtc));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "failed to update: invalid float literal");
  EXPECT_EQ(trader->state().market.at(kBtc).last_price, 100.0);
  EXPECT_TRUE(trades().empty());

  // A candle whose low is unreadable while an order waits ends the pass with an error.
  CandleData no_low{{"start_time", std::to_string(t(1))}, {"low", "abc"}, {"high", "99"}, {"close", "96"}};
  auto r2 = block_on(trader->update(ent::Exchange::BybitLinear, no_low, kBtc));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().to_string(), "Received unparseable data");
  EXPECT_DOUBLE_EQ(balance(), 905.0);

  auto other = block_on(trader->update(ent::Exchange::BybitLinear, {}, ent::CurrencyPair{"ETH", "USDT"}));
  EXPECT_EQ(other.error().to_string(), "Symbol ETH/USDT is not traded by this backtest");
}

TEST_F(LocalTraderTest, UnreadableRangeWhileAStopWaitsEndsThePassWithTheParserError) {
  ASSERT_TRUE(candle(0, 99, 101, 100));
  ASSERT_TRUE(place({.side = OrderSide::Buy, .quantity = 1}));  // 900
  ASSERT_TRUE(place({.side = OrderSide::Sell, .type = ent::OrderType::stop_market(ent::Direction::Down, 95),
                     .quantity = 1, .reduce_only = true, .stop_price = "95"}));
  CandleData bad{{"start_time", std::to_string(t(1))}, {"low", "abc"}, {"high", "99"}, {"close", "90"}};
  auto r = block_on(trader->update(ent::Exchange::BybitLinear, bad, kBtc));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid float literal");
  EXPECT_EQ(stops().size(), 1u);
  EXPECT_DOUBLE_EQ(balance(), 890.0);  // 900, less the long's loss of 10 at the close 90 it kept
  // The next readable candle fires it.
  ASSERT_TRUE(candle(2, 80, 90, 85));
  EXPECT_DOUBLE_EQ(balance(), 995.0);  // 900 + 100 + (95 - 100)
}

// --- Construction and queries -------------------------------------------------------

TEST(LocalTraderCreate, OnePairPerDistinctTopicPairAndTheInitialCapital) {
  LocalTraderParams params;
  params.candle_topics = {"candles-1m-BTC/USDT-bybit", "candles-5m-BTC/USDT-bybit", "candles-1h-ETH/USDT-okx"};
  params.start_date = lx_core::utils::time::UtcDateTime(std::chrono::milliseconds(kStart));
  params.initial_capital = 250.0;
  auto t = LocalTrader::create(params).value();
  EXPECT_EQ(t->state().symbols, (std::vector<ent::CurrencyPair>{kBtc, {"ETH", "USDT"}}));
  EXPECT_EQ(t->state().market.size(), 2u);
  EXPECT_EQ(t->order_pools().size(), 2u);
  EXPECT_EQ(t->performance().trades.size(), 2u);
  EXPECT_EQ(t->state().market.at(kBtc).current_time.time_since_epoch().count(), kStart);
  EXPECT_EQ(t->state().available_balances, (std::vector<ValueWithTime>{{250.0, *params.start_date}}));
  EXPECT_TRUE(t->is_local());

  params.start_date.reset();
  EXPECT_EQ(LocalTrader::create(params).error().to_string(), "Backtest must have start_date");
  params.start_date = lx_core::utils::time::UtcDateTime(std::chrono::milliseconds(kStart));
  params.candle_topics = {"candles-1m-BTCUSDT-bybit"};
  EXPECT_EQ(LocalTrader::create(params).error().to_string(), "Invalid candle topic: candles-1m-BTCUSDT-bybit");
}

#if defined(__GLIBC__)
// Whether glibc serves a block of `bytes` by a mapping of its own (as it
// does for any block from its mapping threshold up).
bool mapped_alone(std::size_t bytes) {
  const std::size_t before = ::mallinfo2().hblks;
  void* p = std::malloc(bytes);
  static_cast<volatile char*>(p)[0] = 1;  // kept: the pair is not optimised away
  const bool alone = ::mallinfo2().hblks > before;
  std::free(p);
  return alone;
}

// A process runs backtest after backtest (a walk of windows): a trader that
// frees a block past glibc's thresholds raises them to its size for good,
// after which each thread's arena keeps up to twice that of freed memory.
TEST(LocalTraderCreate, DroppedTradersLeaveTheAllocatorsThresholdsAlone) {
  if (!mapped_alone(std::size_t{256} << 10)) GTEST_SKIP() << "the thresholds were raised before this test";
  LocalTraderParams params;
  params.candle_topics = {"candles-1m-BTC/USDT-bybit", "candles-1m-ETH/USDT-bybit"};
  params.start_date = lx_core::utils::time::UtcDateTime(std::chrono::milliseconds(kStart));
  params.initial_capital = 1000.0;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(LocalTrader::create(params));
  EXPECT_TRUE(mapped_alone(std::size_t{1} << 20));
}
#endif

const ent::CurrencyPair kEth{"ETH", "USDT"};

// A trader of BTC/USDT and ETH/USDT with the given capital and quantity
// decimals (prices have 2).
std::unique_ptr<LocalTrader> two_pair_trader(double capital, std::uint32_t btc_decimals, std::uint32_t eth_decimals) {
  LocalTraderParams params;
  params.candle_topics = {"candles-1m-BTC/USDT-bybit", "candles-1m-ETH/USDT-bybit"};
  params.start_date = lx_core::utils::time::UtcDateTime(std::chrono::milliseconds(kStart));
  params.initial_capital = capital;
  auto trader = LocalTrader::create(params).value();
  SymbolInfoMap info;
  for (const auto& [pair, decimals] : {std::pair{kBtc, btc_decimals}, std::pair{kEth, eth_decimals}}) {
    ent::UnifiedSymbolInfo i;
    i.symbol = pair;
    i.quantity_precision = decimals;
    i.price_precision = 2;
    info[pair] = i;
  }
  trader->set_symbol_info(info);
  return trader;
}

TEST(LocalTraderPairs, CandlesOfEachPairFillOnlyThatPairsOrders) {
  const ent::CurrencyPair& eth = kEth;
  auto trader = two_pair_trader(10'000.0, 3, 3);
  auto candle = [&](const ent::CurrencyPair& pair, int n, double low, double close) {
    CandleData c{{"start_time", std::to_string(t(n))}, {"high", std::to_string(close + 1)},
                 {"low", std::to_string(low)}, {"close", std::to_string(close)}};
    return trader->update_now(ent::Exchange::BybitLinear, c, pair);
  };
  auto limit_buy = [&](const ent::CurrencyPair& pair, double price) {
    ent::OrderRequest o;
    o.currency_pair = pair;
    o.side = OrderSide::Buy;
    o.order_type = Kind::Limit;
    o.quantity = 1.0;
    o.price = price;
    return trader->place_order_now(o);
  };
  ASSERT_TRUE(candle(kBtc, 0, 99, 100));
  ASSERT_TRUE(candle(eth, 0, 49, 50));
  ASSERT_TRUE(limit_buy(kBtc, 95));
  ASSERT_TRUE(limit_buy(eth, 45));
  ASSERT_TRUE(candle(kBtc, 1, 96, 97));  // above the BTC order
  ASSERT_TRUE(candle(eth, 1, 44, 46));   // reaches the ETH order
  EXPECT_TRUE(trader->state().trades.at(kBtc).empty());
  ASSERT_EQ(trader->state().trades.at(eth).size(), 1u);
  EXPECT_EQ(trader->state().trades.at(eth)[0].entry_price, 45.0);
  ASSERT_TRUE(candle(kBtc, 2, 94, 96));  // reaches the BTC order
  ASSERT_EQ(trader->state().trades.at(kBtc).size(), 1u);
  EXPECT_EQ(trader->state().trades.at(kBtc)[0].entry_price, 95.0);
  EXPECT_EQ(trader->state().market.at(kBtc).last_price, 96.0);
  EXPECT_EQ(trader->state().market.at(eth).last_price, 46.0);
  EXPECT_EQ(candle({"SOL", "USDT"}, 3, 1, 2).error().to_string(),
            "Symbol SOL/USDT is not traded by this backtest");
}

// One quantity placed again and again on pairs of different decimals is cut
// to each pair's own, whether or not the pair had the last candle.
TEST(LocalTraderPairs, RepeatedQuantitiesAreCutToEachPairsDecimals) {
  const ent::CurrencyPair& eth = kEth;
  auto trader = two_pair_trader(100'000.0, 3, 1);
  auto candle = [&](const ent::CurrencyPair& pair, int n, double close) {
    CandleData c{{"start_time", std::to_string(t(n))}, {"high", std::to_string(close + 1)},
                 {"low", std::to_string(close - 1)}, {"close", std::to_string(close)}};
    return trader->update_now(ent::Exchange::BybitLinear, c, pair);
  };
  auto buy = [&](const ent::CurrencyPair& pair) {
    ent::OrderRequest o;
    o.currency_pair = pair;
    o.side = OrderSide::Buy;
    o.order_type = Kind::Market;
    o.quantity = 1.23456;
    return trader->place_order_now(o);
  };
  auto held = [&](const ent::CurrencyPair& pair) { return trader->state().position.at(pair).quantity; };
  ASSERT_TRUE(candle(eth, 0, 50));
  ASSERT_TRUE(candle(kBtc, 0, 100));
  ASSERT_TRUE(buy(kBtc));  // BTC had the last candle
  ASSERT_TRUE(buy(eth));
  ASSERT_TRUE(buy(kBtc));
  EXPECT_EQ(held(kBtc), 2.468);
  EXPECT_EQ(held(eth), 1.2);
  ASSERT_TRUE(candle(eth, 1, 50));  // now ETH had it
  ASSERT_TRUE(buy(eth));
  ASSERT_TRUE(buy(kBtc));
  EXPECT_EQ(held(eth), 2.4);
  EXPECT_EQ(held(kBtc), 3.702);
  // New symbol information counts from the next order, however it is installed.
  SymbolInfoMap info = *trader->state().symbol_info;
  info[eth].quantity_precision = 0;
  info[kBtc].quantity_precision = 2;
  trader->set_symbol_info(info);
  ASSERT_TRUE(buy(eth));
  ASSERT_TRUE(buy(kBtc));
  EXPECT_EQ(held(eth), 3.4);
  EXPECT_EQ(held(kBtc), 4.932);
  info[eth].quantity_precision = 2;
  trader->local_states().state.symbol_info = std::make_shared<const SymbolInfoMap>(info);
  ASSERT_TRUE(buy(eth));
  EXPECT_EQ(held(eth), 4.63);
}

TEST_F(LocalTraderTest, QueriesReportBalanceOpenOrdersAndAClosedActiveOrderChannel) {
  ASSERT_TRUE(candle(0, 99, 101, 100));
  ASSERT_TRUE(place({.side = OrderSide::Buy, .type = Kind::Limit, .quantity = 1, .price = 90, .id = "o"}));
  auto bal = block_on(trader->get_balance_data(ent::Exchange::BybitLinear, kBtc)).value();
  EXPECT_EQ(bal.coin, "USDT");
  EXPECT_EQ(bal.available_balance, 910.0);
  // The 90 the limit reserves is still the account's.
  EXPECT_EQ(bal.wallet_balance, 1000.0);
  EXPECT_EQ(bal.equity, 1000.0);
  EXPECT_EQ(bal.exchange, ent::Exchange::BybitLinear);

  auto open = block_on(trader->get_open_orders(ent::Exchange::BybitLinear, kBtc)).value();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].client_order_id, "o");
  EXPECT_EQ(open[0].params.price, 90.0);
  EXPECT_EQ(open[0].exchange, ent::Exchange::BybitLinear);

  const std::string text = trader->debug_string();
  EXPECT_EQ(text.rfind("LocalTrader { order_update_tx: ", 0), 0u) << text;
  EXPECT_NE(text.find("state: TraderState { bot_id: "), std::string::npos) << text;
  EXPECT_NE(text.find("available_balances: [ValueWithTime { value: 910.0, "), std::string::npos) << text;

  auto rx = block_on(trader->subscribe_active_order_interval()).value();
  EXPECT_EQ(rx.try_recv().error().kind, RecvError::Kind::Closed);
  EXPECT_EQ(block_on(trader->get_order_book(ent::Exchange::BybitLinear, kBtc)).error().to_string(),
            "get_order_book is not answered in a backtest: the simulation keeps no order book");
  EXPECT_EQ(block_on(trader->position(ent::Exchange::BybitLinear, {"X", "Y"})).error().to_string(),
            "Symbol X/Y is not traded by this backtest");
}

TEST_F(LocalTraderTest, OutsideUpdatesFillThroughTheOrderUpdateHandling) {
  ASSERT_TRUE(candle(0, 99, 101, 100));
  ASSERT_TRUE(place({.side = OrderSide::Buy, .type = Kind::Limit, .quantity = 2, .price = 90, .id = "o"}));
  // 1000 - 180 = 820. A partial fill of 0.5 then the rest arrive from outside.
  ent::UnifiedOrderUpdate u;
  u.symbol = kBtc;
  u.client_order_id = "o";
  u.order_type = Kind::Limit;
  u.side = OrderSide::Buy;
  u.size = 2;
  u.price = 90;
  u.filled_size = 0.5;
  u.remain_size = 1.5;
  u.status = OrderStatus::PartiallyFilled;
  OrderUpdateContext ctx;
  ctx.local_state.emplace(trader->local_states());
  ctx.order_update_tx = std::make_shared<OrderUpdateSender>(OrderUpdateSender{});
  // Without a usable sender the update is refused after registration.
  EXPECT_FALSE(block_on(LocalTrader::handle_order_update(u, ctx)));
  EXPECT_EQ(position().long_, (PositionData{0.5, 90.0}));

  // The repeated partial report adds nothing; the final one adds only the rest.
  auto res = LocalTrader::process_order_update(u, trader->local_states(), nullptr);
  EXPECT_EQ(res.error().to_string(), "LocalTrader's handle_order_execution must have order_update_tx");
  EXPECT_EQ(trades().size(), 1u);
  u.filled_size = 2;
  u.remain_size = 0;
  u.status = OrderStatus::Filled;
  EXPECT_TRUE(handle_order_pool_update(trader->local_states().state, trader->local_states().order_pools.at(kBtc), u));
  EXPECT_EQ(trades(), (std::vector<Trade>{trade(0.5, OrderSide::Buy, 90, 0, TradeType::Open),
                                          trade(1.5, OrderSide::Buy, 90, 0, TradeType::Open)}));
  EXPECT_EQ(position().long_, (PositionData{2.0, 90.0}));
  EXPECT_DOUBLE_EQ(balance(), 820.0);

  // An end reported from outside ends a waiting order, refunding its
  // reserve, and never registers one.
  ASSERT_TRUE(place({.side = OrderSide::Buy, .type = Kind::Limit, .quantity = 1, .price = 80, .id = "w"}));  // 740
  drain();
  u.client_order_id = "w";
  u.status = OrderStatus::Cancelled;
  ASSERT_TRUE(LocalTrader::process_order_update(u, trader->local_states(), trader->order_update_sender()));
  EXPECT_DOUBLE_EQ(balance(), 820.0);
  EXPECT_EQ(events_of(drain()), (std::vector<Event>{{"w", OrderStatus::Cancelled, 0, 1, 80}}));
  u.client_order_id = "never";
  EXPECT_EQ(LocalTrader::process_order_update(u, trader->local_states(), trader->order_update_sender())
                .error()
                .to_string(),
            "Failed to find order with ClientOrderId(\"never\") in the order pool");
  EXPECT_TRUE(pool().empty());
  EXPECT_DOUBLE_EQ(balance(), 820.0);

  u.status = OrderStatus::Rejected;
  auto refused = LocalTrader::process_order_update(u, trader->local_states(), nullptr);
  EXPECT_EQ(refused.error().to_string(),
            "[VERIFY_ORDER_UPDATE] Received order update with status Rejected, which can't be handled locally");
}

TEST_F(LocalTraderTest, CandleWithNothingWaitingStillWritesThePassLogLines) {
  ASSERT_TRUE(candle(0, 99, 101, 100));
  ASSERT_TRUE(place({.side = OrderSide::Buy, .quantity = 1}));  // fills at once: the pool is empty again
  testing_support::LogCapture logs(lx_core::log::Level::Debug);
  ASSERT_TRUE(candle(1, 99, 101, 100));
  std::vector<std::string> lines;
  for (const auto& r : logs.records())
    if (r.target == "orvane::trader::local_trader") lines.push_back(r.message);
  EXPECT_EQ(lines, (std::vector<std::string>{"[STOP_ORDERS] " + lx_core::fmt::debug_string(trader->stop_orders()),
                                             "[PENDING_ORDERS] []",
                                             "[ORDER_POOL] " + lx_core::fmt::debug_string(trader->order_pools())}));
}

TEST_F(LocalTraderTest, CancelTellsHowAnEndedOrderEndedAcrossLaterEnds) {
  ASSERT_TRUE(candle(0, 99, 101, 100));
  ASSERT_TRUE(place({.side = OrderSide::Buy, .quantity = 1, .id = "m1"}));
  ASSERT_TRUE(place({.side = OrderSide::Buy, .type = Kind::Limit, .quantity = 1, .price = 50, .id = "l1"}));
  ASSERT_TRUE(cancel("l1"));
  EXPECT_EQ(cancel("m1").error().to_string(), "Order with ClientOrderId(\"m1\") has already been filled");
  // Orders ending after a lookup are found as well.
  ASSERT_TRUE(place({.side = OrderSide::Sell, .quantity = 1, .reduce_only = true, .id = "m2"}));
  ASSERT_TRUE(place({.side = OrderSide::Buy, .type = Kind::Limit, .quantity = 1, .price = 50, .id = "l2"}));
  ASSERT_TRUE(cancel("l2"));
  for (const auto& [id, how] : std::vector<std::pair<std::string, std::string>>{
           {"m1", "filled"}, {"l1", "cancelled"}, {"m2", "filled"}, {"l2", "cancelled"}})
    EXPECT_EQ(cancel(id).error().to_string(), "Order with ClientOrderId(\"" + id + "\") has already been " + how);
  EXPECT_EQ(cancel("x").error().to_string(), "Failed to find order with ClientOrderId(\"x\") in the order pool");
}

}  // namespace
}  // namespace orvane::trader::local_trader
