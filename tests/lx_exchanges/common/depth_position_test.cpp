// The depth snapshot and position entry of Binance's interface shape, which
// several markets read.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "lx_core/serde/read.hpp"
#include "lx_exchanges/common/depth_position.hpp"

namespace lx_exchanges::common {
namespace {

namespace models = depth_position;
using lx_core::domain::exchanges::entities::CurrencyPair;
using lx_core::domain::exchanges::entities::LevelAction;
using lx_core::domain::exchanges::entities::PositionMargin;
using lx_core::domain::exchanges::entities::PositionSide;
using lx_core::domain::exchanges::entities::UnifiedSymbolInfo;
using lx_core::serde::from_str;
using models::Exchange;
using models::OrderBookSnapshot;
using models::PositionRisk;

// The map key is the exchange's joined text while the entry holds the split pair, so a conversion
// that finds the entry gets its CurrencyPair from the value, not by cutting up "BTCUSDT".
models::SymbolInfoMap btc_map() {
  models::SymbolInfoMap m;
  UnifiedSymbolInfo info;
  info.symbol = CurrencyPair("BTC", "USDT");
  m.emplace("BTCUSDT", info);
  return m;
}

TEST(BinanceDepth, ReadsBothFormsAndConverts) {
  // This is the spot form, with neither a time nor a symbol in it. The reader accepts that, giving
  // 0 for the time and no symbol, and leaves it to the conversion to insist on the symbol.
  auto spot = from_str<OrderBookSnapshot>(R"({"lastUpdateId":42,"bids":[["1.5","0.001"]],"asks":[["2","0"]]})");
  ASSERT_TRUE(spot) << spot.error().to_string();
  EXPECT_EQ(spot->transaction_time, 0u);
  EXPECT_FALSE(spot->symbol);
  EXPECT_EQ(models::into_unified(*spot, btc_map(), Exchange::BinanceSpot).error().to_string(), "Symbol not found");
  // The caller has to fill in the symbol before converting, since a spot reply does not say which
  // market it belongs to. The same snapshot converts once this is set.
  spot->symbol = "BTCUSDT";
  auto book = models::into_unified(*spot, btc_map(), Exchange::BinanceSpot);
  ASSERT_TRUE(book);
  // A level's action follows from its quantity: 0.001 is an update, while the ask's "0" means the
  // price level is gone.
  EXPECT_EQ(book->bids[0].price_action, LevelAction::Update);
  EXPECT_EQ(book->asks[0].price_action, LevelAction::Remove);
  EXPECT_EQ(book->last_update_time.time_since_epoch().count(), 0);

  auto futures = from_str<OrderBookSnapshot>(R"({"lastUpdateId":1,"E":5,"T":1700000000000,"bids":[],"asks":[]})");
  ASSERT_TRUE(futures);
  EXPECT_EQ(futures->transaction_time, 1700000000000u);
  // In order: two spellings of one time field, which count as a duplicate; a price sent as a
  // number instead of text; a level of three elements; and a missing side of the book.
  const char* refused[] = {
      R"({"lastUpdateId":1,"T":1,"transactionTime":1,"bids":[],"asks":[]})",
      R"({"lastUpdateId":1,"bids":[[1.5,"1"]],"asks":[]})",
      R"({"lastUpdateId":1,"bids":[["1","2","3"]],"asks":[]})",
      R"({"lastUpdateId":1,"asks":[]})",
  };
  for (const char* text : refused) EXPECT_FALSE(from_str<OrderBookSnapshot>(text)) << text;
  // A time past the calendar is an error, not an abort.
  OrderBookSnapshot far = *futures;
  // Without a symbol the conversion would fail with "Symbol not found", and the check below would
  // pass without reaching the time.
  far.symbol = "BTCUSDT";
  far.transaction_time = UINT64_MAX;
  EXPECT_FALSE(models::into_unified(far, btc_map(), Exchange::BinanceLinear));
}

// The numbers are quoted text, apart from updateTime. Two values are there for the reader's edge
// cases: "1,000" has a thousands separator, and notional is empty text, which reads as no value.
std::string position(const std::string& amount, const std::string& side, const std::string& margin = "cross",
                     const std::string& leverage = "10") {
  return R"({"entryPrice":"100","marginType":")" + margin + R"(","isAutoAddMargin":"false","isolatedMargin":"0",)"
         R"("leverage":")" + leverage + R"(","liquidationPrice":"0","markPrice":"101","maxNotionalValue":"1,000",)"
         R"("positionAmt":")" + amount + R"(","symbol":"BTCUSDT","unRealizedProfit":"1.5","positionSide":")" + side +
         R"(","notional":"","updateTime":1700000000000})";
}

