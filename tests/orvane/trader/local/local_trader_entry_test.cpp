// What a backtest decides when an order is placed: its time in force, the
// market every report of it names, and what the market refuses at the call.
// One pair, BTC/USDT, whose last close is 100.

#include "orvane/trader/local/local_trader.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "lx_core/fmt/debug.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "local_trader_fixture.hpp"
#include "orvane/trader/orders/market_rounding.hpp"

namespace orvane::trader::local_trader {
namespace {

namespace ent = lx_core::domain::exchanges::entities;
using ent::Direction;
using ent::Exchange;
using ent::OrderSide;
using ent::OrderStatus;
using ent::TimeInForce;
using Kind = ent::OrderType::Kind;
using lx_core::runtime::block_on;

const ent::CurrencyPair kBtc{"BTC", "USDT"};
constexpr std::int64_t kStart = 1'700'000'000'000;  // ms
constexpr std::int64_t kMinute = 60'000;

struct Market {
  Exchange exchange;
  const char* topic_source;  // the market's name in a candle topic
};
constexpr Market kMarkets[] = {{Exchange::BybitLinear, "bybit"},
                               {Exchange::BinanceLinear, "binance"},
                               {Exchange::OkxLinear, "okx"},
                               {Exchange::ZoomexLinear, "zoomex"},
                               {Exchange::BitgetLinear, "bitget"}};

// A backtest of BTC/USDT's one-minute candles on one market, with 1,000 to
// spend; the calls name that market, as the engine's do.
struct Backtest {
  explicit Backtest(Market market = kMarkets[0]) : exchange(market.exchange) {
    LocalTraderParams params;
    params.candle_topics = {std::string("candles-1m-BTC/USDT-") + market.topic_source};
    params.start_date = lx_core::utils::time::UtcDateTime(std::chrono::milliseconds(kStart));
    params.initial_capital = 1000.0;
    trader = LocalTrader::create(params).value();
    testing_fixture::set_symbol_info(*trader, {kBtc});
    events = block_on(trader->subscribe_order_update(SignalSender{})).value();
  }

  lx_core::Res<lx_core::Unit> candle(int n, double low, double high, double close) {
    CandleData c{{"start_time", std::to_string(kStart + n * kMinute)},
                 {"open", lx_core::fmt::debug_string(close)},
                 {"high", lx_core::fmt::debug_string(high)},
                 {"low", lx_core::fmt::debug_string(low)},
                 {"close", lx_core::fmt::debug_string(close)},
                 {"volume", "10"}};
    return trader->update_now(exchange, c, kBtc);
  }

  lx_core::Res<OrderResponse> place(ent::OrderRequest o) {
    o.currency_pair = kBtc;
    if (o.quantity == 0.0) o.quantity = 1.0;
    return block_on(trader->place_order(exchange, std::move(o)));
  }

  lx_core::Res<OrderResponse> cancel(const std::string& id) {
    ent::CancelOrderRequest c;
    c.currency_pair = kBtc;
    c.order_id = ent::ClientOrderId(id);
    return block_on(trader->cancel_order(exchange, c));
  }

  std::vector<ent::UnifiedOrderUpdate> drain() {
    std::vector<ent::UnifiedOrderUpdate> out;
    for (auto r = events.try_recv(); r; r = events.try_recv()) out.push_back(std::move(r).value());
    return out;
  }

  std::vector<ActiveOrder> open_orders() { return block_on(trader->get_open_orders(exchange, kBtc)).value(); }
  double balance() { return block_on(trader->get_current_available_balance(exchange, kBtc)).value(); }
  double held() { return trader->state().position.at(kBtc).quantity; }

