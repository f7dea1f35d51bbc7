// The account a backtest reports: the order of the fills of one candle and of
// the open orders, the times its records carry, and its balance figures.
// Figures are worked out by hand in the comments.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lx_core/fmt/debug.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "orvane/trader/local_trader.hpp"

namespace orvane::trader::local_trader {
namespace {

namespace ent = lx_core::domain::exchanges::entities;
using ent::OrderSide;
using ent::OrderStatus;
using Kind = ent::OrderType::Kind;
using lx_core::runtime::block_on;

const ent::CurrencyPair kBtc{"BTC", "USDT"};
constexpr std::int64_t kStart = 1'704'067'200'000;  // 2024-01-01T00:00:00Z
constexpr std::int64_t kHour = 3'600'000;

class Account {
 public:
  explicit Account(double capital) {
    LocalTraderParams params;
    params.candle_topics = {"candles-1h-BTC/USDT-bybit"};
    params.start_date = lx_core::utils::time::UtcDateTime(std::chrono::milliseconds(kStart));
    params.initial_capital = capital;
    trader_ = LocalTrader::create(params).value();
    ent::UnifiedSymbolInfo info;
    info.symbol = kBtc;
    info.quantity_precision = 3;
    info.price_precision = 2;
    trader_->set_symbol_info({{kBtc, info}});
    events_ = block_on(trader_->subscribe_order_update(SignalSender{})).value();
  }

  // The one-hour candle `n`: it starts at kStart + n hours and closes an
  // hour later, as the rows of a backtest say.
  void candle(int n, double open, double high, double low, double close) {
    CandleData c{{"start_time", std::to_string(kStart + n * kHour)},
                 {"end_time", std::to_string(kStart + (n + 1) * kHour)},
                 {"open", lx_core::fmt::debug_string(open)},
                 {"high", lx_core::fmt::debug_string(high)},
                 {"low", lx_core::fmt::debug_string(low)},
                 {"close", lx_core::fmt::debug_string(close)},
                 {"volume", "1"}};
    auto r = block_on(trader_->update(ent::Exchange::BybitLinear, c, kBtc));
    ASSERT_TRUE(r) << r.error().to_string();
  }
  void flat(int n, double price) { candle(n, price, price, price, price); }

  void place(const std::string& id, OrderSide side, double quantity, std::optional<double> limit = std::nullopt,
             std::optional<double> stop = std::nullopt) {
    ent::OrderRequest o;
    o.currency_pair = kBtc;
    o.side = side;
    o.quantity = quantity;
    o.client_order_id = ent::ClientOrderId(id);
    if (stop) {
      o.order_type = limit ? ent::OrderType::stop_limit(side == OrderSide::Buy ? ent::Direction::Up
                                                                                : ent::Direction::Down,
                                                         *stop)
                           : ent::OrderType::stop_market(side == OrderSide::Buy ? ent::Direction::Up
                                                                                 : ent::Direction::Down,
                                                          *stop);
      o.extra_params = ent::ParamMap{{"stop_price", lx_core::fmt::debug_string(*stop)}};
    } else {
      o.order_type = limit ? ent::OrderType(Kind::Limit) : ent::OrderType(Kind::Market);
    }
    o.price = limit.value_or(0.0);
    auto r = block_on(trader_->place_order(ent::Exchange::BybitLinear, o));
    ASSERT_TRUE(r) << id << ": " << r.error().to_string();
  }

  // (id, status, updated time) of the updates since the last call.
  std::vector<std::tuple<std::string, OrderStatus, std::int64_t>> updates() {
    std::vector<std::tuple<std::string, OrderStatus, std::int64_t>> out;
    while (true) {
      auto r = events_.try_recv();
      if (!r) break;
      out.emplace_back(r->client_order_id, r->status, r->updated_time.time_since_epoch().count());
    }
    return out;
  }

  std::vector<ActiveOrder> open_orders() {
    return block_on(trader_->get_open_orders(ent::Exchange::BybitLinear, kBtc)).value();
  }
  ent::UnifiedBalance balance() {
    return block_on(trader_->get_balance_data(ent::Exchange::BybitLinear, kBtc)).value();
  }
  LocalTrader& trader() { return *trader_; }