TEST(BinancePosition, SideMarginAndErrors) {
  struct Case {
    const char* amount;
    const char* side;
    PositionSide expected;
  };
  // A zero amount is closed whatever the side says. LONG and SHORT then decide alone, so -0.5 LONG
  // stays a hedge long, and the sign counts just for BOTH.
  const Case cases[] = {{"0.000", "LONG", PositionSide::Closed},
                        {"-0.5", "LONG", PositionSide::HedgeLong},
                        {"-0.5", "SHORT", PositionSide::HedgeShort},
                        {"-0.5", "BOTH", PositionSide::OneWayShort},
                        {"0.5", "BOTH", PositionSide::OneWayLong}};
  for (const auto& c : cases) {
    auto p = from_str<PositionRisk>(position(c.amount, c.side));
    ASSERT_TRUE(p) << p.error().to_string();
    EXPECT_EQ(p->max_notional_value, 1000.0);
    EXPECT_FALSE(p->notional);
    auto u = models::into_unified(*p, btc_map(), Exchange::BinanceLinear);
    ASSERT_TRUE(u) << u.error().to_string();
    EXPECT_EQ(u->position_side, c.expected) << c.amount << c.side;
    EXPECT_EQ(u->quantity, std::fabs(std::stod(c.amount)));
    // Initial margin is quantity times entry price over leverage: 0.5 * 100 / 10 = 5, and 0 for
    // the closed position.
    EXPECT_EQ(u->initial_margin, u->quantity * 100 / 10);
    EXPECT_EQ(u->margin, PositionMargin::Cross);
  }
  // The margin type is matched by exact case, and not until conversion: "Cross" reads into the
  // record without complaint and is refused afterwards.
  auto unknown_margin = from_str<PositionRisk>(position("1", "BOTH", "Cross")).value();
  EXPECT_EQ(models::into_unified(unknown_margin, btc_map(), Exchange::BinanceLinear).error().to_string(),
            "Unknown margin type: Cross");
  // NaN is neither zero, above zero nor below it, so no side fits. The margin type is wrong here
  // too, and the error expected shows that the side is settled before the margin.
  auto nan_side = from_str<PositionRisk>(position("nan", "BOTH", "Cross")).value();
  EXPECT_EQ(models::into_unified(nan_side, btc_map(), Exchange::BinanceLinear).error().to_string(),
            "Unable to determine position side");
  // Leverage stays text in the record, so an empty one reads and fails when converted.
  auto empty_leverage = from_str<PositionRisk>(position("1", "BOTH", "cross", "")).value();
  EXPECT_EQ(models::into_unified(empty_leverage, btc_map(), Exchange::BinanceLinear).error().to_string(),
            "cannot parse float from empty string");
  // The same record with an empty map reports the symbol, which shows that the lookup precedes the
  // margin check.
  EXPECT_EQ(models::into_unified(unknown_margin, {}, Exchange::BinanceLinear).error().to_string(),
            "Symbol BTCUSDT not found");
  // Unlike the margin type, an unknown side already fails at reading.
  EXPECT_FALSE(from_str<PositionRisk>(position("1", "Both")));
  auto lists = from_str<std::vector<PositionRisk>>("[]");
  ASSERT_TRUE(lists);
  EXPECT_TRUE(lists->empty());
}

}  // namespace
}  // namespace lx_exchanges::common
