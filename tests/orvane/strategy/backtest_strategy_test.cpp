// The backtest engine driven through its StatefulStrategy interface over a
// real local trader. Balances, positions and trades are worked out by hand in
// the comments.

#include "orvane/strategy/backtest_strategy.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "lx_core/runtime/block_on.hpp"
#include "orvane/trader/local/local_trader.hpp"
#include "testing/log_capture.hpp"

namespace orvane::strategy {
namespace {

namespace ent = lx_core::domain::exchanges::entities;
using ent::Exchange;
using ent::OrderSide;
using ent::OrderStatus;
using Kind = ent::OrderType::Kind;
using lx_core::runtime::block_on;
using trader::PositionData;
using trader::Trade;
using trader::TradeType;
using trader::local_trader::LocalTrader;

// Both pairs are fed by the fixture's candle topics, but the helpers trade BTC. ETH stays without
// trades, which shows how a quiet pair appears in the results.
const ent::CurrencyPair kBtc{"BTC", "USDT"};
const ent::CurrencyPair kEth{"ETH", "USDT"};
constexpr std::int64_t kStart = 1'700'000'000'000;  // ms
constexpr std::int64_t kMinute = 60'000;
// NaN makes every ordered comparison false, so a guard written as "x <= 0" would let it pass. The
// cases that use it pin down that quantities and prices are really required to be positive.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Start time of a candle in milliseconds: t(1) is 1'700'000'060'000. kMinute is 64-bit, so the
// product is computed in 64 bits.
std::int64_t t(int candle) { return kStart + candle * kMinute; }

// Builds one element of the symbol list: an array of the pair's name and its information object.
// Callers add the outer brackets and the commas between elements.
std::string symbol_info_json(const ent::CurrencyPair& pair, std::uint8_t qty_precision, std::uint8_t price_precision) {
  ent::UnifiedSymbolInfo info;
  info.symbol = pair;
  info.exchange = Exchange::BybitLinear;
  info.quantity_precision = qty_precision;
  info.price_precision = price_precision;
  return "[\"" + pair.to_string() + "\"," + ent::to_json(info) + "]";
}

// Each test gets a fresh engine with a capital of 1000 and two pairs on BybitLinear. Actions go
// through the StatefulStrategy interface, while the checks also read the trader's books directly,
// so an answer can be compared with the state behind it.
class BacktestEngineTest : public ::testing::Test {
 protected:
  // The order matters: the trader is created first and moved into the builder, symbol information
  // follows once the engine exists, and the subscription comes last but before any candle or
  // order. A fatal failure here keeps the test body from running.
  void SetUp() override {
    trader::local_trader::LocalTraderParams tp;
    tp.candle_topics = {"candles-1m-BTC/USDT-bybit", "candles-1m-ETH/USDT-bybit"};
    tp.start_date = lx_core::utils::time::UtcDateTime(std::chrono::milliseconds(kStart));
    tp.initial_capital = 1000.0;
    auto local = LocalTrader::create(tp);
    ASSERT_TRUE(local) << local.error().to_string();

    BacktestStrategyParams params;
    params.candle_topics = tp.candle_topics;
    params.initial_capital = 1000.0;
    params.api_key = "data-key";
    params.api_secret = "data-secret";
    auto built = block_on(BacktestStrategyBuilder().params(params).trader(std::move(local).value()).build());
    ASSERT_TRUE(built) << built.error().to_string();
    owned = std::move(built).value();
    engine = owned.get();

    // Three decimals for quantities and two for prices, enough for each valid value the tests
    // trade with, such as 98.5 or 101.5.
    ASSERT_TRUE(engine->initialize_symbol_info("[" + symbol_info_json(kBtc, 3, 2) + "," +
                                               symbol_info_json(kEth, 3, 2) + "]"));
    events = block_on(engine->trader_mut().subscribe_order_update(trader::SignalSender{})).value();
  }

  // Candle `n` of `pair`, without an open: a fired stop fills at its trigger.
  lx_core::Res<Unit> candle(int n, double low, double high, double close, const ent::CurrencyPair& pair = kBtc) {
    // Values travel as text, the way the engine receives them, so its parsing is exercised as
    // well. The row has no open price.
    DataRow row{{"start_time", std::to_string(t(n))},
                {"high", lx_core::fmt::f64_display(high)},
                {"low", lx_core::fmt::f64_display(low)},
                {"close", lx_core::fmt::f64_display(close)},
                {"volume", "10"}};
    // The market is always BybitLinear, even for a pair that no topic feeds; such a candle is
    // expected to be refused.
    auto r = block_on(engine->update(std::move(row), Exchange::BybitLinear, pair));
    return r;
  }

  // Like the other helpers, blocks until the engine's coroutine is done, so the effects of one
  // step can be checked on the next line. The result is returned unchecked because many tests
  // expect a refusal.
  lx_core::Res<OrderResponse> open(OpenArgs args) {
    auto r = block_on(engine->open(std::move(args)));
    return r;
  }
  lx_core::Res<OrderResponse> order(OrderParams p) {
    auto r = block_on(engine->order(std::move(p)));
    return r;
  }
  // The side names the position to close, not the trade that closes it: Buy ends a long by
  // selling, Sell ends a short by buying back.
  lx_core::Res<Unit> close(OrderSide side, double qty, bool hedge = false) {
    CloseArgs a;
    a.exchange = Exchange::BybitLinear;
    a.symbol = kBtc;
    a.side = side;
    a.quantity = qty;
    a.is_hedge_mode = hedge;
    auto r = block_on(engine->close(std::move(a)));
    return r;
  }

