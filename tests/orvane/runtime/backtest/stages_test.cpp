// The stages of a backtest's set-up on their own: the questions a series'
// history takes and what their answers tell, what a file's spans hold, and
// merging fetched rows with a file's.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orvane/datasource/topic.hpp"
#include "orvane/runtime/backtest/asks.hpp"
#include "orvane/runtime/backtest/rows.hpp"
#include "orvane/runtime/backtest/coverage.hpp"
#include "orvane/runtime/backtest/merge.hpp"

namespace orvane::runtime::setup {
namespace {

// Times in ms after a moment the data service holds.
constexpr std::int64_t kBase = datasource::kEarliestSeriesMillis + 86'400'000LL;
using Span = std::pair<std::int64_t, std::int64_t>;  // start, end (from kBase)

datasource::Row row(Span s, std::string v = "x") {
  return datasource::Row{{"start_time", std::to_string(kBase + s.first)},
             {"end_time", std::to_string(kBase + s.second)},
             {"v", std::move(v)}};
}

std::vector<Span> spans_of(const RowList& rows) {
  std::vector<Span> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    out.emplace_back(*row_start_time(rows.view(i)) - kBase, static_cast<std::int64_t>(*row_end_time(rows.view(i))) - kBase);
  }
  return out;
}

std::vector<std::string> values(const RowList& rows) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < rows.size(); ++i) out.emplace_back(*rows.view(i).find("v"));
  return out;
}

// The data service's answer to a question by count: of the rows that end
// by `hi`, the latest `limit` by start time (rows of one start in the order
// given), sorted by end time as the set-up holds them.
RowList answer(const std::vector<Span>& series, std::size_t limit, std::int64_t hi) {
  std::vector<Span> by_start(series);
  std::stable_sort(by_start.begin(), by_start.end(), [](const Span& a, const Span& b) { return a.first < b.first; });
  std::erase_if(by_start, [&](const Span& s) { return kBase + s.second > hi; });
  if (by_start.size() > limit) by_start.erase(by_start.begin(), by_start.end() - static_cast<std::ptrdiff_t>(limit));
  datasource::Rows rows;
  for (const auto& s : by_start) rows.push_back(row(s));
  return *merge_once(RowList(rows), RowList());
}

