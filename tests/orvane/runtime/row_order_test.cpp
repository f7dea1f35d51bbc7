/*
 * Checks how data rows are sorted by start or end time, cut to a time window and merged across
 * topics, and how topic names are stripped and read. Row times are texts, so each sort has to
 * parse them first and can fail, and the tests also look at what the list holds after a failure.
 * Two helpers build a row from three texts and join the rows' tags, which makes an expected order
 * one short string. The later tests run the sorts over each permutation of a topic list, or over
 * generated lists checked against a plain stable sort of tuples.
 */
#include "orvane/runtime/row_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace orvane::runtime {
namespace {

datasource::Row r(std::string start, std::string end, std::string tag) {
  return datasource::Row{{"start_time", std::move(start)}, {"end_time", std::move(end)}, {"tag", std::move(tag)}};
}

// A row without a tag makes at() throw, so a row lost or damaged by a sort can't pass unnoticed.
std::string tags(const datasource::Rows& rows) {
  std::string s;
  for (const auto& x : rows) s += x.at("tag");
  return s;
}

TEST(RowOrdering, SortsNumericallyAndStably) {
  // As text "100" would come before "20"; as numbers the ends are 100, 20, 20 and -5. b and c tie
  // because "+20" reads as 20, and they keep their input order, giving d, b, c, a.
  datasource::Rows rows{r("0", "100", "a"), r("0", "20", "b"), r("0", "+20", "c"), r("0", "-5", "d")};
  ASSERT_TRUE(sort_rows_by_end_time(rows));
  EXPECT_EQ(tags(rows), "dbca");

  std::vector<TaggedRow> tagged{{"x", r("7", "3", "a")}, {"y", r("5", "3", "b")}, {"z", r("5", "1", "c")}};
  ASSERT_TRUE(sort_tagged_rows_by_start_time(tagged));
  EXPECT_EQ(tagged[0].topic + tagged[1].topic + tagged[2].topic, "yzx");
  // Starts from the order the sort by start left, y, z, x. z has end 1 and moves to the front; y
  // and x tie at 3, so y stays before x although x came first in the original list.
  ASSERT_TRUE(sort_tagged_rows_by_end_time(tagged));
  EXPECT_EQ(tagged[0].topic + tagged[1].topic + tagged[2].topic, "zyx");
}

TEST(RowOrdering, UnreadableTimesFailAndLeaveTheListUnchanged) {
  struct Case {
    datasource::Row bad;
    std::string error;
  };
  // A missing field has its own error text. The others hold a text that is not wholly one signed
  // 64-bit number: empty, a fraction, a leading blank, too large, two signs, a sign with no
  // digits.
  const Case cases[] = {
      {datasource::Row{{"start_time", "0"}}, "End time not present in data."},
      {r("0", "", "x"), "Received NaN time in data"},
      {r("0", "1.5", "x"), "Received NaN time in data"},
      {r("0", " 1", "x"), "Received NaN time in data"},
      {r("0", "99999999999999999999", "x"), "Received NaN time in data"},
      {r("0", "+-5", "x"), "Received NaN time in data"},
      {r("0", "-", "x"), "Received NaN time in data"},
  };
  for (const auto& c : cases) {
    // The unreadable row stands between ends 2 and 1, which are out of order, so a sort that moved
    // rows before it failed would show up against the copy.
    datasource::Rows rows{r("0", "2", "a"), c.bad, r("0", "1", "b")};
    const datasource::Rows before = rows;
    auto res = sort_rows_by_end_time(rows);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().to_string(), c.error);
    EXPECT_EQ(rows, before);
  }
  // A negative end time is a signed time but not an unsigned one.
  std::vector<TaggedRow> tagged{{"t", r("0", "-1", "a")}, {"t", r("0", "2", "b")}};
  // The sort of plain rows takes "-5" in the first test, so the two functions accept different
  // ranges and can't be swapped for one another.
  EXPECT_FALSE(sort_tagged_rows_by_end_time(tagged));
}

TEST(RowOrdering, WindowKeepsBothBounds) {
  // Every end is 0, so only the start can decide what stays. 1000 and 2000 lie on the bounds and
  // are kept; 999 and 2001 are one step outside.
  datasource::Rows rows{r("999", "0", "a"), r("1000", "0", "b"), r("1500", "0", "c"), r("2000", "0", "d"), r("2001", "0", "e")};
  ASSERT_TRUE(retain_rows_in_window(rows, 1000, 2000));
  EXPECT_EQ(tags(rows), "bcd");
}

