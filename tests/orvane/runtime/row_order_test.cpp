#include "orvane/runtime/row_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace orvane::runtime {
namespace {

Row r(std::string start, std::string end, std::string tag) {
  return Row{{"start_time", std::move(start)}, {"end_time", std::move(end)}, {"tag", std::move(tag)}};
}

std::string tags(const Rows& rows) {
  std::string s;
  for (const auto& x : rows) s += x.at("tag");
  return s;
}

TEST(RowOrdering, SortsNumericallyAndStably) {
  Rows rows{r("0", "100", "a"), r("0", "20", "b"), r("0", "+20", "c"), r("0", "-5", "d")};
  ASSERT_TRUE(sort_rows_by_end_time(rows));
  EXPECT_EQ(tags(rows), "dbca");

  std::vector<TaggedRow> tagged{{"x", r("7", "3", "a")}, {"y", r("5", "3", "b")}, {"z", r("5", "1", "c")}};
  ASSERT_TRUE(sort_tagged_rows_by_start_time(tagged));
  EXPECT_EQ(tagged[0].topic + tagged[1].topic + tagged[2].topic, "yzx");
  ASSERT_TRUE(sort_tagged_rows_by_end_time(tagged));
  EXPECT_EQ(tagged[0].topic + tagged[1].topic + tagged[2].topic, "zyx");
}

TEST(RowOrdering, UnreadableTimesFailAndLeaveTheListUnchanged) {
  struct Case {
    Row bad;
    std::string error;
  };
  const Case cases[] = {
      {Row{{"start_time", "0"}}, "End time not present in data."},
      {r("0", "", "x"), "Received NaN time in data"},
      {r("0", "1.5", "x"), "Received NaN time in data"},
      {r("0", " 1", "x"), "Received NaN time in data"},
      {r("0", "99999999999999999999", "x"), "Received NaN time in data"},
      {r("0", "+-5", "x"), "Received NaN time in data"},
      {r("0", "-", "x"), "Received NaN time in data"},
  };
  for (const auto& c : cases) {
    Rows rows{r("0", "2", "a"), c.bad, r("0", "1", "b")};
    const Rows before = rows;
    auto res = sort_rows_by_end_time(rows);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().to_string(), c.error);
    EXPECT_EQ(rows, before);
  }
  // A negative end time is a signed time but not an unsigned one.
  std::vector<TaggedRow> tagged{{"t", r("0", "-1", "a")}, {"t", r("0", "2", "b")}};
  EXPECT_FALSE(sort_tagged_rows_by_end_time(tagged));
}

TEST(RowOrdering, WindowKeepsBothBounds) {
  Rows rows{r("999", "0", "a"), r("1000", "0", "b"), r("1500", "0", "c"), r("2000", "0", "d"), r("2001", "0", "e")};
  ASSERT_TRUE(retain_rows_in_window(rows, 1000, 2000));
  EXPECT_EQ(tags(rows), "bcd");
}

TEST(TopicLists, StripMarkerAndReadPairs) {
  EXPECT_EQ(strip_normalized_suffix({"a|Normalized|Normalized", "b", "|Normalized-v2"}),
            (std::vector<std::string>{"a", "b", ""}));
  auto pairs = pairs_from_candle_topics({"candles-1m-BTC/USDT-bybit", "candles-4h-ETH/USDC-okx"});
  ASSERT_TRUE(pairs);
  ASSERT_EQ(pairs->size(), 2u);
  EXPECT_EQ((*pairs)[1].base, "ETH");
  EXPECT_EQ((*pairs)[1].quote, "USDC");
  for (const char* bad : {"candles-1m", "candles-1m-BTCUSDT-bybit"}) {
    auto r2 = pairs_from_candle_topics({bad});
    ASSERT_FALSE(r2) << bad;
    EXPECT_EQ(r2.error().to_string(), std::string("Invalid candle topic: ") + bad);
  }
}

TEST(RowOrdering, OneMomentHasOneOrderWhateverTheLists) {
  // Every permutation of these sorts to the same list.
  std::vector<std::string> topics{"glassnode|1h|market/price",
                                  "candles-5m-BTC/USDT-bybit",
                                  "candles-1m-ETH/USDT-bybit",
                                  "candles-1m-BTC/USDT-okx",
                                  "candles-1h-BTC/USDT-bybit",
                                  "candles-1m-BTC/USDT-bybit",
                                  "coinglass|1h|funding"};
  const std::vector<std::string> want{"candles-1m-BTC/USDT-bybit", "candles-1m-BTC/USDT-okx",
                                      "candles-5m-BTC/USDT-bybit", "candles-1h-BTC/USDT-bybit",
                                      "candles-1m-ETH/USDT-bybit", "coinglass|1h|funding",
                                      "glassnode|1h|market/price"};
  std::sort(topics.begin(), topics.end());
  do {
    auto sorted = topics;
    std::stable_sort(sorted.begin(), sorted.end(), earlier_in_moment);
    ASSERT_EQ(sorted, want);
  } while (std::next_permutation(topics.begin(), topics.end()));
}

}  // namespace
}  // namespace orvane::runtime
