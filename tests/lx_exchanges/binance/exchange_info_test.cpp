// The spot exchange information: Binance's reply, the cached snake_case text
// written from it, the symbol filters (known and unknown kinds) and the
// unified symbol information of both spot markets.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <variant>

#include "lx_core/fmt/debug.hpp"
#include "lx_exchanges/binance/spot/exchange_info.hpp"
#include "lx_exchanges/binance/fixtures.hpp"

namespace lx_exchanges::binance::spot::models {
namespace {

using lx_core::domain::exchanges::entities::CurrencyPair;
using testing::edit;
using testing::load_fixture;

// ASSERT macros need a void function, so a failed parse is recorded with EXPECT and an empty
// result is returned. The size checks in the callers then stop the test before anything is
// indexed.
SymbolInfoResult read_fixture() {
  auto r = SymbolInfoResult::parse(load_fixture("exchange_info.json"));
  EXPECT_TRUE(r) << r.error().to_string();
  return r ? std::move(r).value() : SymbolInfoResult{};
}

TEST(BinanceExchangeInfo, ReplyReadsAndItsCacheTextReadsBackEqual) {
  const SymbolInfoResult info = read_fixture();
  EXPECT_EQ(info.server_time, 1565246363776u);
  ASSERT_EQ(info.rate_limits.size(), 2u);
  EXPECT_EQ(info.rate_limits[1].interval_num, 10u);
  ASSERT_EQ(info.symbols.size(), 2u);
  const SymbolData& btc = info.symbols[0];
  EXPECT_EQ(btc.base_asset, "BTC");
  EXPECT_TRUE(btc.is_margin_trading_allowed);
  ASSERT_EQ(btc.symbol_filters.size(), 10u);
  // The tag may come last; decimals given as padded texts read as numbers.
  ASSERT_TRUE(std::holds_alternative<LotSize>(btc.symbol_filters[1]));
  EXPECT_EQ(std::get<LotSize>(btc.symbol_filters[1]).min_qty, 0.00001);
  EXPECT_EQ(std::get<PriceFilter>(btc.symbol_filters[0]).max_price, 1000000.0);
  // A filter kind without a type of its own is kept rather than refused, so a kind newly added by
  // the exchange does not cost the whole symbol.
  ASSERT_TRUE(std::holds_alternative<UnknownFilter>(btc.symbol_filters[8]));
  EXPECT_EQ(std::get<UnknownFilter>(btc.symbol_filters[8]).filter_type, "MAX_NUM_ORDER_LISTS");
  // An infinite limit is a legal value here. Infinity equals itself, unlike NaN, so the comparison
  // of the reread result below also covers this filter.
  EXPECT_EQ(std::get<MaxPosition>(info.symbols[1].symbol_filters[5]).max_position,
            std::numeric_limits<double>::infinity());

  // With a start position of 0, rfind can match at the very beginning or not at all, which makes
  // the next check a test of the prefix.
  const std::string text = info.to_cache_text();
  EXPECT_EQ(text.rfind(R"({"timezone":"UTC","server_time":1565246363776,"rate_limits":[{"rate_limit_type":"REQUEST_WEIGHT",)", 0),
            0u)
      << text;
  // Inside a filter the names stay in camelCase although the outer ones turn to snake_case.
  // Decimals are written as quoted texts without padding, so 1000000.0 becomes "1000000".
  EXPECT_NE(text.find(R"({"filterType":"PRICE_FILTER","minPrice":"0.01","maxPrice":"1000000","tickSize":"0.01"})"),
            std::string::npos);
  // Whole-number members are written unquoted, unlike the decimals above.
  EXPECT_NE(text.find(R"({"filterType":"TRAILING_DELTA","minTrailingAboveDelta":10,)"), std::string::npos);
  EXPECT_NE(text.find(R"("symbol_filters":[)"), std::string::npos);
  // The unknown filter goes back unchanged.
  EXPECT_NE(text.find(R"({"filterType": "MAX_NUM_ORDER_LISTS", "maxNumOrderLists": 20})"), std::string::npos);
  // The same parser reads both the exchange's camelCase reply and the snake_case cache text, so
  // each field has to accept both spellings.
  auto back = SymbolInfoResult::parse(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back.value(), info);
  // Writing the reread value gives identical text, so repeated trips through the cache do not
  // drift.
  EXPECT_EQ(back.value().to_cache_text(), text);
}

TEST(BinanceExchangeInfo, RefusalsNameTheField) {
  // Each row below gives a text from the fixture, its replacement and the expected message. Both
  // spellings count as one field, so serverTime beside server_time is a duplicate, reported under
  // the snake_case name. The value 65536 is one more than a u16 can hold.
  const std::string base = load_fixture("exchange_info.json");
  // Outside the symbol list the reply fails as a whole.
  test::expect_refused<SymbolInfoResult>(
      base, {
                {R"("timezone": "UTC",)", "", "missing field `timezone`"},
                {R"("serverTime": 1565246363776,)", R"("serverTime": 1, "server_time": 1,)",
                 "duplicate field `server_time`"},
                {R"("intervalNum": 10)", R"("intervalNum": 65536)", "invalid value: integer `65536`, expected u16"},
                {R"("exchangeFilters": [])", R"("exchangeFilters": [{}])", "invalid type: map, expected a string"},
            });
  // A symbol that does not read is skipped with a warning naming its fault;
  // the other symbol is kept. Known filter kinds keep their rules.
  testing::expect_skipped(
      base, &SymbolInfoResult::symbols, 1,
      {
          {R"("baseAsset": "ETH",)", R"("baseAsset": "ETH", "base_asset": "ETH",)", "duplicate field `base_asset`"},
          {R"("permissions": ["SPOT"],)", "", "missing field `permissions`"},
          {R"("baseAssetPrecision": 8,
      "quoteAsset": "BTC")",
           R"("baseAssetPrecision": "8",
      "quoteAsset": "BTC")",
           "invalid type: string \"8\", expected u16"},
          {R"("stepSize": "0.00001000", )", "", "missing field `stepSize`"},
          {R"("minPrice": 0.00001, )", R"("minPrice": 0.00001, "minPrice": 1, )", "duplicate field `minPrice`"},
          {R"("avgPriceMins": 5},
        {"filterType": "MAX_NUM_ICEBERG)",
           R"("avgPriceMins": "5"},
        {"filterType": "MAX_NUM_ICEBERG)",
           "invalid type: string \"5\", expected u64"},
          {R"("applyToMarket": true)", R"("applyToMarket": "true")",
           "invalid type: string \"true\", expected a boolean"},
          {R"({"filterType": "MAX_NUM_ORDERS", "maxNumOrders": 200})", R"(["MAX_NUM_ORDERS"])",
           "invalid length 0, expected struct MaxNumOrders with 1 element"},
          {R"({"filterType": "ICEBERG_PARTS", "limit": 10})", R"({"limit": 10})", "missing field `filterType`"},
          {R"({"filterType": "ICEBERG_PARTS", "limit": 10})", R"("ICEBERG_PARTS")",
           "invalid type: string \"ICEBERG_PARTS\", expected internally tagged enum SymbolFilters"},
      });
}

TEST(BinanceExchangeInfo, FilterForms) {
  // The array form, by position.
  auto arr = lx_core::serde::from_str<SymbolFilters>(R"(["PRICE_FILTER", "0.01", 100, "0.01"])");
  ASSERT_TRUE(arr) << arr.error().to_string();
  // The tag takes the first place and the members follow in the order of the struct, as texts or
  // plain numbers. The tag is not counted as a member, which is why ["MAX_NUM_ORDERS"] is reported
  // above as length 0.
  EXPECT_EQ(std::get<PriceFilter>(arr.value()), (PriceFilter{0.01, 100.0, 0.01}));
  // Decimals with thousands separators; other kinds' members are ignored.
  auto lot = lx_core::serde::from_str<SymbolFilters>(
      R"({"maxQty":"1,000.5","tickSize":"x","filterType":"LOT_SIZE","minQty":0.5,"stepSize":"0.5"})");
  ASSERT_TRUE(lot) << lot.error().to_string();
  // The comma is dropped, so "1,000.5" gives 1000.5. The tickSize "x" is no number, yet it does no
  // harm because LOT_SIZE has no such member, even though it stands before the tag.
  EXPECT_EQ(std::get<LotSize>(lot.value()).max_qty, 1000.5);
  // A duplicated tag is refused even for an unknown kind.
  EXPECT_FALSE(lx_core::serde::from_str<SymbolFilters>(R"({"filterType":"NEW_KIND","filterType":"NEW_KIND"})"));
  // An unknown kind prints its tag.
  EXPECT_EQ(lx_core::fmt::debug_string(SymbolFilters(UnknownFilter{"NEW_KIND", "{}"})),
            R"(UnknownFilter { filter_type: "NEW_KIND" })");
}

TEST(BinanceExchangeInfo, UnifiedSymbolInformation) {
  const SymbolInfoResult info = read_fixture();
  // The caller names the market, and that value is put into the entries; the reply itself is the
  // same for both spot markets.
  auto map = into_unified(info, Exchange::BinanceSpotMargin);
  ASSERT_TRUE(map) << map.error().to_string();
  ASSERT_EQ(map->size(), 2u);
  const auto& btc = map->at("BTCUSDT");
  EXPECT_EQ(btc.symbol, CurrencyPair("BTC", "USDT"));
  EXPECT_EQ(btc.exchange, Exchange::BinanceSpotMargin);
  // The precision is a count of decimal places: 0.01 gives 2.
  EXPECT_EQ(btc.price_precision, 2);
  // Quantity precision and bounds from LOT_SIZE: MARKET_LOT_SIZE (minQty
  // "0.00000000", maxQty 100) bounds market orders only.
  EXPECT_EQ(btc.quantity_precision, 5);
  // This value also explains the precision of 5, as 0.00001 has five decimal places. A minimum of
  // zero from MARKET_LOT_SIZE would have given 0 instead.
  EXPECT_EQ(btc.min_qty, 0.00001);
  EXPECT_EQ(btc.max_qty, 9000.0);
  EXPECT_EQ(btc.tick_size, 0.01);
  EXPECT_EQ(btc.min_amount, 5.0);
  EXPECT_EQ(btc.max_amount, 9000000.0);
  const auto& eth = map->at("ETHBTC");  // MIN_NOTIONAL alone: the defaults
  EXPECT_EQ(eth.quantity_precision, 0);
  EXPECT_EQ(eth.price_precision, 5);
  EXPECT_EQ(eth.min_amount, 1.0);
  // With no upper limit given, the bound is the largest finite double, so comparing a finite
  // amount with it needs no special case.
  EXPECT_EQ(eth.max_amount, std::numeric_limits<double>::max());
  EXPECT_EQ(eth.max_qty, 100000.0);

  struct Case {
    std::vector<SymbolFilters> filters;
    const char* message;
  };
  // The rows follow the order of the lookups: with no filters minQty is missed first, with LotSize
  // alone the search gets as far as minPrice, and with both present the NaN fails when its decimal
  // places are counted.
  const Case failing[] = {
      {{}, "Unable to find 'minQty' in SymbolFilters"},
      {{LotSize{0.1, 10, 0.1}}, "Unable to find 'minPrice' in SymbolFilters"},
      {{LotSize{std::numeric_limits<double>::quiet_NaN(), 10, 0.1}, PriceFilter{0.1, 1, 0.1}},
       "cannot take the decimal places of minQty NaN of symbol BAD"},
  };
  for (const auto& c : failing) {
    // Each row starts from a fresh copy, so the filters of one case do not carry over into the
    // next.
    SymbolInfoResult one = info;
    // The first symbol stays valid, yet the whole conversion fails. This differs from parsing,
    // where a faulty symbol is skipped and the rest is kept. The new name lets the last row check
    // that the message quotes the symbol.
    one.symbols[1].symbol = "BAD";
    one.symbols[1].symbol_filters = c.filters;
    auto r = into_unified(one, Exchange::BinanceSpot);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.message);
  }
}

}  // namespace
}  // namespace lx_exchanges::binance::spot::models