  // Asks about a market that has no candles here. That works because the account has one balance,
  // whichever market is named, unlike prices and orders, which are tied to the market.
  double balance() {
    return block_on(engine->get_current_available_balance(Exchange::BinanceLinear, kBtc)).value();
  }
  Position position() { return block_on(engine->position(Exchange::BybitLinear, kBtc)).value(); }
  trader::LocalTraderState books() { return engine->trader_mut().local_states(); }
  const trader::OrderPool& pool() { return books().order_pools.at(kBtc); }
  const std::vector<Trade>& trades() { return books().state.trades.at(kBtc); }
  // Counts waiting stops of BTC across the lists of the stop table. A stop order sits in this
  // table and in the pool, so tests check both to see that neither keeps a leftover.
  std::size_t stop_count() {
    std::size_t n = 0;
    for (const auto& [key, list] : books().stop_orders[kBtc]) n += list.size();
    return n;
  }

  // Takes the updates that are already queued and does not wait for more. Tests also call it just
  // to throw away earlier updates, so that the next call shows the effect of one step.
  std::vector<ent::UnifiedOrderUpdate> drain() {
    std::vector<ent::UnifiedOrderUpdate> out;
    for (auto r = events.try_recv(); r; r = events.try_recv()) out.push_back(std::move(r).value());
    return out;
  }

  // Without a limit or a stop this describes a market order when it goes through order(); tests
  // add the fields that turn it into another kind.
  static OrderParams params(OrderSide side, double qty) {
    OrderParams p;
    p.side = side;
    p.quantity = qty;
    p.symbol = kBtc;
    p.exchange = Exchange::BybitLinear;
    return p;
  }
  // A plain market entry without take-profit or stop-loss; tests set the legs they need.
  static OpenArgs open_args(OrderSide side, double qty) {
    OpenArgs a;
    a.exchange = Exchange::BybitLinear;
    a.symbol = kBtc;
    a.side = side;
    a.quantity = qty;
    return a;
  }

