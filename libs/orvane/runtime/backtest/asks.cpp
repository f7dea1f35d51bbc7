/*
 * Turns the rows a backtest needs of a series into topic texts and works out from the answers how
 * much of that series is known. The question builders each put one key into a topic set, rewrite
 * its times there and pass the resulting text through `read_ask`, so the bounds in a `SeriesAsk`
 * are those the text carries. For a question by count, `count_answer_from` gives the time from
 * which the answer is whole, `count_history` judges from it whether the history is fixed, and
 * `larger_count` picks the next count. `record_answer` then adds what was learned to two
 * `Coverage` objects the caller owns.
 */
#include "orvane/runtime/backtest/asks.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <unordered_set>
#include <utility>

#include "orvane/datasource/client.hpp"
#include "orvane/datasource/row_times.hpp"
#include "orvane/datasource/topic.hpp"
#include "orvane/runtime/candle_check.hpp"
#include "orvane/runtime/row_order.hpp"

namespace orvane::runtime::setup {
namespace {

using datasource::DatasourceTopicHijacker;

lx_core::Error fail(std::string message) { return lx_core::Error(std::move(message)); }

}  // namespace


std::optional<std::string_view> field(std::string_view text, char sep, std::size_t n) {
  // Each pass drops one field and its separator: for "candles-1h-x" and n = 1, "candles-" goes and
  // "1h" is returned. A text that ends in the separator has an empty last field, which is not the
  // same as nothing.
  for (std::size_t i = 0; i < n; ++i) {
    const auto p = text.find(sep);
    if (p == std::string_view::npos) return std::nullopt;
    text.remove_prefix(p + 1);
  }
  return text.substr(0, text.find(sep));
}

// The whole first field must match, so a longer word that merely begins with "candles" does not
// count, while a bare "candles" without any '-' does.
bool is_candle_topic(std::string_view topic) { return topic.substr(0, topic.find('-')) == "candles"; }

bool is_block_topic(std::string_view topic) { return topic.find("window=block") != std::string_view::npos; }

std::string paginateless(std::string_view topic) { return DatasourceTopicHijacker::recreate_paginateless_topic(topic); }

lx_core::Res<std::int64_t> candle_bar_millis(std::string_view topic) {
  auto interval = field(topic, '-', 1);
  if (!interval) return lx_core::err(datasource::invalid_interval(std::nullopt, topic));
  auto bar = datasource::get_topic_interval_millis(*interval);
  // An interval that reads as zero or less is refused here, whereas `bar_millis_or_zero` turns the
  // same cases into 0.
  if (!bar || *bar <= 0) return lx_core::err(datasource::invalid_interval(*interval, topic));
  return bar;
}

std::int64_t bar_millis_or_zero(std::string_view topic) {
  auto interval = is_candle_topic(topic) ? field(topic, '-', 1) : field(topic, '|', 1);
  if (!interval) return 0;
  auto ms = datasource::get_topic_interval_millis(*interval);
  return ms ? std::max<std::int64_t>(*ms, 0) : 0;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // A sum can only overflow when both numbers have the same sign, so the sign of `b` alone tells
  // which limit was passed.
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

std::int64_t row_span(std::int64_t start, std::int64_t end) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(end, start, &out)) {
    return end > start ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// Stays at 65535, since wrapping would turn the widest question into one for 0 rows.
std::uint16_t one_more(std::uint16_t n) { return n == UINT16_MAX ? n : static_cast<std::uint16_t>(n + 1); }

UtcDateTime to_date(std::int64_t ms) { return UtcDateTime(std::chrono::milliseconds(ms)); }

UtcDateTime ceil_to_second(std::int64_t ms) {
  // 1500 has a remainder of 500 and goes up to 2000; 2000 has none and stays.
  const std::int64_t up = ms % 1000 > 0 ? 1000 - ms % 1000 : 0;
  return to_date(saturating_add(ms, up));
}

lx_core::Res<SeriesAsk> read_ask(std::string text) {
  DatasourceTopicHijacker set;
  if (auto r = set.insert(text); !r) return lx_core::err(std::move(r).error());
  const std::string provider = *set.provider(text);
  auto seconds = [&](std::string_view key) -> std::optional<std::int64_t> {
    auto value = set.extract(text, key);
    auto n = value ? datasource::read_signed_time(*value) : std::nullopt;
    // The range is checked before the multiplication, so seconds too large to be held as
    // milliseconds read as no time instead of overflowing.
    if (!n || *n > std::numeric_limits<std::int64_t>::max() / 1000 ||
        *n < std::numeric_limits<std::int64_t>::min() / 1000)
      return std::nullopt;
    return *n * 1000;
  };
  auto compact = [&](std::string_view key) -> std::optional<std::int64_t> {
    auto value = set.extract(text, key);
    const std::int64_t ms = value ? DatasourceTopicHijacker::cryptoquant_timestamp_millis(*value) : 0;
    // A result of 0 counts as no time, which is what lets a topic without a "from" be taken as a
    // question by count below.
    return ms == 0 ? std::nullopt : std::optional<std::int64_t>(ms);
  };
  SeriesAsk ask;
  std::optional<std::int64_t> lo, hi;
  if (provider == "coinglass") {
    lo = seconds("startTime");
    hi = seconds("endTime");
  } else if (provider == "glassnode") {
    lo = seconds("s");
    hi = seconds("u");
  } else if (provider == "cryptoquant") {
    lo = compact("from");
    hi = compact("to");
    const auto limit = set.extract(text, "limit");
    // A limit that is missing or does not read becomes -1 and fails the `n >= 0` test, so the text
    // is not taken as a question by count.
    const std::int64_t n = limit ? datasource::read_signed_time(*limit).value_or(-1) : -1;
    // Only a text with an end, a limit and no start asks by count; with a start it is a window and
    // its limit is ignored. Setting `lo` to the series' first row also lets the question pass the
    // check for both bounds.
    if (!lo && hi && n >= 0) {
      ask.count = true;
      ask.limit = static_cast<std::size_t>(n);
      lo = kSeriesFirstRow;
    }
  }
  // A provider not named above leaves both bounds empty and ends here as well.
  if (!lo || !hi) return lx_core::err(fail("The rows " + text + " asks for cannot be told"));
  ask.text = std::move(text);
  ask.lo = *lo;
  ask.hi = *hi;
  return ask;
}

lx_core::Res<SeriesAsk> window_ask(const std::string& key, std::int64_t lo, std::int64_t hi) {
  DatasourceTopicHijacker one;
  if (auto r = one.insert(key); !r) return lx_core::err(std::move(r).error());
  if (auto r = one.hijack_se(to_date(lo), ceil_to_second(hi)); !r) return lx_core::err(std::move(r).error());
  return read_ask(one.build_topics_normalized().front());
}

std::int64_t window_from(const std::string& key, bool block, std::int64_t start_ms) {
  constexpr std::int64_t kDay = 86'400'000;
  const std::int64_t bar = block ? 0 : bar_millis_or_zero(key);
  if (bar <= 0 || start_ms < 0) return start_ms;
  // With a bar of 3,600,000 ms, a start of 5,400,000 moves back to 3,600,000. The remainder is
  // taken of a non-negative start, as negative ones have already returned.
  if (bar <= kDay) return start_ms - start_ms % bar;
  // No row starts before the earliest time the data service holds.
  return std::max(saturating_add(start_ms, 1000 - bar), std::min(start_ms, datasource::kEarliestSeriesMillis));
}

lx_core::Res<SeriesAsk> history_ask(const std::string& key, std::int64_t start_ms, std::uint16_t asked) {
  DatasourceTopicHijacker one;
  if (auto r = one.insert(key); !r) return lx_core::err(std::move(r).error());
  if (auto r = one.hijack_dc(asked, ceil_to_second(start_ms)); !r) return lx_core::err(std::move(r).error());
  return read_ask(one.build_topics_normalized().front());
}

lx_core::Res<std::optional<SeriesAsk>> lookback_ask(const std::string& key, std::int64_t start_ms,
                                                    std::uint16_t data_count) {
  DatasourceTopicHijacker one;
  if (auto r = one.insert(key); !r) return lx_core::err(std::move(r).error());
  auto window = one.lookback_window(key, start_ms, data_count);
  if (!window) return lx_core::err(std::move(window).error());
  // An empty window is a success without a question, so callers have to tell it apart from an
  // error.
  if (!*window) return std::optional<SeriesAsk>();
  auto ask = window_ask(key, (*window)->first, (*window)->second);
  if (!ask) return lx_core::err(std::move(ask).error());
  return std::optional<SeriesAsk>(std::move(*ask));
}

std::optional<std::int64_t> end_millis(const rows::RowView& row) {
  auto e = row_end_time(row);
  // The row's end is unsigned; a value above the int64 maximum would turn negative in the cast and
  // look like a row that closed long ago.
  if (!e || *e > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(*e);
}

std::optional<std::int64_t> end_at(const RowList& rows, std::size_t i) {
  // A negative end does not read as a time (see row_end_time).
  if (const auto held = rows.held_times(i)) return held->second >= 0 ? std::optional(held->second) : std::nullopt;
  return end_millis(rows.view(i));
}

std::optional<std::int64_t> start_at(const RowList& rows, std::size_t i) {
  if (const auto held = rows.held_times(i)) return held->first;
  auto s = row_start_time(rows.view(i));
  return s ? std::optional<std::int64_t>(*s) : std::nullopt;
}

std::int64_t longest_row(const RowList& rows) {
  std::int64_t out = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto s = start_at(rows, i);
    auto e = end_at(rows, i);
    if (s && e && *e > *s) out = std::max(out, row_span(*s, *e));
  }
  return out;
}

std::size_t count_closed_by(const RowList& rows, std::int64_t start_ms) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto e = end_at(rows, i);
    if (e && *e <= start_ms) ++n;
  }
  return n;
}