TEST(TopicLists, StripMarkerAndReadPairs) {
  // The text is cut from the first marker on, even where more follows it: a doubled marker leaves
  // "a", and "|Normalized-v2" leaves an empty name that keeps its place in the list.
  EXPECT_EQ(strip_normalized_suffix({"a|Normalized|Normalized", "b", "|Normalized-v2"}),
            (std::vector<std::string>{"a", "b", ""}));
  auto pairs = pairs_from_candle_topics({"candles-1m-BTC/USDT-bybit", "candles-4h-ETH/USDC-okx"});
  ASSERT_TRUE(pairs);
  ASSERT_EQ(pairs->size(), 2u);
  EXPECT_EQ((*pairs)[1].base, "ETH");
  EXPECT_EQ((*pairs)[1].quote, "USDC");
  // The first has no pair part at all, the second a pair without a slash. The error repeats the
  // whole topic.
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
  // Candle topics come first, ordered by pair, then by length of interval, then by the last part.
  // Length is not text order: 5m stands before 1h, though "1h" is the smaller text. The other
  // topics follow in text order.
  const std::vector<std::string> want{"candles-1m-BTC/USDT-bybit", "candles-1m-BTC/USDT-okx",
                                      "candles-5m-BTC/USDT-bybit", "candles-1h-BTC/USDT-bybit",
                                      "candles-1m-ETH/USDT-bybit", "coinglass|1h|funding",
                                      "glassnode|1h|market/price"};
  // next_permutation stops at the last order in sequence, so the loop sees all 5040 orders only
  // when it starts from the sorted one.
  std::sort(topics.begin(), topics.end());
  do {
    auto sorted = topics;
    // A stable sort leaves ties in input order. If the comparison held two different topics equal,
    // some permutation would give another list.
    std::stable_sort(sorted.begin(), sorted.end(), earlier_in_moment);
    ASSERT_EQ(sorted, want);
  } while (std::next_permutation(topics.begin(), topics.end()));
}

// The played rows of every topic, pushed topic by topic in any order of the
// lists, play in one order: by end time, then the moment's order; rows of a
// topic keep theirs.
TEST(RowOrdering, PlayOrderIsOneWhateverTheOrderTheTopicsCameIn) {
  std::vector<std::string> topics{"coinglass|5m|oi", "candles-5m-BTC/USDT-bybit", "candles-1m-ETH/USDT-bybit",
                                  "candles-1m-BTC/USDT-bybit"};
  auto rows_of = [](const std::string& topic) {
    // Every topic has rows ending at 300 and 600; the 1m ones more.
    std::vector<std::string> ends{"300", "600"};
    if (topic.starts_with("candles-1m")) ends = {"60", "300", "360", "600"};
    std::vector<TaggedRow> out;
    for (const auto& end : ends) out.push_back(TaggedRow{topic, r("0", end, topic.substr(0, 10) + "@" + end)});
    return out;
  };
  std::string want;
  std::sort(topics.begin(), topics.end());
  do {
    // A fresh list and store for each permutation, so nothing kept from an earlier order of topics
    // can influence this one.
    TaggedRows rows(std::make_shared<rows::RowStore>());
    for (const auto& t : topics)
      for (const auto& row : rows_of(t)) rows.push_back(row);
    ASSERT_TRUE(sort_into_play_order(rows));
    std::string got;
    for (const auto& row : rows) got += row.topic + "@" + row.row.at("end_time") + " ";
    // The first permutation sets the order the other 23 must repeat; the check after the loop then
    // compares that order with the one written out.
    if (want.empty()) want = got;
    ASSERT_EQ(got, want);
  } while (std::next_permutation(topics.begin(), topics.end()));
  EXPECT_EQ(want,
            "candles-1m-BTC/USDT-bybit@60 candles-1m-ETH/USDT-bybit@60 "
            "candles-1m-BTC/USDT-bybit@300 candles-5m-BTC/USDT-bybit@300 candles-1m-ETH/USDT-bybit@300 "
            "coinglass|5m|oi@300 "
            "candles-1m-BTC/USDT-bybit@360 candles-1m-ETH/USDT-bybit@360 "
            "candles-1m-BTC/USDT-bybit@600 candles-5m-BTC/USDT-bybit@600 candles-1m-ETH/USDT-bybit@600 "
            "coinglass|5m|oi@600 ");

  TaggedRows bad(std::make_shared<rows::RowStore>());
  bad.push_back(TaggedRow{"b", r("0", "2", "x")});
  bad.push_back(TaggedRow{"a", datasource::Row{{"start_time", "0"}}});
  auto failed = sort_into_play_order(bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "End time not present in data.");
  // "b" still leads although the other topic is "a": the failed sort left the rows where they
  // were.
  EXPECT_EQ(bad[0].topic, "b");
}