  Exchange exchange;
  std::unique_ptr<LocalTrader> trader;
  OrderUpdateReceiver events;
};

ent::OrderRequest limit(OrderSide side, double price, TimeInForce tif = TimeInForce::GTC, const char* id = "o") {
  ent::OrderRequest o;
  o.side = side;
  o.order_type = Kind::Limit;
  o.price = price;
  o.time_in_force = tif;
  o.client_order_id = ent::ClientOrderId(id);
  return o;
}

ent::OrderRequest market_order(OrderSide side, const char* id = "m") {
  ent::OrderRequest o;
  o.side = side;
  o.order_type = Kind::Market;
  o.client_order_id = ent::ClientOrderId(id);
  return o;
}

ent::OrderRequest stop(OrderSide side, Direction direction, double trigger, std::optional<double> limit_price = {}) {
  ent::OrderRequest o;
  o.side = side;
  o.order_type = limit_price ? ent::OrderType::stop_limit(direction, trigger)
                             : ent::OrderType::stop_market(direction, trigger);
  o.price = limit_price.value_or(0.0);
  o.client_order_id = ent::ClientOrderId("stop");
  return o;
}

ent::OrderRequest with_legs(ent::OrderRequest entry, std::optional<double> take_profit, std::optional<double> stop_loss) {
  ent::ParamMap extra;
  if (take_profit) extra["takeProfit"] = lx_core::fmt::f64_display(*take_profit);
  if (stop_loss) extra["stopLoss"] = lx_core::fmt::f64_display(*stop_loss);
  entry.extra_params = std::move(extra);
  return entry;
}

std::vector<OrderStatus> statuses(const std::vector<ent::UnifiedOrderUpdate>& updates) {
  std::vector<OrderStatus> out;
  for (const auto& u : updates) out.push_back(u.status);
  return out;
}

// IOC and FOK are decided against the last close at the call, as is a
// post-only order that would take it; the market of a refused post-only
// order decides whether it is refused or cancelled.
TEST(BacktestEntry, TimeInForceIsDecidedAtTheLastClose) {
  using S = OrderStatus;
  struct Case {
    const char* name;
    Market market;
    ent::OrderRequest order;
    std::vector<OrderStatus> reported;
    double held;        // the position after the call
    const char* refused = "";
  };
  auto post_only_flag = limit(OrderSide::Buy, 100);
  post_only_flag.post_only = true;
  const Market bybit = kMarkets[0], binance = kMarkets[1], okx = kMarkets[2], zoomex = kMarkets[3], bitget = kMarkets[4];
  const Case cases[] = {
      {"IOC buy through the close fills at the close", bybit, limit(OrderSide::Buy, 101, TimeInForce::IOC),
       {S::Created, S::Filled}, 1},
      {"IOC buy below the close ends", bybit, limit(OrderSide::Buy, 99, TimeInForce::IOC), {S::Created, S::Cancelled}, 0},
      {"IOC sell at the close fills", okx, limit(OrderSide::Sell, 100, TimeInForce::IOC), {S::Created, S::Filled}, -1},
      {"FOK sell under the close fills at the close", binance, limit(OrderSide::Sell, 99, TimeInForce::FOK),
       {S::Created, S::Filled}, -1},
      {"FOK sell above the close ends", bitget, limit(OrderSide::Sell, 110, TimeInForce::FOK),
       {S::Created, S::Cancelled}, 0},
      {"post-only buy through the close is cancelled", bybit, limit(OrderSide::Buy, 101, TimeInForce::PostOnly),
       {S::Created, S::Cancelled}, 0},
      {"post-only flag at the close is cancelled", okx, post_only_flag, {S::Created, S::Cancelled}, 0},
      {"post-only sell under the close is cancelled", bitget, limit(OrderSide::Sell, 99, TimeInForce::PostOnly),
       {S::Created, S::Cancelled}, 0},
      {"post-only buy through the close is cancelled", zoomex, limit(OrderSide::Buy, 101, TimeInForce::PostOnly),
       {S::Created, S::Cancelled}, 0},
      {"post-only buy through the close is refused", binance, limit(OrderSide::Buy, 101, TimeInForce::PostOnly), {}, 0,
       "The post-only order for BTC/USDT on binance_linear was refused: a buy limit at 101 would take the last price "
       "100 at once, and the market takes a post-only order only as a maker"},
      {"post-only buy below the close rests", binance, limit(OrderSide::Buy, 99, TimeInForce::PostOnly), {S::Created},
       0},
      {"post-only sell above the close rests", bybit, limit(OrderSide::Sell, 101, TimeInForce::PostOnly), {S::Created},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " on " + c.market.topic_source);
    Backtest b(c.market);
    ASSERT_TRUE(b.candle(0, 99, 101, 100));
    auto r = b.place(c.order);
    if (*c.refused != '\0') {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.refused);
    } else {
      ASSERT_TRUE(r) << r.error().to_string();
    }
    const auto updates = b.drain();
    EXPECT_EQ(statuses(updates), c.reported);
    // A fill is the last close's, within the limit.
    if (!updates.empty() && updates.back().status == S::Filled) {
      EXPECT_EQ(updates.back().price, 100.0);
    }
    EXPECT_EQ(b.held(), c.held);
    const bool rests = c.reported == std::vector<OrderStatus>{S::Created};
    EXPECT_EQ(b.open_orders().size(), rests ? 1u : 0u);
    // What ended or filled at the call meets no later candle: this one
    // reaches every limit of the table.
    ASSERT_TRUE(b.candle(1, 90, 115, 100));
    const auto later = b.drain();
    EXPECT_EQ(later.size(), rests ? 1u : 0u);
    // Filled at the call: 1 at 100 held; resting: filled at its limit by
    // candle 1, whose close 100 is a profit that pays for nothing.
    const double paid = rests ? (c.order.side == OrderSide::Buy ? 99.0 : 101.0) : c.held != 0.0 ? 100.0 : 0.0;
    EXPECT_EQ(b.balance(), 1000.0 - paid);
  }
}

// The market a backtest order trades on is the one whose candles it trades
// against, and each of its reports names it.
TEST(BacktestEntry, EveryReportNamesTheOrdersMarketAndItsNumber) {
  for (const Market& m : kMarkets) {
    SCOPED_TRACE(m.topic_source);
    Backtest b(m);
    ASSERT_TRUE(b.candle(0, 99, 101, 100));
    const auto bought = b.place(market_order(OrderSide::Buy, "buy"));
    const auto waits = b.place(limit(OrderSide::Buy, 95, TimeInForce::GTC, "waits"));
    const auto fills = b.place(limit(OrderSide::Sell, 102, TimeInForce::GTC, "fills"));
    const auto ends = b.place(limit(OrderSide::Buy, 90, TimeInForce::IOC, "ends"));
    for (const auto* r : {&bought, &waits, &fills, &ends}) {
      ASSERT_TRUE(*r) << r->error().to_string();
      EXPECT_EQ((*r)->exchange, m.exchange);
    }
    const auto open = b.open_orders();
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[0].client_order_id, "waits");
    EXPECT_EQ(open[0].exchange_order_id, "2");
    EXPECT_EQ(open[1].exchange_order_id, "3");
    for (const auto& o : open) EXPECT_EQ(o.exchange, m.exchange);
    ASSERT_TRUE(b.candle(1, 100, 103, 101));  // fills the sell
    const auto cancelled = b.cancel("waits");
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->exchange, m.exchange);
    // Created and Filled of the market order, the two Created, the IOC's
    // Created and Cancelled, the sell's fill, the cancel.
    const auto updates = b.drain();
    ASSERT_EQ(updates.size(), 8u);
    EXPECT_EQ(updates[6].client_order_id, "fills");
    EXPECT_EQ(updates[6].status, OrderStatus::Filled);
    for (const auto& u : updates) {
      EXPECT_EQ(u.exchange, m.exchange) << u.client_order_id << " " << lx_core::fmt::debug_string(u.status);
      EXPECT_EQ(u.exchange_order_id, u.client_order_id == "buy"     ? "1"
                                     : u.client_order_id == "waits" ? "2"
                                     : u.client_order_id == "fills" ? "3"
                                                                    : "4");
    }
  }
}