  // Owns the engine that the raw pointer below refers to, so the two must be replaced together.
  std::unique_ptr<BacktestStrategy> owned;
  StatefulStrategy* engine = nullptr;
  trader::OrderUpdateReceiver events;
};

// --- open ------------------------------------------------------------------------

TEST_F(BacktestEngineTest, OpenPlacesTheEntryAndSeparateProtectiveOrdersAndPairsThem) {
  // The candle gives the pair its last close of 100. Without one, orders would be refused for lack
  // of a market price.
  ASSERT_TRUE(candle(0, 99, 101, 100));
  auto a = open_args(OrderSide::Buy, 1.0);
  a.client_order_id = "entry";
  a.take_profit = 110;
  a.stop_loss = 90;
  auto r = open(a);
  ASSERT_TRUE(r) << r.error().to_string();
  // Whatever market was named, the simulated account is the Bybit one.
  EXPECT_EQ(r->exchange, Exchange::BybitLinear);
  EXPECT_EQ(r->client_order_id.str(), "entry");

  // Market Buy 1 at the close (100): 1000 - 100 = 900.
  EXPECT_DOUBLE_EQ(balance(), 900.0);
  EXPECT_EQ(position().long_, (PositionData{1.0, 100.0}));

  // The take-profit: a reduce-only limit Sell of 1 at 110.
  ASSERT_EQ(pool().size(), 2u);
  const ent::OrderRequest* tp = nullptr;
  const ent::OrderRequest* sl = nullptr;
  // Sorts the two orders by kind rather than by their order in the pool. If both were of the same
  // kind, one pointer would stay null and the assertion after the loop would stop the test before
  // it is dereferenced.
  for (const auto& [id, state] : pool()) {
    const auto& req = associated_order_param(state);
    (req.order_type.kind() == Kind::Limit ? tp : sl) = &req;
  }
  ASSERT_TRUE(tp && sl);
  EXPECT_EQ(tp->side, OrderSide::Sell);
  EXPECT_EQ(tp->price, 110.0);
  EXPECT_TRUE(tp->reduce_only);
  // The stop-loss of a long fires when the price falls.
  EXPECT_EQ(sl->order_type, ent::OrderType::stop_market(ent::Direction::Down, 90));
  EXPECT_EQ(sl->side, OrderSide::Sell);
  EXPECT_TRUE(sl->reduce_only);
  // The take-profit is a plain limit order, so just the stop-loss appears in the stop table.
  EXPECT_EQ(stop_count(), 1u);

  const auto& pairs = books().associated_orders;
  // The pair stores client order ids, and both must be found in the pool, so the record refers to
  // the orders really placed and not to ids made up on the side.
  ASSERT_EQ(pairs.size(), 1u);
  ASSERT_TRUE(pairs[0].first && pairs[0].second);
  EXPECT_EQ(pool().count(pairs[0].first->str()), 1u);
  EXPECT_EQ(pool().count(pairs[0].second->str()), 1u);

  for (const auto& ev : drain()) EXPECT_EQ(ev.exchange, Exchange::BybitLinear);

  // A fall through 90 fires the stop-loss at its trigger: C = 100,
  // profit 90 - 100 = -10: 900 + 90 = 990.
  ASSERT_TRUE(candle(1, 80, 95, 85));
  EXPECT_DOUBLE_EQ(balance(), 990.0);
  EXPECT_EQ(position().long_, (PositionData{0.0, 0.0}));
  // The price is the trigger of 90, not the candle's close of 85, and the time is that of the
  // candle that fired the stop.
  EXPECT_EQ(trades().back(), (Trade{1.0, OrderSide::Sell, 90.0, t(1), TradeType::Close}));
}

TEST_F(BacktestEngineTest, OpenWithoutProtectionRecordsNoPairAndAShortStopFiresUpwards) {
  ASSERT_TRUE(candle(0, 99, 101, 100));
  // A market entry fills at once and does not stay in the pool, and with no legs there is nothing
  // to pair.
  ASSERT_TRUE(open(open_args(OrderSide::Sell, 2.0)));
  EXPECT_TRUE(books().associated_orders.empty());

  auto a = open_args(OrderSide::Sell, 1.0);
  a.stop_loss = 105;
  ASSERT_TRUE(open(a));
  // One record after two opens confirms that the first left none. Its first half, the take-profit,
  // is empty because just a stop was asked for.
  ASSERT_EQ(books().associated_orders.size(), 1u);
  EXPECT_FALSE(books().associated_orders[0].first);
  ASSERT_EQ(pool().size(), 1u);
  // A short loses when the price rises, so its stop triggers upwards, the mirror image of the
  // long's stop.
  EXPECT_EQ(associated_order_param(pool().begin()->second).order_type,
            ent::OrderType::stop_market(ent::Direction::Up, 105));
}

// The entry is checked with its legs, as a live run checks the one order it
// sends: a leg that cannot be placed leaves no unprotected position.
TEST_F(BacktestEngineTest, AnOpenWhoseLegCannotBePlacedIsRefusedWhole) {
  ASSERT_TRUE(candle(0, 99, 101, 100));
  // Runs once with a market entry, which would fill at once, and once with a limit at 95, which
  // would wait below the close of 100. In both cases the bad take-profit must be found before the
  // entry is placed; the stop at 90 is valid.
  for (const bool limit : {false, true}) {
    auto a = open_args(OrderSide::Buy, 1.0);
    if (limit) a.limit = 95;
    a.take_profit = kNaN;
    a.stop_loss = 90;
    auto r = open(a);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Take profit must be a positive number, got NaN");
  }
  EXPECT_EQ(position().long_, (PositionData{}));
  EXPECT_TRUE(pool().empty());
  EXPECT_TRUE(books().associated_orders.empty());
  // The full 1000 shows that the limit entry did not leave its 95 reserved either.
  EXPECT_DOUBLE_EQ(balance(), 1000.0);
}

TEST_F(BacktestEngineTest, ARefusedEntryPlacesNoTakeProfitOrStopLoss) {
  ASSERT_TRUE(candle(0, 99, 101, 100));
  ASSERT_TRUE(open(open_args(OrderSide::Buy, 1.0)));  // long 1 at 100: 900 left
  // Entries the balance cannot pay, market and limit: their legs would
  // close the long already held.
  for (const std::optional<double> limit : {std::optional<double>(), std::optional<double>(99.0)}) {
    // The cost would be 20 x 100 = 2000 at market and 20 x 99 = 1980 at the limit, both far above
    // the 900 left.
    auto a = open_args(OrderSide::Buy, 20.0);
    a.limit = limit;
    a.take_profit = 101;
    a.stop_loss = 98.5;
    auto r = open(a);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("Insufficient balance"), std::string::npos) << r.error().to_string();
  }
  EXPECT_TRUE(pool().empty());
  EXPECT_EQ(stop_count(), 0u);
  EXPECT_TRUE(books().associated_orders.empty());
  // This candle spans 98 to 102 and so reaches both 101 and 98.5. Had either leg been placed, it
  // would have sold the long, which must still be 1 at 100.
  ASSERT_TRUE(candle(1, 98, 102, 100));
  EXPECT_EQ(position().long_, (PositionData{1.0, 100.0}));
}

// --- order ---------------------------------------------------------------------

TEST_F(BacktestEngineTest, OrderChoosesStopMarketOrLimitAndPricesMarketOrdersAtTheLastClose) {
  // The close of 101.5 differs from both ends of the candle, so the fill price below can come from
  // the close alone.
  ASSERT_TRUE(candle(0, 101, 102, 101.5));

  // Trigger and limit together make a stop-limit order: it waits for a fall to 100 and then buys
  // at 95 or better. With the market at 101.5 the trigger is not reached yet, so the order can be
  // looked up in the pool.
  auto stop = params(OrderSide::Buy, 1.0);
  stop.limit = 95;
  stop.stop = StopParams{100, ent::Direction::Down};
  auto r = order(stop);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->exchange, Exchange::BybitLinear);
  const auto& placed = associated_order_param(pool().at(r->client_order_id.str()));
  EXPECT_EQ(placed.order_type, ent::OrderType::stop_limit(ent::Direction::Down, 100));
  EXPECT_EQ(placed.price, 95.0);

  auto post_only = params(OrderSide::Buy, 1.0);
  // A buy at 90 lies below the market and would not fill at once, as a post-only order requires.
  post_only.limit = 90;
  post_only.is_post_only = true;
  r = order(post_only);
  ASSERT_TRUE(r);
  EXPECT_EQ(associated_order_param(pool().at(r->client_order_id.str())).time_in_force, ent::TimeInForce::PostOnly);

