/*
 * Checks the copy trading symbol list from reply text to unified symbol information, along with
 * its cache text and debug text. Most tests start from one fixture with two symbols, read through
 * read_list, and some change a record first. A record that does not read is dropped, counted and
 * logged, and the rest of the list is used. The cache text must read back to an equal list, so its
 * writer and the reader have to change together.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "lx_core/fmt/debug.hpp"
#include "lx_exchanges/bybit/models/copy_trade.hpp"
#include "lx_exchanges/bybit/models.hpp"
#include "lx_exchanges/bybit/models/fixtures.hpp"
#include "testing/log_capture.hpp"

namespace lx_exchanges::bybit::copy_trade::models {
namespace {

using lx_core::domain::exchanges::entities::CurrencyPair;
using lx_core::domain::exchanges::entities::Exchange;
using bybit::models::testing::edit;
using bybit::models::testing::load_reply;
using Reply = bybit::models::Response<GetFuturesSymbolResult>;

std::string list_fixture() { return load_reply("copytrading_symbols.json"); }

// ASSERT macros need a function that returns void, so a failed parse is noted with EXPECT and an
// empty list is returned. Callers therefore check the size before they index.
GetFuturesSymbolResult read_list(const std::string& text) {
  auto r = Reply::parse(text);
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  return r ? r.value().result : GetFuturesSymbolResult{};
}

TEST(BybitCopyTradeSymbols, StringAndNumberFormsReadAlikeAndExtraMembersAreSkipped) {
  const auto list = read_list(list_fixture());
  ASSERT_EQ(list.list.size(), 2u);
  const auto& btc = list.list[0];
  EXPECT_EQ(btc.symbol, "BTCUSDT");
  EXPECT_EQ(btc.base_currency, "BTC");
  // The funding interval stays text, while price_scale below becomes a number; a bare 480 would
  // cost the record.
  EXPECT_EQ(btc.funding_interval, "480");
  EXPECT_EQ(btc.price_scale, 2.0);
  EXPECT_EQ(btc.leverage_filter.max_leverage, 100.0);
  EXPECT_EQ(btc.price_filter.tick_size, 0.5);
  EXPECT_EQ(btc.lot_size_filter.max_order_qty, 100.0);
  EXPECT_EQ(btc.lot_size_filter.min_order_qty, 0.001);
  const auto& eth = list.list[1];
  EXPECT_EQ(eth.price_scale, 2.0);
  EXPECT_EQ(eth.leverage_filter.min_leverage, 1.0);
  EXPECT_EQ(eth.price_filter.tick_size, 0.05);
  EXPECT_EQ(eth.lot_size_filter.max_order_qty, 1000.0);  // "1,000": the comma is dropped
}

TEST(BybitCopyTradeSymbols, MalformedRecordsAreSkippedWithAWarning) {
  const std::string base = list_fixture();
  struct Case {
    std::string text;
    std::string message_start;
  };
  // Each edit spoils one of the two records. A fault inside a nested filter, such as a missing
  // qtyStep or a blank tickSize, costs the whole symbol and not just the filter.
  const Case cases[] = {
      {edit(base, R"("fundingInterval": "480",
        "status")", R"("fundingInterval": 480,
        "status")"),
       "invalid type: integer `480`, expected a string"},
      {edit(base, R"("lotSizeFilter": {"maxOrderQty": "100", "minOrderQty": "0.001", "qtyStep": "0.001"})",
            R"("other": 1)"),
       "missing field `lotSizeFilter`"},
      {edit(base, R"(, "qtyStep": "0.01")", ""), "missing field `qtyStep`"},
      {edit(base, R"("symbol": "ETHUSDT",)", R"("symbol": "ETHUSDT", "symbol": "X",)"), "duplicate field `symbol`"},
      {edit(base, R"("tickSize": "0.50")", R"("tickSize": "")"), "error while parsing a float"},
      {edit(base, R"("tickSize": "0.50")", R"("tickSize": null)"),
       "data did not match any variant of untagged enum StringOrFloat"},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps the warnings of earlier cases out of the count.
    testing_support::LogCapture logs(lx_core::log::Level::Warn);
    const auto list = read_list(c.text);
    EXPECT_EQ(list.list.size(), 1u) << c.message_start;  // the other record is kept
    // The list itself remembers how many records it dropped, so a caller can notice a partial list
    // without reading the log.
    EXPECT_EQ(list.list.skipped, 1u) << c.message_start;
    const auto warnings = logs.records();
    ASSERT_EQ(warnings.size(), 1u) << c.message_start;
    EXPECT_NE(warnings[0].message.find(c.message_start), std::string::npos) << warnings[0].message;
  }
  // The first missing field in field order is the one named.
  testing_support::LogCapture logs(lx_core::log::Level::Warn);
  // The result is parsed here without the reply around it, the same form that the cache text has.
  // Of the many missing fields, symbol is declared first and is the one named.
  auto r = GetFuturesSymbolResult::parse(R"({"list":[{"baseCurrency":"B"}]})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->list.empty());
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_NE(logs.records()[0].message.find("missing field `symbol`"), std::string::npos) << logs.records()[0].message;
  // A list that is not a list still fails.
  EXPECT_FALSE(GetFuturesSymbolResult::parse(R"({"list":{}})"));
}

TEST(BybitCopyTradeSymbols, CacheTextRoundTripsWithNumbersAsStringsInFieldOrder) {
  const auto list = read_list(list_fixture());
  const std::string text = list.to_cache_text();
  // rfind with position 0 finds the text only at the very start, so this fixes the order of the
  // first keys. The price scale 2.0 is written as "2", without a fraction.
  EXPECT_EQ(text.rfind(R"({"list":[{"symbol":"BTCUSDT","baseCurrency":"BTC","quoteCurrency":"USDT","priceScale":"2",)", 0),
            0u)
      << text;
  EXPECT_NE(text.find(R"("lotSizeFilter":{"maxOrderQty":"100","minOrderQty":"0.001","qtyStep":"0.001"})"),
            std::string::npos)
      << text;
  auto back = GetFuturesSymbolResult::parse(text);
  ASSERT_TRUE(back);
  // The numbers come back equal although they were written as strings, because the reader takes
  // both forms.
  EXPECT_EQ(back.value(), list);
  EXPECT_EQ(GetFuturesSymbolResult{}.to_cache_text(), R"({"list":[]})");
}

TEST(BybitCopyTradeSymbols, UnifiedInformationIsLabelledLinearAndLaterDuplicatesWin) {
  auto list = read_list(list_fixture());
  // Three records now share two symbols. The copy differs from the first record only in its
  // minimum quantity, which shows which of the two was kept.
  list.list.push_back(list.list[0]);
  list.list.back().lot_size_filter.min_order_qty = 0.1;
  auto map = into_unified(list);
  ASSERT_TRUE(map);
  ASSERT_EQ(map->size(), 2u);
  const auto& btc = map->at("BTCUSDT");
  EXPECT_EQ(btc.symbol, CurrencyPair("BTC", "USDT"));
  EXPECT_EQ(btc.exchange, Exchange::BybitLinear);
  // Follows the minimum quantity 0.1, one decimal. The quantity step is still 0.001 and would have
  // given 3.
  EXPECT_EQ(btc.quantity_precision, 1);
  EXPECT_EQ(btc.min_qty, 0.1);
  // Follows the tick size 0.5, one decimal, and not the record's price scale of 2.
  EXPECT_EQ(btc.price_precision, 1);
  EXPECT_EQ(btc.tick_size, 0.5);
  EXPECT_EQ(btc.max_qty, 100.0);
  EXPECT_EQ(btc.min_amount, 1.0);
  // The largest double stands for no upper limit: no finite amount exceeds it.
  EXPECT_EQ(btc.max_amount, std::numeric_limits<double>::max());
  EXPECT_FALSE(btc.option_info.has_value());
}

TEST(BybitCopyTradeSymbols, DebugTextNamesRecordsAndFields) {
  const auto list = read_list(list_fixture());
  const std::string text = lx_core::fmt::debug_string(list.list[0]);
  // Debug text uses the C++ field names and shows 100 as 100.0, unlike the cache text, which uses
  // the exchange's keys and "100".
  EXPECT_EQ(text.rfind("GetFuturesSymbolData { symbol: \"BTCUSDT\", base_currency: \"BTC\"", 0), 0u) << text;
  EXPECT_NE(text.find("lot_size_filter: GetLinearLotSizeFilter { max_order_qty: 100.0, min_order_qty: 0.001"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace lx_exchanges::bybit::copy_trade::models
