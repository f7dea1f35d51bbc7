/*
 * Checks how provider topics have their time window rewritten and how far back a count of rows
 * reaches. Three operations are covered: an end with a data count, a start with an end, and a
 * start moved back by a count of intervals before an end. A Rewrite names the operation and its
 * arguments, apply hands it to the set, and rewritten turns one topic into its final text or its
 * error. The window tests compare those texts per provider, since each writes its own keys and
 * time format. The later tests tie data_count_bar_millis and lookback_window to the same bar
 * length and check that rewrites do not pile up.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvane/datasource/topic.hpp"

namespace orvane::datasource {
namespace {

using Set = DatasourceTopicHijacker;
using Strings = std::vector<std::string>;
using std::chrono::milliseconds;

constexpr std::int64_t kJan01 = 1704067200000;  // 2024-01-01T00:00:00Z
constexpr std::int64_t kJan02 = 1704153600000;  // 2024-01-02T00:00:00Z
constexpr std::int64_t kHourMs = 3'600'000;
constexpr std::int64_t kDayMs = 24 * kHourMs;

// Takes epoch milliseconds as they are, so the tests can pass sub-second times and times before
// 1970 to the rewrites.
UtcDateTime at(std::int64_t millis) { return UtcDateTime(milliseconds(millis)); }

// --- Provider time parameters ---------------------------------------------------

TEST(ProviderTime, ExtractReadsTheValueOfTheExactKey) {
  // "datefrom=x" stands ahead of "from" so that a match on part of a key would return the wrong
  // value.
  auto set = Set::from_vec({"cryptoquant|1d|p?window=day&datefrom=x&from=20240101T000000&limit=100",
                            "cryptoquant|1d|q?from&a=b=c"});
  ASSERT_TRUE(set);
  const std::string p = set->topics()[0], q = set->topics()[1];
  EXPECT_EQ(set->extract(p, "from"), "20240101T000000");
  EXPECT_EQ(set->extract(p, "limit"), "100");
  EXPECT_EQ(set->extract(p, "to"), std::nullopt);
  EXPECT_EQ(set->extract(q, "from"), "from");  // no '=': the whole parameter
  EXPECT_EQ(set->extract(q, "a"), "c");        // text after the last '='
  // A topic that is not held gives the same empty answer as a missing parameter, not an error.
  EXPECT_EQ(set->extract("cryptoquant|1d|other", "from"), std::nullopt);
}

TEST(ProviderTime, TimestampTextToMillis) {
  struct Case {
    const char* text;
    std::int64_t millis;
  };
  // Unreadable text gives 0, which is also the value of 1970-01-01T00:00:00, so a caller cannot
  // tell the two apart by the result. The whole text must match, so a leading space or a trailing
  // "Z" is enough to give 0. Field ranges and the calendar count too: February 29 is read in 2024
  // and not in 2023.
  const Case cases[] = {
      {"20240101T000000", kJan01},
      {"20240131T235959", 1706745599000},
      {"20240229T120000", 1709208000000},
      {"19700101T000000", 0},
      {"19691231T235959", -1000},
      {"2024111T1209", 0},  // minute and second fields needed
      {"202411T1:2:3", 0},
      {"20240101", 0},
      {"", 0},
      {"20240101T000000Z", 0},
      {" 20240101T000000", 0},
      {"20230229T000000", 0},  // no leap day
      {"20241301T000000", 0},
      {"20240100T000000", 0},
      {"20240101T240000", 0},
      {"20240101T006000", 0},
      {"20240101T000060", 0},
      {"2024-01-01T00:00:00", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Set::cryptoquant_timestamp_millis(c.text), c.millis) << c.text;
  // Greedy fields: month 11 takes two digits, leaving day 1.
  EXPECT_EQ(Set::cryptoquant_timestamp_millis("2024111T010203"),
            Set::cryptoquant_timestamp_millis("20241101T010203"));
}

TEST(ProviderTime, ParamToReplacesOnlyTheToParameter) {
  const std::string t = "cryptoquant|1d|p?window=day&to=x&from=20240101T000000&proto=1&limit=100";
  auto set = Set::from_vec({t});
  ASSERT_TRUE(set);
  ASSERT_TRUE(set->hijack_param_to(t, kJan02));
  // The second call has to replace the "to" written by the first, or the list below would hold
  // two. It also moves to the end of the list, while "proto=1" stays because only the exact key is
  // replaced.
  ASSERT_TRUE(set->hijack_param_to(t, kJan02 + 999));  // sub-second part dropped
  EXPECT_EQ(*set->params(t),
            (Strings{"window=day", "from=20240101T000000", "proto=1", "limit=100", "to=20240102T000000"}));

  // Half a second before the epoch is written as the calendar second it falls in, 23:59:59 of the
  // day before; cutting toward zero would give 1970-01-01T00:00:00.
  ASSERT_TRUE(set->hijack_param_to(t, -500));
  EXPECT_EQ(set->params(t)->back(), "to=19691231T235959");

  // Each refusal names the topic.
  auto unheld = set->hijack_param_to("cryptoquant|1d|unheld", kJan02);
  ASSERT_FALSE(unheld);
  EXPECT_EQ(unheld.error().message(), "Topic is not held: cryptoquant|1d|unheld");
  // One millisecond past the largest time is the first value that must be refused.
  auto late = set->hijack_param_to(t, lx_core::utils::time::kMaxDateTimeMillis + 1);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "Time outside the years 0000 to 9999: " +
                                        std::to_string(lx_core::utils::time::kMaxDateTimeMillis + 1) +
                                        " ms in topic: " + t);
  EXPECT_EQ(set->params(t)->back(), "to=19691231T235959");  // unchanged by the refusals
}

TEST(ProviderTime, ParamToOnNormalizedTopicWithoutParameters) {
  // The text after '?' is empty, so the list starts with one empty parameter. The new one is
  // appended behind it, which is where the "?&to=" in the built topic comes from.
  const std::string t = "cryptoquant|1d|p?|Normalized";
  auto set = Set::from_vec({t});
  ASSERT_TRUE(set);
  ASSERT_TRUE(set->hijack_param_to(t, kJan02));
  EXPECT_EQ(set->build_topics_normalized(), Strings{"cryptoquant|1d|p?&to=20240102T000000|Normalized"});
}

// --- Window rewriting --------------------------------------------------------------

enum class Op { Dc, Se, SeDc };

// Arguments for one operation, with a default window of exactly one day. Op::Dc ignores start_ms
// and Op::Se ignores count, so a row may carry any value there.
struct Rewrite {
  Op op;
  std::uint16_t count;
  std::int64_t start_ms = kJan01;
  std::int64_t end_ms = kJan02;
};

// Runs the chosen operation on every topic of the set and returns its result unchanged, so callers
// can check the error text.
lx_core::Res<void> apply(Set& set, const Rewrite& w) {
  switch (w.op) {
    case Op::Dc:
      return set.hijack_dc(w.count, at(w.end_ms));
    case Op::Se:
      return set.hijack_se(at(w.start_ms), at(w.end_ms));
    case Op::SeDc:
      return set.hijack_se_with_dc(at(w.start_ms), at(w.end_ms), w.count);
  }
  // Reached only by a value outside the three enumerators, since each case returns.
  return {};
}

// The normalized topic after the rewrite, or "error: <message>".
std::string rewritten(const std::string& topic, const Rewrite& w) {
  auto set = Set::from_vec({topic});
  // This text has no "error: " prefix, so a topic that fails to insert cannot pass for an expected
  // refusal of the rewrite.
  if (!set) return "insert failed";
  auto r = apply(*set, w);
  if (!r) return "error: " + r.error().message();
  return set->build_topics_normalized().front();
}

TEST(WindowRewrite, CryptoquantWritesUtcTextsAndLimit) {
  struct Case {
    const char* topic;
    Rewrite w;
    const char* expected;
  };
  // The count is used in two ways. Op::Dc writes it as the limit and drops "from", while Op::SeDc
  // moves the start back and always writes limit=100000: 7 bars of a day before January 1 give
  // 20231225, and 7 bars of an hour give 17:00 on December 31. A count of 0 leaves the start where
  // it is. Old window keys and "format=json" are removed, even a bare "to", but "tox=1" stays. A
  // block window has no fixed length, so its start cannot be moved.
  const Case cases[] = {
      {"cryptoquant|1d|p?window=day&from=20231201T000000&limit=10&tox=1&to&format=json",
       {Op::Dc, 5},
       "cryptoquant|1d|p?window=day&tox=1&to=20240102T000000&limit=5|Normalized"},
      {"cryptoquant|1d|p?window=day",
       {Op::Dc, 0},
       "cryptoquant|1d|p?window=day&to=20240102T000000&limit=0|Normalized"},
      {"cryptoquant|1d|p?window=day&to=x&limit=5",
       {Op::Se, 9},
       "cryptoquant|1d|p?window=day&from=20240101T000000&to=20240102T000000&limit=100000|Normalized"},
      {"cryptoquant|1d|p?window=day&from=x",
       {Op::SeDc, 7},
       "cryptoquant|1d|p?window=day&from=20231225T000000&to=20240102T000000&limit=100000|Normalized"},
      {"cryptoquant|1h|p?window=hour",
       {Op::SeDc, 7},
       "cryptoquant|1h|p?window=hour&from=20231231T170000&to=20240102T000000&limit=100000|Normalized"},
      {"cryptoquant|1h|p?window=hour",
       {Op::SeDc, 0},
       "cryptoquant|1h|p?window=hour&from=20240101T000000&to=20240102T000000&limit=100000|Normalized"},
      // Sub-second parts are dropped; before the epoch the calendar second is written.
      {"cryptoquant|1d|p",
       {Op::Se, 0, kJan01 + 999, -500},
       "cryptoquant|1d|p?from=20240101T000000&to=19691231T235959&limit=100000|Normalized"},
      {"cryptoquant|1d|p?window=block",
       {Op::SeDc, 1},
       "error: Invalid interval \"block\" in topic: cryptoquant|1d|p?window=block"},
      // Without "window" the topic's own interval gives the bar length.
      {"cryptoquant|1d|p?a=1",
       {Op::SeDc, 1},
       "cryptoquant|1d|p?a=1&from=20231231T000000&to=20240102T000000&limit=100000|Normalized"},
      // Year 0 less one day has no four-digit text.
      {"cryptoquant|1d|p?window=day",
       {Op::SeDc, 1, lx_core::utils::time::kMinDateTimeMillis, kJan02},
       "error: Window outside the years 0000 to 9999 in topic: cryptoquant|1d|p?window=day"},
      {"cryptoquant|1d|p",
       {Op::Dc, 1, 0, lx_core::utils::time::kMaxDateTimeMillis + 1},
       "error: Window outside the years 0000 to 9999 in topic: cryptoquant|1d|p"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewritten(c.topic, c.w), c.expected) << c.topic;
}

TEST(WindowRewrite, GlassnodeWritesSecondsFromIParameter) {
  const std::string e = std::to_string(kJan02 / 1000), s = std::to_string(kJan01 / 1000);
  struct Case {
    const char* topic;
    Rewrite w;
    // A std::string, not a pointer as in the cryptoquant table, because the rows are joined at run
    // time and a pointer into such a temporary would dangle.
    std::string expected;
  };
  // The bar comes from "i", not from the topic's interval field. With "i=1h" and a count of 2 the
  // start is 7200 seconds before the end; "i=3d" falls to one minute, so the same count gives only
  // 120. There is no limit to write, so the count always becomes a start time. The "f" and
  // "timestamp_format" parameters are dropped along with the old "s" and "u".
  const Case cases[] = {
      {"glassnode|1d|p?a=BTC&f=CSV&timestamp_format=unix&s=1&u=2",
       {Op::Dc, 2},
       "glassnode|1d|p?a=BTC&s=" + std::to_string((kJan02 - 2 * kDayMs) / 1000) + "&u=" + e +
           "|Normalized"},
      {"glassnode|1h|p?a=BTC&i=1h",
       {Op::Dc, 2},
       "glassnode|1h|p?a=BTC&i=1h&s=" + std::to_string(kJan02 / 1000 - 7200) + "&u=" + e + "|Normalized"},
      {"glassnode|3d|p?i=3d",  // unlisted provider text: one minute
       {Op::Dc, 2},
       "glassnode|3d|p?i=3d&s=" + std::to_string(kJan02 / 1000 - 120) + "&u=" + e + "|Normalized"},
      {"glassnode|1d|p?a=BTC&s=5", {Op::Se, 2}, "glassnode|1d|p?a=BTC&s=" + s + "&u=" + e + "|Normalized"},
      {"glassnode|1h|p?i=1h&u=5",
       {Op::SeDc, 3},
       "glassnode|1h|p?i=1h&s=" + std::to_string(kJan01 / 1000 - 3 * 3600) + "&u=" + e + "|Normalized"},
      // Seconds are truncated toward zero: half a second before the epoch is 0.
      {"glassnode|1d|p", {Op::Se, 0, -1500, -500}, "glassnode|1d|p?s=-1&u=0|Normalized"},
      {"glassnode|1d|p", {Op::Dc, 0, 0, kJan02 + 999}, "glassnode|1d|p?s=" + e + "&u=" + e + "|Normalized"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewritten(c.topic, c.w), c.expected) << c.topic;
}

TEST(WindowRewrite, CoinglassWritesSecondsFromIntervalParameter) {
  const std::string e = std::to_string(kJan02 / 1000), s = std::to_string(kJan01 / 1000);
  // Seconds text for a time the given number of seconds before from_ms: back(kJan02, 7200) is
  // 1704153600 - 7200 = 1704146400.
  auto back = [](std::int64_t from_ms, std::int64_t seconds) {
    return std::to_string(from_ms / 1000 - seconds);
  };
  struct Case {
    const char* topic;
    Rewrite w;
    std::string expected;
  };
  // Op::Dc keeps an existing "limit=500", while the two operations with a start drop it.
  // "xendTimey=1" goes as well, although its key only contains "endTime". The interval value ends
  // at a second '=', so "4h=x" is read as 4h and one bar is 14400 seconds. "3d" is refused when a
  // start is moved back, and a bare "interval" is an error rather than the one-hour default.
  const Case cases[] = {
      {"coinglass|1h|oi?exchange=Binance&limit=500&xendTimey=1&startTime=1",
       {Op::Dc, 2},
       "coinglass|1h|oi?exchange=Binance&limit=500&startTime=" + back(kJan02, 7200) +
           "&endTime=" + e + "|Normalized"},
      {"coinglass|4h|oi?interval=4h",
       {Op::Dc, 2},
       "coinglass|4h|oi?interval=4h&startTime=" + back(kJan02, 28800) + "&endTime=" + e +
           "|Normalized"},
      {"coinglass|4h|oi?interval=4h=x",
       {Op::Dc, 1},
       "coinglass|4h|oi?interval=4h=x&startTime=" + back(kJan02, 14400) + "&endTime=" + e +
           "|Normalized"},
      {"coinglass|4h|oi?interval=h4",
       {Op::Dc, 1},
       "coinglass|4h|oi?interval=h4&startTime=" + back(kJan02, 14400) + "&endTime=" + e +
           "|Normalized"},
      {"coinglass|1h|oi",
       {Op::Dc, 0},
       "coinglass|1h|oi?startTime=" + e + "&endTime=" + e + "|Normalized"},
      {"coinglass|1h|oi?interval",
       {Op::Dc, 1},
       "error: Interval parameter without a value in topic: coinglass|1h|oi?interval"},
      {"coinglass|1h|oi?exchange=Binance&limit=500&startTime=1&endTime=2",
       {Op::Se, 4},
       "coinglass|1h|oi?exchange=Binance&startTime=" + s + "&endTime=" + e + "|Normalized"},
      {"coinglass|1h|oi?interval=1h&limit=500",
       {Op::SeDc, 3},
       "coinglass|1h|oi?interval=1h&startTime=" + back(kJan01, 3 * 3600) + "&endTime=" + e + "|Normalized"},
      // Its interval read by the coinglass table, as the data-count window reads it.
      {"coinglass|4h|oi?interval=h4",
       {Op::SeDc, 3},
       "coinglass|4h|oi?interval=h4&startTime=" + back(kJan01, 3 * 4 * 3600) + "&endTime=" + e + "|Normalized"},
      {"coinglass|4h|oi?interval=3d",
       {Op::SeDc, 3},
       "error: Invalid interval \"3d\" in topic: coinglass|4h|oi?interval=3d"},
      // Without an interval parameter the start moves back by one-hour bars,
      // as the data-count window does.
      {"coinglass|4h|oi?exchange=Binance&limit=500",
       {Op::SeDc, 3},
       "coinglass|4h|oi?exchange=Binance&startTime=" + back(kJan01, 3 * 3600) + "&endTime=" + e + "|Normalized"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewritten(c.topic, c.w), c.expected) << c.topic;
}

TEST(WindowRewrite, MissingWindowMovesBackByTheTopicInterval) {
  // There is no "window" here, so the bar is the topic's own "1h": three bars before midnight on
  // January 1 is 21:00 on December 31. The old from, to and limit are replaced and not kept beside
  // the new ones.
  const std::string t = "cryptoquant|1h|p?exchange=binance&from=1&to=2&limit=5";
  auto set = Set::from_vec({t});
  ASSERT_TRUE(set);
  ASSERT_TRUE(set->hijack_se_with_dc(at(kJan01), at(kJan02), 3));
  EXPECT_EQ(*set->params(t),
            (Strings{"exchange=binance", "from=20231231T210000", "to=20240102T000000", "limit=100000"}));
}

TEST(WindowRewrite, UnrecognizedProviderStopsAtThatTopic) {
  // Provider names must match exactly, including case. Insertion checks only the shape of a topic,
  // so these are accepted and fail first at the rewrite.
  for (const char* bad : {"Coinglass|1h|p?x=1", "coinglass2|1h|p?x=1", "candles|1h|p?x=1"}) {
    auto set = Set::from_vec({"glassnode|1d|a?s=1", bad, "coinglass|1h|b?startTime=1"});
    ASSERT_TRUE(set);
    for (const Rewrite& w : {Rewrite{Op::Dc, 1}, Rewrite{Op::Se, 1}, Rewrite{Op::SeDc, 1}}) {
      // Puts "s=1" back after the previous operation. This also appends a duplicate after the bad
      // topic, but the first entry still comes before it and shares the same list.
      ASSERT_TRUE(set->insert("glassnode|1d|a?s=1"));  // reset
      auto r = apply(*set, w);
      ASSERT_FALSE(r) << bad;
      EXPECT_EQ(r.error().message(), std::string("Found unrecognized provider in topic: ") + bad);
      // Topics are rewritten in order and nothing is rolled back: the one before the bad topic has
      // changed, the bad one and the one after it have not. A caller that gets this error holds a
      // partly rewritten set.
      EXPECT_NE(set->params("glassnode|1d|a?s=1")->front(), "s=1");  // rewritten
      EXPECT_EQ(*set->params(bad), Strings{"x=1"});
      EXPECT_EQ(*set->params("coinglass|1h|b?startTime=1"), Strings{"startTime=1"});
    }
  }
}

// The bar hijack_dc counts back in is the one the history's further look
// is counted in: both read it alike.
TEST(WindowRewrite, DataCountBarIsTheOneTheDataCountWindowUses) {
  struct Case {
    const char* topic;
    std::optional<std::int64_t> bar;  // nothing: asked by count
  };
  // Without its own parameter a series falls back to its provider's default, not to the topic's
  // interval field: an hour for coinglass even under "1m", and a day for glassnode even under
  // "1h".
  const std::vector<Case> cases = {
      {"coinglass|1h|futures/openInterest/ohlc-history?symbol=BTC&interval=5m", 5 * 60'000},
      {"coinglass|1m|futures/openInterest/ohlc-history?symbol=BTC", kHourMs},
      {"glassnode|1h|market/price_usd_close?a=BTC&i=10m", 10 * 60'000},
      {"glassnode|1h|market/price_usd_close?a=BTC", kDayMs},
      {"cryptoquant|1m|btc/network-data/blockreward?window=block", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    auto set = Set::from_vec({c.topic});
    ASSERT_TRUE(set);
    auto bar = set->data_count_bar_millis(c.topic);
    ASSERT_TRUE(bar) << bar.error().to_string();
    EXPECT_EQ(*bar, c.bar);
    // A series asked by count has no bar, so there is no start time to compare.
    if (!c.bar) continue;
    // The data-count window of 3 intervals reaches back 3 bars.
    ASSERT_TRUE(set->hijack_dc(3, at(kJan02)));
    const std::string key = std::string(c.topic).find("coinglass") == 0 ? "startTime" : "s";
    // For the 5m row the start must be 3 * 300 = 900 seconds before the end, which is 1704152700.
    EXPECT_EQ(set->extract(c.topic, key), std::to_string((kJan02 - 3 * *c.bar) / 1000));
  }
  auto refused = Set::from_vec({"coinglass|1h|p?interval", "other|1h|p"});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->data_count_bar_millis("coinglass|1h|p?interval").error().to_string(),
            "Interval parameter without a value in topic: coinglass|1h|p?interval");
  EXPECT_EQ(refused->data_count_bar_millis("other|1h|p").error().to_string(),
            "Found unrecognized provider in topic: other|1h|p");
  EXPECT_FALSE(refused->data_count_bar_millis("coinglass|1h|q"));  // not held
}

// Where a history short of rows is looked for further back: the 1,000
// intervals before its data-count window and that window's first interval,
// never before 2009; nothing for a series asked by count.
TEST(WindowRewrite, LookBackWindowReachesAThousandIntervalsBeforeTheDataCountOnes) {
  constexpr std::int64_t kMinuteMs = 60'000;
  struct Case {
    const char* what;
    const char* topic;
    std::int64_t end;
    std::uint16_t data_count;
    // Start and end in milliseconds, or nothing when there is no earlier stretch to look in.
    std::optional<std::pair<std::int64_t, std::int64_t>> window;
  };
  // The window runs from data_count + 1000 bars before the end to data_count bars before it. In
  // the daily row 1002 days would pass the earliest time, so the start is held there and the end
  // stays 2 days back, at 498. With one day and a count of 1 both ends meet at the earliest time,
  // and the answer is nothing. A count of 0 gives nothing even where the bar is known. The last
  // row needs 65535 + 1000 = 66535 bars, more than 16 bits hold, so the sum must be made in a
  // wider type.
  const std::vector<Case> cases = {
      {"1m coinglass", "coinglass|1m|futures/openInterest/ohlc-history?symbol=BTC&interval=1m", kJan02, 5,
       std::pair(kJan02 - 1005 * kMinuteMs, kJan02 - 5 * kMinuteMs)},
      {"1h glassnode", "glassnode|1h|market/price_usd_close?a=BTC&i=1h", kJan02, 20,
       std::pair(kJan02 - 1020 * kHourMs, kJan02 - 20 * kHourMs)},
      {"daily bars reach 2009", "glassnode|1h|market/price_usd_close?a=BTC", kEarliestSeriesMillis + 500 * kDayMs, 2,
       std::pair(kEarliestSeriesMillis, kEarliestSeriesMillis + 498 * kDayMs)},
      {"nothing left after 2009", "glassnode|1h|market/price_usd_close?a=BTC", kEarliestSeriesMillis + kDayMs, 1,
       std::nullopt},
      {"no history asked", "coinglass|1m|p?interval=1m", kJan02, 0, std::nullopt},
      {"asked by count", "cryptoquant|1m|btc/market-data/price-ohlcv?exchange=binance", kJan02, 5, std::nullopt},
      {"the data count's full reach", "coinglass|1m|p?interval=1m", kJan02, UINT16_MAX,
       std::pair(kJan02 - (UINT16_MAX + 1000LL) * kMinuteMs, kJan02 - UINT16_MAX * kMinuteMs)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto set = Set::from_vec({c.topic});
    ASSERT_TRUE(set);
    auto window = set->lookback_window(c.topic, c.end, c.data_count);
    ASSERT_TRUE(window) << window.error().to_string();
    // Compares the optionals themselves, so a window where none is expected fails as well as a
    // wrong one.
    EXPECT_EQ(*window, c.window);
  }
  auto refused = Set::from_vec({"coinglass|1h|p?interval", "other|1h|p"});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->lookback_window("coinglass|1h|p?interval", kJan02, 5).error().to_string(),
            "Interval parameter without a value in topic: coinglass|1h|p?interval");
  EXPECT_EQ(refused->lookback_window("other|1h|p", kJan02, 5).error().to_string(),
            "Found unrecognized provider in topic: other|1h|p");
}

TEST(WindowRewrite, EmptySetSucceeds) {
  // With no topic there is no provider to refuse and no interval to read, so each operation has
  // nothing that could fail.
  Set set;
  EXPECT_TRUE(set.hijack_dc(3, at(kJan02)));
  EXPECT_TRUE(set.hijack_se(at(kJan01), at(kJan02)));
  EXPECT_TRUE(set.hijack_se_with_dc(at(kJan01), at(kJan02), 3));
}

// A second rewrite replaces the window of the first, and repeating one
// changes nothing, for every provider; duplicates are rewritten alike.
TEST(WindowRewrite, LaterRewriteReplacesEarlierWindow) {
  // The first and last topics are the same text and so share one list, which a rewrite meets twice
  // in a single pass.
  const Strings topics = {"cryptoquant|1d|p?window=day&from=1", "glassnode|1h|q?i=1h&f=x",
                          "coinglass|1h|r?interval=1h&x=9", "cryptoquant|1d|p?window=day&from=1"};
  const Rewrite ops[] = {{Op::Dc, 4}, {Op::Se, 0}, {Op::SeDc, 4}};
  for (const auto& second : ops) {
    // The result of the second operation alone on fresh topics is the reference for everything
    // below.
    auto direct = Set::from_vec(topics);
    ASSERT_TRUE(direct);
    ASSERT_TRUE(apply(*direct, second));
    const auto expected = direct->build_topics_normalized();
    EXPECT_EQ(expected[0], expected[3]);

    // Repeating works on an already rewritten list. The start is counted from the arguments and
    // not from the topic's current "from", so it must not drift further back.
    ASSERT_TRUE(apply(*direct, second));
    EXPECT_EQ(direct->build_topics_normalized(), expected);

    // Goes through all nine ordered pairs. After Op::Dc the cryptoquant topic carries limit=4,
    // which Op::Se has to turn into limit=100000; in the other order the "from" left by Op::Se has
    // to disappear. A key that one operation writes and another fails to remove shows up here.
    for (const auto& first : ops) {
      auto set = Set::from_vec(topics);
      ASSERT_TRUE(set);
      ASSERT_TRUE(apply(*set, first));
      ASSERT_TRUE(apply(*set, second));
      EXPECT_EQ(set->build_topics_normalized(), expected);
    }
  }
}

}  // namespace
}  // namespace orvane::datasource