  // Drops the updates of the two waiting orders, so the last event read below belongs to the
  // market order.
  drain();
  ASSERT_TRUE(order(params(OrderSide::Buy, 1.0)));
  EXPECT_EQ(trades().back(), (Trade{1.0, OrderSide::Buy, 101.5, t(0), TradeType::Open}));
  auto ev = drain();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().status, OrderStatus::Filled);
  EXPECT_EQ(ev.back().exchange, Exchange::BybitLinear);
}

TEST_F(BacktestEngineTest, RefusedOrdersPlaceNothingAndKeepTheBalance) {
  // Market and limit orders before the pair's first candle are refused alike.
  auto early = order(params(OrderSide::Buy, 1.0));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().to_string(), "No market price for BTC/USDT: no candle received yet");
  // A limit order carries its own price, yet it needs a first candle just as a market order does.
  auto early_limit = params(OrderSide::Buy, 1.0);
  early_limit.limit = 95;
  EXPECT_EQ(order(early_limit).error().to_string(), "No market price for BTC/USDT: no candle received yet");
  ASSERT_TRUE(candle(0, 99, 101, 100));
  // Clears the queue so that the final check can show that the refusals below announced nothing.
  drain();

  // The call is stored as a function and runs inside the loop, so each refusal is tested against
  // the account as the earlier ones left it. The name identifies a failing row in the output.
  struct Case {
    const char* name;
    std::function<lx_core::Res<OrderResponse>()> call;
    std::string error;
  };
  // Starts from a valid market buy of 1 and applies the edit of the case, so the expected message
  // can be traced to the fields changed there.
  auto p = [](auto&& edit) {
    auto x = params(OrderSide::Buy, 1.0);
    x.exchange = Exchange::BybitLinear;
    edit(x);
    return x;
  };
  // These three call the specific engine methods directly and so reach their own argument checks.
  // Cases that use order() go through the method that picks the kind itself.
  auto market = [this](OrderParams x) { return block_on(engine->market_order(std::move(x), {}, {})); };
  auto limit = [this](OrderParams x) { return block_on(engine->limit_order(std::move(x), {}, {})); };
  auto stop = [this](OrderParams x) { return block_on(engine->stop_order(std::move(x))); };
  const StopParams trigger{95, ent::Direction::Down};
  // Messages are compared in full, which also fixes the order of the checks: a stop on
  // BitgetLinear without a trigger is refused for the trigger, and with one it is refused for the
  // market. The lambdas capture locals by reference, so they must run before this test returns.
  const std::vector<Case> cases = {
      {"market with limit", [&] { return market(p([](auto& x) { x.limit = 99; })); },
       "Limit price must be None for market orders"},
      {"market with stop", [&] { return market(p([&](auto& x) { x.stop = trigger; })); },
       "Stop price must be None for market orders"},
      {"market on another market", [&] { return market(p([](auto& x) { x.exchange = Exchange::BinanceSpot; })); },
       "Market orders are not supported on BinanceSpot"},
      {"limit without price", [&] { return limit(p([](auto&) {})); },
       "Limit price must be specified for limit orders"},
      {"limit with stop", [&] { return limit(p([&](auto& x) { x.limit = 99, x.stop = trigger; })); },
       "Stop price must be None for limit orders"},
      {"stop without trigger", [&] { return stop(p([](auto& x) { x.exchange = Exchange::BitgetLinear; })); },
       "Stop params must be specified for stop orders"},
      // The trader holds no market the run's candles do not feed.
      {"stop on Bitget", [&] { return stop(p([&](auto& x) { x.exchange = Exchange::BitgetLinear, x.stop = trigger; })); },
       "no market data for BitgetLinear BTC/USDT in this backtest: orders fill only on the markets its candle topics "
       "feed, BTC/USDT on BybitLinear"},
      {"hedge mode", [&] { return order(p([](auto& x) { x.is_hedge_mode = true; })); },
       "Hedge mode is not supported in backtest"},
      {"a market without candles", [&] { return order(p([](auto& x) { x.exchange = Exchange::OkxLinear; })); },
       "no market data for OkxLinear BTC/USDT in this backtest: orders fill only on the markets its candle topics "
       "feed, BTC/USDT on BybitLinear"},
      {"zero quantity", [&] { return order(p([](auto& x) { x.quantity = 0; })); },
       "Order quantity must be a positive number, got 0"},
      {"negative quantity", [&] { return order(p([](auto& x) { x.quantity = -1; })); },
       "Order quantity must be a positive number, got -1"},
      {"NaN quantity", [&] { return order(p([](auto& x) { x.quantity = kNaN; })); },
       "Order quantity must be a positive number, got NaN"},
      {"NaN limit", [&] { return order(p([](auto& x) { x.limit = kNaN; })); },
       "Limit price must be a positive number, got NaN"},
      {"infinite trigger", [&] { return order(p([](auto& x) { x.stop = StopParams{HUGE_VAL, ent::Direction::Up}; })); },
       "Stop trigger price must be a positive number, got inf"},
      {"a pair without candles", [&] { return order(p([](auto& x) { x.symbol = ent::CurrencyPair{"DOGE", "USDT"}; })); },
       "no market data for BybitLinear DOGE/USDT in this backtest: no candle topic of the run names DOGE/USDT"},
  };
  for (const auto& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
  }
  // Checked once after the loop: a single refusal that reserved money, queued an order or sent an
  // update would show up here.
  EXPECT_DOUBLE_EQ(balance(), 1000.0);
  EXPECT_TRUE(pool().empty());
  EXPECT_EQ(stop_count(), 0u);
  EXPECT_TRUE(drain().empty());
}

