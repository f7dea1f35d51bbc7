// The account a backtest reports: the order of the fills of one candle and of
// the open orders, the times its records carry, and its balance figures.
// Figures are worked out by hand in the comments.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lx_core/fmt/debug.hpp"
#include "lx_core/fmt/number.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "orvane/trader/local/local_trader.hpp"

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
    auto r = try_place(id, side, quantity, limit, stop);
    ASSERT_TRUE(r) << id << ": " << r.error().to_string();
  }
  // An empty `id` lets the trader make one.
  lx_core::Res<OrderResponse> try_place(const std::string& id, OrderSide side, double quantity,
                                        std::optional<double> limit = std::nullopt,
                                        std::optional<double> stop = std::nullopt, bool reduce_only = false) {
    ent::OrderRequest o;
    o.currency_pair = kBtc;
    o.side = side;
    o.quantity = quantity;
    o.reduce_only = reduce_only;
    if (!id.empty()) o.client_order_id = ent::ClientOrderId(id);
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
    return block_on(trader_->place_order(ent::Exchange::BybitLinear, o));
  }
  void cancel(const std::string& id) {
    ent::CancelOrderRequest c;
    c.currency_pair = kBtc;
    c.order_id = ent::ClientOrderId(id);
    auto r = block_on(trader_->cancel_order(ent::Exchange::BybitLinear, c));
    ASSERT_TRUE(r) << id << ": " << r.error().to_string();
  }

  // The updates since the last call, whole.
  std::vector<ent::UnifiedOrderUpdate> events() {
    std::vector<ent::UnifiedOrderUpdate> out;
    while (true) {
      auto r = events_.try_recv();
      if (!r) break;
      out.push_back(std::move(r).value());
    }
    return out;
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

// The wallet moves by what is realised and by nothing else, exactly: not by
// orders that reserve, nor by positions opened or added to at a price whose
// average has no short decimal. The figures are the user's: cents and
// thousandths.
TEST(LocalTraderAccount, TheWalletMovesOnlyByWhatIsRealised) {
  Account a(100'000.0);
  a.flat(0, 40'032.21);
  struct Step {
    const char* what;
    std::function<void()> act;
    double wallet;
  };
  const Step steps[] = {
      {"market buy", [&] { a.place("m", OrderSide::Buy, 0.1); }, 100'000.0},
      {"buy limit rests", [&] { a.place("b1", OrderSide::Buy, 0.1, 39'992.2); }, 100'000.0},
      {"sell limit rests", [&] { a.place("s1", OrderSide::Sell, 0.1, 42'032.2); }, 100'000.0},
      {"second buy limit", [&] { a.place("b2", OrderSide::Buy, 0.015, 39'732.2); }, 100'000.0},
      {"second sell limit", [&] { a.place("s2", OrderSide::Sell, 0.01, 40'332.4); }, 100'000.0},
      {"marked higher", [&] { a.flat(1, 40'100.07); }, 100'000.0},
      // 0.03 x (40100.07 - 40032.21) = 2.0358
      {"part closed", [&] { a.place("out", OrderSide::Sell, 0.03); }, 100'002.0358},
      // 0.07 at 40032.21 and 0.04 at 40100.07: an entry of 40056.886363...
      {"added to", [&] { a.place("add", OrderSide::Buy, 0.04); }, 100'002.0358},
      {"limit cancelled", [&] { a.cancel("b1"); }, 100'002.0358},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    const auto b = a.balance();
    EXPECT_EQ(b.wallet_balance, s.wallet);
    EXPECT_EQ(b.equity.value_or(0.0), b.wallet_balance + b.unrealised_pnl.value_or(0.0));
  }
}

// The wallet is the capital plus what the trades realised, whatever the
// loss: a short of 10 at 100 on 10,000 with the price at 5000 is 49,000
// down. Nothing is lifted or liquidated; orders that would open are refused
// while open losses leave nothing to pay with, orders that reduce are taken.
TEST(LocalTraderAccount, ALossBeyondTheCapitalStaysInTheWallet) {
  Account a(10'000.0);
  a.flat(0, 100.0);
  a.place("short", OrderSide::Sell, 10.0);  // 1000 held: 9000 free
  a.flat(1, 5'000.0);
  // Unrealised 10 x (100 - 5000) = -49,000: equity -39,000, and what orders
  // can spend 9000 - 49,000 = -40,000.
  auto b = a.balance();
  EXPECT_DOUBLE_EQ(b.wallet_balance, 10'000.0);
  EXPECT_DOUBLE_EQ(b.unrealised_pnl.value_or(0.0), -49'000.0);
  EXPECT_DOUBLE_EQ(b.equity.value_or(0.0), -39'000.0);
  EXPECT_DOUBLE_EQ(b.available_balance, -40'000.0);
  EXPECT_DOUBLE_EQ(block_on(a.trader().get_current_available_balance(ent::Exchange::BybitLinear, kBtc)).value(),
                   -40'000.0);
  // 9000 in cash would pay for 7500, but the open loss eats it.
  auto more = a.try_place("more", OrderSide::Sell, 1.5);
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().to_string(),
            "Insufficient balance for BTC/USDT on bybit_linear: opening 1.5 at 5000 costs 7500, the available "
            "balance is -40000");
  // A limit buy of 0.001 at 4000 (4 USDT) would close part of the short:
  // taken.
  ASSERT_TRUE(a.try_place("part", OrderSide::Buy, 0.001, 4'000.0));
  a.cancel("part");
  a.place("close", OrderSide::Buy, 10.0);
  // Realised 10 x (100 - 5000): the wallet is 10,000 - 49,000.
  b = a.balance();
  EXPECT_DOUBLE_EQ(b.wallet_balance, -39'000.0);
  EXPECT_DOUBLE_EQ(b.equity.value_or(0.0), -39'000.0);
  EXPECT_DOUBLE_EQ(b.available_balance, -39'000.0);
  // Equity at or below zero pays for nothing, not even 5 USDT.
  auto tiny = a.try_place("tiny", OrderSide::Buy, 0.001);
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error().to_string(),
            "Insufficient balance for BTC/USDT on bybit_linear: opening 0.001 at 5000 costs 5, the available "
            "balance is -39000");
}

// Short 100 at 100 (nothing left) and a buy limit of 100 at 90 that would
// close it, so reserves nothing. A market buy closes the short at once: the
// limit would now open a long of 100 at 90 and reserves 9000 of the 10,000
// freed; a second buy limit at 95 (9500) cannot be paid. When the price
// falls through both, the limit at 90 fills and nothing ends unasked.
TEST(LocalTraderAccount, ReservesFollowThePosition) {
  Account a(10'000.0);
  a.flat(0, 100.0);
  a.place("short", OrderSide::Sell, 100.0);
  a.place("b90", OrderSide::Buy, 100.0, 90.0);
  EXPECT_DOUBLE_EQ(a.balance().available_balance, 0.0);
  a.flat(1, 100.0);
  a.place("cover", OrderSide::Buy, 100.0);
  EXPECT_DOUBLE_EQ(a.balance().available_balance, 1'000.0);
  EXPECT_DOUBLE_EQ(a.balance().wallet_balance, 10'000.0);
  auto b95 = a.try_place("b95", OrderSide::Buy, 100.0, 95.0);
  ASSERT_FALSE(b95);
  EXPECT_EQ(b95.error().to_string(),
            "Insufficient balance for BTC/USDT on bybit_linear: opening 100 at 95 costs 9500, the available balance "
            "is 1000");
  a.updates();
  a.candle(2, 100, 100, 80, 85);
  using U = std::tuple<std::string, OrderStatus, std::int64_t>;
  EXPECT_EQ(a.updates(), (std::vector<U>{{"b90", OrderStatus::Filled, closes(2)}}));
  EXPECT_DOUBLE_EQ(a.trader().state().position.at(kBtc).quantity, 100.0);
  EXPECT_DOUBLE_EQ(a.balance().available_balance, 1'000.0 - 500.0);  // marked at 85: 500 down
}

// Orders on one side take the position they would close in the order they
// were placed: the second reserves what the first leaves to open.
TEST(LocalTraderAccount, OrdersOfOneSideShareThePositionTheyClose) {
  Account a(1'000.0);
  a.flat(0, 100.0);
  a.place("short", OrderSide::Sell, 4.0);  // 400 held: 600
  a.place("first", OrderSide::Buy, 3.0, 90.0);   // closes 3: nothing
  a.place("second", OrderSide::Buy, 3.0, 80.0);  // closes 1, opens 2 at 80: 160
  EXPECT_DOUBLE_EQ(a.balance().available_balance, 440.0);
  // Ending the first leaves the short to the second: it closes 3, opens 0.
  a.cancel("first");
  EXPECT_DOUBLE_EQ(a.balance().available_balance, 600.0);
  // An order is refused at the call when what it opens behind them costs
  // more than the 600 free.
  auto third = a.try_place("third", OrderSide::Buy, 10.0, 70.0);  // closes 1, opens 9 at 70: 630
  ASSERT_FALSE(third);
}

// A waiting reduce-only order takes its share of the position it would
// close before a later order of its side is priced: long 10 at 100 on
// 1,000 (nothing left), a reduce-only sell of 10 at 101 waits; a plain sell
// of 10 at 110 would then open a short of 10 (1,100) and is refused.
TEST(LocalTraderAccount, AWaitingReduceOnlyOrderTakesItsShareOfThePosition) {
  Account a(1'000.0);
  a.flat(0, 100.0);
  a.place("long", OrderSide::Buy, 10.0);
  ASSERT_TRUE(a.try_place("exit", OrderSide::Sell, 10.0, 101.0, std::nullopt, true));
  EXPECT_DOUBLE_EQ(a.balance().available_balance, 0.0);
  auto second = a.try_place("second", OrderSide::Sell, 10.0, 110.0);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(),
            "Insufficient balance for BTC/USDT on bybit_linear: opening 10 at 110 costs 1100, the available balance "
            "is 0");

  // With 2,300 the same sell is taken and reserves its 1,100; once the
  // reduce-only order goes, it would close the long and reserves nothing.
  Account b(2'300.0);
  b.flat(0, 100.0);
  b.place("long", OrderSide::Buy, 10.0);
  ASSERT_TRUE(b.try_place("exit", OrderSide::Sell, 10.0, 101.0, std::nullopt, true));
  b.place("second", OrderSide::Sell, 10.0, 110.0);
  EXPECT_DOUBLE_EQ(b.balance().available_balance, 200.0);
  EXPECT_DOUBLE_EQ(b.balance().wallet_balance, 2'300.0);
  b.cancel("exit");
  EXPECT_DOUBLE_EQ(b.balance().available_balance, 1'300.0);
  // A reduce-only order placed after it takes what it leaves: nothing, and
  // reserves nothing either.
  ASSERT_TRUE(b.try_place("late", OrderSide::Sell, 10.0, 105.0, std::nullopt, true));
  EXPECT_DOUBLE_EQ(b.balance().available_balance, 1'300.0);
}

// Each open position's unrealised loss is deducted on its own: one pair's
// profit pays for nothing. Long 10 BTC at 100 and 10 ETH at 50 on 10,000
// leave 8,500 in cash; the figures at each pair of closes, by hand:
TEST(LocalTraderAccount, OnePositionsProfitPaysForNoOthersLoss) {
  const ent::CurrencyPair eth{"ETH", "USDT"};
  struct Case {
    double btc, eth;
    double available, unrealised;
  };
  for (const Case& c : {
           Case{90.0, 60.0, 8'400.0, 0.0},     // BTC -100, ETH +100: only the loss counts
           Case{90.0, 50.0, 8'400.0, -100.0},  // BTC alone down
           Case{110.0, 60.0, 8'500.0, 200.0},  // both up: nothing added
           Case{90.0, 40.0, 8'300.0, -200.0},  // both down
       }) {
    SCOPED_TRACE("BTC at " + std::to_string(c.btc) + ", ETH at " + std::to_string(c.eth));
    LocalTraderParams params;
    params.candle_topics = {"candles-1h-BTC/USDT-bybit", "candles-1h-ETH/USDT-bybit"};
    params.start_date = lx_core::utils::time::UtcDateTime(std::chrono::milliseconds(kStart));
    params.initial_capital = 10'000.0;
    auto trader = LocalTrader::create(params).value();
    SymbolInfoMap info;
    for (const auto& pair : {kBtc, eth}) {
      ent::UnifiedSymbolInfo i;
      i.symbol = pair;
      i.quantity_precision = 3;
      i.price_precision = 2;
      info[pair] = i;
    }
    trader->set_symbol_info(info);
    auto candle = [&](const ent::CurrencyPair& pair, int n, double close) {
      CandleData d{{"start_time", std::to_string(kStart + n * kHour)},
                   {"end_time", std::to_string(kStart + (n + 1) * kHour)},
                   {"open", lx_core::fmt::debug_string(close)},
                   {"high", lx_core::fmt::debug_string(close)},
                   {"low", lx_core::fmt::debug_string(close)},
                   {"close", lx_core::fmt::debug_string(close)},
                   {"volume", "1"}};
      ASSERT_TRUE(block_on(trader->update(ent::Exchange::BybitLinear, d, pair)));
    };
    auto place = [&](const ent::CurrencyPair& pair, double quantity, std::optional<double> limit) {
      ent::OrderRequest o;
      o.currency_pair = pair;
      o.side = OrderSide::Buy;
      o.quantity = quantity;
      o.order_type = limit ? ent::OrderType(Kind::Limit) : ent::OrderType(Kind::Market);
      o.price = limit.value_or(0.0);
      return block_on(trader->place_order(ent::Exchange::BybitLinear, o));
    };
    candle(kBtc, 0, 100.0);
    candle(eth, 0, 50.0);
    ASSERT_TRUE(place(kBtc, 10.0, std::nullopt));
    ASSERT_TRUE(place(eth, 10.0, std::nullopt));
    candle(kBtc, 1, c.btc);
    candle(eth, 1, c.eth);
    const auto b = block_on(trader->get_balance_data(ent::Exchange::BybitLinear, kBtc)).value();
    EXPECT_DOUBLE_EQ(b.available_balance, c.available);
    EXPECT_DOUBLE_EQ(block_on(trader->get_current_available_balance(ent::Exchange::BybitLinear, eth)).value(),
                     c.available);
    EXPECT_DOUBLE_EQ(b.wallet_balance, 10'000.0);
    EXPECT_DOUBLE_EQ(b.unrealised_pnl.value_or(-1.0), c.unrealised);
    EXPECT_DOUBLE_EQ(b.equity.value_or(-1.0), 10'000.0 + c.unrealised);
    // An order costing 50 more than what can be spent is refused; one
    // costing exactly that is taken.
    auto over = place(eth, 1.0, c.available + 50.0);
    ASSERT_FALSE(over);
    EXPECT_NE(over.error().to_string().find("the available balance is " + lx_core::fmt::f64_display(c.available)),
              std::string::npos)
        << over.error().to_string();
    EXPECT_TRUE(place(eth, 1.0, c.available));
  }
}

// A waiting stop-market shows its trigger in its updates and as an open
// order, then the price it fired and filled at; an order that ends keeps
// its own price.
TEST(LocalTraderAccount, AStopShowsItsTriggerUntilItFires) {
  Account a(10'000.0);
  a.flat(0, 100.0);
  a.place("long", OrderSide::Buy, 2.0);
  ASSERT_TRUE(a.try_place("stop", OrderSide::Sell, 1.0, std::nullopt, 90.0, true));
  auto created = a.events();
  ASSERT_EQ(created.size(), 3u);
  EXPECT_EQ(created[2].status, OrderStatus::Created);
  EXPECT_EQ(created[2].price, 90.0);
  auto listed = a.open_orders();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].params.price, 90.0);
  // Gapping to 85 it fires and fills at the open.
  a.candle(1, 85, 86, 80, 84);
  auto fired = a.events();
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0].status, OrderStatus::Triggered);
  EXPECT_EQ(fired[0].price, 85.0);
  EXPECT_EQ(fired[1].status, OrderStatus::Filled);
  EXPECT_EQ(fired[1].price, 85.0);

  // A reduce-only limit of 2 at 150 against the long of 1, marketable at a
  // close of 200, fills 1 at the next open (300); the rest ends, and its end
  // too carries the price it filled at, not its limit.
  a.flat(2, 200.0);
  ASSERT_TRUE(a.try_place("tp", OrderSide::Sell, 2.0, 150.0, std::nullopt, true));
  a.events();
  a.candle(3, 300, 300, 290, 295);
  auto ended = a.events();
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[0].status, OrderStatus::PartiallyFilled);
  EXPECT_EQ(ended[0].price, 300.0);
  EXPECT_EQ(ended[1].status, OrderStatus::PartiallyFilledCancelled);
  EXPECT_EQ(ended[1].price, 300.0);
  // Cancelled unfilled, an order keeps its own price.
  a.place("long", OrderSide::Buy, 1.0);
  ASSERT_TRUE(a.try_place("idle", OrderSide::Sell, 1.0, 400.0, std::nullopt, true));
  a.cancel("idle");
  auto cancelled = a.events();
  ASSERT_FALSE(cancelled.empty());
  EXPECT_EQ(cancelled.back().status, OrderStatus::Cancelled);
  EXPECT_EQ(cancelled.back().price, 400.0);
}

// A reduce-only stop whose position went before it fired has nothing to
// close: it still reports that it fired (Triggered, at the price it fired
// at), then ends Cancelled; a stop-limit likewise.
TEST(LocalTraderAccount, AReduceOnlyStopFiringWithNothingToReduceReportsTriggeredThenEnds) {
  Account a(10'000.0);
  a.flat(0, 100.0);
  a.place("long", OrderSide::Buy, 1.0);
  ASSERT_TRUE(a.try_place("stop", OrderSide::Sell, 1.0, std::nullopt, 90.0, true));
  ASSERT_TRUE(a.try_place("stop-limit", OrderSide::Sell, 1.0, 89.0, 95.0, true));
  a.place("out", OrderSide::Sell, 1.0);  // a plain market sell closes the long
  a.events();
  a.candle(1, 100, 100, 85, 86);
  const auto events = a.events();
  std::vector<std::tuple<std::string, OrderStatus, Kind, double>> seen;
  for (const auto& u : events) seen.emplace_back(u.client_order_id, u.status, u.order_type.kind(), u.price);
  using E = std::tuple<std::string, OrderStatus, Kind, double>;
  EXPECT_EQ(seen, (std::vector<E>{{"stop", OrderStatus::Triggered, Kind::Market, 90.0},
                                  {"stop", OrderStatus::Cancelled, Kind::StopMarket, 90.0},
                                  {"stop-limit", OrderStatus::Triggered, Kind::Limit, 89.0},
                                  {"stop-limit", OrderStatus::Cancelled, Kind::StopLimit, 89.0}}));
  // Every update from the firing on, the end included, carries the time it
  // fired as the order's.
  for (const auto& u : events) {
    EXPECT_EQ(u.updated_time.time_since_epoch().count(), closes(1));
    EXPECT_EQ(u.order_time.time_since_epoch().count(), closes(1));
  }
  EXPECT_TRUE(a.open_orders().empty());
  EXPECT_EQ(a.trader().state().position.at(kBtc).quantity, 0.0);

  // A reduce-only stop of 2 against a long of 1 closes the 1 and ends with
  // the rest, as an order of the time it fired too.
  a.place("again", OrderSide::Buy, 1.0);
  ASSERT_TRUE(a.try_place("wide", OrderSide::Sell, 2.0, std::nullopt, 80.0, true));
  a.events();
  a.candle(2, 86, 86, 75, 76);
  seen.clear();
  const auto cut = a.events();
  for (const auto& u : cut) {
    seen.emplace_back(u.client_order_id, u.status, u.order_type.kind(), u.price);
    EXPECT_EQ(u.order_time.time_since_epoch().count(), closes(2));
  }
  EXPECT_EQ(seen, (std::vector<E>{{"wide", OrderStatus::Triggered, Kind::Market, 80.0},
                                  {"wide", OrderStatus::PartiallyFilled, Kind::Market, 80.0},
                                  {"wide", OrderStatus::PartiallyFilledCancelled, Kind::StopMarket, 80.0}}));
}

// A reduce-only order with no position on the other side is refused at the
// call, naming the market and pair, as the exchange refuses it live.
TEST(LocalTraderAccount, AReduceOnlyOrderWithNothingToReduceIsRefused) {
  Account a(10'000.0);
  a.flat(0, 100.0);
  struct Case {
    const char* what;
    OrderSide side;
    const char* error;
  };
  const auto text = [](const char* side, const char* position) {
    return std::string("The order for BTC/USDT on bybit_linear was not sent: a reduce-only ") + side +
           " needs a " + position + " position to reduce, and there is none";
  };
  for (const Case& c : {Case{"flat sell", OrderSide::Sell, "sell"}, Case{"flat buy", OrderSide::Buy, "buy"}}) {
    auto r = a.try_place("r", c.side, 1.0, std::nullopt, std::nullopt, true);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().to_string(), text(c.error, c.side == OrderSide::Buy ? "short" : "long")) << c.what;
  }
  a.place("long", OrderSide::Buy, 1.0);
  auto same_side = a.try_place("r", OrderSide::Buy, 1.0, 99.0, std::nullopt, true);
  ASSERT_FALSE(same_side);
  EXPECT_EQ(same_side.error().to_string(), text("buy", "short"));
  // Nothing of the refusals was booked or reported.
  a.events();
  EXPECT_TRUE(a.open_orders().empty());
  EXPECT_DOUBLE_EQ(a.balance().available_balance, 9'900.0);
}

// Every update carries the order's exchange id, and the ids (exchange ids,
// and the client ids the trader makes) are the run's: two runs of the same
// orders report the same updates, ids included. A client id given is kept.
TEST(LocalTraderAccount, IdsAreTheRunsOwn) {
  auto run = [] {
    Account a(10'000.0);
    a.flat(0, 100.0);
    a.place("", OrderSide::Buy, 1.0);
    a.place("", OrderSide::Buy, 1.0, 95.0);
    a.place("mine", OrderSide::Sell, 1.0, std::nullopt, 90.0);
    a.place("", OrderSide::Sell, 1.0, 120.0);
    a.candle(1, 100, 100, 85, 88);
    auto late = a.try_place("", OrderSide::Sell, 1.0, 130.0);
    EXPECT_TRUE(late);
    if (late) a.cancel(late->client_order_id.str());
    return a.events();
  };
  const auto first = run();
  const auto second = run();
  std::vector<std::string> first_texts;
  std::vector<std::string> second_texts;
  std::map<std::string, std::string> exchange_ids;
  for (const auto& u : first) {
    first_texts.push_back(ent::debug_string(u));
    EXPECT_FALSE(u.exchange_order_id.empty()) << ent::debug_string(u);
    const auto [at, fresh] = exchange_ids.emplace(u.client_order_id, u.exchange_order_id);
    EXPECT_EQ(at->second, u.exchange_order_id) << "one order, one exchange id";
  }
  for (const auto& u : second) second_texts.push_back(ent::debug_string(u));
  EXPECT_EQ(first_texts, second_texts);
  EXPECT_EQ(exchange_ids.size(), 5u);  // five orders, five ids
  std::set<std::string> distinct;
  for (const auto& [client, exchange] : exchange_ids) distinct.insert(exchange);
  EXPECT_EQ(distinct.size(), 5u);
  EXPECT_TRUE(exchange_ids.contains("mine"));
}

}  // namespace
}  // namespace orvane::trader::local_trader
