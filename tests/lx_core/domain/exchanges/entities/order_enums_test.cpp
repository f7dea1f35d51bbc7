#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "lx_core/domain/exchanges/entities/order.hpp"

namespace {

using namespace lx_core::domain::exchanges::entities;
using K = OrderType::Kind;
using X = Exchange;

std::vector<Exchange> all_exchanges() {
  std::vector<Exchange> out;
  for (std::size_t i = 0; i < kExchangeCount; ++i) out.push_back(static_cast<Exchange>(i));
  return out;
}

// Every market must be named by exactly one group of a table.
template <class Group>
void expect_partition(const std::vector<std::pair<std::vector<Exchange>, Group>>& groups) {
  std::map<Exchange, int> seen;
  for (const auto& [markets, _] : groups)
    for (auto x : markets) ++seen[x];
  for (auto x : all_exchanges()) EXPECT_EQ(seen[x], 1) << "market " << static_cast<int>(x);
}

// Members with a trigger get an odd one, which must never show.
const std::array<OrderType, 11> kAllTypes{
    OrderType(K::Market),
    OrderType(K::Limit),
    OrderType::stop_market(Direction::Down, 27000.5),
    OrderType::stop_limit(Direction::Up, -1.25),
    OrderType(K::LimitMaker),
    OrderType(K::BlockTrade),
    OrderType(K::BlockTradeLimit),
    OrderType(K::TakeProfit),
    OrderType(K::TakeProfitMarket),
    OrderType(K::BinanceStopLimit),
    OrderType(K::BinanceStopMarket),
};

using TypeRow = std::array<const char*, 11>;  // texts of kAllTypes, in order

TEST(OrderTypeFormat, EveryMarketAndMember) {
  const TypeRow binance_spot{"MARKET",     "LIMIT",           "STOP_MARKET", "STOP",
                             "LIMIT_MAKER", "BLOCKTRADE",     "BLOCKTRADELIMIT",
                             "TAKE_PROFIT", "TAKE_PROFIT_MARKET", "STOPLIMIT", "STOPMARKET"};
  const TypeRow binance_other{"MARKET",     "LIMIT",           "STOP_MARKET", "STOP",
                              "LIMITMAKER", "BLOCKTRADE",      "BLOCKTRADELIMIT",
                              "TAKE_PROFIT", "TAKE_PROFIT_MARKET", "STOPLIMIT", "STOPMARKET"};
  const TypeRow zoomex{"Market",     "Limit",      "Market",           "Limit",     "LimitMaker", "BlockTrade",
                       "BlockTradeLimit", "TakeProfit", "TakeProfitMarket", "StopLimit", "StopMarket"};
  const TypeRow okx{"market",     "limit",      "conditional",      "conditional", "limitmaker", "blocktrade",
                    "blocktradelimit", "takeprofit", "takeprofitmarket", "stoplimit", "stopmarket"};
  const TypeRow kucoin{"market",     "limit",      "market",           "limit",     "limitmaker", "blocktrade",
                       "blocktradelimit", "takeprofit", "takeprofitmarket", "stoplimit", "stopmarket"};
  const TypeRow lower{"market",     "limit",      "stopmarket",       "stoplimit", "limitmaker", "blocktrade",
                      "blocktradelimit", "takeprofit", "takeprofitmarket", "stoplimit", "stopmarket"};
  const TypeRow upper{"MARKET",     "LIMIT",      "STOPMARKET",       "STOPLIMIT", "LIMITMAKER", "BLOCKTRADE",
                      "BLOCKTRADELIMIT", "TAKEPROFIT", "TAKEPROFITMARKET", "STOPLIMIT", "STOPMARKET"};
  const TypeRow plain{"Market",     "Limit",      "StopMarket",       "StopLimit", "LimitMaker", "BlockTrade",
                      "BlockTradeLimit", "TakeProfit", "TakeProfitMarket", "StopLimit", "StopMarket"};

  const std::vector<std::pair<std::vector<Exchange>, TypeRow>> groups{
      {{X::BinanceSpot, X::BinanceSpotMargin}, binance_spot},
      {{X::BinanceLinear, X::BinanceInverse, X::BinanceOption}, binance_other},
      {{X::ZoomexLinear, X::ZoomexInverse}, zoomex},
      {{X::OkxSpot, X::OkxLinear, X::OkxInverse, X::OkxOption, X::OkxSpotMargin}, okx},
      {{X::KucoinSpot, X::KucoinLinear, X::KucoinInverse, X::KucoinSpotMargin}, kucoin},
      {{X::GateIoSpot, X::GateIoSpotMargin}, lower},
      {{X::ParadigmFutureSpreadDashboard, X::MexcSpot}, upper},
      {{X::BybitSpot, X::BybitLinear, X::BybitOption, X::BybitCopyTrade, X::BybitInverse, X::BybitSpotMargin,
        X::ZoomexCopyTrade, X::ZoomexSpot, X::GateIoLinear, X::GateIoInverse, X::GateIoOption, X::BitmartSpot,
        X::BitmartSpotMargin, X::BitmartLinear, X::BitmartInverse, X::MexcLinear, X::MexcInverse, X::GmexSpot,
        X::ApexProLinear, X::BitgetSpot, X::BitgetLinear, X::BitgetInverse},
       plain},
  };
  expect_partition(groups);
  for (const auto& [markets, row] : groups)
    for (auto x : markets)
      for (std::size_t i = 0; i < kAllTypes.size(); ++i)
        EXPECT_EQ(kAllTypes[i].to_exchange_format(x), row[i])
            << "market " << static_cast<int>(x) << ", member " << kAllTypes[i].debug_string();
}

TEST(OrderTypeFormat, TriggerNeverShows) {
  for (auto x : all_exchanges()) {
    EXPECT_EQ(OrderType::stop_market(Direction::Up, 1.0).to_exchange_format(x),
              OrderType::stop_market(Direction::Down, 99.0).to_exchange_format(x));
    EXPECT_EQ(OrderType::stop_limit(Direction::Up, 1.0).to_exchange_format(x),
              OrderType(K::StopLimit).to_exchange_format(x));
  }
}

TEST(OrderTypeText, PlainAndDebugTexts) {
  struct Case {
    OrderType type;
    const char* plain;
    const char* debug;
  };
  const Case cases[] = {
      {K::Market, "Market", "Market"},
      {K::BlockTradeLimit, "BlockTradeLimit", "BlockTradeLimit"},
      {K::BinanceStopLimit, "StopLimit", "BinanceStopLimit"},
      {K::BinanceStopMarket, "StopMarket", "BinanceStopMarket"},
      {OrderType::stop_market(Direction::Up, 27000.5), "StopMarket",
       "StopMarket { trigger_direction: Up, trigger_price: 27000.5 }"},
      {OrderType::stop_limit(Direction::Down, 27000.0), "StopLimit",
       "StopLimit { trigger_direction: Down, trigger_price: 27000.0 }"},
      {K::StopLimit, "StopLimit", "StopLimit { trigger_direction: Up, trigger_price: 0.0 }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.type.to_string(), c.plain);
    EXPECT_EQ(c.type.debug_string(), c.debug);
  }
  EXPECT_EQ(OrderType::stop_market(Direction::Down, 1.5).debug_string(true),
            "StopMarket {\n    trigger_direction: Down,\n    trigger_price: 1.5,\n}");
  EXPECT_EQ(OrderType(K::Limit).debug_string(true), "Limit");
}

TEST(OrderTypeText, TriggerPriceForms) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},         {-0.0, "-0.0"},     {1.0, "1.0"},       {0.1, "0.1"},
      {0.0001, "0.0001"},   {1e-5, "1e-5"},     {1.5e-7, "1.5e-7"}, {-2.5e-5, "-2.5e-5"},
      {1e15, "1000000000000000.0"},             {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},       {2.5e16, "2.5e16"}, {123.456, "123.456"}, {0.3, "0.3"},
      {5e-324, "5e-324"},   {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::nan(""), "NaN"}, {inf, "inf"},      {-inf, "-inf"},
  };
  for (const auto& [price, text] : cases)
    EXPECT_EQ(OrderType::stop_market(Direction::Up, price).debug_string(),
              std::string("StopMarket { trigger_direction: Up, trigger_price: ") + text + " }");
}