// --- cancel and close ------------------------------------------------------------

TEST_F(BacktestEngineTest, CancelGoesByClientOrderIdAndRefunds) {
  // Must exist before the cancel, since it has to catch the line written then; Info is the level
  // of that line.
  testing_support::LogCapture logs(lx_core::log::Level::Info);
  ASSERT_TRUE(candle(0, 99, 101, 100));
  auto p = params(OrderSide::Buy, 2.0);
  p.limit = 95;
  p.client_order_id = "resting";
  ASSERT_TRUE(order(p));
  // A waiting limit buy reserves its full cost at the limit price, not at the current close of
  // 100.
  EXPECT_DOUBLE_EQ(balance(), 810.0);  // 1000 - 2 x 95

  auto r = block_on(engine->cancel(Exchange::BybitLinear, kBtc, "resting"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->client_order_id.str(), "resting");
  EXPECT_DOUBLE_EQ(balance(), 1000.0);
  EXPECT_TRUE(pool().empty());

  // Searches the captured records for the line instead of expecting a position, because other
  // steps may log at this level too.
  bool logged = false;
  for (const auto& rec : logs.records())
    logged |= rec.target == "orvane::strategy::common" && rec.message == "[CANCEL] Canceling order resting" &&
              rec.level == lx_core::log::Level::Info;
  EXPECT_TRUE(logged);

  // The order is gone, so a second cancel has to fail, and above all it must not pay the 190 back
  // again.
  auto again = block_on(engine->cancel(Exchange::BybitLinear, kBtc, "resting"));
  ASSERT_FALSE(again);
  EXPECT_DOUBLE_EQ(balance(), 1000.0);
}

TEST_F(BacktestEngineTest, FullCloseEndsEveryWaitingOrderAndRefundsUnfilledEntries) {
  ASSERT_TRUE(candle(0, 99, 101, 100));
  auto a = open_args(OrderSide::Buy, 2.0);
  a.take_profit = 120;
  a.stop_loss = 90;
  ASSERT_TRUE(open(a));  // 1000 - 200 = 800
  auto entry = params(OrderSide::Buy, 1.0);
  entry.limit = 95;
  entry.client_order_id = "add";
  ASSERT_TRUE(order(entry));  // 800 - 95 = 705
  EXPECT_DOUBLE_EQ(balance(), 705.0);
  // The pool holds the take-profit, the stop-loss and the entry "add"; of these, just the
  // stop-loss is in the stop table as well.
  ASSERT_EQ(pool().size(), 3u);
  ASSERT_EQ(stop_count(), 1u);

  // A partial close leaves the pool alone: sell 1 at 100, C = 100, no profit: 805.
  ASSERT_TRUE(close(OrderSide::Buy, 1.0));
  EXPECT_DOUBLE_EQ(balance(), 805.0);
  EXPECT_EQ(pool().size(), 3u);

  // Closing the remaining 1 at 100 gives back 100 (905); the sweep ends the
  // take-profit, the stop-loss (also from the stop table) and the unfilled
  // entry, whose 95 comes back: 1000. Each end is announced once.
  const auto& pair = books().associated_orders.at(0);
  // The ids are copied as strings before the close, because the sweep removes the orders they
  // name. The drain after it drops earlier updates, so what is counted comes from the closing
  // step.
  const std::string tp = pair.first->str();
  const std::string sl = pair.second->str();
  drain();
  ASSERT_TRUE(close(OrderSide::Buy, 1.0));
  EXPECT_DOUBLE_EQ(balance(), 1000.0);
  EXPECT_EQ(position().long_, (PositionData{0.0, 0.0}));
  EXPECT_TRUE(pool().empty());
  EXPECT_EQ(stop_count(), 0u);
  // Counts per id, so an order announced twice would show as 2 instead of being hidden as it would
  // be in a set.
  std::map<std::string, int> ended;
  for (const auto& ev : drain()) {
    // Skips updates with another status, such as the fill of the closing trade itself.
    if (ev.status != OrderStatus::Cancelled) continue;
    EXPECT_EQ(ev.filled_size, 0.0);
    ++ended[ev.client_order_id];
  }
  // Comparing the whole map also rules out a cancel for any other id.
  EXPECT_EQ(ended, (std::map<std::string, int>{{tp, 1}, {sl, 1}, {"add", 1}}));

  // The swept orders can no longer fill: the take-profit would be reached
  // at 120, the stop-loss at 90.
  ASSERT_TRUE(candle(1, 80, 121, 85));
  EXPECT_DOUBLE_EQ(balance(), 1000.0);
  // The three are the opening buy of 2 and the two sells of 1. The candle also falls below 95, so
  // a leftover of the entry "add" would have filled and added a fourth.
  EXPECT_EQ(trades().size(), 3u);
  EXPECT_TRUE(drain().empty());
}

TEST_F(BacktestEngineTest, ClosingAShortBuysBackAndSweeps) {
  ASSERT_TRUE(candle(0, 99, 101, 100));
  auto a = open_args(OrderSide::Sell, 2.0);
  a.stop_loss = 110;
  ASSERT_TRUE(open(a));  // 1000 - 200 = 800
  // The high of 91 stays below the stop at 110, so the short is still open, now in profit.
  ASSERT_TRUE(candle(1, 89, 91, 90));
  // Buy back 2 at 90: C = 200, profit 200 - 180 = 20: 800 + 220 = 1020.
  ASSERT_TRUE(close(OrderSide::Sell, 2.0));
  EXPECT_DOUBLE_EQ(balance(), 1020.0);
  EXPECT_EQ(position().short_, (PositionData{0.0, 0.0}));
  // A short is closed by a Buy, recorded at the close of the second candle and with that candle's
  // time.
  EXPECT_EQ(trades().back(), (Trade{2.0, OrderSide::Buy, 90.0, t(1), TradeType::Close}));
  EXPECT_TRUE(pool().empty());
  EXPECT_EQ(stop_count(), 0u);
}

// Each refusal hits a different reason: no position, hedge mode, the wrong side and a quantity
// that is not a number. The account is compared at the end, after the one successful open in
// between.
TEST_F(BacktestEngineTest, CloseRefusesWithoutTouchingTheAccount) {
  testing_support::LogCapture logs(lx_core::log::Level::Error);
  ASSERT_TRUE(candle(0, 99, 101, 100));

  // Flat: nothing to close, refused as the exchange refuses it live, and
  // nothing logged beside the refusal.
  auto flat = close(OrderSide::Buy, 1.0);
  ASSERT_FALSE(flat);
  EXPECT_EQ(flat.error().to_string(),
            "The order for BTC/USDT on bybit_linear was not sent: a reduce-only sell needs a long position to "
            "reduce, and there is none");
  // The capture starts at Error, so this says that a refusal is reported to the caller and not
  // also logged as an error.
  EXPECT_TRUE(logs.records().empty());
  EXPECT_TRUE(trades().empty());

  // A hedge-mode entry is refused as its close is, and opens nothing.
  auto hedged_args = open_args(OrderSide::Buy, 1.0);
  hedged_args.is_hedge_mode = true;
  auto hedged = open(hedged_args);
  ASSERT_FALSE(hedged);
  EXPECT_EQ(hedged.error().to_string(), "Hedge mode is not supported in backtest");
  EXPECT_TRUE(trades().empty());
  // From here on a long of 1 exists, so the refusals that follow cannot be explained by an empty
  // account.
  ASSERT_TRUE(open(open_args(OrderSide::Buy, 1.0)));  // 900
  auto hedge = close(OrderSide::Buy, 1.0, true);
  ASSERT_FALSE(hedge);
  EXPECT_EQ(hedge.error().to_string(), "Hedge mode is not supported in backtest");
  // Closing the short of a long: there is no short to reduce, and the long
  // is left as it is.
  auto wrong = close(OrderSide::Sell, 1.0);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(),
            "The order for BTC/USDT on bybit_linear was not sent: a reduce-only buy needs a short position to reduce, "
            "and there is none");
  // There is a long to close this time, so the quantity alone is the reason for the refusal.
  auto nan = close(OrderSide::Buy, kNaN);
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().to_string(), "Order quantity must be a positive number, got NaN");

  EXPECT_DOUBLE_EQ(balance(), 900.0);
  EXPECT_EQ(position().long_, (PositionData{1.0, 100.0}));
  // The single trade is the opening buy; none of the refused closes left one.
  EXPECT_EQ(trades().size(), 1u);
}