TEST(SeriesAsks, AHistoryByCountIsAskedUntilItsAnswerTellsTheRowsThatClosedLast) {
  struct Case {
    const char* name;
    std::vector<Span> series;
    std::int64_t start;
    std::uint16_t data_count;
    std::vector<std::size_t> asked;  // the counts asked, in order
    std::vector<Span> history;
  };
  const std::vector<Case> cases = {
      {"rows one after another", {{0, 10}, {10, 20}, {20, 30}, {30, 40}, {40, 50}}, 50, 3, {4},
       {{20, 30}, {30, 40}, {40, 50}}},
      // Overlapping rows: the history is the three that ended last, (10, 60)
      // among them, though (20, 55) starts later. Asked for four, the answer
      // holds (10, 60) at its oldest start, whose own row might end sooner.
      {"overlapping rows",
       {{-31'001, 58'999}, {0, 20'000}, {10'000, 60'000}, {20'000, 55'000}, {55'000, 75'000}, {75'000, 90'000}},
       120'000, 3, {4, 6}, {{10'000, 60'000}, {55'000, 75'000}, {75'000, 90'000}}},
      // A row the first answer lacks, starting before its oldest, may end
      // as late as the longest row it holds after that start: (-35, 45)
      // closed after (20, 30).
      {"a row it lacks ends late", {{-35, 45}, {0, 40}, {10, 20}, {20, 30}, {30, 50}, {40, 60}}, 60, 3, {4, 6, 9},
       {{-35, 45}, {30, 50}, {40, 60}}},
      // Two rows of one start count once (the one that ends first).
      {"two rows of one start", {{-10, 0}, {0, 10}, {10, 20}, {20, 25}, {20, 30}}, 30, 3, {4, 5},
       {{0, 10}, {10, 20}, {20, 25}}},
      {"fewer rows than asked", {{0, 10}, {10, 20}}, 30, 3, {4}, {{0, 10}, {10, 20}}},
      // A row that ends after the start is no row of the history.
      {"a row across the start", {{0, 10}, {10, 20}, {20, 30}, {25, 45}, {30, 40}}, 40, 2, {3},
       {{20, 30}, {30, 40}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t start = kBase + c.start;
    std::vector<std::size_t> asked{one_more(c.data_count)};
    RowList got = answer(c.series, asked.back(), start);
    while (auto more = larger_count(got, static_cast<std::uint16_t>(asked.back()), start, c.data_count)) {
      ASSERT_LT(asked.size(), 10u);
      asked.push_back(*more);
      got = answer(c.series, *more, start);
    }
    EXPECT_EQ(asked, c.asked);
    SeriesAsk ask;
    ask.count = true;
    ask.hi = start;
    ask.limit = asked.back();
    WarmupMap history;
    history.emplace("s", rows_at(got, answer_of(got, ask, count_answer_from(got, asked.back()))));
    keep_closed_warmup(history, start, c.data_count);
    EXPECT_EQ(spans_of(history.at("s")), c.history);

    // What the answer tells, kept in a file, tells a later set-up asking the
    // same question the same history without asking; the first answer of
    // more than one does not.
    for (const bool last : {false, true}) {
      if (!last && asked.size() == 1) continue;
      const std::size_t n = last ? asked.back() : asked.front();
      const RowList rows = answer(c.series, n, start);
      ask.limit = n;
      TopicPlan plan;
      Coverage covered;
      record_answer(plan.file_spans, covered, ask, *rows.store(), rows.ids(), {}, start + 2 * kUnsettledMillis);
      EXPECT_EQ(count_history_known(covered, rows, ask, start, c.data_count), last) << n;
      serve_latest(plan, start);
      EXPECT_EQ(count_history_known(plan.covered, rows, ask, start, c.data_count), last) << n;
    }
  }
}

TEST(SeriesAsks, AnAnswerByCountTellsTheRowsAfterItsOldestStartOrAllWhenShort) {
  const std::int64_t hi = kBase + 100;
  const std::int64_t now = hi + 2 * kUnsettledMillis;
  SeriesAsk ask;
  ask.count = true;
  ask.hi = hi;
  ask.limit = 2;
  const RowList full({row({40, 70}), row({50, 60})});
  // Its pages held whole the rows after the oldest of the last page asked.
  const Coverage pages{{{kBase + 51, hi}, {kBase + 41, kBase + 80}}, {}};
  Coverage learned, covered;
  record_answer(learned, covered, ask, *full.store(), full.ids(), pages, now);
  EXPECT_EQ(covered.windows, (std::vector<Span>{{kBase + 51, hi}, {kBase + 41, kBase + 80}, {kBase + 41, hi}}));
  EXPECT_TRUE(covered.closed.empty());
  EXPECT_EQ(count_answer_from(full, 2), kBase + 41);
  // The file keeps what the pages held whole, and the question answered.
  EXPECT_EQ(learned.windows, pages.windows);
  EXPECT_EQ(learned.asked.latest, (std::vector<Span>{{kBase + 41, hi}}));
  EXPECT_TRUE(learned.asked.windows.empty());

  const RowList one({row({50, 60})});
  Coverage all_learned, all;
  record_answer(all_learned, all, ask, *one.store(), one.ids(), {}, now);
  EXPECT_EQ(all.closed, (std::vector<Span>{{kSeriesFirstRow, hi}}));
  EXPECT_EQ(all_learned.asked.latest, (std::vector<Span>{{kSeriesFirstRow, hi}}));
  EXPECT_EQ(count_answer_from(one, 2), kSeriesFirstRow);

  // A window: taken as held whole here, kept as a question in the file.
  SeriesAsk window;
  window.lo = kBase;
  window.hi = hi;
  Coverage window_learned, window_covered;
  record_answer(window_learned, window_covered, window, *full.store(), full.ids(), pages, now);
  EXPECT_EQ(window_covered.windows.back(), (Span{kBase, hi}));
  EXPECT_EQ(window_learned.windows, pages.windows);
  EXPECT_EQ(window_learned.asked.windows, (std::vector<Span>{{kBase, hi}}));

  // The last day is not taken as whole: the data service may still be filling it.
  Coverage recent_learned, recent;
  record_answer(recent_learned, recent, ask, *full.store(), full.ids(), pages, hi);
  EXPECT_TRUE(recent.windows.empty() && recent.closed.empty());
  EXPECT_TRUE(recent_learned.windows.empty() && recent_learned.asked.empty());
}

TEST(CacheCoverage, TheSpansTellFromWhereTheyHoldEveryRowThatEndsByATime) {
  Coverage covered;
  covered.windows = {{10, 100}, {200, 300}};
  covered.closed = {{5, 50}};
  EXPECT_EQ(told_from_spans(covered, 100), 10);
  EXPECT_EQ(told_from_spans(covered, 40), 5);
  EXPECT_EQ(told_from_spans(covered, 250), 200);
  EXPECT_EQ(told_from_spans(covered, 301), std::nullopt);
  covered.closed = {{kSeriesFirstRow, 50}};
  EXPECT_EQ(told_from_spans(covered, 50), kSeriesFirstRow);
}

TEST(CacheMerge, RowsAreKeptOncePerStartAndEndTimeAndTheFileHoldsTheOneThatEndsFirstOfAStart) {
  // Hourly rows and a row of two hours sharing an end with one of them: all
  // are kept; a fetched row replaces the file's row of its start and end.
  constexpr std::int64_t h = 3'600'000;
  const RowList fetched({row({50 * h, 52 * h}, "fetched"), row({51 * h, 52 * h}, "fetched")});
  const RowList file({row({49 * h, 50 * h}, "file"), row({51 * h, 52 * h}, "file"), row({50 * h, 51 * h}, "file")});
  auto merged = merge_once(fetched, file);
  ASSERT_TRUE(merged) << merged.error().to_string();
  EXPECT_EQ(spans_of(*merged),
            (std::vector<Span>{{49 * h, 50 * h}, {50 * h, 51 * h}, {50 * h, 52 * h}, {51 * h, 52 * h}}));
  EXPECT_EQ(values(*merged), (std::vector<std::string>{"file", "file", "fetched", "fetched"}));
  std::vector<std::int64_t> starts;
  for (const auto& s : spans_of(*merged)) starts.push_back(s.first);
  EXPECT_EQ(spans_of(one_per_start(*merged, starts)),
            (std::vector<Span>{{49 * h, 50 * h}, {50 * h, 51 * h}, {51 * h, 52 * h}}));

  // Exact twins (one start, one end): a page holding two of them tells the
  // data service's order, its first winning over the twin held from an
  // earlier page whose cap cut between them; a page holding one does not.
  const RowList cut({row({49 * h, 50 * h}, "B"), row({50 * h, 51 * h}, "x")});
  const RowList both({row({48 * h, 49 * h}, "y"), row({49 * h, 50 * h}, "A"), row({49 * h, 50 * h}, "B")});
  auto told = merge_once(cut, both);
  ASSERT_TRUE(told) << told.error().to_string();
  EXPECT_EQ(values(*told), (std::vector<std::string>{"y", "A", "x"}));
  auto again = merge_once(*told, RowList({row({49 * h, 50 * h}, "B")}));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(values(*again), (std::vector<std::string>{"y", "A", "x"}));
  auto first_page = merge_once(RowList({row({49 * h, 50 * h}, "A"), row({49 * h, 50 * h}, "B")}), RowList());
  ASSERT_TRUE(first_page) << first_page.error().to_string();
  EXPECT_EQ(values(*first_page), (std::vector<std::string>{"A"}));
  // Across a plan's answers: one asked by count held only "B" (its oldest
  // row), a larger one held both; the first of those plays, whatever the
  // order the answers came in.
  const RowList larger({row({49 * h, 50 * h}, "A"), row({49 * h, 50 * h}, "B"), row({50 * h, 51 * h}, "x")});
  const auto firsts = twin_firsts(larger);
  ASSERT_EQ(firsts.size(), 1u);
  EXPECT_EQ(*larger.store()->view(firsts[0]).find("v"), "A");
  TopicPlan plan;
  const RowList cut_answer(larger.store(), {larger.ids()[1], larger.ids()[2]});
  plan.fresh = cut_answer.ids();
  plan.fresh.insert(plan.fresh.end(), larger.ids().begin(), larger.ids().end());
  plan.twin_firsts = firsts;
  auto played = plan_rows(plan, larger.store());
  ASSERT_TRUE(played) << played.error().to_string();
  EXPECT_EQ(values(*played), (std::vector<std::string>{"A", "x"}));
  // A file holding the first twin ("A", from an answer that held both) and
  // an answer the cap cut between them ("B" alone): the file's row stays;
  // an answer holding both that gave "B" first would replace it.
  TopicPlan filled;
  filled.cached = RowList(larger.store(), {larger.ids()[0], larger.ids()[2]});
  filled.fresh = {larger.ids()[1]};
  auto kept = plan_rows(filled, larger.store());
  ASSERT_TRUE(kept) << kept.error().to_string();
  EXPECT_EQ(values(*kept), (std::vector<std::string>{"A", "x"}));
  filled.twin_firsts = {larger.ids()[1]};
  auto told_first = plan_rows(filled, larger.store());
  ASSERT_TRUE(told_first) << told_first.error().to_string();
  EXPECT_EQ(values(*told_first), (std::vector<std::string>{"B", "x"}));

  // A row whose end time does not read fails the merge, naming that.
  auto broken = merge_once(RowList({datasource::Row{{"start_time", "1"}}}), file);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().to_string(), "End time not present in data.");
}

}  // namespace
}  // namespace orvane::runtime::setup

namespace orvane::runtime::setup {
namespace {

TEST(CacheCoverage, AFileThatHoldsNothingIsAskedTheWindowAndTheHistoryAsARunWithoutACacheIs) {
  const std::int64_t start = kBase, end = kBase + 6 * 3'600'000LL;
  struct Case {
    std::string key;
    std::vector<bool> by_count;  // the questions asked, in order: by count or by window
  };
  for (const auto& c : {Case{"glassnode|1h|market/price_usd_close?a=BTC&i=1h", {false}},
                        Case{"cryptoquant|1h|btc/market-data/price-ohlcv?exchange=binance", {false, true}},
                        Case{"cryptoquant|1m|btc/network-data/blockreward?window=block", {false, true}}}) {
    SCOPED_TRACE(c.key);
    TopicPlan plan;
    plan.key = c.key;
    plan.block = is_block_topic(c.key);
    plan_topic(plan, std::nullopt, start, end, 5, nullptr);
    ASSERT_TRUE(plan_series_questions(plan, start, end, 5));
    std::vector<std::pair<TopicPlan*, SeriesAsk>> asks;
    ASSERT_TRUE(unanswered_questions(plan, start, end, 5, asks));
    std::vector<bool> by_count;
    for (const auto& [asker, ask] : asks) {
      EXPECT_EQ(asker, &plan);
      by_count.push_back(ask.count);
      // Every question reaches the window's end or, by count, its start.
      EXPECT_EQ(ask.hi, ask.count ? start : end);
    }
    EXPECT_EQ(by_count, c.by_count);
    // A window asked whole holds the history's stretch too.
    if (!plan.history_ask->count) {
      EXPECT_EQ(asks.front().second.lo, plan.history_ask->lo);
    }
    EXPECT_TRUE(plan.holes.empty());
    EXPECT_FALSE(plan.file_name);
  }
  // A series whose interval parameter the coinglass table refuses, named.
  TopicPlan refused;
  refused.key = "coinglass|1h|oi?symbol=BTC&interval=3d";
  auto r = plan_series_questions(refused, start, end, 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Invalid interval \"3d\" in topic: coinglass|1h|oi?symbol=BTC&interval=3d");
}

// Rows two hours long starting every hour, a start a quarter hour and half
// a second off the grid: the row that starts before the history's question
// and ends after its start is in the stretch before it once that reaches
// past the question's start by the longest row held; rows of one hour ask
// what they asked before.
TEST(CacheCoverage, TheStretchBeforeAHistoryReachesPastItsQuestionByTheLongestRow) {
  constexpr std::int64_t kHour = 3'600'000;
  const std::int64_t start = kBase + 40 * kHour + kHour / 4 + 500, end = start + 6 * kHour;
  for (const std::int64_t length : {2 * kHour, kHour}) {
    SCOPED_TRACE(length);
    datasource::Rows rows;
    for (std::int64_t i = 0; i < 48; ++i) rows.push_back(row({i * kHour, i * kHour + length}));
    const RowList list(rows);
    TopicPlan plan;
    plan.key = "glassnode|1h|market/price_usd_close?a=BTC&i=1h";
    ASSERT_TRUE(plan_series_questions(plan, start, end, 5));
    ASSERT_TRUE(plan.lookback_ask);
    const std::int64_t before = plan.lookback_ask->hi;
    // The rows across the history question's start that end by the start.
    std::vector<Span> across;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::int64_t s = *row_start_time(list.view(i)), e = *end_millis(list.view(i));
      if (s < plan.history_ask->lo && e > plan.history_ask->lo && e <= start) across.emplace_back(s - kBase, e - kBase);
    }
    ASSERT_EQ(across.size(), length == kHour ? 1u : 2u);
    ASSERT_TRUE(reach_past_history(plan, list, start));
    const auto held = spans_of(rows_at(list, answer_of(list, *plan.lookback_ask)));
    for (const Span& r : across) EXPECT_NE(std::find(held.begin(), held.end(), r), held.end()) << r.first;
    if (length == kHour) {
      EXPECT_EQ(plan.lookback_ask->hi, before);
    }
    EXPECT_LE(plan.lookback_ask->hi, datasource::to_millis(ceil_to_second(start)));
  }
}

TEST(CacheMerge, AFileIsWrittenOnlyWhenWhatItWouldHoldChangesAndHoldsOneRowPerStart) {
  TopicPlan plan;
  plan.key = "glassnode|1h|market/price_usd_close?a=BTC&i=1h";
  const RowList file({row({0, 10}), row({10, 20})});
  plan.cached = file;
  plan.file_spans.windows = {{kBase, kBase + 20}};
  plan.covered = plan.file_spans;
  auto starts = [](const RowList& rows) {
    std::vector<std::int64_t> out;
    for (const auto& s : spans_of(rows)) out.push_back(kBase + s.first);
    return out;
  };
  // Without a file name (no cache) nothing is written; as read, nothing either.
  EXPECT_FALSE(file_write(plan, file, starts(file), false));
  plan.file_name = "f";
  EXPECT_FALSE(file_write(plan, file, starts(file), false));
  // Rows fetched, twins among them: the file gets the one that ends first.
  const RowList fetched({row({20, 30}), row({20, 25})});
  plan.fresh = fetched.ids();
  auto merged = merge_once(fetched, file);
  ASSERT_TRUE(merged);
  auto write = file_write(plan, *merged, starts(*merged), false);
  ASSERT_TRUE(write);
  EXPECT_EQ(spans_of(write->rows), (std::vector<Span>{{0, 10}, {10, 20}, {20, 25}}));
  ASSERT_TRUE(write->covered);
  // Spans answered anew are a change even without new rows.
  plan.fresh.clear();
  plan.learned.windows.push_back({kBase + 100, kBase + 200});
  EXPECT_TRUE(file_write(plan, file, starts(file), false));
}

// Of a series' rows of one start, the first played stays, wherever the
// others come (the starts need not rise); candles and the order of what
// stays are untouched, and rows all kept leave the order as it was.
TEST(PlayedRowChecks, TheFirstRowOfEachSeriesStartStaysInPlace) {
  auto store = std::make_shared<rows::RowStore>();
  BacktestData data;
  data.rows = TaggedRows(store);
  const std::vector<std::int64_t> starts{10, 20, 15, 20, 15, 5, 30, 10, 40};
  for (std::size_t i = 0; i < starts.size(); ++i) {
    data.rows.push_back(TaggedRow{"glassnode|1h|price", row({starts[i], starts[i] + 5}, "s" + std::to_string(i))});
    const auto minute = static_cast<std::int64_t>(60'000 * i);
    data.rows.push_back(TaggedRow{"candles-1m-BTC/USDT-bybit", row({minute, minute + 60'000}, "c" + std::to_string(i))});
  }
  // As the cache gives them: only the series' starts are looked at.
  const std::uint32_t vouched = store->seal();
  datasource::PassedOver passed;
  ASSERT_TRUE(check_played_rows(data, &passed, vouched));
  std::string kept;
  for (std::size_t i = 0; i < data.rows.size(); ++i) kept += std::string(*data.rows.view(i).find("v")) + " ";
  EXPECT_EQ(kept, "s0 c0 s1 c1 s2 c2 c3 c4 s5 c5 s6 c6 c7 s8 c8 ");

  const auto before = data.rows.items().data();
  ASSERT_TRUE(check_played_rows(data, &passed, vouched));
  EXPECT_EQ(data.rows.size(), 15u);
  EXPECT_EQ(data.rows.items().data(), before);
}

}  // namespace
}  // namespace orvane::runtime::setup