// A stop the last close has passed in its direction, and an entry whose
// take-profit or stop-loss lies on the wrong side of its price, are refused
// as the market refuses them, in the words of the one market check, and
// change nothing.
TEST(BacktestEntry, WhatTheExchangeRefusesIsRefusedAtTheCall) {
  struct Case {
    const char* name;
    ent::OrderRequest order;
    const char* refused;  // empty: taken
  };
  const char* up_passed =
      "The stop order for BTC/USDT on bybit_linear would trigger immediately: it fires when the price rises to 80 "
      "(Direction.Up), and the last price 100 is at or above it";
  const Case cases[] = {
      {"up, trigger under the close", stop(OrderSide::Buy, Direction::Up, 80), up_passed},
      {"up stop-limit, trigger under the close", stop(OrderSide::Buy, Direction::Up, 80, 81), up_passed},
      {"up, trigger at the close", stop(OrderSide::Buy, Direction::Up, 100),
       "The stop order for BTC/USDT on bybit_linear would trigger immediately: it fires when the price rises to 100 "
       "(Direction.Up), and the last price 100 is at or above it"},
      {"up, trigger above the close", stop(OrderSide::Buy, Direction::Up, 120), ""},
      {"down, trigger above the close", stop(OrderSide::Sell, Direction::Down, 120),
       "The stop order for BTC/USDT on bybit_linear would trigger immediately: it fires when the price falls to 120 "
       "(Direction.Down), and the last price 100 is at or below it"},
      {"down, trigger under the close", stop(OrderSide::Sell, Direction::Down, 80), ""},
      {"long limit, take-profit under its price", with_legs(limit(OrderSide::Buy, 95), 94, std::nullopt),
       "The take-profit of the order for BTC/USDT on bybit_linear is on the wrong side: a buy entered at 95 takes its "
       "profit above 95, not at 94"},
      {"long limit, stop-loss at its price", with_legs(limit(OrderSide::Buy, 95), 110, 95),
       "The stop-loss of the order for BTC/USDT on bybit_linear is on the wrong side: a buy entered at 95 stops its loss "
       "below 95, not at 95"},
      // Under the close, but above its own price: a short's take-profit.
      {"short limit, legs each side of its price", with_legs(limit(OrderSide::Sell, 105), 101, 110), ""},
      {"short market, stop-loss under the close", with_legs(market_order(OrderSide::Sell), 90, 99),
       "The stop-loss of the order for BTC/USDT on bybit_linear is on the wrong side: a sell entered at 100 stops its "
       "loss above 100, not at 99"},
      {"long market, legs each side of the close", with_legs(market_order(OrderSide::Buy), 101, 99), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Backtest b;
    ASSERT_TRUE(b.candle(0, 99, 101, 100));
    auto r = b.place(c.order);
    // The market check both traders make, given the same close (the live
    // run, which has no price of the exchange's, checks without one).
    auto checked = c.order;
    checked.currency_pair = kBtc;
    checked.quantity = 1;
    const auto live = market_rounding::check_order(Exchange::BybitLinear, b.trader->state().symbol_info->at(kBtc),
                                                   checked, 100.0);
    if (*c.refused == '\0') {
      EXPECT_TRUE(r) << r.error().to_string();
      EXPECT_TRUE(live);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.refused);
    ASSERT_FALSE(live);
    EXPECT_EQ(live.error().to_string(), c.refused);
    EXPECT_TRUE(b.drain().empty());
    EXPECT_EQ(b.balance(), 1000.0);
    // It took no number.
    const auto next = b.place(market_order(OrderSide::Buy));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->exchange_order_id.str(), "1");
  }
}

}  // namespace
}  // namespace orvane::trader::local_trader