// --- queries -------------------------------------------------------------------

TEST_F(BacktestEngineTest, QueriesAnswerFromTheSimulatedAccount) {
  // Asked before any candle arrives, yet the message speaks of the topics: a pair that no topic
  // names is told apart from one that is still waiting for its first candle.
  auto unknown = block_on(engine->get_current_price(Exchange::BybitLinear, ent::CurrencyPair{"DOGE", "USDT"}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(),
            "no market data for BybitLinear DOGE/USDT in this backtest: no candle topic of the run names DOGE/USDT");

  ASSERT_TRUE(candle(0, 99, 101, 100));
  EXPECT_EQ(block_on(engine->get_current_price(Exchange::BybitLinear, kBtc)).value(), 100.0);
  // The pair's candles come from Bybit: no other market has a price of it,
  // as none takes its orders.
  for (const auto other : {Exchange::BinanceLinear, Exchange::BybitSpot}) {
    auto elsewhere = block_on(engine->get_current_price(other, kBtc));
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error().to_string(),
              "no market data for " + std::string(ent::debug_name(other)) +
                  " BTC/USDT in this backtest: orders fill only on the markets its candle topics feed, BTC/USDT on "
                  "BybitLinear");
  }

  // Leaves one waiting order and one filled long, so the queries below have both kinds of state to
  // report.
  auto p = params(OrderSide::Buy, 1.0);
  p.limit = 95;
  p.client_order_id = "waiting";
  ASSERT_TRUE(order(p));
  ASSERT_TRUE(open(open_args(OrderSide::Buy, 1.0)));  // 1000 - 95 - 100 = 805

  // The one account's balance, labelled with the market asked about.
  for (const auto market : {Exchange::BybitLinear, Exchange::OkxLinear}) {
    auto bal = block_on(engine->get_balance_data(market, kBtc));
    ASSERT_TRUE(bal) << bal.error().to_string();
    EXPECT_EQ(bal->exchange, market);
    EXPECT_DOUBLE_EQ(bal->available_balance, 805.0);
  }

  auto open_orders = block_on(engine->get_open_orders(Exchange::BybitLinear, kBtc));
  ASSERT_TRUE(open_orders);
  // The market entry filled at once and is therefore not an open order; what remains is the limit
  // at 95.
  ASSERT_EQ(open_orders->size(), 1u);
  EXPECT_EQ((*open_orders)[0].client_order_id, "waiting");
  EXPECT_EQ((*open_orders)[0].exchange, Exchange::BybitLinear);

  auto all = block_on(engine->all_position(Exchange::BybitLinear));
  ASSERT_TRUE(all);
  // Looks for the BTC long anywhere in the list, because the answer may hold other pairs and its
  // order is not fixed here.
  bool btc_long = false;
  for (const auto& pos : *all) btc_long |= pos.symbol == kBtc && pos.long_ == PositionData{1.0, 100.0};
  EXPECT_TRUE(btc_long);

  // A market no candle topic feeds holds nothing of the pair, and a cancel
  // there is refused as an order there is; the Bybit books are untouched.
  const ent::CurrencyPair doge{"DOGE", "USDT"};
  // The combinations cover a different exchange, the spot market of the same exchange, and the
  // right market with a pair that no topic names. Position and open orders answer with an empty
  // result, while cancel fails.
  for (const auto& [market, pair] : {std::pair{Exchange::OkxLinear, kBtc}, std::pair{Exchange::BybitSpot, kBtc},
                                     std::pair{Exchange::BybitLinear, doge}}) {
    EXPECT_EQ(block_on(engine->position(market, pair)).value(), trader::local_trader::flat_position(pair));
    EXPECT_TRUE(block_on(engine->get_open_orders(market, pair)).value().empty());
    // Uses the id of an order that does exist on BybitLinear, so the refusal must come from the
    // market or pair and not from an unknown id.
    const auto cancelled = block_on(engine->cancel(market, pair, "waiting"));
    ASSERT_FALSE(cancelled);
    // rfind with position 0 tests for a prefix. Just the common start is compared, since the
    // explanation after it depends on the case.
    EXPECT_EQ(cancelled.error().to_string().rfind("no market data for " + std::string(ent::debug_name(market)) + " " +
                                                      pair.to_string() + " in this backtest: ",
                                                  0),
              0u)
        << cancelled.error().to_string();
  }
  EXPECT_TRUE(block_on(engine->all_position(Exchange::OkxLinear)).value().empty());
  // The order is still waiting after the cancels aimed at other markets and pairs.
  EXPECT_EQ(block_on(engine->get_open_orders(Exchange::BybitLinear, kBtc)).value().size(), 1u);

  EXPECT_EQ(block_on(engine->get_symbol_info(Exchange::BybitLinear, kBtc)).error().to_string().rfind(
                "symbol info inaccessible during backtest (asked for BTC/USDT on bybit_linear)", 0),
            0u);
  // Each refusal names its call.
  EXPECT_EQ(block_on(engine->get_order_detail(Exchange::BybitLinear, kBtc, "waiting")).error().to_string().rfind(
                "get_order_details is not answered in a backtest", 0),
            0u);
  EXPECT_EQ(block_on(engine->get_order_book(Exchange::BybitLinear, kBtc)).error().to_string().rfind(
                "get_order_book is not answered in a backtest", 0),
            0u);
  EXPECT_FALSE(block_on(engine->get_config()));
  // The same 805 as before the queries: none of them, refused or answered, moved money.
  EXPECT_DOUBLE_EQ(balance(), 805.0);

  const auto text = engine->debug_string();
  EXPECT_EQ(text.rfind("BacktestStrategy { params: BacktestStrategyParams {", 0), 0u) << text;
  EXPECT_EQ(text.find("data-secret"), std::string::npos);
}

