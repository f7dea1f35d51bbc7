// The shared order primitives over an exchange (non-local) trader: which
// unified requests each market gets, in which order, with which extra
// parameters.

#include "orvane/strategy/common.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lx_core/runtime/block_on.hpp"

namespace orvane::strategy {
namespace {

namespace ent = lx_core::domain::exchanges::entities;
using ent::Exchange;
using ent::OrderSide;
using ent::ParamMap;
using Kind = ent::OrderType::Kind;
using lx_core::runtime::block_on;

const ent::CurrencyPair kBtc{"BTC", "USDT"};

template <class T>
Task<T> refuse() {
  co_return lx_core::fail("not offered by the fake");
}

// Records every placement and cancellation.
class RecordingTrader final : public trader::StatefulTrader {
 public:
  std::vector<std::pair<Exchange, ent::OrderRequest>> placed;
  std::vector<ent::CancelOrderRequest> cancelled;

  Task<Unit> update(Exchange, trader::CandleData, ent::CurrencyPair) override { return refuse<Unit>(); }
  Task<OrderResponse> place_order(Exchange exchange, ent::OrderRequest order) override {
    const int n = static_cast<int>(placed.size());
    placed.emplace_back(exchange, order);
    OrderResponse r;
    r.exchange = exchange;
    r.client_order_id = order.client_order_id.value_or(ent::ClientOrderId("generated-" + std::to_string(n)));
    co_return r;
  }
  Task<OrderResponse> cancel_order(Exchange exchange, ent::CancelOrderRequest request) override {
    cancelled.push_back(request);
    OrderResponse r;
    r.exchange = exchange;
    r.client_order_id = *request.order_id.client_order_id();
    co_return r;
  }
  Task<trader::OrderUpdateReceiver> subscribe_order_update(trader::SignalSender) override {
    return refuse<trader::OrderUpdateReceiver>();
  }
  Task<trader::ActiveOrderReceiver> subscribe_active_order_interval() override {
    return refuse<trader::ActiveOrderReceiver>();
  }
  Task<double> get_current_available_balance(Exchange, ent::CurrencyPair) override { return refuse<double>(); }
  Task<ent::UnifiedBalance> get_balance_data(Exchange, ent::CurrencyPair) override {
    return refuse<ent::UnifiedBalance>();
  }
  Task<std::vector<Position>> all_position(Exchange) override { return refuse<std::vector<Position>>(); }
  Task<Position> position(Exchange, ent::CurrencyPair) override { return refuse<Position>(); }
  Task<std::vector<ActiveOrder>> get_open_orders(Exchange, ent::CurrencyPair) override {
    return refuse<std::vector<ActiveOrder>>();
  }
  Task<ent::UnifiedOrderBook> get_order_book(Exchange, ent::CurrencyPair) override {
    return refuse<ent::UnifiedOrderBook>();
  }
  Task<ent::UnifiedOrderUpdate> get_order_details(Exchange, ent::CurrencyPair, std::string) override {
    return refuse<ent::UnifiedOrderUpdate>();
  }
  Task<ent::UnifiedSymbolInfo> get_symbol_info(Exchange, ent::CurrencyPair) override {
    return refuse<ent::UnifiedSymbolInfo>();
  }
  std::string debug_string(bool) const override { return "RecordingTrader"; }

  trader::ActiveOrders active = std::make_shared<lx_core::sync::AsyncRwLock<std::vector<ActiveOrder>>>();
  trader::LiveState live = std::make_shared<lx_core::sync::AsyncRwLock<trader::LiveStateMap>>();

  trader::ActiveOrders get_active_orders() override { return active; }
  trader::LiveState live_state() override { return live; }
  trader::LocalTraderState local_states() override { std::abort(); }
  bool is_local() const override { return false; }
};

// An engine that runs the shared code unchanged over the recording trader.
class SharedCodeEngine final : public StatefulStrategy {
 public:
  RecordingTrader trader_;

