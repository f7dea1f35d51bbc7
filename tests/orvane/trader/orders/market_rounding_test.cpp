// The rounding both traders send and fill orders at.

#include "orvane/trader/orders/market_rounding.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace orvane::trader::market_rounding {
namespace {

namespace ent = lx_core::domain::exchanges::entities;
using ent::OrderSide;
using ent::OrderType;

TEST(MarketRounding, LimitsGoToTheTickInTheirSidesFavourTriggersTowardZero) {
  struct Case {
    const char* name;
    double value;
    std::uint32_t precision;
    double buy, sell, trigger;
  };
  // The decimal digits decide: 0.29 is no binary fraction below 0.29 here.
  const Case cases[] = {
      {"off the tick", 40100.05, 1, 40100.0, 40100.1, 40100.0},
      {"on the tick", 40100.1, 1, 40100.1, 40100.1, 40100.1},
      {"decimal digits, not binary", 0.29, 1, 0.2, 0.3, 0.2},
      {"whole ticks", 35041.8, 0, 35041.0, 35042.0, 35041.0},
      {"finer than the tick", 38957.39, 1, 38957.3, 38957.4, 38957.3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(limit_price(c.value, OrderSide::Buy, c.precision).value(), c.buy);
    EXPECT_EQ(limit_price(c.value, OrderSide::Sell, c.precision).value(), c.sell);
    EXPECT_EQ(trigger_price(c.value, c.precision).value(), c.trigger);
  }
  EXPECT_EQ(quantity(0.0019, 3).value(), 0.001);
  EXPECT_EQ(quantity(0.0004, 3).value(), 0.0);
  EXPECT_FALSE(limit_price(std::numeric_limits<double>::quiet_NaN(), OrderSide::Sell, 1));
}

ent::OrderRequest request(OrderSide side, double price, OrderType type, ent::ParamMap extra = {}) {
  ent::OrderRequest r;
  r.side = side;
  r.price = price;
  r.order_type = type;
  r.quantity = 1;
  r.extra_params = std::move(extra);
  return r;
}

TEST(MarketRounding, AnOrderIsSentWithEachPriceByItsRule) {
  // A buy stop-limit: its limit down, its trigger toward zero.
  auto stop = request(OrderSide::Buy, 40060.05, OrderType::stop_limit(ent::Direction::Up, 40050.09));
  ASSERT_TRUE(round_prices(stop, 1));
  EXPECT_EQ(stop.price, 40060.0);
  EXPECT_EQ(stop.order_type, OrderType::stop_limit(ent::Direction::Up, 40050.0));

  // The take-profit is taken by the other side: a long's (a sell) goes up,
  // a short's (a buy) down; a stop-loss is a trigger. Other keys and texts
  // that are no number stay as they are.
  struct Case {
    OrderSide side;
    const char* take_profit_key;
    const char* stop_loss_key;
    std::string take_profit, stop_loss;
  };
  const Case cases[] = {
      {OrderSide::Buy, "takeProfit", "stopLoss", "40100.1", "39900"},
      {OrderSide::Sell, "takeProfitPrice", "stopLossPrice", "40100", "39900"},
      {OrderSide::Buy, "presetStopSurplusPrice", "presetStopLossPrice", "40100.1", "39900"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.take_profit_key);
    auto entry = request(c.side, 40000.05, OrderType(OrderType::Kind::Limit),
                         {{c.take_profit_key, "40100.05"}, {c.stop_loss_key, "39900.05"}, {"tpslMode", "Partial"}});
    ASSERT_TRUE(round_prices(entry, 1));
    EXPECT_EQ(entry.price, c.side == OrderSide::Buy ? 40000.0 : 40000.1);
    EXPECT_EQ(entry.extra_params->at(c.take_profit_key), c.take_profit);
    EXPECT_EQ(entry.extra_params->at(c.stop_loss_key), c.stop_loss);
    EXPECT_EQ(entry.extra_params->at("tpslMode"), "Partial");
  }
  auto unreadable = request(OrderSide::Buy, 1, OrderType(OrderType::Kind::Market), {{"takeProfit", "abc"}});
  ASSERT_TRUE(round_prices(unreadable, 1));
  EXPECT_EQ(unreadable.extra_params->at("takeProfit"), "abc");

  // A price the decimals cannot hold fails the order, which keeps every
  // price it had.
  auto huge = request(OrderSide::Buy, 100.09, OrderType::stop_market(ent::Direction::Up, 100.05), {{"stopLoss", "1e30"}});
  EXPECT_FALSE(round_prices(huge, 1));
  EXPECT_EQ(huge.price, 100.09);
  EXPECT_EQ(huge.order_type.trigger_price(), 100.05);
  EXPECT_EQ(huge.extra_params->at("stopLoss"), "1e30");
}

// A price the market would read as 0 after rounding is refused, naming it;
// one that keeps a tick, and a market order's reference price, are not.
TEST(MarketRounding, APriceThatRoundsToNothingIsRefused) {
  struct Case {
    const char* name;
    ent::OrderRequest order;
    const char* says;  // empty: sent
  };
  const Case cases[] = {
      {"buy limit below the tick", request(OrderSide::Buy, 0.01, OrderType(OrderType::Kind::Limit)),
       "the limit price 0.01 rounds to 0 at the market's 1 price decimals"},
      {"sell limit goes up to the tick", request(OrderSide::Sell, 0.01, OrderType(OrderType::Kind::Limit)), ""},
      {"stop-limit's limit", request(OrderSide::Buy, 0.04, OrderType::stop_limit(ent::Direction::Up, 5)),
       "the limit price 0.04 rounds to 0"},
      {"trigger", request(OrderSide::Sell, 5, OrderType::stop_market(ent::Direction::Down, 0.09)),
       "the trigger price 0.09 rounds to 0"},
      {"a short's take-profit", request(OrderSide::Sell, 5, OrderType(OrderType::Kind::Limit), {{"takeProfit", "0.05"}}),
       "the take-profit 0.05 rounds to 0"},
      {"stop-loss", request(OrderSide::Buy, 5, OrderType(OrderType::Kind::Market), {{"stopLossPrice", "0.01"}}),
       "the stop-loss 0.01 rounds to 0"},
      {"a market order's reference", request(OrderSide::Buy, 0.01, OrderType(OrderType::Kind::Market)), ""},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = c.order;
    auto r = round_prices(c.order, 1);
    if (*c.says == '\0') {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string().rfind(c.says, 0), 0u) << r.error().to_string();
    EXPECT_EQ(c.order.price, before.price);
    EXPECT_EQ(c.order.extra_params, before.extra_params);
  }
}

// A post-only order can only make: one without a limit price is refused
// before it is sent, whichever way it asks to be post-only; one with a
// limit goes on to the market.
TEST(MarketRounding, APostOnlyOrderNeedsALimitPrice) {
  ent::UnifiedSymbolInfo info;
  info.quantity_precision = 3;
  info.price_precision = 1;
  struct Case {
    OrderType type;
    bool refused;
  };
  const Case cases[] = {
      {OrderType(OrderType::Kind::Market), true},
      {OrderType::stop_market(ent::Direction::Up, 120), true},
      {OrderType(OrderType::Kind::Limit), false},
      {OrderType::stop_limit(ent::Direction::Up, 120), false},
  };
  for (const auto& c : cases) {
    for (const bool flag : {true, false}) {
      SCOPED_TRACE(c.type.to_string() + (flag ? " post_only" : " TimeInForce::PostOnly"));
      auto order = request(OrderSide::Buy, 110, c.type);
      order.currency_pair = ent::CurrencyPair{"BTC", "USDT"};
      order.post_only = flag;
      order.time_in_force = flag ? ent::TimeInForce::GTC : ent::TimeInForce::PostOnly;
      const auto r = check_order(ent::Exchange::BybitLinear, info, order, std::nullopt);
      if (!c.refused) {
        EXPECT_TRUE(r) << r.error().to_string();
        continue;
      }
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(),
                "The post-only order for BTC/USDT on bybit_linear was not sent: it has no limit price, and a "
                "post-only order can only make, resting at its limit, never take");
    }
  }
  // Not post-only, a market order passes.
  auto plain = request(OrderSide::Buy, 110, OrderType(OrderType::Kind::Market));
  plain.currency_pair = ent::CurrencyPair{"BTC", "USDT"};
  EXPECT_TRUE(check_order(ent::Exchange::BybitLinear, info, plain, std::nullopt));
}

// A quantity or price too large for the decimals is refused naming which
// figure it is, the pair and the market, as the other refusals do.
TEST(MarketRounding, AFigureTheDecimalsCannotHoldNamesItsFieldPairAndMarket) {
  ent::UnifiedSymbolInfo info;
  info.quantity_precision = 3;
  info.price_precision = 1;
  struct Case {
    const char* name;
    ent::OrderRequest order;
    const char* starts;  // the refusal's start, up to the decimal type's own words
  };
  auto sized = [](ent::OrderRequest r, double quantity) {
    r.quantity = quantity;
    return r;
  };
  const ent::OrderType limit(OrderType::Kind::Limit);
  const Case cases[] = {
      {"quantity", sized(request(OrderSide::Buy, 40000, limit), 1e30),
       "The quantity is invalid: 1e30 BTC/USDT on bybit_linear cannot be held at the "
       "market's 3 decimals: "},
      {"limit price", request(OrderSide::Sell, 1e30, limit),
       "The price is invalid for BTC/USDT on bybit_linear: the limit price 1e30 cannot be "
       "held at the market's 1 price decimals: "},
      {"trigger", request(OrderSide::Buy, 0, OrderType::stop_market(ent::Direction::Up, 1e30)),
       "The price is invalid for BTC/USDT on bybit_linear: the trigger price 1e30 "},
      {"take-profit", request(OrderSide::Buy, 40000, limit, {{"takeProfit", "1e30"}}),
       "The price is invalid for BTC/USDT on bybit_linear: the take-profit 1e30 "},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    c.order.currency_pair = ent::CurrencyPair("BTC", "USDT");
    const auto before = c.order;
    auto r = check_order(ent::Exchange::BybitLinear, info, c.order, std::nullopt);
    ASSERT_FALSE(r);
    const std::string text = r.error().to_string();
    EXPECT_EQ(text.rfind(c.starts, 0), 0u) << text;
    EXPECT_NE(text.find("could not convert 1e+30 into the decimal type"), std::string::npos) << text;
    EXPECT_EQ(c.order.quantity, before.quantity);
    EXPECT_EQ(c.order.price, before.price);
  }
}

}  // namespace
}  // namespace orvane::trader::market_rounding