std::size_t history_rows(const RowList& rows, std::int64_t start_ms) {
  std::unordered_set<std::int64_t> starts;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto e = end_at(rows, i);
    auto s = start_at(rows, i);
    if (e && s && *e <= start_ms && *s >= datasource::kEarliestSeriesMillis) starts.insert(*s);
  }
  return starts.size();
}

// With 3 rows asked for and starts of 100, 200 and 300 in the answer, the result is 101. With
// starts of 100 and 200 only, the answer fell short and reaches back to the first row.
std::int64_t count_answer_from(const RowList& rows, std::size_t asked) {
  if (rows.size() < asked) return kSeriesFirstRow;
  std::optional<std::int64_t> oldest;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto s = start_at(rows, i);
    // A row whose start does not read tells nothing: the answer is taken
    // from where it reaches no further than its newest row.
    if (!s) return std::numeric_limits<std::int64_t>::max();
    oldest = oldest ? std::min(*oldest, *s) : *s;
  }
  return oldest ? saturating_add(*oldest, 1) : kSeriesFirstRow;
}

bool told_from(std::optional<std::int64_t> start, std::int64_t from) {
  // When the answer reaches the first row, even a row whose start does not read passes.
  return from == kSeriesFirstRow || (start && *start >= from);
}

// Take times counted from a point past the earliest series time: rows 100-200, 200-300 and
// 300-400, `from` 101, `start_ms` 400 and two rows wanted. The first row is not told, the other
// two give ends 300 and 400, and the oldest kept end is 300. A lacking row could end at 100 + 100
// = 200 at the latest, so the history is settled.
CountHistory count_history(const RowList& rows, std::int64_t from, std::int64_t start_ms,
                           std::uint16_t data_count) {
  CountHistory out;
  // `held` stays 0 on this path although rows may exist, so `settled` has to be read before
  // `held`, as `larger_count` does.
  if (from == kSeriesFirstRow) return out;
  // The ends of the told rows that closed by the start, one per start time
  // (the one that ends first: the rows are sorted by end time).
  std::unordered_set<std::int64_t> starts;
  std::vector<std::int64_t> ends;
  std::int64_t longest = 0;  // of the told rows
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto s = start_at(rows, i);
    auto e = end_at(rows, i);
    if (!s || !e) continue;
    // The series reaches back before the earliest time: nothing older counts.
    if (*s < datasource::kEarliestSeriesMillis) return out;
    if (*s < from) continue;
    // Measured before the rows still open at `start_ms` are dropped, because their length also
    // bounds how long a lacking row may last.
    longest = std::max(longest, row_span(*s, *e));
    if (*e > start_ms || !starts.insert(*s).second) continue;
    ends.push_back(*e);
  }
  out.held = ends.size();
  if (out.held < data_count) {
    out.settled = false;
    return out;
  }
  // With no rows wanted, `ends.end() - data_count` would be the end iterator, which must not be
  // dereferenced.
  if (data_count == 0) return out;
  // Only the `data_count`-th latest end is needed, so a partial ordering does instead of a full
  // sort.
  std::nth_element(ends.begin(), ends.end() - data_count, ends.end());
  const std::int64_t oldest_kept = *(ends.end() - data_count);
  // A row it lacks starts before `from` and, no longer than the longest
  // told, may end as late as that.
  if (saturating_add(saturating_add(from, -1), longest) >= oldest_kept) {
    out.settled = false;
    return out;
  }
  // A row of an earlier start the answer holds, whose start time's own row
  // (the one that ends first) may be one it lacks, could end after that.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto s = start_at(rows, i);
    auto e = end_at(rows, i);
    if (s && e && *s < from && *e >= oldest_kept) {
      out.settled = false;
      return out;
    }
  }
  return out;
}

