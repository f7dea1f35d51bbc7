// The Zoomex record tables: exact reader texts for the keys that differ from
// Bybit's (capitalised orders, 24-field positions, copy-trading records) and
// the symbol lists' cache round trip.

#include "lx_exchanges/zoomex/models.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lx_exchanges/testing/fixtures.hpp"

namespace lx_exchanges::zoomex::models {
namespace {

// Reads `text` as a T and folds the outcome into one string: "ok" when it reads, else the reader's
// full error text with its line and column. The value itself is dropped, so a test that cares
// where a value landed has to read it again.
template <class T>
std::string read_error(const std::string& text) {
  auto r = lx_core::serde::from_str<T>(text);
  return r ? std::string("ok") : r.error().to_string();
}

// A position entry with every required key; `extra` is spliced in first.
std::string position(const std::string& extra = {}) {
  // `extra` is pasted straight before "riskId", so it must be empty or end with a comma. Being
  // first, it also fixes the columns in the expected errors, and a wrong type in it is met before
  // the same key further on, as with "takeProfit":0.
  return "{" + extra +
         R"("riskId":1,"riskLimitValue":"","symbol":"BTCUSDT","side":"Buy","size":"1","markPrice":"",)"
         R"("leverage":"","positionIM":"","positionMM":"","takeProfit":"","stopLoss":"","trailingStop":"",)"
         R"("unrealisedPnl":"","cumRealisedPnl":"","createdTime":"","updatedTime":"","tpslMode":"Full",)"
         R"("liqPrice":"","bustPrice":"","avgPrice":""})";
}

TEST(ZoomexRecords, ReaderTextsOfTheTablesThatDiffer) {
  struct Case {
    std::string what;
    std::string got;
    std::string expected;
  };
  // Columns count from 1 and mark where the reader gave up. In {"positionIdx":2,"positionIndex":2,
  // the second key's closing quote is character 32, so the duplicate is reported before its value
  // is read. A missing field shows only at the closing brace: column 34 for the 34-character
  // order. Where just the kind of error matters, substr(0, 13) keeps exactly "invalid type:"; a
  // successful read would still give "ok" and fail the comparison.
  const std::vector<Case> cases{
      {"second key fills the field", read_error<PositionInfo>(position(R"("positionIdx":2,)")), "ok"},
      {"main and second key together",
       read_error<PositionInfo>(position(R"("positionIdx":2,"positionIndex":2,)")),
       "duplicate field `positionIndex` at line 1 column 32"},
      {"index as text", read_error<PositionInfo>(position(R"("positionIdx":"2",)")).substr(0, 13), "invalid type:"},
      {"take profit as a number", read_error<PositionInfo>(position(R"("positionIdx":0,"takeProfit":0,)")).substr(0, 13),
       "invalid type:"},
      {"array form ends early",
       read_error<GetPositionResult>(R"(["c","linear"])"),
       "invalid length 2, expected struct GetPositionResult with 3 elements at line 1 column 14"},
      {"small-letter order keys are not the capitalised ones",
       read_error<GetOrderData>(R"({"orderId":"1","symbol":"BTCUSDT"})"), "missing field `OrderId` at line 1 column 34"},
      {"copy balance is text only",
       read_error<GetCopyBalanceResult>(R"({"availableBalance":1})").substr(0, 13), "invalid type:"},
      {"copy position without unrealisedPnl",
       read_error<CopyPositionInfo>(
           R"({"positionIdx":1,"positionValue":null,"symbol":"B","side":"Buy","size":"1","markPrice":"",)"
           R"("leverage":"","entryPrice":"","isIsolated":true,"cumRealisedPnl":"","createdTime":"",)"
           R"("updatedTime":"","liqPrice":"","bustPrice":"","freeQty":""})"),
       "missing field `unrealisedPnl` at line 1 column 234"},
      {"book keys", read_error<OrderBookSnapShotData>(R"(["BTCUSDT",[],[],7,1700000000000])"), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;

  // The "ok" in the table shows only that the entry was read; this checks that the value under
  // "positionIdx" reaches positionIndex.
  auto p = lx_core::serde::from_str<PositionInfo>(position(R"("positionIdx":1,)"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->positionIndex, 1);
  // The entry has no key for the next three fields: the rank falls back to 0 and the two optionals
  // stay empty.
  EXPECT_EQ(p->adlRankIndicator, 0);
  EXPECT_FALSE(p->positionBalance.has_value());
  EXPECT_FALSE(p->averageEntryPrice.has_value());
}

TEST(ZoomexRecords, SymbolListsRoundTripThroughTheCacheText) {
  auto linear = Response<GetFuturesSymbolResult>::parse(lx_exchanges::test::load_fixture("zoomex", "instruments_linear.json"));
  ASSERT_TRUE(linear) << linear.error().to_string();
  // Only the result is written, without the response around it, so it is read back with the result
  // type's own parse.
  const std::string text = linear->result.to_cache_text();
  EXPECT_NE(text.find(R"("lotSizeFilter":{"maxOrderQty":"100","minOrderQty":"0.001","qtyStep":"0.001"})"),
            std::string::npos) << text;
  EXPECT_NE(text.find(R"("priceScale":"2","leverageFilter":{"minLeverage":"1","maxLeverage":"100"})"),
            std::string::npos) << text;
  // Written without quotes, as the reader needs it; the comma in the pattern keeps a longer number
  // such as 4800 from matching.
  EXPECT_NE(text.find(R"("fundingInterval":480,)"), std::string::npos) << text;
  auto back = GetFuturesSymbolResult::parse(text);
  ASSERT_TRUE(back);
  // A contract that doesn't read is skipped without failing the parse, so only comparing the lists
  // would show one lost on the way.
  EXPECT_EQ(back->list, linear->result.list);

  auto copy = Response<GetFuturesCopySymbolResult>::parse(lx_exchanges::test::load_fixture("zoomex", "copytrading_symbols.json"));
  ASSERT_TRUE(copy) << copy.error().to_string();
  auto copy_back = GetFuturesCopySymbolResult::parse(copy->result.to_cache_text());
  ASSERT_TRUE(copy_back);
  EXPECT_EQ(copy_back.value(), copy->result);

  // "fundingInterval" must be a JSON integer: a contract with a text there is skipped.
  auto text_interval = GetFuturesSymbolResult::parse(
      R"({"category":"linear","list":[{"symbol":"A","baseCoin":"A","quoteCoin":"B","priceScale":"1",)"
      R"("leverageFilter":{"minLeverage":"1","maxLeverage":"2"},"priceFilter":{"minPrice":"1","maxPrice":"2","tickSize":"1"},)"
      R"("lotSizeFilter":{"maxOrderQty":"1","minOrderQty":"1","qtyStep":"1"},"fundingInterval":"480","settleCoin":"B"}]})");
  ASSERT_TRUE(text_interval) << text_interval.error().to_string();
  EXPECT_TRUE(text_interval->list.empty());
  // The count tells a list whose one contract was dropped from a list that came empty.
  EXPECT_EQ(text_interval->list.skipped, 1u);
}

}  // namespace
}  // namespace lx_exchanges::zoomex::models