  std::string debug_string() const override { return "SharedCodeEngine"; }
  Task<Unit> init() override { return refuse<Unit>(); }
  Task<Unit> update(DataRow, Exchange, ent::CurrencyPair) override { return refuse<Unit>(); }
  Task<Unit> handle_order_update(Uuid, const ent::UnifiedOrderUpdate&) override { return refuse<Unit>(); }
  Task<OrderResponse> market_order(OrderParams p, std::optional<double> tp, std::optional<double> sl) override {
    return common::market_order(*this, std::move(p), tp, sl);
  }
  Task<OrderResponse> limit_order(OrderParams p, std::optional<double> tp, std::optional<double> sl) override {
    return common::limit_order(*this, std::move(p), tp, sl);
  }
  Task<OrderResponse> stop_order(OrderParams p) override { return common::stop_order(*this, std::move(p)); }
  Task<OrderResponse> open(OpenArgs a) override { return common::open(*this, std::move(a)); }
  Task<OrderResponse> order(OrderParams p) override { return common::order(*this, std::move(p)); }
  Task<OrderResponse> cancel(Exchange e, ent::CurrencyPair s, std::string id) override {
    return common::cancel(*this, e, std::move(s), std::move(id));
  }
  Task<Unit> close(CloseArgs a) override { return common::close(*this, std::move(a)); }
  Task<double> get_current_price(Exchange, ent::CurrencyPair) override { return refuse<double>(); }
  Task<double> get_current_available_balance(Exchange, ent::CurrencyPair) override { return refuse<double>(); }
  Task<ent::UnifiedBalance> get_balance_data(Exchange, ent::CurrencyPair) override {
    return refuse<ent::UnifiedBalance>();
  }
  Task<Position> position(Exchange, ent::CurrencyPair) override { return refuse<Position>(); }
  Task<std::vector<Position>> all_position(Exchange) override { return refuse<std::vector<Position>>(); }
  Task<std::vector<ActiveOrder>> get_open_orders(Exchange, ent::CurrencyPair) override {
    return refuse<std::vector<ActiveOrder>>();
  }
  Task<ent::UnifiedOrderBook> get_order_book(Exchange, ent::CurrencyPair) override {
    return refuse<ent::UnifiedOrderBook>();
  }
  Task<ent::UnifiedOrderUpdate> get_order_detail(Exchange, ent::CurrencyPair, std::string) override {
    return refuse<ent::UnifiedOrderUpdate>();
  }
  Task<ent::UnifiedSymbolInfo> get_symbol_info(Exchange, ent::CurrencyPair) override {
    return refuse<ent::UnifiedSymbolInfo>();
  }
  Task<boost::json::value> get_config() override { return refuse<boost::json::value>(); }
  lx_core::Res<Unit> initialize_symbol_info(const std::string&) override { return lx_core::fail("no"); }
  lx_core::Res<Performance> write_backtest_result() override { return lx_core::fail("no"); }
  const trader::StatefulTrader& trader() const override { return trader_; }
  trader::StatefulTrader& trader_mut() override { return trader_; }
};

OrderParams buy(Exchange exchange, double qty = 1.0) {
  OrderParams p;
  p.side = OrderSide::Buy;
  p.quantity = qty;
  p.symbol = kBtc;
  p.exchange = exchange;
  return p;
}

class SharedOrderTest : public ::testing::Test {
 protected:
  SharedCodeEngine engine;
  std::vector<std::pair<Exchange, ent::OrderRequest>>& placed() { return engine.trader_.placed; }
};

TEST_F(SharedOrderTest, MarketOrdersCarryTakeProfitAndStopLossAsEachMarketTakesThem) {
  struct Case {
    Exchange exchange;
    ParamMap with_tp_sl;
  };
  const Case cases[] = {
      {Exchange::BybitLinear,
       {{"market_price", "100"}, {"takeProfit", "110"}, {"stopLoss", "90"}, {"tpslMode", "Partial"}}},
      {Exchange::ZoomexLinear,
       {{"market_price", "100"}, {"takeProfit", "110"}, {"stopLoss", "90"}, {"tpslMode", "Partial"}}},
      {Exchange::OkxLinear, {{"takeProfitPrice", "110"}, {"stopLossPrice", "90"}}},
      {Exchange::BitgetLinear, {{"presetStopSurplusPrice", "110"}, {"presetStopLossPrice", "90"}}},
  };
  for (const auto& c : cases) {
    placed().clear();
    auto p = buy(c.exchange);
    p.market_price = 100;
    ASSERT_TRUE(block_on(engine.market_order(p, 110.0, 90.0)));
    ASSERT_EQ(placed().size(), 1u);
    const auto& [exchange, req] = placed()[0];
    EXPECT_EQ(exchange, c.exchange);
    EXPECT_EQ(req.order_type.kind(), Kind::Market);
    EXPECT_EQ(req.price, 0.0);  // an exchange trader prices market orders itself
    EXPECT_EQ(req.extra_params, c.with_tp_sl) << entities::debug_name(c.exchange);
  }
  // Without take-profit and stop-loss the map is present and empty.
  placed().clear();
  ASSERT_TRUE(block_on(engine.market_order(buy(Exchange::OkxLinear), {}, {})));
  EXPECT_EQ(placed()[0].second.extra_params, ParamMap{});
}

// BinanceLinear takes a take-profit or stop-loss only as a conditional order
// of its own, which its client cannot place: an order that asks for either is
// refused before anything is placed (no position without its protection);
// without them the main order goes out alone.
TEST_F(SharedOrderTest, BinanceRefusesTakeProfitAndStopLossBeforePlacingAnything) {
  const std::string why =
      " orders: Binance USD-M takes them only through its algo-order endpoint (/fapi/v1/algoOrder), which this "
      "engine does not have";
  struct Case {
    bool limit;
    std::optional<double> take_profit;
    std::optional<double> stop_loss;
    std::string error;
  };
  const Case cases[] = {
      {false, 110.0, 90.0, "BinanceLinear takes no stop" + why},
      {false, 110.0, std::nullopt, "BinanceLinear takes no take-profit" + why},
      {true, std::nullopt, 110.0, "BinanceLinear takes no stop" + why},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    placed().clear();
    auto p = buy(Exchange::BinanceLinear);
    if (c.limit) p.limit = 100;
    auto r = block_on(c.limit ? engine.limit_order(p, c.take_profit, c.stop_loss)
                              : engine.market_order(p, c.take_profit, c.stop_loss));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_TRUE(placed().empty());
  }
  auto p = buy(Exchange::BinanceLinear);
  p.client_order_id = "mine";
  p.limit = 99;  // ignored by market orders on this market
  auto r = block_on(engine.market_order(p, std::nullopt, std::nullopt));
  ASSERT_TRUE(r);
  ASSERT_EQ(placed().size(), 1u);
  EXPECT_EQ(placed()[0].second.order_type.kind(), Kind::Market);
  EXPECT_EQ(placed()[0].second.client_order_id, ent::ClientOrderId("mine"));
  EXPECT_FALSE(placed()[0].second.extra_params);
}

TEST_F(SharedOrderTest, StopOrdersCarryTheirTriggerInTheOrderTypeAlone) {
  auto p = buy(Exchange::BinanceSpot);
  p.limit = 95;
  p.market_price = 100.25;
  p.stop = StopParams{100, ent::Direction::Down};
  ASSERT_TRUE(block_on(engine.order(p)));
  ASSERT_EQ(placed().size(), 1u);
  const auto& req = placed()[0].second;
  EXPECT_EQ(req.order_type, ent::OrderType::stop_limit(ent::Direction::Down, 100));
  EXPECT_EQ(req.price, 95.0);
  EXPECT_EQ(req.extra_params, (ParamMap{{"market_price", "100.25"}}));
}

// A live run refuses stop orders before sending anything where the exchange
// takes none on the endpoint the engine sends to, with or without a limit;
// the backtest's own stop orders are not its exchange's business.
TEST_F(SharedOrderTest, LiveStopOrdersAreRefusedWhereTheExchangeTakesNoneOnTheEngineEndpoint) {
  const std::pair<Exchange, const char*> cases[] = {
      {Exchange::KucoinSpot, "KucoinSpot takes no stop orders: KuCoin takes spot stop orders only through its "
                             "stop-order endpoint (/api/v1/stop-order), which this engine does not have"},
      {Exchange::GateIoSpot, "GateIoSpot takes no stop orders: Gate takes spot trigger orders only through "
                             "/api/v4/spot/price_orders, which this engine does not have"},
      {Exchange::GateIoInverse, "GateIoInverse takes no stop orders: Gate takes trigger orders on BTC-settled futures "
                                "only through /api/v4/futures/btc/price_orders, which this engine does not have"},
      {Exchange::ZoomexInverse, "ZoomexInverse takes no stop orders: the inverse order endpoint this engine sends to "
                                "(/private/v1/order/create/inverse) carries no trigger"},
      {Exchange::BitgetLinear, "BitgetLinear takes no stop orders: Bitget takes trigger orders only through its "
                               "plan-order endpoint (/api/v2/mix/order/place-plan-order), which this engine does not "
                               "have"},
  };
  for (const auto& [market, refusal] : cases) {
    for (const std::optional<double> limit : {std::optional<double>(), std::optional<double>(104.0)}) {
      auto p = buy(market);
      p.stop = StopParams{105, ent::Direction::Up};
      p.limit = limit;
      auto r = block_on(engine.order(p));
      ASSERT_FALSE(r) << refusal;
      EXPECT_EQ(r.error().to_string(), refusal);
      auto requests = common::order_requests(p, 100.0);
      ASSERT_FALSE(requests) << refusal;
      EXPECT_EQ(requests.error().to_string(), refusal);
    }
  }
  EXPECT_TRUE(placed().empty());
  EXPECT_FALSE(common::stop_orders_refused(Exchange::BybitInverse));
}

TEST_F(SharedOrderTest, StopMarketOrdersOfAnExchangeTraderTakeTheLastCloseOfTheLiveState) {
  auto p = buy(Exchange::BybitLinear);
  p.stop = StopParams{105, ent::Direction::Up};
  struct Case {
    std::optional<double> last_close;  // none: no trader state for the market
    std::string outcome;
  };
  const std::vector<Case> cases{
      {std::nullopt, "No REST client for bybit_linear: the exchange-keys file has no credentials for it"},
      {0.0, "No market price for BTC/USDT on BybitLinear: no candle received yet"},
      {101.5, "placed"},
  };
  for (const auto& c : cases) {
    {
      auto g = block_on(engine.trader_.live->write());
      g->clear();
      if (c.last_close) {
        auto st = trader::blank_trader_state({kBtc});
        st.market[kBtc].last_price = *c.last_close;
        (*g)[Exchange::BybitLinear] = std::move(st);
      }
    }
    placed().clear();
    auto r = block_on(engine.order(p));
    EXPECT_EQ(r ? std::string("placed") : r.error().to_string(), c.outcome);
    EXPECT_EQ(placed().size(), r ? 1u : 0u);  // never at a made-up price
  }
  EXPECT_EQ(placed()[0].second.price, 101.5);
  EXPECT_EQ(placed()[0].second.order_type, ent::OrderType::stop_market(ent::Direction::Up, 105));
}

TEST_F(SharedOrderTest, AStopMarketOrderOnAMarketNoCandleTopicFeedsNamesTheFedMarkets) {
  // Keys and a state for BybitSpot, whose candles no topic brings.
  {
    auto g = block_on(engine.trader_.live->write());
    g->clear();
    auto st = trader::blank_trader_state({kBtc});
    st.market[kBtc].last_price = 101.5;
    (*g)[Exchange::BybitSpot] = std::move(st);
  }
  placed().clear();
  auto p = buy(Exchange::BybitSpot);
  p.stop = StopParams{105, ent::Direction::Up};
  auto r = block_on(engine.order(p));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "No market price for BTC/USDT on BybitSpot: no candle topic feeds BybitSpot (candle topics feed "
            "BinanceLinear, BybitLinear, OkxLinear, ZoomexLinear and BitgetLinear); give the stop order a limit price");
  p.limit = 104;  // placed at its limit: no market price needed
  ASSERT_TRUE(block_on(engine.order(p)));
  ASSERT_EQ(placed().size(), 1u);
  EXPECT_EQ(placed()[0].second.price, 104.0);
}

TEST_F(SharedOrderTest, OpenCancelAndCloseOnAnExchangeTrader) {
  OpenArgs a;
  a.exchange = Exchange::BybitLinear;
  a.symbol = kBtc;
  a.quantity = 1.0;
  a.limit = 100;
  a.take_profit = 110;
  a.stop_loss = 90;
  ASSERT_TRUE(block_on(engine.open(a)));
  ASSERT_EQ(placed().size(), 1u);  // one order carrying both
  EXPECT_EQ(placed()[0].second.order_type.kind(), Kind::Limit);
  EXPECT_EQ(placed()[0].second.extra_params->at("takeProfit"), "110");
  {
    // The open is tracked as an active order of its market.
    auto g = engine.trader_.active->try_read();
    ASSERT_TRUE(g);
    ASSERT_EQ((**g).size(), 1u);
    EXPECT_EQ((**g)[0].exchange, Exchange::BybitLinear);
    EXPECT_EQ((**g)[0].client_order_id, "generated-0");  // the id the exchange answered with
  }

  // Close sends the requested quantity unchanged, reduce-only, opposite side.
  CloseArgs c;
  c.exchange = Exchange::BybitLinear;
  c.symbol = kBtc;
  c.side = OrderSide::Buy;
  c.quantity = 2.0;
  ASSERT_TRUE(block_on(engine.close(c)));
  const auto& closing = placed().back().second;
  EXPECT_EQ(closing.side, OrderSide::Sell);
  EXPECT_EQ(closing.quantity, 2.0);
  EXPECT_TRUE(closing.reduce_only);
  EXPECT_EQ(closing.order_type.kind(), Kind::Market);

  ASSERT_TRUE(block_on(engine.cancel(Exchange::OkxLinear, kBtc, "abc")));
  ASSERT_EQ(engine.trader_.cancelled.size(), 1u);
  EXPECT_EQ(engine.trader_.cancelled[0].order_id, ent::OrderId(ent::ClientOrderId("abc")));
  EXPECT_EQ(engine.trader_.cancelled[0].currency_pair, kBtc);
  EXPECT_FALSE(engine.trader_.cancelled[0].extra_params);
}

}  // namespace
}  // namespace orvane::strategy