TEST_F(BacktestEngineTest, SymbolInformationIsReplacedWholeOrNotAtAll) {
  // Keeps a handle on the current map. It is compared and read later, to show that an update puts
  // a new map in place and does not edit this one.
  const auto before = books().state.symbol_info;
  ASSERT_EQ(before->size(), 2u);
  // In turn: an element without its information, a valid list followed by stray text, an element
  // with a third member, and an object where a list is expected. The second would be accepted by a
  // parser that stops at the closing bracket.
  const std::string bad[] = {
      "[[\"BTC/USDT\"]]",
      "[" + symbol_info_json(kBtc, 1, 1) + "] x",
      "[[\"BTC/USDT\", {}, 3]]",
      "{}",
  };
  for (const auto& text : bad) {
    EXPECT_FALSE(engine->initialize_symbol_info(text)) << text;
    EXPECT_EQ(books().state.symbol_info, before) << text;
  }

  // A pair given twice keeps the later entry; the previous map is untouched.
  ASSERT_TRUE(engine->initialize_symbol_info("[" + symbol_info_json(kBtc, 1, 1) + ", " +
                                             symbol_info_json(kBtc, 4, 5) + "]"));
  const auto after = books().state.symbol_info;
  // One entry is left although ETH was known before: the new list replaces the old one and is not
  // merged into it.
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ(after->at(kBtc).quantity_precision, 4);
  EXPECT_EQ(before->size(), 2u);

  // Spaces around and inside the brackets are accepted, and an empty list is valid input that
  // clears the map, not an error.
  ASSERT_TRUE(engine->initialize_symbol_info(" [ ] "));
  EXPECT_TRUE(books().state.symbol_info->empty());
}

