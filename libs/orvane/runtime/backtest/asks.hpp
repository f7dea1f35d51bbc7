#pragma once
// Asking the data service for a backtest's rows: the questions a topic
// needs (its window, its history and the stretch before it, as topic texts
// the data service reads) and what their answers tell of the series.
// Times are asked in whole seconds: a question for the rows that end by a
// time reaches up to the next whole second, and the set-up cuts the answer
// at the time itself.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lx_core/utils/error.hpp"
#include "lx_core/utils/time.hpp"
#include "orvane/runtime/backtest_data.hpp"
#include "orvane/runtime/backtest/cache_files.hpp"

namespace orvane::runtime::setup {

using lx_core::utils::time::UtcDateTime;

// The n-th (0-based) field of `text` split at `sep`; nothing when missing.
std::optional<std::string_view> field(std::string_view text, char sep, std::size_t n);

// Whether a topic is a candle topic ("candles-..."), and whether a data
// series is a cryptoquant `window=block` one (rows of no fixed interval).
bool is_candle_topic(std::string_view topic);
bool is_block_topic(std::string_view topic);

// The topic without its paging parameters: the key its rows are kept under.
std::string paginateless(std::string_view topic);

// Bar length of a candle topic (second '-' field) or a datasource topic
// (second '|' field).
lx_core::Res<std::int64_t> candle_bar_millis(std::string_view topic);

// The bar length of a candle topic or a data series in ms; 0 when it has
// none the engine reads.
std::int64_t bar_millis_or_zero(std::string_view topic);

// a + b, held at the int64 limits instead of overflowing.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);
// How long a row from `start` to `end` lasts (end - start), held at the
// int64 limits instead of overflowing.
std::int64_t row_span(std::int64_t start, std::int64_t end);

// A series' history is asked one interval wider than it holds: a window of
// `n` intervals ending off an interval's boundary holds only n - 1 closed
// rows. The set-up keeps the last `n` closed ones.
std::uint16_t one_more(std::uint16_t n);

// A time in ms as a date.
UtcDateTime to_date(std::int64_t ms);

// The data service is asked in whole seconds: a question for the rows that
// end by `ms` reaches up to the next whole second, and the set-up cuts the
// answer at `ms` itself.
UtcDateTime ceil_to_second(std::int64_t ms);

// A question to the data service for the rows of one data series, read back
// from the topic text that asks it (its times in whole seconds, as the text
// carries them): a window, or the latest rows by a time.
struct SeriesAsk {
  std::string text;      // the normalized topic sent
  bool count = false;    // the latest `limit` rows that end by `hi`
  std::int64_t lo = 0;   // a window: the rows that start at or after `lo`
  std::int64_t hi = 0;   // and end by `hi`
  std::size_t limit = 0;
  // A window asked as part of the set-up's question for a longer stretch
  // (of a series whose rows all last its interval, the parts its file's
  // spans do not hold): that stretch.
  std::optional<std::pair<std::int64_t, std::int64_t>> part_of;
};

lx_core::Res<SeriesAsk> read_ask(std::string text);

// The window [lo, hi] of the series `key`.
lx_core::Res<SeriesAsk> window_ask(const std::string& key, std::int64_t lo, std::int64_t hi);

// Where the window question of the series `key` (`block`: a series of no
// fixed interval) from `start_ms` starts, so that its answer holds the row
// across the start: a start inside an interval of the topic's is moved back
// to that interval's start (intervals of a day or less counted from
// midnight UTC), or by one interval less a second for a longer one; a
// start on its grid, or of a series without an interval, stays.
std::int64_t window_from(const std::string& key, bool block, std::int64_t start_ms);

// The history of the series `key` as the set-up asks it: its `asked`
// intervals before `start` (a cryptoquant series: its latest `asked` rows by
// `start`, by count). It is first asked one interval (row) wider than the
// `data_count` rows it holds.
lx_core::Res<SeriesAsk> history_ask(const std::string& key, std::int64_t start_ms, std::uint16_t asked);

// Where the history of a series asked by window is looked for when its
// window holds fewer than `data_count` closed rows (see
// DatasourceTopicHijacker::lookback_window). Nothing for a series asked by
// count, whose history reaches back as far as its rows do.
lx_core::Res<std::optional<SeriesAsk>> lookback_ask(const std::string& key, std::int64_t start_ms,
                                                    std::uint16_t data_count);

// The end time of a row in ms; nothing when it does not read.
std::optional<std::int64_t> end_millis(const rows::RowView& row);
// end_millis and row_start_time of row `i` of `rows`: a row held as numbers
// gives them from its head, without a view (the planning passes read them
// of every row, several times over).
std::optional<std::int64_t> end_at(const RowList& rows, std::size_t i);
std::optional<std::int64_t> start_at(const RowList& rows, std::size_t i);

// The length in ms of the longest of `rows` whose times read (0: none).
std::int64_t longest_row(const RowList& rows);

// How many rows ended by `start_ms`.
std::size_t count_closed_by(const RowList& rows, std::int64_t start_ms);

// How many rows a history of `rows` may hold by `start_ms`: those that ended
// by then and start no earlier than the earliest series time, a start time
// counted once (of two rows of one start the history holds one).
std::size_t history_rows(const RowList& rows, std::int64_t start_ms);

// The data service answers a question by count with the latest rows by
// start time of those that end by its time, up to the count. Of an answer
// (`rows`) to a question for `asked` rows, from where it holds every row of
// the series that ends by its time: every row that starts after its oldest
// one (of the oldest start time, a row may be cut off), in ms; the series'
// first row when it holds fewer than asked (there are no more).
std::int64_t count_answer_from(const RowList& rows, std::size_t asked);

// Whether a row (its times as read) is told whole from `from` on: it
// starts there or later, so every row of its start time is known too.
bool told_from(std::optional<std::int64_t> start, std::int64_t from);

// What rows (sorted by end time) that hold every row of the series that
// starts from `from` on and ends by a question's time tell of a history of
// `data_count` rows by `start_ms`: the rows that closed last, one per start
// time (the one that ends first). `held`: how many such rows they tell;
// `settled`: whether they tell which are the last `data_count`, as they do
// when they hold that many, no row of an earlier start they hold ends as
// late as the oldest of them (that start's own row might be one they lack)
// and no row they lack could (one starting before `from` that lasts as long
// as the longest they tell), when they hold every row (`from` is kSeriesFirstRow), or when they
// reach a row before the earliest series time.
struct CountHistory {
  std::size_t held = 0;
  bool settled = true;
};
CountHistory count_history(const RowList& rows, std::int64_t from, std::int64_t start_ms, std::uint16_t data_count);

// A history asked by count is asked again for more rows while its answer
// (`rows`, to a question for `asked` of them) holds all it was asked for
// but does not settle the history (see count_history). Nothing when it
// does; else how many rows to ask for next: as many more as it lacks, or,
// when a row of its oldest start ends late, half as many more again.
std::optional<std::uint16_t> larger_count(const RowList& rows, std::uint16_t asked, std::int64_t start_ms,
                                          std::uint16_t data_count);

// The data service may still be filling the rows of the last day: an
// answer is taken as whole only up to a day before it was asked.
constexpr std::int64_t kUnsettledMillis = 24 * 3'600'000LL;

// What the answer `ids` (fetched rows) to `ask`, asked at `now_ms`, tells of
// the series, up to a day before `now_ms`. To `covered` (what the set-up
// takes as held): a window, every row of it; an answer by count, every row
// that starts after its oldest one and ends by its time (a window from
// there), or, holding fewer rows than asked, every row that ends by its
// time (a closed span from the series' first row). To `learned` (what its
// file keeps): the spans its pages held whole (`whole`, see
// datasource::SeriesNotes), and the question itself as asked (Coverage::
// Asked: a window, or by count what the answer held), unless it reaches
// into that last day.
void record_answer(Coverage& learned, Coverage& covered, const SeriesAsk& ask, const rows::RowStore& store,
                   const std::vector<std::uint32_t>& ids, const Coverage& whole, std::int64_t now_ms);

// Takes the stretch [lo, hi] of a set-up's question, whose parts were all
// answered whole at `now_ms`, as answered: held in `covered`, asked in
// `learned` (unless it reaches into the last day).
void record_asked_stretch(Coverage& learned, Coverage& covered, std::int64_t lo, std::int64_t hi,
                          std::int64_t now_ms);

}  // namespace orvane::runtime::setup
