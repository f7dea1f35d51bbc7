#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "lx_core/domain/exchanges/entities/balance.hpp"
#include "lx_core/domain/exchanges/entities/position.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_core/serde/read.hpp"

namespace lx_core::domain::exchanges::entities {
namespace {

using namespace std::chrono_literals;

TEST(PositionEnums, OrdinalsAreFixed) {
  EXPECT_EQ(static_cast<int>(PositionSide::Closed), 0);
  EXPECT_EQ(static_cast<int>(PositionSide::OneWayLong), 1);
  EXPECT_EQ(static_cast<int>(PositionSide::OneWayShort), 2);
  EXPECT_EQ(static_cast<int>(PositionSide::HedgeLong), 3);
  EXPECT_EQ(static_cast<int>(PositionSide::HedgeShort), 4);
  EXPECT_EQ(static_cast<int>(PositionMargin::Cross), 0);
  EXPECT_EQ(static_cast<int>(PositionMargin::Isolated), 1);
  EXPECT_EQ(sizeof(PositionSide), 1u);
}

TEST(OneWayPositionSide, SignOfNetQuantityGivesTheSide) {
  EXPECT_EQ(one_way_position_side(0.25), PositionSide::OneWayLong);
  EXPECT_EQ(one_way_position_side(-3.0), PositionSide::OneWayShort);
  EXPECT_EQ(one_way_position_side(0.0), PositionSide::Closed);
  EXPECT_EQ(one_way_position_side(-0.0), PositionSide::Closed);
  EXPECT_EQ(one_way_position_side(std::numeric_limits<double>::quiet_NaN()), PositionSide::Closed);
}

TEST(PositionSide, ReadsOnlyItsMemberNames) {
  EXPECT_EQ(*serde::from_str<PositionSide>("\"HedgeShort\""), PositionSide::HedgeShort);
  auto r = serde::from_str<PositionMargin>("\"cross\"");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "unknown variant `cross`, expected `Cross` or `Isolated` at line 1 column 7");
}

TEST(UnifiedPosition, DebugFormShowsOptionalFigures) {
  UnifiedPosition p;
  p.symbol = CurrencyPair("BTC", "USDT");
  p.quantity = 0.5;
  p.value = 15000.0;
  p.entry_price = 30000.0;
  p.unrealized_pnl = -12.5;
  p.liquidation_price = 20000.0;
  p.position_side = PositionSide::HedgeShort;
  p.initial_margin = 1500.0;
  p.leverage = 10.0;
  p.exchange = Exchange::BybitLinear;
  EXPECT_EQ(fmt::debug_string(p),
            "UnifiedPosition { symbol: CurrencyPair { base: \"BTC\", quote: \"USDT\" }, quantity: 0.5, "
            "value: 15000.0, entry_price: 30000.0, cumulative_realized_pnl: None, unrealized_pnl: -12.5, "
            "liquidation_price: 20000.0, position_side: HedgeShort, margin: None, initial_margin: 1500.0, "
            "leverage: 10.0, exchange: BybitLinear, updated_time: None }");
  p.cumulative_realized_pnl = 3.0;
  p.margin = PositionMargin::Isolated;
  p.updated_time = utils::time::UtcDateTime(86'400'000ms);
  const std::string text = fmt::debug_string(p);
  EXPECT_NE(text.find("cumulative_realized_pnl: Some(3.0)"), std::string::npos) << text;
  EXPECT_NE(text.find("margin: Some(Isolated)"), std::string::npos) << text;
  EXPECT_NE(text.find("updated_time: Some(1970-01-02T00:00:00Z) }"), std::string::npos) << text;
}

TEST(UnifiedBalance, FoundByExactCoin) {
  const std::vector<UnifiedBalance> balances = {
      {"usdt", 1.0, 1.0, {}, {}, {}, {}, {}, Exchange::BybitLinear},
      {"USDT", 100.0, 80.0, 20.0, {}, {}, {}, 100.0, Exchange::BybitLinear},
      {"USDT", 5.0, 5.0, {}, {}, {}, {}, {}, Exchange::BybitLinear},
  };
  const auto* b = find_balance(balances, "USDT");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->available_balance, 80.0);
  EXPECT_EQ(find_balance(balances, "BTC"), nullptr);
  EXPECT_EQ(find_balance({}, "USDT"), nullptr);
  EXPECT_EQ(fmt::debug_string(*b),
            "UnifiedBalance { coin: \"USDT\", wallet_balance: 100.0, available_balance: 80.0, "
            "initial_margin: Some(20.0), margin_balance: None, maintenance_margin: None, unrealised_pnl: None, "
            "equity: Some(100.0), exchange: BybitLinear }");
}

}  // namespace
}  // namespace lx_core::domain::exchanges::entities