TEST_F(BacktestEngineTest, BacktestResultListsEveryPairWithItsTrades) {
  // Called before any candle. Each pair named by the topics already has an entry, so at() finds it
  // and readers of the result need no special case for a pair that never traded.
  auto empty = engine->write_backtest_result();
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->trades.size(), 2u);
  EXPECT_TRUE(empty->trades.at(kBtc).empty());
  EXPECT_TRUE(empty->trades.at(kEth).empty());

  ASSERT_TRUE(candle(0, 99, 101, 100));
  ASSERT_TRUE(open(open_args(OrderSide::Buy, 1.0)));
  ASSERT_TRUE(candle(1, 104, 106, 105));
  ASSERT_TRUE(close(OrderSide::Buy, 1.0));
  auto result = engine->write_backtest_result();
  ASSERT_TRUE(result);
  // Compares the full list, so the order of the trades, their times and the closing price of 105
  // are fixed together, and an extra trade would fail the test.
  EXPECT_EQ(result->trades.at(kBtc), (std::vector<Trade>{{1.0, OrderSide::Buy, 100.0, t(0), TradeType::Open},
                                                         {1.0, OrderSide::Sell, 105.0, t(1), TradeType::Close}}));
  EXPECT_TRUE(result->trades.at(kEth).empty());
}

// --- updates, order events, construction ---------------------------------------

TEST_F(BacktestEngineTest, BadCandleRowsAreRefusedAndChangeNothing) {
  ASSERT_TRUE(candle(0, 99, 101, 100));
  auto a = open_args(OrderSide::Buy, 1.0);
  // The stop at 95 acts as a tripwire: a refused row that was partly applied, such as the one
  // closing at 90, could fire it.
  a.stop_loss = 95;
  ASSERT_TRUE(open(a));
  // In turn: an empty row, a start time that is not a number, a close that is not a number, and a
  // row with no close.
  const DataRow rows[] = {
      {},
      {{"start_time", "soon"}, {"close", "90"}},
      {{"start_time", std::to_string(t(1))}, {"close", "ninety"}},
      {{"start_time", std::to_string(t(1))}},
  };
  for (const auto& row : rows) EXPECT_FALSE(block_on(engine->update(row, Exchange::BybitLinear, kBtc)));
  // This row is well formed, so the refusal comes from the pair, which no topic feeds. Its price
  // of 1 must not reach the BTC stop either.
  EXPECT_FALSE(candle(1, 1, 2, 1, ent::CurrencyPair{"DOGE", "USDT"}));
  // Price, balance and stop are as they were after the open: 100 from the first candle, 1000 - 100
  // = 900, and the stop still waiting.
  EXPECT_EQ(block_on(engine->get_current_price(Exchange::BybitLinear, kBtc)).value(), 100.0);
  EXPECT_DOUBLE_EQ(balance(), 900.0);
  EXPECT_EQ(stop_count(), 1u);
}

TEST_F(BacktestEngineTest, TraderErrorsOfOrderUpdatesAreLoggedAndReturned) {
  testing_support::LogCapture logs(lx_core::log::Level::Warn);
  // No order was placed in this test, so the update names an id that did not come from the engine,
  // and its status is Rejected.
  ent::UnifiedOrderUpdate u;
  u.symbol = kBtc;
  u.client_order_id = "x";
  u.order_type = Kind::Limit;
  u.status = OrderStatus::Rejected;
  auto r = block_on(engine->handle_order_update(new_request_id(), u));
  ASSERT_FALSE(r);
  ASSERT_EQ(logs.records().size(), 2u);  // the trader's own warning, then the engine's
  EXPECT_EQ(logs.records()[1].target, "orvane::strategy::backtest_strategy");
  // The logged text is built from the returned error, so the caller and the log must tell the same
  // story.
  EXPECT_EQ(logs.records()[1].message, "Failed to handle order update: " + r.error().to_string());
  EXPECT_DOUBLE_EQ(balance(), 1000.0);
}

// A missing trader is reported as an error result from build(). The second half checks the debug
// text of the parameters: the key is printed as it is, while the secret is replaced by a fixed
// mask.
TEST(BacktestStrategyBuilder, RequiresALocalTraderAndHidesTheSecret) {
  auto none = block_on(BacktestStrategyBuilder().build());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "BacktestStrategy needs a trader");

  BacktestStrategyParams p;
  p.api_key = "key-1";
  p.api_secret = "very-secret";
  p.cache_path = "/tmp/cache";
  const auto text = lx_core::fmt::debug_string(p);
  // Looks for the secret anywhere in the text, not just in its own field, so a second place that
  // printed it would be found too.
  EXPECT_EQ(text.find("very-secret"), std::string::npos);
  EXPECT_NE(text.find("api_key: \"key-1\""), std::string::npos);
  EXPECT_NE(text.find("api_secret: \"***\""), std::string::npos);
  EXPECT_NE(text.find("cache_path: Some(\"/tmp/cache\")"), std::string::npos);
}

}  // namespace
}  // namespace orvane::strategy
