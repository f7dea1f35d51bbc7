/*
 * Checks how topic texts are read for their interval, reduced to other forms and held in a set.
 * The interval checks call free functions and compare both the value and the exact error text. The
 * derived forms are static calls that need no set. The set checks insert topics first and then
 * look lists up by the same full topic text, because that text is the key under which the
 * parameters are held. Rewrites and resets change that shared list, and build_topics_normalized
 * shows the result.
 */
#include "orvane/datasource/topic.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::datasource {
namespace {

using Set = DatasourceTopicHijacker;
using Strings = std::vector<std::string>;

// --- Intervals ----------------------------------------------------------------

TEST(TopicInterval, CandleTopicIntervalIsTheSecondField) {
  struct Case {
    const char* topic;
    Interval member;
  };
  // Case matters in the interval field: "1M" is a month and "1m" a minute. The last row shows that
  // a trailing "|Normalized" does not disturb the reading.
  const Case cases[] = {
      {"candles-1h-BTC/USDT-bybit", Interval::OneHour},
      {"candles-1M-ETH/USDT-okx", Interval::OneMonth},
      {"candles-1m-ETH/USDT-okx", Interval::OneMinute},
      {"candles-15m-BTC/USDT-binance|Normalized", Interval::FifteenMinute},
  };
  for (const auto& c : cases) {
    auto r = parse_topic_interval(c.topic);
    ASSERT_TRUE(r) << c.topic;
    EXPECT_EQ(*r, c.member) << c.topic;
  }
}

TEST(TopicInterval, UnreadableIntervalFieldFailsWithTopic) {
  // The field is the text between the first and second '-', whatever the first field says, so
  // "x-candles-1h-..." reports "candles". A missing field and an empty one fail differently:
  // "candles" has no interval at all, while "candles--BTC/USDT-bybit" has an interval that is "".
  const std::pair<std::string, std::string> cases[] = {
      {"candles-8h-BTC/USDT-bybit", "Invalid interval \"8h\" in topic: candles-8h-BTC/USDT-bybit"},
      {"candles", "No interval in topic: candles"},
      {"", "No interval in topic: "},
      {"x-candles-1h-BTC/USDT-bybit", "Invalid interval \"candles\" in topic: x-candles-1h-BTC/USDT-bybit"},
      {"candles--BTC/USDT-bybit", "Invalid interval \"\" in topic: candles--BTC/USDT-bybit"},
  };
  for (const auto& [topic, message] : cases) {
    auto r = parse_topic_interval(topic);
    ASSERT_FALSE(r) << topic;
    EXPECT_EQ(r.error().message(), message);
  }
}

// A series' own interval parameter sets the length of its rows: one the
// engine cannot count in is refused, naming the topic and what it takes.
TEST(TopicInterval, SeriesIntervalParameterIsAnEngineIntervalText) {
  // Each refusal ends with the texts its own provider takes, so a change to either accepted list
  // must be repeated here word for word.
  const std::string coinglass_takes =
      "; a coinglass series' interval parameter is one of 1m, 3m, 5m, 10m, 15m, 30m, 1h, 2h, 4h, 6h, 8h, 12h, 1d, "
      "24h, 1w or 1M, or m1, m3, m5, m15, m30, h1, h2, h4, h6, h8, h12, d1, w1 or M1";
  const std::string cryptoquant_takes =
      "; a cryptoquant series' window parameter is block, min, hour, day or one of 1m, 3m, 5m, 10m, 15m, 30m, 1h, "
      "2h, 4h, 6h, 12h, 1d, 3d, 1w or 1M";
  // An empty message marks a topic that must pass. In "interval=1h&interval=1H" the valid first
  // value does not excuse the second, which is the one reported. A bare "interval" without '='
  // counts as present with the value "", so it is refused, while a topic without the parameter
  // passes.
  const std::pair<std::string, std::string> cases[] = {
      {"coinglass|1h|/oi?symbol=BTC&interval=1h", ""},
      {"coinglass|4h|/oi?interval=4h&limit=5", ""},
      {"coinglass|1h|/oi?symbol=BTC", ""},             // one-hour rows without it
      {"coinglass|1h|/oi?intervals=h1", ""},           // another parameter
      {"cryptoquant|1d|/btc/x?window=day", ""},
      {"cryptoquant|1h|/btc/x?window=hour&from=20240101T000000", ""},
      {"cryptoquant|1m|/btc/x?window=block", ""},      // rows of no fixed interval
      {"glassnode|1h|/p?i=24h", ""},                   // glassnode's own texts
      // Coinglass's own texts, as its table reads them.
      {"coinglass|1h|/oi?symbol=BTC&interval=h1", ""},
      {"coinglass|8h|/oi?interval=8h", ""},
      {"coinglass|1m|/oi?interval=m1", ""},
      {"coinglass|1d|/oi?interval=d1", ""},
      {"coinglass|3d|/oi?interval=3d",
       "Invalid interval \"3d\" in topic: coinglass|3d|/oi?interval=3d" + coinglass_takes},
      {"coinglass|1h|/oi?interval=1h&interval=1H",
       "Invalid interval \"1H\" in topic: coinglass|1h|/oi?interval=1h&interval=1H" + coinglass_takes},
      {"coinglass|1h|/oi?interval", "Invalid interval \"\" in topic: coinglass|1h|/oi?interval" + coinglass_takes},
      {"cryptoquant|1d|/btc/x?window=week",
       "Invalid interval \"week\" in topic: cryptoquant|1d|/btc/x?window=week" + cryptoquant_takes},
  };
  for (const auto& [topic, message] : cases) {
    auto r = check_series_interval(topic);
    if (message.empty()) {
      EXPECT_TRUE(r) << topic;
    } else {
      // The assertion has to stop the test here, since the next line reads an error that exists
      // only on a refusal.
      ASSERT_FALSE(r) << topic;
      EXPECT_EQ(r.error().message(), message);
    }
  }
}

// The same text can mean different lengths to the two conversions, so neither can stand in for the
// other. The topic conversion refuses what it does not know, while the provider conversion has no
// failure and falls back to one minute.
TEST(TopicInterval, TopicAndProviderConversionsDiffer) {
  // text, get_topic_interval_millis (-1: refused), cg_to_interval_millis
  struct Case {
    const char* text;
    std::int64_t topic_ms;
    std::int64_t provider_ms;
  };
  // "60" is an hour to the topic conversion but falls to 60'000 in the provider one, and "3d" is 3
  // * 86'400'000 = 259'200'000 against the same fallback. In the other direction "h4" is refused
  // as a topic interval and is 14'400'000 for a provider. A month counts as 30 days in both.
  const Case cases[] = {
      {"1m", 60'000, 60'000},
      {"tick", 60'000, 60'000},
      {"1h", 3'600'000, 3'600'000},
      {"hour", 3'600'000, 3'600'000},
      {"60", 3'600'000, 60'000},
      {"day", 86'400'000, 86'400'000},
      {"3d", 259'200'000, 60'000},
      {"1M", 2'592'000'000, 2'592'000'000},
      {"1month", 2'592'000'000, 2'592'000'000},
      {"m", 2'592'000'000, 60'000},
      {"h4", -1, 14'400'000},
      {"m15", -1, 900'000},
      {"8h", -1, 28'800'000},
      {"24h", -1, 86'400'000},
      {"w1", -1, 604'800'000},
      {"1H", -1, 60'000},
      {"block", -1, 60'000},
      {"", -1, 60'000},
  };
  for (const auto& c : cases) {
    auto r = get_topic_interval_millis(c.text);
    if (c.topic_ms < 0) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), std::string("Invalid interval: ") + c.text);
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, c.topic_ms) << c.text;
    }
    EXPECT_EQ(cg_to_interval_millis(c.text), c.provider_ms) << c.text;
  }
}

// --- Derived forms --------------------------------------------------------------

TEST(TopicForms, PaginatelessTopicDropsMarkerAndPagingParameters) {
  struct Case {
    const char* topic;
    const char* expected;
  };
  // Keys are compared whole, so "limitx=5" stays while a bare "limit" goes even without a value.
  // When no parameter is left the '?' goes too, and text after a second '?' is lost.
  const Case cases[] = {
      {"coinglass|1h|futures/openInterest/ohlc-history?exchange=Binance&symbol=BTCUSDT&startTime=1&"
       "endTime=2&limit=4500|Normalized",
       "coinglass|1h|futures/openInterest/ohlc-history?exchange=Binance&symbol=BTCUSDT"},
      {"glassnode|1d|p?a=BTC&s=1&u=2", "glassnode|1d|p?a=BTC"},
      {"cryptoquant|1d|p?from=1&to=2&limit=3", "cryptoquant|1d|p"},
      {"cryptoquant|1d|p?limitx=5&limit&window=day", "cryptoquant|1d|p?limitx=5&window=day"},
      {"cryptoquant|1d|p", "cryptoquant|1d|p"},
      // An empty parameter asks nothing.
      {"a|1h|p?", "a|1h|p"},
      {"a|1h|p?x=1&&y=2&", "a|1h|p?x=1&y=2"},
      {"a|1h|p?&x=1", "a|1h|p?x=1"},
      {"a|1h|p?x=1?y=2", "a|1h|p?x=1"},
      {"a|1h|p?|Normalized", "a|1h|p"},
      {"a|1h|p?S=1&TO=2", "a|1h|p?S=1&TO=2"},  // keys are case-sensitive
  };
  for (const auto& c : cases)
    EXPECT_EQ(Set::recreate_paginateless_topic(c.topic), c.expected) << c.topic;
}

TEST(TopicForms, FileTopicSortsParametersAndReplacesSlashes) {
  struct Case {
    const char* topic;
    const char* expected;
  };
  // Parameters sort as whole texts, not by key: "a" comes before "a=2", and "a=2" before "ab=1"
  // because '=' sorts below 'b'. Slashes are replaced in values as well as in the path, and paging
  // parameters are dropped first, so topics differing only in order or paging share one file name.
  const Case cases[] = {
      {"coinglass|1h|futures/openInterest/ohlc-history?symbol=BTCUSDT&exchange=Binance&limit=10",
       "coinglass|1h|futures_openInterest_ohlc-history?exchange=Binance&symbol=BTCUSDT"},
      {"coinglass|1h|a/b?pair=BTC/USDT|Normalized", "coinglass|1h|a_b?pair=BTC_USDT"},
      {"glassnode|1d|p?ab=1&a=2&a&b", "glassnode|1d|p?a&a=2&ab=1&b"},
      {"glassnode|1d|p?s=1&u=2", "glassnode|1d|p"},
      // Empty parameters ask nothing: one series, one file.
      {"glassnode|1d|p?a=1&", "glassnode|1d|p?a=1"},
      {"glassnode|1d|p?&&b=2&&a=1&|Normalized", "glassnode|1d|p?a=1&b=2"},
      {"glassnode|1d|p?&", "glassnode|1d|p"},
      {"a|1h|p?", "a|1h|p"},
  };
  for (const auto& c : cases) EXPECT_EQ(Set::create_file_topic(c.topic), c.expected) << c.topic;
}

// --- Topic set ------------------------------------------------------------------

TEST(TopicSet, InsertSplitsTopicAndBuildsNormalizedForm) {
  struct Case {
    const char* topic;
    const char* path;
    Strings params;
    const char* normalized;
  };
  // Unlike the derived forms, insertion keeps empty parameters: "x=1&&y=2" gives three entries.
  // "p" gives an empty list and "p?" a list with one empty text, yet both build "p?|Normalized",
  // since the '?' is always written.
  const Case cases[] = {
      {"coinglass|1h|futures/openInterest/ohlc-history?exchange=Binance&symbol=BTCUSDT",
       "futures/openInterest/ohlc-history",
       {"exchange=Binance", "symbol=BTCUSDT"},
       "coinglass|1h|futures/openInterest/ohlc-history?exchange=Binance&symbol=BTCUSDT|Normalized"},
      {"cryptoquant|1d|p", "p", {}, "cryptoquant|1d|p?|Normalized"},
      {"a|1h|p?x=1?y=2", "p", {}, "a|1h|p?|Normalized"},
      {"a|1h|p?x=1&&y=2", "p", {"x=1", "", "y=2"}, "a|1h|p?x=1&&y=2|Normalized"},
      // A normalized topic reads back as the topic it was built from.
      {"a|1h|p?x=1&y=2|Normalized", "p", {"x=1", "y=2"}, "a|1h|p?x=1&y=2|Normalized"},
      {"cryptoquant|1d|p?|Normalized", "p", {""}, "cryptoquant|1d|p?|Normalized"},
      // Fields after the third are ignored, also without a '?'.
      {"cryptoquant|1d|p|Normalized", "p", {}, "cryptoquant|1d|p?|Normalized"},
  };
  for (const auto& c : cases) {
    Set set;
    ASSERT_TRUE(set.insert(c.topic)) << c.topic;
    // Lookups return a null pointer for a topic that is not held, so this must pass before the
    // pointers below are read.
    ASSERT_NE(set.params(c.topic), nullptr);
    EXPECT_EQ(*set.params(c.topic), c.params) << c.topic;
    EXPECT_EQ(*set.path(c.topic), c.path) << c.topic;
    EXPECT_EQ(set.build_topics_normalized(), Strings{c.normalized}) << c.topic;
  }
}

TEST(TopicSet, RefusesMalformedTopicsWithoutStoringThem) {
  // A topic needs three '|' fields, and a '?' may not come before the third one.
  for (const char* topic : {"", "coinglass", "coinglass|1h", "coinglass?x=1|1h|p", "c|1h?x|p",
                            "candles-1h-BTC/USDT-bybit"}) {
    Set set;
    // A valid topic goes in first, so the checks below also show that a refusal leaves earlier
    // topics in place.
    ASSERT_TRUE(set.insert("glassnode|1d|p?a=1"));
    auto r = set.insert(topic);
    ASSERT_FALSE(r) << topic;
    EXPECT_NE(r.error().message().find(topic), std::string::npos) << r.error().message();
    EXPECT_EQ(set.topics(), Strings{"glassnode|1d|p?a=1"});
    EXPECT_EQ(set.params(topic), nullptr);
  }
  // One bad topic makes the whole call fail, even though the topic before it is valid.
  auto from = Set::from_vec({"glassnode|1d|p", "bad"});
  ASSERT_FALSE(from);
}

TEST(TopicSet, DuplicatesShareOneParameterListAndReinsertResetsIt) {
  // The order and repeats of the input are kept in topics(), while the parameters are held once
  // per distinct text.
  const std::string t = "cryptoquant|1d|p?window=day";
  auto set = Set::from_vec({t, "glassnode|1d|q", t});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->topics().size(), 3u);
  EXPECT_EQ(*set->provider(t), "cryptoquant");
  EXPECT_EQ(*set->provider("glassnode|1d|q"), "glassnode");

  // One call changes both the first and the third entry, as they share a list. 1704153600000 is
  // 2024-01-02T00:00:00Z.
  ASSERT_TRUE(set->hijack_param_to(t, 1704153600000));
  auto built = set->build_topics_normalized();
  ASSERT_EQ(built.size(), 3u);
  EXPECT_EQ(built[0], "cryptoquant|1d|p?window=day&to=20240102T000000|Normalized");
  EXPECT_EQ(built[2], built[0]);
  EXPECT_EQ(built[1], "glassnode|1d|q?|Normalized");

  ASSERT_TRUE(set->insert(t));  // undoes the rewrite
  EXPECT_EQ(set->build_topics_normalized()[0], "cryptoquant|1d|p?window=day|Normalized");
  // Inserting again resets the shared list but still appends, so three entries become four.
  EXPECT_EQ(set->topics().size(), 4u);
}

TEST(TopicSet, ClearedSetBehavesAsNew) {
  auto set = Set::from_vec({"cryptoquant|1d|p?a=1", "glassnode|1d|q"});
  ASSERT_TRUE(set);
  set->clear();
  EXPECT_TRUE(set->topics().empty());
  EXPECT_TRUE(set->build_topics_normalized().empty());
  // The parameter lists must go together with the topic order; a list left behind would still be
  // found here.
  EXPECT_EQ(set->params("cryptoquant|1d|p?a=1"), nullptr);
  ASSERT_TRUE(set->insert("coinglass|1h|r?b=2"));
  EXPECT_EQ(set->build_topics_normalized(), Strings{"coinglass|1h|r?b=2|Normalized"});
}

}  // namespace
}  // namespace orvane::datasource