std::optional<std::uint16_t> larger_count(const RowList& rows, std::uint16_t asked, std::int64_t start_ms,
                                          std::uint16_t data_count) {
  // An answer shorter than its question has no more rows to give, and a count at the 16-bit limit
  // cannot grow.
  if (rows.size() < asked || asked == UINT16_MAX) return std::nullopt;
  const CountHistory history = count_history(rows, count_answer_from(rows, asked), start_ms, data_count);
  if (history.settled) return std::nullopt;
  // Rows it lacks: as many more. A row of its oldest start that ends late:
  // half as many more again, so that a row that began long before is
  // reached in a few questions.
  const std::size_t more =
      history.held < data_count ? data_count - history.held : std::max<std::size_t>(1, asked / 2);
  // The step is at least 1 and the sum is capped in the wider type, so the new count is above
  // `asked` and repeated questions come to an end. Asked 11 with 8 held of 10 wanted gives 13;
  // with 10 held but unsettled it gives 11 + 5 = 16.
  return static_cast<std::uint16_t>(std::min<std::size_t>(UINT16_MAX, asked + more));
}

namespace {

// The spans of `spans` up to `settled`, into `out`.
void spans_up_to(const std::vector<std::pair<std::int64_t, std::int64_t>>& spans, std::int64_t settled,
                 std::vector<std::pair<std::int64_t, std::int64_t>>& out) {
  for (const auto& [first, second] : spans) {
    // With `settled` at 30, a span 10-50 is cut to 10-30 and a span 40-50 is dropped.
    const std::int64_t last = std::min(second, settled);
    if (first <= last) out.emplace_back(first, last);
  }
}

}  // namespace