 private:
  std::unique_ptr<LocalTrader> trader_;
  OrderUpdateReceiver events_;
};

std::int64_t closes(int n) { return kStart + (n + 1) * kHour; }

// A market buy, a buy limit and a sell limit, both limits reached by one
// candle: the limits fill in the order they were placed, whatever their ids
// say, and so does the position they leave.
TEST(LocalTraderAccount, OneCandleFillsInPlacementOrder) {
  struct Case {
    std::string buy_id;
    std::string sell_id;
    bool buy_first;
  };
  for (const Case& c : {Case{"a-buy", "z-sell", true}, Case{"z-buy", "a-sell", true},
                        Case{"a-buy", "z-sell", false}, Case{"z-buy", "a-sell", false}}) {
    SCOPED_TRACE(c.buy_id + " / " + c.sell_id + (c.buy_first ? ", buy placed first" : ", sell placed first"));
    Account a(10'000.0);
    a.flat(0, 100.0);
    a.place("market", OrderSide::Buy, 0.004);
    if (c.buy_first) {
      a.place(c.buy_id, OrderSide::Buy, 0.003, 99.0);
      a.place(c.sell_id, OrderSide::Sell, 0.002, 101.0);
    } else {
      a.place(c.sell_id, OrderSide::Sell, 0.002, 101.0);
      a.place(c.buy_id, OrderSide::Buy, 0.003, 99.0);
    }
    const auto listed = a.open_orders();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].client_order_id, c.buy_first ? c.buy_id : c.sell_id);
    EXPECT_EQ(listed[1].client_order_id, c.buy_first ? c.sell_id : c.buy_id);
    a.updates();

    a.candle(1, 100, 101.5, 98.5, 100);
    const auto fills = a.updates();
    ASSERT_EQ(fills.size(), 2u);
    EXPECT_EQ(std::get<0>(fills[0]), c.buy_first ? c.buy_id : c.sell_id);
    EXPECT_EQ(std::get<0>(fills[1]), c.buy_first ? c.sell_id : c.buy_id);
    const Trade& pos = a.trader().state().position.at(kBtc);
    EXPECT_NEAR(pos.quantity, 0.005, 1e-12);
    if (c.buy_first) {
      // 0.004 at 100 and 0.003 at 99: 0.007 at 0.697 / 0.007 = 99.571429;
      // selling 0.002 at 101 leaves 0.005 at that price.
      EXPECT_NEAR(pos.entry_price, 99.5714285714, 1e-9);
    } else {
      // 0.004 at 100 less 0.002 sold leaves 0.002 at 100; 0.003 bought at 99
      // makes 0.005 at (0.2 + 0.297) / 0.005 = 99.4.
      EXPECT_NEAR(pos.entry_price, 99.4, 1e-9);
    }
  }
}

// Stops one candle fires go in the order they were placed too, before the
// resting orders it reached: the stop at 97 was placed before the one at 95.
TEST(LocalTraderAccount, OneCandleFiresStopsInPlacementOrderBeforeRestingOrders) {
  Account a(10'000.0);
  a.flat(0, 100.0);
  a.place("long", OrderSide::Buy, 0.02);
  a.place("limit", OrderSide::Buy, 0.01, 96.0);
  a.place("stop-97", OrderSide::Sell, 0.01, std::nullopt, 97.0);
  a.place("stop-95", OrderSide::Sell, 0.01, std::nullopt, 95.0);
  a.updates();
  a.candle(1, 100, 100, 94, 96);
  using U = std::tuple<std::string, OrderStatus, std::int64_t>;
  EXPECT_EQ(a.updates(), (std::vector<U>{{"stop-97", OrderStatus::Triggered, closes(1)},
                                         {"stop-95", OrderStatus::Triggered, closes(1)},
                                         {"limit", OrderStatus::Filled, closes(1)},
                                         {"stop-97", OrderStatus::Filled, closes(1)},
                                         {"stop-95", OrderStatus::Filled, closes(1)}}));
}

// Every event carries the close time of the candle it happened on; an open
// order keeps the time it was placed, and its last change moves its
// updated time.
TEST(LocalTraderAccount, RecordsCarryTheCloseTimeOfTheirCandle) {
  Account a(10'000.0);
  a.flat(0, 100.0);
  a.place("market", OrderSide::Buy, 0.01);
  a.place("limit", OrderSide::Sell, 0.01, 120.0);
  a.place("stop-limit", OrderSide::Buy, 0.01, 105.0, 110.0);
  using U = std::tuple<std::string, OrderStatus, std::int64_t>;
  EXPECT_EQ(a.updates(), (std::vector<U>{{"market", OrderStatus::Created, closes(0)},
                                         {"market", OrderStatus::Filled, closes(0)},
                                         {"limit", OrderStatus::Created, closes(0)},
                                         {"stop-limit", OrderStatus::Created, closes(0)}}));
  EXPECT_EQ(a.trader().state().trades.at(kBtc).at(0).entry_time, closes(0));

  a.flat(1, 100.0);
  a.candle(2, 100, 111, 100, 108);  // fires the stop-limit
  EXPECT_EQ(a.updates(), (std::vector<U>{{"stop-limit", OrderStatus::Triggered, closes(2)}}));
  const auto listed = a.open_orders();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].client_order_id, "limit");
  EXPECT_EQ(listed[0].created_time, closes(0));
  EXPECT_EQ(listed[0].updated_time, closes(0));
  EXPECT_EQ(listed[1].client_order_id, "stop-limit");
  EXPECT_EQ(listed[1].created_time, closes(0));
  EXPECT_EQ(listed[1].updated_time, closes(2));

  a.candle(3, 115, 121, 114, 118);  // reaches the limit, not the stop-limit's
  EXPECT_EQ(a.updates(), (std::vector<U>{{"limit", OrderStatus::Filled, closes(3)}}));
  EXPECT_EQ(a.trader().state().trades.at(kBtc).back().entry_time, closes(3));
  EXPECT_EQ(a.trader().state().position.at(kBtc).entry_time, closes(3));
}

// The balance figures through a long, a short, a flip and a close, marked at
// each candle's close. Available is the cash free for orders; wallet adds
// what orders reserve and the positions at entry; equity and margin balance
// add the unrealised profit.
TEST(LocalTraderAccount, BalanceFiguresFollowTheAccount) {
  Account a(10'000.0);
  struct Figures {
    double available, wallet, unrealised;
  };
  auto expect = [&](const char* step, Figures f) {
    SCOPED_TRACE(step);
    const auto b = a.balance();
    EXPECT_NEAR(b.available_balance, f.available, 1e-9);
    EXPECT_NEAR(b.wallet_balance, f.wallet, 1e-9);
    EXPECT_NEAR(b.unrealised_pnl.value_or(-1.0), f.unrealised, 1e-9);
    EXPECT_NEAR(b.equity.value_or(-1.0), f.wallet + f.unrealised, 1e-9);
    EXPECT_NEAR(b.margin_balance.value_or(-1.0), f.wallet + f.unrealised, 1e-9);
    EXPECT_EQ(b.initial_margin, 0.0);
    EXPECT_EQ(b.maintenance_margin, 0.0);
  };
  a.flat(0, 100.0);
  expect("nothing held", {10'000.0, 10'000.0, 0.0});
  // Long 1 at 100: 100 paid out of the cash, held at entry.
  a.place("long", OrderSide::Buy, 1.0);
  expect("long opened", {9'900.0, 10'000.0, 0.0});
  // A buy limit of 2 at 90 reserves 180: the wallet keeps it.
  a.place("reserve", OrderSide::Buy, 2.0, 90.0);
  expect("limit waiting", {9'720.0, 10'000.0, 0.0});
  // Close at 110: the long gains 10.
  a.flat(1, 110.0);
  expect("long marked", {9'720.0, 10'000.0, 10.0});
  // The limit ends: its reserve is free again.
  auto cancel = ent::CancelOrderRequest{};
  cancel.currency_pair = kBtc;
  cancel.order_id = ent::ClientOrderId("reserve");
  ASSERT_TRUE(block_on(a.trader().cancel_order(ent::Exchange::BybitLinear, cancel)));
  expect("limit cancelled", {9'900.0, 10'000.0, 10.0});
  // Selling 3 at 110 flips to short 2: the close of 1 settles 100 + 10,
  // the short of 2 pays 220: 9900 + 110 - 220 = 9790, wallet 9790 + 220.
  a.place("flip", OrderSide::Sell, 3.0);
  expect("flipped short", {9'790.0, 10'010.0, 0.0});
  // Close at 105: the short of 2 from 110 gains 10.
  a.flat(2, 105.0);
  expect("short marked", {9'790.0, 10'010.0, 10.0});
  // Buying 2 at 105 closes it: 220 + 10 back, nothing held.
  a.place("close", OrderSide::Buy, 2.0);
  expect("closed", {10'020.0, 10'020.0, 0.0});
}

}  // namespace
}  // namespace orvane::trader::local_trader
