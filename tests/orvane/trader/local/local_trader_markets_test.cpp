// One pair whose candles come from two markets: BTC/USDT closing near 100 on
// Bybit and near 1000 on Zoomex, ETH/USDT on Bybit only. Each market keeps
// its own price, orders, position and trades; the one balance pays for all.

#include "orvane/trader/local/local_trader.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "lx_core/fmt/debug.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "local_trader_fixture.hpp"

namespace orvane::trader::local_trader {
namespace {

namespace ent = lx_core::domain::exchanges::entities;
using ent::Exchange;
using ent::OrderSide;
using ent::OrderStatus;
using Kind = ent::OrderType::Kind;
using lx_core::runtime::block_on;

const ent::CurrencyPair kBtc{"BTC", "USDT"};
const ent::CurrencyPair kEth{"ETH", "USDT"};
constexpr Exchange kBybit = Exchange::BybitLinear;
constexpr Exchange kZoomex = Exchange::ZoomexLinear;
constexpr std::int64_t kStart = 1'700'000'000'000;  // ms
constexpr std::int64_t kMinute = 60'000;

struct Fill {
  std::string id;
  OrderStatus status;
  double price;
  Exchange exchange;
  friend bool operator==(const Fill&, const Fill&) = default;
};

void PrintTo(const Fill& f, std::ostream* os) {
  *os << f.id << " " << lx_core::fmt::debug_string(f.status) << " " << f.price << " "
      << ent::debug_name(f.exchange);
}

class TwoMarkets : public ::testing::Test {
 protected:
  void SetUp() override {
    LocalTraderParams params;
    params.candle_topics = {"candles-1m-BTC/USDT-bybit", "candles-1m-BTC/USDT-zoomex", "candles-5m-BTC/USDT-bybit",
                            "candles-1m-ETH/USDT-bybit"};
    params.start_date = lx_core::utils::time::UtcDateTime(std::chrono::milliseconds(kStart));
    params.initial_capital = 10'000.0;
    auto created = LocalTrader::create(params);
    ASSERT_TRUE(created) << created.error().to_string();
    trader = std::move(created).value();
    testing_fixture::set_symbol_info(*trader, {kBtc, kEth});
    events = block_on(trader->subscribe_order_update(SignalSender{})).value();
  }

  // Candle `n` of `pair` on `market`, ranging over [low, high].
  lx_core::Res<lx_core::Unit> candle(Exchange market, int n, double low, double high, double close,
                                     const ent::CurrencyPair& pair = kBtc) {
    CandleData c{{"start_time", std::to_string(kStart + n * kMinute)},
                 {"high", lx_core::fmt::debug_string(high)},
                 {"low", lx_core::fmt::debug_string(low)},
                 {"close", lx_core::fmt::debug_string(close)},
                 {"volume", "10"}};
    return trader->update_now(market, c, pair);
  }
  // Both markets' candle `n`: Bybit around 100, Zoomex around 1000.
  void both(int n) {
    ASSERT_TRUE(candle(kBybit, n, 99, 101, 100));
    ASSERT_TRUE(candle(kZoomex, n, 990, 1010, 1000));
  }

  // An order on `market` as the engine places it: named BybitLinear, the
  // market held in a scope.
  lx_core::Res<OrderResponse> place(Exchange market, const std::string& id, OrderSide side, ent::OrderType type,
                                    double price = 0.0, std::optional<std::string> stop = std::nullopt,
                                    const ent::CurrencyPair& pair = kBtc) {
    ent::OrderRequest o;
    o.currency_pair = pair;
    o.side = side;
    o.order_type = type;
    o.quantity = 1.0;
    o.price = price;
    o.client_order_id = ent::ClientOrderId(id);
    if (stop) o.extra_params = ent::ParamMap{{"stop_price", *stop}};
    const LocalTrader::MarketScope scope(trader.get(), market);
    return block_on(trader->place_order(kBybit, o));
  }