// Lists of rows of one topic each (a topic may have several) whose rows
// come in any order (mostly by end, with drops, ties and times held as
// text) play as a stable sort of them tagged one after the other by end and
// moment's order puts them; and so does a tagged list of them all.
TEST(RowOrdering, MergedListsPlayAsTheirConcatenationSorted) {
  const std::vector<std::string> pool{"candles-1m-BTC/USDT-bybit", "candles-5m-BTC/USDT-bybit",
                                      "candles-1m-ETH/USDT-bybit", "candles-1m-BTC/USDT-okx",
                                      "coinglass|1m|oi",           "glassnode|1h|price"};
  // A fixed seed, with plain remainders instead of a library distribution, gives the same lists on
  // each platform, so a failing trial number can be run again.
  std::mt19937 gen(20270101);
  for (int trial = 0; trial < 300; ++trial) {
    auto store = std::make_shared<rows::RowStore>();
    std::vector<std::pair<std::string, RowList>> lists;
    TaggedRows joined(store);
    std::vector<std::tuple<std::int64_t, std::string, std::string>> want;  // end, topic, tag
    int tag = 0;
    // One to six lists. Topics are drawn with repeats, so two lists may share a topic, and a list
    // may have no rows.
    for (std::size_t l = 1 + gen() % 6; l-- > 0;) {
      const std::string& topic = pool[gen() % pool.size()];
      std::vector<std::uint32_t> ids;
      std::int64_t last = 0;
      for (std::size_t k = gen() % 30; k-- > 0;) {
        // About one row in six jumps to an end from 0 to 19, which is often a drop; otherwise the
        // end grows by 0 to 2, where 0 makes a tie.
        last = gen() % 6 == 0 ? static_cast<std::int64_t>(gen() % 20) : last + static_cast<std::int64_t>(gen() % 3);
        // "012" is a time a row keeps as text.
        const std::string end = gen() % 8 == 0 ? "0" + std::to_string(last) : std::to_string(last);
        TaggedRow row{topic, r("0", end, std::to_string(tag++))};
        // The list and the joined list refer to the same stored row by its id, and tags are unique
        // within a trial, so a swap of two tied rows is visible.
        ids.push_back(store->add(row.row));
        joined.push_back(topic, ids.back());
        // Holds the end as a number, so a row written as "012" is expected among those with end
        // 12.
        want.emplace_back(last, topic, row.row.at("tag"));
      }
      lists.emplace_back(topic, RowList(store, std::move(ids)));
    }
    // Being stable, this keeps rows with equal end and topic in the order they were joined, also
    // across two lists of one topic. The merge has to settle such ties by the order of its lists.
    std::stable_sort(want.begin(), want.end(), [](const auto& a, const auto& b) {
      if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) < std::get<0>(b);
      return earlier_in_moment(std::get<1>(a), std::get<1>(b));
    });
    std::string expected;
    for (const auto& [end, topic, t] : want) expected += topic + "#" + t + " ";
    const auto text = [](const TaggedRows& rows) {
      std::string s;
      for (std::size_t i = 0; i < rows.size(); ++i)
        s += rows.topic(i) + "#" + std::string(rows.view(i).find("tag").value_or("?")) + " ";
      return s;
    };
    std::vector<TopicList> of;
    // Stores pointers into lists, so this waits until lists has stopped growing; an earlier
    // pointer could dangle after the vector reallocates.
    for (const auto& [topic, rows] : lists) of.push_back(TopicList{topic, &rows});
    auto merged = in_play_order(of);
    ASSERT_TRUE(merged) << trial;
    EXPECT_EQ(text(*merged), expected) << trial;
    EXPECT_EQ(merged->topics(), joined.topics()) << trial;
    // Sorts joined in place, so the comparison of topics above sees it as it was built.
    ASSERT_TRUE(sort_into_play_order(joined)) << trial;
    EXPECT_EQ(text(joined), expected) << trial;
  }

  // A row whose end does not read, in any list, fails the merge.
  auto store = std::make_shared<rows::RowStore>();
  const RowList good(store, {store->add(r("0", "2", "x"))});
  // The row without an end comes second in its list, so looking at just the first row of each list
  // would miss it.
  const RowList bad(store, {store->add(r("0", "1", "y")), store->add(datasource::Row{{"start_time", "0"}})});
  auto failed = in_play_order({{"b", &good}, {"a", &bad}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "End time not present in data.");
}

}  // namespace
}  // namespace orvane::runtime