void record_answer(Coverage& learned, Coverage& covered, const SeriesAsk& ask, const rows::RowStore& store,
                   const std::vector<std::uint32_t>& ids, const Coverage& whole, std::int64_t now_ms) {
  const std::int64_t settled = saturating_add(now_ms, -kUnsettledMillis);
  const std::int64_t hi = std::min(ask.hi, settled);
  // Runs before the early returns below, so the spans the pages held whole are kept even when the
  // rows themselves tell nothing more.
  for (Coverage* into : {&learned, &covered}) {
    spans_up_to(whole.windows, settled, into->windows);
    spans_up_to(whole.closed, settled, into->closed);
  }
  if (!ask.count) {
    record_asked_stretch(learned, covered, ask.lo, ask.hi, now_ms);
    return;
  }
  // Fewer rows than asked: the series has no earlier row.
  std::optional<std::int64_t> from;
  if (ids.size() < ask.limit) {
    from = kSeriesFirstRow;
    covered.closed.emplace_back(kSeriesFirstRow, hi);
  } else {
    // The latest rows by start: every row that starts after the oldest one
    // (another row of its start may be cut off) and ends by the time.
    std::optional<std::int64_t> oldest;
    for (const std::uint32_t id : ids) {
      auto s = row_start_time(store.view(id));
      // One start that does not read leaves the oldest row unknown, so nothing is recorded about
      // the question itself.
      if (!s) return;
      oldest = oldest ? std::min(*oldest, *s) : *s;
    }
    // An oldest start at or after the question's end would give a span that begins behind its own
    // end. This also covers a limit of 0 answered with no rows.
    if (!oldest || *oldest >= ask.hi) return;
    from = *oldest + 1;
    if (*oldest < hi) covered.windows.emplace_back(*from, hi);
  }
  // `covered` takes the part of the answer up to the settled time, but the question is remembered
  // with its full end or not at all.
  if (ask.hi <= settled) learned.asked.latest.emplace_back(*from, ask.hi);
}

void record_asked_stretch(Coverage& learned, Coverage& covered, std::int64_t lo, std::int64_t hi,
                          std::int64_t now_ms) {
  const std::int64_t settled = saturating_add(now_ms, -kUnsettledMillis);
  // For a stretch from day 0 to day 10 asked at day 10, `covered` gets day 0 to day 9 and
  // `learned` gets nothing; asked at day 11, both get the full stretch.
  if (lo <= std::min(hi, settled)) covered.windows.emplace_back(lo, std::min(hi, settled));
  if (hi <= settled && lo <= hi) learned.asked.windows.emplace_back(lo, hi);
}

}  // namespace orvane::runtime::setup