  Position position(Exchange market, const ent::CurrencyPair& pair = kBtc) {
    return block_on(trader->position(market, pair)).value();
  }
  double balance() { return trader->state().available_balances.back().value; }

  // The fills reported since the last call.
  std::vector<Fill> fills() {
    std::vector<Fill> out;
    for (auto r = events.try_recv(); r; r = events.try_recv())
      if (r->status == OrderStatus::Filled) out.push_back({r->client_order_id, r->status, r->price, r->exchange});
    return out;
  }

  std::unique_ptr<LocalTrader> trader;
  OrderUpdateReceiver events;
};

TEST_F(TwoMarkets, MarketOrdersFillAtTheirOwnMarketsLastClose) {
  both(0);
  ASSERT_TRUE(candle(kBybit, 1, 100, 102, 101));  // Bybit had the last candle
  ASSERT_TRUE(place(kZoomex, "zoomex-buy", OrderSide::Buy, Kind::Market));
  ASSERT_TRUE(place(kBybit, "bybit-buy", OrderSide::Buy, Kind::Market));
  ASSERT_TRUE(candle(kZoomex, 1, 1000, 1030, 1020));  // Zoomex had it
  ASSERT_TRUE(place(kBybit, "bybit-buy-2", OrderSide::Buy, Kind::Market));
  // Each fill names the market the order trades on.
  EXPECT_EQ(fills(), (std::vector<Fill>{{"zoomex-buy", OrderStatus::Filled, 1000, kZoomex},
                                        {"bybit-buy", OrderStatus::Filled, 101, kBybit},
                                        {"bybit-buy-2", OrderStatus::Filled, 101, kBybit}}));
  // Two positions, not one of 3 at a mixed price; one balance paid for both.
  EXPECT_EQ(position(kBybit).long_, (PositionData{2.0, 101.0}));
  EXPECT_EQ(position(kZoomex).long_, (PositionData{1.0, 1000.0}));
  EXPECT_DOUBLE_EQ(balance(), 10'000.0 - 1000 - 2 * 101);

  // A sell on Zoomex closes Zoomex's long at Zoomex's price.
  ASSERT_TRUE(place(kZoomex, "zoomex-sell", OrderSide::Sell, Kind::Market));
  EXPECT_EQ(fills(), (std::vector<Fill>{{"zoomex-sell", OrderStatus::Filled, 1020, kZoomex}}));
  EXPECT_EQ(position(kZoomex).long_, (PositionData{0.0, 0.0}));
  EXPECT_EQ(position(kBybit).long_, (PositionData{2.0, 101.0}));
  EXPECT_DOUBLE_EQ(balance(), 10'000.0 + 20 - 2 * 101);

  // The run's result keeps each market's trades apart; the first market's
  // trades are also the pair's trade history in the trader's state.
  orvane::statistics::Performance result;
  result.trades[kBtc] = trader->state().trades.at(kBtc);
  result.trades[kEth] = {};
  trader->split_by_market(result);
  EXPECT_EQ(result.trades.count(kBtc), 0u);
  EXPECT_EQ(result.trades.count(kEth), 1u);
  ASSERT_EQ(result.market_trades.size(), 2u);
  EXPECT_EQ(result.market_trades[0].exchange, kBybit);
  EXPECT_EQ(result.market_trades[0].trades,
            (std::vector<Trade>{{1.0, OrderSide::Buy, 101, kStart + kMinute, TradeType::Open},
                                {1.0, OrderSide::Buy, 101, kStart + kMinute, TradeType::Open}}));
  EXPECT_EQ(result.market_trades[1].exchange, kZoomex);
  EXPECT_EQ(result.market_trades[1].trades,
            (std::vector<Trade>{{1.0, OrderSide::Buy, 1000, kStart, TradeType::Open},
                                {1.0, OrderSide::Sell, 1020, kStart + kMinute, TradeType::Close}}));
}

TEST_F(TwoMarkets, RestingOrdersAreReachedOnlyByTheirOwnMarketsCandles) {
  both(0);
  // Each of these would be reached at once by the other market's prices.
  ASSERT_TRUE(place(kBybit, "bybit-sell-500", OrderSide::Sell, Kind::Limit, 500));
  ASSERT_TRUE(place(kZoomex, "zoomex-buy-500", OrderSide::Buy, Kind::Limit, 500));
  ASSERT_TRUE(place(kBybit, "bybit-stop-200", OrderSide::Buy, Kind::StopMarket, 0, "200"));
  ASSERT_TRUE(place(kZoomex, "zoomex-stop-800", OrderSide::Sell, Kind::StopMarket, 0, "800"));
  for (int n = 1; n <= 3; ++n) both(n);
  EXPECT_EQ(fills(), std::vector<Fill>{});
  auto open_on = [&](Exchange market) {
    std::vector<std::string> ids;
    const auto open = block_on(trader->get_open_orders(market, kBtc));
    for (const auto& o : open.value()) ids.push_back(o.client_order_id);
    return ids;
  };
  EXPECT_EQ(open_on(kBybit), (std::vector<std::string>{"bybit-sell-500", "bybit-stop-200"}));
  EXPECT_EQ(open_on(kZoomex), (std::vector<std::string>{"zoomex-buy-500", "zoomex-stop-800"}));

  // Bybit jumps to 210: its stop fires at the trigger; Zoomex's orders wait.
  ASSERT_TRUE(candle(kBybit, 4, 150, 210, 205));
  EXPECT_EQ(fills(), (std::vector<Fill>{{"bybit-stop-200", OrderStatus::Filled, 200, kBybit}}));
  // Zoomex falls to 450: its stop sells at its trigger, its limit buys at 500.
  ASSERT_TRUE(candle(kZoomex, 4, 450, 1000, 460));
  EXPECT_EQ(fills(), (std::vector<Fill>{{"zoomex-buy-500", OrderStatus::Filled, 500, kZoomex},
                                        {"zoomex-stop-800", OrderStatus::Filled, 800, kZoomex}}));
  EXPECT_EQ(position(kBybit).long_, (PositionData{1.0, 200.0}));
  EXPECT_EQ(position(kZoomex).long_, (PositionData{0.0, 0.0}));
  EXPECT_EQ(open_on(kBybit), (std::vector<std::string>{"bybit-sell-500"}));
  EXPECT_EQ(open_on(kZoomex), std::vector<std::string>{});
}

TEST_F(TwoMarkets, CancelsAndFullClosesTakeOnlyTheNamedMarketsOrders) {
  both(0);
  ASSERT_TRUE(place(kBybit, "bybit-wait", OrderSide::Buy, Kind::Limit, 50));
  ASSERT_TRUE(place(kZoomex, "zoomex-wait", OrderSide::Buy, Kind::Limit, 500));
  ASSERT_TRUE(place(kZoomex, "zoomex-wait-2", OrderSide::Buy, Kind::Limit, 400));
  EXPECT_DOUBLE_EQ(balance(), 10'000.0 - 50 - 500 - 400);
  // A cancel looks for the order on the market it names only, as that
  // market's exchange would.
  auto cancel = [&](Exchange market, const std::string& id) {
    const LocalTrader::MarketScope scope(trader.get(), market);
    ent::CancelOrderRequest c;
    c.currency_pair = kBtc;
    c.order_id = ent::ClientOrderId(id);
    return trader->cancel_order_now(c);
  };
  const auto elsewhere = cancel(kBybit, "zoomex-wait");
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().to_string().rfind("Failed to find order with ", 0), 0u) << elsewhere.error().to_string();
  EXPECT_DOUBLE_EQ(balance(), 10'000.0 - 50 - 500 - 400);
  ASSERT_TRUE(cancel(kZoomex, "zoomex-wait"));
  EXPECT_DOUBLE_EQ(balance(), 10'000.0 - 50 - 400);
  // Ended, it is known as such to its own market only.
  EXPECT_EQ(cancel(kBybit, "zoomex-wait").error().to_string(),
            "Failed to find order with ClientOrderId(\"zoomex-wait\") in the order pool");
  EXPECT_EQ(cancel(kZoomex, "zoomex-wait").error().to_string(),
            "Order with ClientOrderId(\"zoomex-wait\") has already been cancelled");
  {
    const LocalTrader::MarketScope scope(trader.get(), kZoomex);
    ASSERT_TRUE(trader->end_orders(kBtc));
  }
  EXPECT_TRUE(block_on(trader->get_open_orders(kZoomex, kBtc)).value().empty());
  EXPECT_EQ(block_on(trader->get_open_orders(kBybit, kBtc)).value().size(), 1u);
  EXPECT_DOUBLE_EQ(balance(), 10'000.0 - 50);
}

TEST_F(TwoMarkets, ACallNamingNoMarketWithThePairsCandlesGetsNoPrice) {
  ASSERT_TRUE(candle(kBybit, 0, 99, 101, 100));
  ASSERT_TRUE(candle(kBybit, 0, 49, 51, 50, kEth));
  const std::string no_price = no_market_price(kBtc).to_string();
  // Zoomex has had no candle yet; and an order without a market cannot tell
  // which of the two it is for.
  EXPECT_EQ(place(kZoomex, "a", OrderSide::Buy, Kind::Market).error().to_string(), no_price);
  ent::OrderRequest unnamed;
  unnamed.currency_pair = kBtc;
  unnamed.order_type = Kind::Market;
  unnamed.quantity = 1.0;
  EXPECT_EQ(trader->place_order_now(unnamed).error().to_string(), no_price);
  EXPECT_EQ(candle(Exchange::OkxLinear, 1, 1, 2, 1).error().to_string(),
            "Symbol BTC/USDT is not traded on OkxLinear by this backtest");
  EXPECT_EQ(trader->find_market(kZoomex, kBtc)->last_price, 0.0);
  EXPECT_DOUBLE_EQ(balance(), 10'000.0);
}

// A market the pair's candles do not come from takes no order of the pair,
// so it holds none: a flat position, no open orders, nothing in
// all_position, and a cancel there is refused as an order there is. What
// the pair holds on its own markets never answers for another.
TEST_F(TwoMarkets, AMarketThePairsCandlesDoNotComeFromHoldsNothingOfIt) {
  both(0);
  ASSERT_TRUE(candle(kBybit, 0, 49, 51, 50, kEth));
  ASSERT_TRUE(place(kBybit, "btc-long", OrderSide::Buy, Kind::Market));
  ASSERT_TRUE(place(kBybit, "btc-sell", OrderSide::Sell, Kind::Limit, 150));
  ASSERT_TRUE(place(kBybit, "eth-long", OrderSide::Buy, Kind::Market, 0, std::nullopt, kEth));
  ASSERT_TRUE(place(kBybit, "eth-sell", OrderSide::Sell, Kind::Limit, 60, std::nullopt, kEth));
  const double left = balance();

  const std::string btc_elsewhere = "orders fill only on the markets its candle topics feed, BTC/USDT on "
                                    "BybitLinear, ZoomexLinear";
  const std::string eth_elsewhere = "orders fill only on the markets its candle topics feed, ETH/USDT on BybitLinear";
  struct Case {
    Exchange market;
    ent::CurrencyPair pair;
    std::string order;  // a waiting order of the pair on another market
    std::string refusal;
  };
  const std::vector<Case> cases{
      {Exchange::OkxLinear, kBtc, "btc-sell", btc_elsewhere},
      {Exchange::BinanceLinear, kBtc, "btc-sell", btc_elsewhere},
      {Exchange::BybitSpot, kBtc, "btc-sell", btc_elsewhere},
      {kZoomex, kEth, "eth-sell", eth_elsewhere},
      {Exchange::OkxLinear, kEth, "eth-sell", eth_elsewhere},
  };
  for (const auto& c : cases) {
    const std::string where = std::string(ent::debug_name(c.market)) + " " + c.pair.to_string();
    EXPECT_EQ(position(c.market, c.pair), flat_position(c.pair)) << where;
    EXPECT_TRUE(block_on(trader->get_open_orders(c.market, c.pair)).value().empty()) << where;
    const std::string refusal = "no market data for " + where + " in this backtest: " + c.refusal;
    EXPECT_EQ(place(c.market, "x", OrderSide::Buy, Kind::Market, 0, std::nullopt, c.pair).error().to_string(),
              refusal);
    {
      const LocalTrader::MarketScope scope(trader.get(), c.market);
      ent::CancelOrderRequest cancel;
      cancel.currency_pair = c.pair;
      cancel.order_id = ent::ClientOrderId(c.order);
      const auto cancelled = trader->cancel_order_now(cancel);
      ASSERT_FALSE(cancelled) << where;
      EXPECT_EQ(cancelled.error().to_string(), refusal);
      EXPECT_EQ(block_on(trader->cancel_order(kBybit, cancel)).error().to_string(), refusal);
    }
  }
  // Only Bybit's own orders and positions, once each.
  EXPECT_EQ(block_on(trader->get_open_orders(kBybit, kBtc)).value().size(), 1u);
  EXPECT_EQ(block_on(trader->get_open_orders(kBybit, kEth)).value().size(), 1u);
  EXPECT_EQ(position(kBybit).long_, (PositionData{1.0, 100.0}));
  EXPECT_EQ(position(kZoomex).long_, (PositionData{0.0, 0.0}));
  EXPECT_TRUE(block_on(trader->all_position(Exchange::OkxLinear)).value().empty());
  const auto on_zoomex = block_on(trader->all_position(kZoomex)).value();
  ASSERT_EQ(on_zoomex.size(), 1u);  // BTC only: ETH trades on Bybit alone
  EXPECT_EQ(on_zoomex[0], flat_position(kBtc));
  EXPECT_EQ(block_on(trader->all_position(kBybit)).value().size(), 2u);
  EXPECT_DOUBLE_EQ(balance(), left);
  EXPECT_EQ(block_on(trader->get_balance_data(Exchange::BybitSpot, kBtc)).value().exchange, Exchange::BybitSpot);
}

// A market price of the strategy's own must be one the market offered: the
// last candle's low..high on the order's market.
TEST_F(TwoMarkets, AMarketPriceOutsideTheLastCandlesRangeIsRefused) {
  both(0);
  auto priced = [&](Exchange market, const std::string& id, OrderSide side, const std::string& price) {
    ent::OrderRequest o;
    o.currency_pair = kBtc;
    o.side = side;
    o.order_type = Kind::Market;
    o.quantity = 1.0;
    o.client_order_id = ent::ClientOrderId(id);
    o.extra_params = ent::ParamMap{{"market_price", price}};
    const LocalTrader::MarketScope scope(trader.get(), market);
    return trader->place_order_now(o);
  };
  for (const auto& [market, price, range] :
       std::vector<std::tuple<Exchange, std::string, std::string>>{{kBybit, "1", "99 to 101"},
                                                                   {kBybit, "101.5", "99 to 101"},
                                                                   {kBybit, "1000", "99 to 101"},
                                                                   {kZoomex, "100", "990 to 1010"}}) {
    const auto refused = priced(market, "off", OrderSide::Buy, price);
    ASSERT_FALSE(refused) << price;
    EXPECT_EQ(refused.error().to_string(),
              "The market_price " + price + " of the order for BTC/USDT on " +
                  std::string(ent::to_string(market)) + " is outside the last candle's range " + range +
                  ": an order fills only at a price the market offered");
  }
  EXPECT_DOUBLE_EQ(balance(), 10'000.0);
  EXPECT_TRUE(fills().empty());
  // Within the range, at its edges too, it fills there.
  ASSERT_TRUE(priced(kBybit, "low", OrderSide::Buy, "99"));
  ASSERT_TRUE(priced(kZoomex, "high", OrderSide::Buy, "1010"));
  EXPECT_EQ(fills(), (std::vector<Fill>{{"low", OrderStatus::Filled, 99, kBybit},
                                        {"high", OrderStatus::Filled, 1010, kZoomex}}));
}

// A post-only order can only make: without a limit it is refused at the
// call, as the live run refuses it before sending.
TEST_F(TwoMarkets, APostOnlyOrderWithoutALimitIsRefused) {
  both(0);
  for (const bool flag : {true, false}) {
    ent::OrderRequest o;
    o.currency_pair = kBtc;
    o.side = OrderSide::Buy;
    o.order_type = Kind::Market;
    o.quantity = 1.0;
    o.post_only = flag;
    o.time_in_force = flag ? ent::TimeInForce::GTC : ent::TimeInForce::PostOnly;
    const LocalTrader::MarketScope scope(trader.get(), kZoomex);
    const auto refused = trader->place_order_now(o);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "The post-only order for BTC/USDT on zoomex_linear was not sent: it has no limit price, and a "
              "post-only order can only make, resting at its limit, never take");
  }
  EXPECT_TRUE(fills().empty());
  EXPECT_DOUBLE_EQ(balance(), 10'000.0);
}

TEST_F(TwoMarkets, TheTradersTextShowsTheFurtherMarketsBooks) {
  both(0);
  ASSERT_TRUE(place(kZoomex, "zoomex-wait", OrderSide::Buy, Kind::Limit, 500));
  const std::string text = trader->debug_string();
  const auto at = text.find(", further_markets: {CurrencyPair { base: \"BTC\", quote: \"USDT\" }: [MarketBooks { "
                            "exchange: ZoomexLinear, market: MarketData { ");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.find("zoomex-wait", at), std::string::npos) << text;
  // The first market's tables are the pair's own.
  EXPECT_EQ(text.find("zoomex-wait"), text.find("zoomex-wait", at)) << text;
}

// The legs of a limit entry on the further market wait for that entry: a
// candle of their market reaching them before it fills changes nothing.
TEST_F(TwoMarkets, TheLegsOfALimitEntryWaitForItOnItsOwnMarket) {
  both(0);
  ASSERT_TRUE(place(kZoomex, "entry", OrderSide::Buy, Kind::Limit, 995));
  ASSERT_TRUE(place(kZoomex, "tp", OrderSide::Sell, Kind::Limit, 1005));
  ASSERT_TRUE(place(kZoomex, "sl", OrderSide::Sell, ent::OrderType::stop_market(ent::Direction::Down, 985), 0.0,
                    "985"));
  {
    const LocalTrader::MarketScope scope(trader.get(), kZoomex);
    ASSERT_TRUE(trader->attach_legs(kBtc, "entry", "tp", "sl"));
  }
  fills();
  ASSERT_TRUE(candle(kZoomex, 1, 998, 1010, 1000));  // the take-profit's price only
  EXPECT_TRUE(fills().empty());
  ASSERT_TRUE(candle(kZoomex, 2, 980, 1000, 990));  // the entry's and the stop-loss's
  EXPECT_EQ(fills(), (std::vector<Fill>{{"entry", OrderStatus::Filled, 995, kZoomex}}));
  ASSERT_TRUE(candle(kZoomex, 3, 980, 992, 985));
  EXPECT_EQ(fills(), (std::vector<Fill>{{"sl", OrderStatus::Filled, 985, kZoomex}}));
  EXPECT_EQ(position(kZoomex).long_.quantity, 0.0);
  EXPECT_EQ(position(kBybit).long_.quantity, 0.0);
}

}  // namespace
}  // namespace orvane::trader::local_trader