TEST(OrderTypeEquality, MemberAndTrigger) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto sm = [](Direction d, double p) { return OrderType::stop_market(d, p); };
  struct Case {
    OrderType a, b;
    bool equal;
  };
  const Case cases[] = {
      {sm(Direction::Up, 100.0), sm(Direction::Up, 100.0), true},
      {sm(Direction::Up, 100.0), sm(Direction::Down, 100.0), false},
      {sm(Direction::Up, 100.0), sm(Direction::Up, 100.5), false},
      {sm(Direction::Up, 100.0), OrderType::stop_limit(Direction::Up, 100.0), false},
      {sm(Direction::Up, 100.0), K::BinanceStopMarket, false},
      {sm(Direction::Up, nan), sm(Direction::Up, nan), false},
      {OrderType::stop_limit(Direction::Down, nan), OrderType::stop_limit(Direction::Down, nan), false},
      {sm(Direction::Up, 0.0), sm(Direction::Up, -0.0), true},
      {K::Market, K::Market, true},
      {K::Market, K::Limit, false},
      {K::BinanceStopLimit, K::StopLimit, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.a.debug_string() << " vs " << c.b.debug_string();
    EXPECT_EQ(c.b == c.a, c.equal);
    EXPECT_EQ(c.a != c.b, !c.equal);
  }
  // A value holding NaN is unequal even to itself.
  const OrderType self = sm(Direction::Down, nan);
  EXPECT_FALSE(self == self);
}

