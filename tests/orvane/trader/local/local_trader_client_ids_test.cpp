// A client order id names one waiting order of a pair: an order placed under
// the id of a waiting one is refused, since booking it would update the first
// (a stop under a limit buy's id filled as a buy while reported as a sell).

#include <gtest/gtest.h>

#include <string>

#include "lx_core/runtime/block_on.hpp"
#include "local_trader_fixture.hpp"
#include "orvane/trader/local/local_trader.hpp"

namespace orvane::trader::local_trader {
namespace {

namespace ent = lx_core::domain::exchanges::entities;
using ent::OrderSide;
using Kind = ent::OrderType::Kind;

constexpr std::int64_t kStart = 1'700'000'000'000;
const ent::CurrencyPair kBtc{"BTC", "USDT"};
const ent::CurrencyPair kEth{"ETH", "USDT"};

ent::OrderRequest order(const ent::CurrencyPair& pair, OrderSide side, ent::OrderType type, double quantity,
                        double price, const char* id) {
  ent::OrderRequest o;
  o.currency_pair = pair;
  o.side = side;
  o.order_type = type;
  o.quantity = quantity;
  o.price = price;
  o.client_order_id = ent::ClientOrderId(id);
  if (type.kind() == Kind::StopMarket) o.extra_params = ent::ParamMap{{"stop_price", "95"}};
  return o;
}

TEST(LocalTraderClientIds, AnOrderUnderTheIdOfAWaitingOneIsRefused) {
  auto trader = testing_fixture::make_trader({kBtc, kEth}, kStart, 1000.0);
  auto events = lx_core::runtime::block_on(trader->subscribe_order_update(SignalSender{})).value();
  auto candle = [&](const ent::CurrencyPair& pair, int n, const char* low, const char* close) {
    return trader->update_now(ent::Exchange::BybitLinear,
                              {{"start_time", std::to_string(kStart + n * 60'000)},
                               {"low", low},
                               {"high", "101"},
                               {"close", close}},
                              pair);
  };
  auto sent = [&] {
    std::size_t n = 0;
    while (events.try_recv()) ++n;
    return n;
  };
  ASSERT_TRUE(candle(kBtc, 0, "99", "100"));
  ASSERT_TRUE(candle(kEth, 0, "99", "100"));
  ASSERT_TRUE(trader->place_order_now(order(kBtc, OrderSide::Buy, Kind::Limit, 1, 90, "x")));  // 1000 - 90
  ASSERT_EQ(sent(), 1u);

  const ent::OrderRequest refused[] = {
      order(kBtc, OrderSide::Sell, Kind::Market, 2, 0, "x"),
      order(kBtc, OrderSide::Sell, ent::OrderType::stop_market(ent::Direction::Down, 95), 2, 0, "x"),
  };
  for (const auto& o : refused) {
    auto r = trader->place_order_now(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Order with ClientOrderId(\"x\") is already in the order pool");
  }
  EXPECT_EQ(sent(), 0u);
  EXPECT_TRUE(trader->stop_orders().at(kBtc).empty());
  EXPECT_DOUBLE_EQ(trader->state().available_balances.back().value, 910.0);

  // A candle through 95 and 90 fills the limit buy, and nothing else.
  ASSERT_TRUE(candle(kBtc, 1, "89", "92"));
  EXPECT_EQ(trader->state().position.at(kBtc).quantity, 1.0);
  EXPECT_DOUBLE_EQ(trader->state().available_balances.back().value, 910.0);

  // Once it has ended the id is free again, and another pair's pool is its own.
  ASSERT_TRUE(trader->place_order_now(order(kBtc, OrderSide::Buy, Kind::Limit, 1, 80, "x")));
  ASSERT_TRUE(trader->place_order_now(order(kEth, OrderSide::Buy, Kind::Limit, 1, 80, "x")));
  EXPECT_EQ(trader->order_pools().at(kBtc).count("x"), 1u);
  EXPECT_EQ(trader->order_pools().at(kEth).count("x"), 1u);
}

// A cancel by an id the market cannot take is refused as an order under it
// is, before the pool is searched; an id at the rule's edge still cancels.
TEST(LocalTraderClientIds, ACancelByAnIdTheMarketRefusesFailsAsAnOrderDoes) {
  auto trader = testing_fixture::make_trader({kBtc}, kStart, 1000.0);
  auto events = lx_core::runtime::block_on(trader->subscribe_order_update(SignalSender{})).value();
  ASSERT_TRUE(trader->update_now(ent::Exchange::BybitLinear,
                                 {{"start_time", std::to_string(kStart)}, {"low", "99"}, {"high", "101"}, {"close", "100"}},
                                 kBtc));
  auto cancel = [&](const std::string& id) {
    ent::CancelOrderRequest c;
    c.currency_pair = kBtc;
    c.order_id = ent::ClientOrderId(id);
    return trader->cancel_order_now(c);
  };
  for (const std::string& id : {std::string("my id"), std::string(37, 'x'), std::string(), std::string("a.b")}) {
    SCOPED_TRACE(id);
    auto placed = trader->place_order_now(order(kBtc, OrderSide::Buy, Kind::Limit, 1, 90, id.c_str()));
    ASSERT_FALSE(placed);
    auto cancelled = cancel(id);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().to_string(), placed.error().to_string());
    EXPECT_NE(cancelled.error().to_string().find("cannot be sent to bybit_linear: it must be 1 to 36 characters"),
              std::string::npos);
  }
  const std::string edge(36, 'x');
  ASSERT_TRUE(trader->place_order_now(order(kBtc, OrderSide::Buy, Kind::Limit, 1, 90, edge.c_str())));
  EXPECT_TRUE(cancel(edge));
  EXPECT_TRUE(trader->order_pools().at(kBtc).empty());
}

}  // namespace
}  // namespace orvane::trader::local_trader