TEST(OrderSideFormat, EveryMarket) {
  const std::vector<std::pair<std::vector<Exchange>, std::pair<const char*, const char*>>> groups{
      {{X::OkxSpot, X::OkxLinear, X::OkxInverse, X::OkxOption, X::OkxSpotMargin, X::KucoinSpot, X::KucoinLinear,
        X::KucoinInverse, X::KucoinSpotMargin, X::GateIoSpot, X::GateIoSpotMargin, X::BitmartSpot,
        X::BitmartSpotMargin},
       {"buy", "sell"}},
      {{X::BinanceSpot, X::BinanceLinear, X::BinanceInverse, X::BinanceOption, X::BinanceSpotMargin, X::MexcSpot},
       {"BUY", "SELL"}},
      {{X::BybitSpot, X::BybitLinear, X::BybitOption, X::BybitCopyTrade, X::BybitInverse, X::BybitSpotMargin,
        X::ZoomexLinear, X::ZoomexCopyTrade, X::ZoomexInverse, X::ZoomexSpot, X::GateIoLinear, X::GateIoInverse,
        X::GateIoOption, X::ParadigmFutureSpreadDashboard, X::BitmartLinear, X::BitmartInverse, X::MexcLinear,
        X::MexcInverse, X::GmexSpot, X::ApexProLinear, X::BitgetSpot, X::BitgetLinear, X::BitgetInverse},
       {"Buy", "Sell"}},
  };
  expect_partition(groups);
  for (const auto& [markets, texts] : groups)
    for (auto x : markets) {
      EXPECT_EQ(to_exchange_format(OrderSide::Buy, x), texts.first) << static_cast<int>(x);
      EXPECT_EQ(to_exchange_format(OrderSide::Sell, x), texts.second) << static_cast<int>(x);
    }
}

TEST(TimeInForceFormat, EveryMarket) {
  using T = TimeInForce;
  using Row = std::array<const char*, 5>;  // GTC, IOC, FOK, PostOnly, UNKNOWN
  std::vector<Exchange> others;
  for (auto x : all_exchanges())
    if (x != X::BinanceSpot && x != X::BinanceLinear && x != X::BinanceInverse &&
        x != X::ParadigmFutureSpreadDashboard)
      others.push_back(x);
  const std::vector<std::pair<std::vector<Exchange>, Row>> groups{
      {{X::BinanceSpot, X::BinanceLinear, X::BinanceInverse}, {"GTC", "IOC", "FOK", "GTX", "UNKNOWN"}},
      {{X::ParadigmFutureSpreadDashboard},
       {"GOOD_TILL_CANCELED", "IMMEDIATE_OR_CANCEL", "FOK", "GOOD_TILL_CANCELED", "UNKNOWN"}},
      {others, {"GTC", "IOC", "FOK", "PostOnly", "UNKNOWN"}},
  };
  const T members[] = {T::GTC, T::IOC, T::FOK, T::PostOnly, T::UNKNOWN};
  for (const auto& [markets, row] : groups)
    for (auto x : markets)
      for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ(to_exchange_format(members[i], x), row[i]) << static_cast<int>(x) << " " << i;
  EXPECT_EQ(to_exchange_format(T::PostOnly, X::BinanceOption), "PostOnly");
  EXPECT_EQ(to_exchange_format(T::PostOnly, X::BinanceSpotMargin), "PostOnly");
}

TEST(SpotMarginTypeFormat, OnlyOkxBorrowsAutomatically) {
  for (auto x : all_exchanges())
    EXPECT_EQ(to_exchange_format(SpotMarginType::AutoBorrow, x), x == X::OkxSpotMargin ? "auto_borrow" : "true");
}

TEST(OrderEnumTexts, PlainAndDebugTexts) {
  EXPECT_EQ(as_string(Direction::Up), "up");
  EXPECT_EQ(as_string(Direction::Down), "down");
  EXPECT_EQ(debug_string(Direction::Down), "Down");
  EXPECT_EQ(to_string(OrderSide::Sell), "Sell");
  EXPECT_EQ(debug_string(OrderSide::Buy), "Buy");
  EXPECT_EQ(to_string(TimeInForce::PostOnly), "PostOnly");
  EXPECT_EQ(debug_string(TimeInForce::UNKNOWN), "UNKNOWN");
  EXPECT_EQ(debug_string(OrderStatus::PartiallyFilledCancelled), "PartiallyFilledCancelled");
  EXPECT_EQ(debug_string(OrderStatus::UselessStatus), "UselessStatus");
}

// The one-byte ordinals are part of the stored form and must not move.
TEST(OrderEnumTexts, OrdinalsAreFixed) {
  static_assert(sizeof(OrderSide) == 1 && sizeof(OrderStatus) == 1 && sizeof(TimeInForce) == 1);
  static_assert(static_cast<int>(K::BinanceStopMarket) == 10);
  static_assert(static_cast<int>(OrderStatus::UselessStatus) == 13);
  static_assert(static_cast<int>(TimeInForce::UNKNOWN) == 4);
  static_assert(static_cast<int>(TriggerByType::UNKNOWN) == 3);
  // Every member has a debug name, in declaration order.
  const auto& names = lx_core::serde::EnumInfo<OrderStatus>::names;
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(static_cast<std::size_t>(names[i].first), i);
  const auto& kinds = lx_core::serde::EnumInfo<K>::names;
  for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(static_cast<std::size_t>(kinds[i].first), i);
}

}  // namespace
