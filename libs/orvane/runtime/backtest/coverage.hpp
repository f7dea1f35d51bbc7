#pragma once
// What a topic's cache file holds and lacks for a backtest's window and
// its history: the file read, the spans its rows and windows hold, the
// stretches it lacks, and so the questions the data service is asked. A run
// without a cache plans every topic as a file that holds nothing.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvane/runtime/backtest/asks.hpp"
#include "orvane/runtime/backtest_data.hpp"
#include "orvane/runtime/backtest/cache_files.hpp"

namespace orvane::runtime::setup {

// The questions the data service could not be asked while the topic's
// cache file holds rows: the backtest plays what the file holds, told once
// with the error of the first and every stretch they asked for that the
// file lacks.
struct Unasked {
  std::string error;
  std::vector<std::pair<std::int64_t, std::int64_t>> stretches;  // [from, to], in ms
};

// A stretch of candles asked of the data service by count: those that
// close by `to`, back over `from`, and with `history` the `data_count`
// before `from` too (one more, as a run without a cache asks).
struct CandleFetch {
  std::int64_t from = 0;
  std::int64_t to = 0;
  bool history = true;
};

// One topic of a set-up: what its file holds, what it lacks, what was
// asked of the data service for it and what came back.
struct TopicPlan {
  std::string key;
  bool candle = false;
  bool block = false;
  std::optional<std::string> file_name;  // nothing: the topic is not cached
  RowList cached;                        // the file's rows
  bool earliest = false;                 // the file's first row carries the flag
  std::int64_t empty_from = kSeriesFirstRow;  // with it: no row starts from here up to the first
  // Candles: the stretches to fetch, in time order (none, the window, or
  // what the file lacks before its first candle and after its last).
  std::vector<CandleFetch> fetches;
  // Candles: the data service answered those fetches, every page of them
  // with candles its question asked for, so an answer of fewer candles than
  // asked begins where the series does.
  bool fetch_answered = false;
  std::vector<std::uint32_t> fresh;      // fetched rows, numbers of the set-up's store
  // Of exact twins (rows of one start and one end) an answer held, the first
  // it gave: the data service's, played over any other row of its times.
  std::vector<std::uint32_t> twin_firsts;
  bool twins_told = false;  // exact twins of the series have been warned of
  bool short_told = false;  // answers that ended its paging early have been warned of
  bool rewrite = false;                  // the file held damaged rows: written again
  std::optional<CacheSeen> seen;         // what reading the file saw (see write_cache_file)
  // The file is there but does not read (its open, stat or read failed, or
  // what it holds does not parse): what that was, told with a failure to
  // fetch its rows. A file whose open, stat or read failed is never written
  // (`leave_file`); one that does not parse is written anew.
  std::optional<std::string> file_fault;
  bool leave_file = false;
  // The topic's interval when every row of its file lasts it (0: not so,
  // a block series or no file; a series is set to 0 once rows fetched show
  // otherwise), and then the start times [first, last] of the rows the
  // file lacks after its first row, in the window and its warm-up: asked
  // of the data service again.
  std::int64_t step = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> holes;
  std::optional<Unasked> unasked;

  // A data series: the questions its rows take (the window, its history,
  // the stretch before that), and the earliest start a row of its history
  // may have. Its file serves it only where the spans its answers held
  // whole hold the answer, or for a question it was asked before (see
  // Coverage::Asked); without a cache it holds none.
  std::optional<SeriesAsk> played_ask;
  std::optional<SeriesAsk> history_ask;
  std::optional<SeriesAsk> lookback_ask;
  std::int64_t history_from = kSeriesFirstRow;
  // What this set-up takes as held: the file's spans, its questions asked
  // again, and what this set-up's answers hold.
  Coverage covered;
  Coverage file_spans;  // the file's spans and questions as read
  // What this set-up's answers held whole, and the questions they answered:
  // kept in the file with what it holds.
  Coverage learned;
  bool looked_back = false;  // the history's further stretch is part of it
  // The questions of its file taken as spans it holds (see
  // hold_asked_windows).
  std::vector<std::pair<std::int64_t, std::int64_t>> held_asked;
  // Where answers of this set-up decide the rows (in ms, the rows that start
  // at or after `first` and end by `second`): the windows asked, and of a
  // question by count the rows its answer holds every one of. The file's
  // rows there are not played: the answers' are, as without a cache.
  std::vector<std::pair<std::int64_t, std::int64_t>> asked;
  // The answer to the latest question for its history by count, when asked,
  // and how many rows that asked for.
  std::optional<std::vector<std::uint32_t>> count_answer;
  std::size_t count_asked = 0;
};

// Rows one page of the data service holds.
constexpr std::int64_t kPageRows = 1000;

using Spans = std::vector<std::pair<std::int64_t, std::int64_t>>;

// The interval all rows of `rows` last, when it is the topic's own; 0 when
// any row lasts another time (a series with no fixed interval).
std::int64_t regular_step(const std::string& key, const RowList& rows);

// The start times of the rows a series of `step` lacks between the rows of
// `rows` (sorted by end time, each lasting `step`), from `from` to `to`, as spans on the
// grid of the row before each; with `tail`, after the last row up to `to`
// too.
std::vector<std::pair<std::int64_t, std::int64_t>> missing_spans(const RowList& rows, std::int64_t step,
                                                                 std::int64_t from, std::int64_t to,
                                                                 bool tail = false);

// The spans to ask for: those less than a page apart joined, so the
// requests for a file's holes are never more than those of its whole range.
std::vector<std::pair<std::int64_t, std::int64_t>> joined_spans(
    const std::vector<std::pair<std::int64_t, std::int64_t>>& spans, std::int64_t step);

// How many rows of `step` the spans hold that start in [from, to].
std::int64_t rows_in_spans(const std::vector<std::pair<std::int64_t, std::int64_t>>& spans, std::int64_t step,
                           std::int64_t from, std::int64_t to);

// The start of the `count`-th latest row of `rows` (sorted by end time) that
// ended by `start_ms` and started at or after `from`; nothing when fewer.
std::optional<std::int64_t> nth_closed_start(const RowList& rows, std::int64_t start_ms, std::int64_t from,
                                             std::size_t count);

// Of the series' rows that end by `hi`, from where the spans `covered` hold
// every one: the earliest start of a window reaching `hi`, or of a closed
// span reaching it (kSeriesFirstRow: from its first row); nothing when none
// does.
std::optional<std::int64_t> told_from_spans(Coverage covered, std::int64_t hi);

// The rows of `rows` (sorted by end time, one per start and end time) that the data
// service answers `ask` with, as positions in `rows`: of a window, those
// that start in it and end by its end; of a question by count, those that
// end by its time and are told whole from `count_from` (see told_from; the
// history is cut to its rows later).
std::vector<std::size_t> answer_of(const RowList& rows, const SeriesAsk& ask,
                                   std::int64_t count_from = kSeriesFirstRow);

// The rows at `positions` of `rows`.
RowList rows_at(const RowList& rows, const std::vector<std::size_t>& positions);

// Whether the spans `covered` and the rows `rows` (sorted by end time) tell
// a history asked by count (`ask`) of `data_count` rows by `start_ms`, as an
// answer to it would (see count_history).
bool count_history_known(const Coverage& covered, const RowList& rows, const SeriesAsk& ask, std::int64_t start_ms,
                         std::uint16_t data_count);

// Of a series whose rows last `step`, the start times of the rows that end
// by `hi` the spans `covered` hold, joined and in order: a window [a, b]
// holds those that start from a up to `hi` when it reaches `hi`, else up to
// b - step; a closed span [x, y] likewise from x. (A row of that length the
// file lacks there is a hole, asked again.)
Spans interval_starts(const Coverage& covered, std::int64_t step, std::int64_t hi);

// The start times of the rows that end by `hi` the spans `covered` hold
// whatever their length: a window [a, b] reaching `hi` holds those from a
// up to `hi`, a closed span [x, y] reaching it likewise from x; a span that
// ends before `hi` holds none (a row that starts in it may end after it).
Spans held_starts(const Coverage& covered, std::int64_t hi);

// The stretches of [first, last] that `held` (joined, in order) leaves out.
Spans left_out(const Spans& held, std::int64_t first, std::int64_t last);

// The stretches of `spans` that `held` (joined, in order) holds.
Spans kept_in(const Spans& spans, const Spans& held);

// How far past the edge of a stretch its file holds a row of a series whose
// rows last its interval is looked for: kEdgeIntervals intervals, or the
// longest row its file holds when longer. A stretch lacked next to a held
// one is asked that far into it, so a row across the edge is asked with
// the stretch, as a run without a cache asks it with its page.
inline constexpr std::int64_t kEdgeIntervals = 60;
std::int64_t edge_reach(const TopicPlan& plan);

// The windows to ask, of a series whose rows last its interval, for the
// rows that start at or after `lo` and end by `hi` that `covered` does not
// hold: every stretch of start times its spans leave out (a span [a, b]
// holding the starts from a up to b - `reach`, or up to `hi` when it
// reaches `hi`), each asked up to `reach` past its last start (up to `hi`
// at most).
Spans stretches_lacked(const Coverage& covered, std::int64_t reach, std::int64_t lo, std::int64_t hi);

// Of a series whose rows last its interval, the questions for a window its
// file's answers held whole (`covered.asked.windows`, asked again whole or
// in parts) taken as spans it holds (noted in `added`, when given).
void hold_asked_windows(Coverage& covered, Spans* added);

// Takes back what hold_asked_windows added to a plan's spans, once its rows
// show they do not all last its interval.
void drop_held_asked_windows(TopicPlan& plan);

// The windows to ask a series for the rows that start at or after `lo` and
// end by `hi` the spans `covered` do not hold: one per stretch of start
// times they leave out, reaching `hi` (a row that starts there is found
// whatever its length).
Spans unheld_windows(const Coverage& covered, std::int64_t lo, std::int64_t hi);

// The start times of the rows a file whose rows all last `plan.step` lacks
// in the window [start, end] and in the stretch its history of `data_count`
// rows is taken from: back to the history's first row as the file holds it,
// which a row the file lacks can only move later; with `tail`, those after
// its last row too.
std::vector<std::pair<std::int64_t, std::int64_t>> lacked_spans(const TopicPlan& plan, std::int64_t start_ms,
                                                                std::int64_t end_ms, std::uint16_t data_count,
                                                                bool tail);

// Reads a topic's cache file into `store` (a damaged or unreadable one told
// of once and marked to be written anew) and decides what it lacks for the
// window [start, end] and its warm-up of `data_count` rows: of candles, the
// range to fetch and the holes; of a data series, its spans, its interval
// when its rows all last it, and the holes inside its spans.
void plan_topic(TopicPlan& plan, const std::optional<std::string>& directory, std::int64_t start_ms,
                std::int64_t end_ms, std::uint16_t data_count, const std::shared_ptr<rows::RowStore>& store);

// Whether the file of a plan answered the window question [lo, hi] before
// (see Coverage::Asked): then this set-up takes it as held.
bool serve_asked(TopicPlan& plan, std::int64_t lo, std::int64_t hi);

// What the file of a plan holds of the answer to a question for the latest
// rows by `hi` it was asked before, taken as held by this set-up.
void serve_latest(TopicPlan& plan, std::int64_t hi);

// Adds to `asks` the windows that ask a plan's series, whose rows all last
// its interval, for the rows that start at or after `lo` and end by `hi`
// its spans do not hold (see stretches_lacked), each part of that stretch;
// none when its file answered that stretch before (see serve_asked).
lx_core::Res<void> ask_unheld(TopicPlan& plan, std::int64_t lo, std::int64_t hi,
                              std::vector<std::pair<TopicPlan*, SeriesAsk>>& asks);

// The stretch before a history asked by window (`plan.lookback_ask`),
// reaching past the start of the history's question by the longest row
// that question and the window's hold in `rows` (at least `plan.step`), no
// further than the backtest's start: a row that starts before the
// history's question and ends after its start is in the stretch.
lx_core::Res<void> reach_past_history(TopicPlan& plan, const RowList& rows, std::int64_t start_ms);

// The questions a data series' rows take (its window, its history by
// window or by count, and the stretch before that history), into `plan`.
// Fails for a series whose `interval` or `window` parameter the interval
// reader refuses, naming it.
lx_core::Res<void> plan_series_questions(TopicPlan& plan, std::int64_t start_ms, std::int64_t end_ms,
                                         std::uint16_t data_count);

// Adds to `asks` the questions of a plan's series its spans (its file's and
// those answered in this set-up) do not answer and its file was not asked
// before: of a series whose rows all last its interval, the stretches they
// leave out; of any other, its window and its history as questions of
// their own (one window for both when neither is held). A history by count
// asked in this set-up is not asked again.
lx_core::Res<void> unanswered_questions(TopicPlan& plan, std::int64_t start_ms, std::int64_t end_ms,
                                        std::uint16_t data_count, std::vector<std::pair<TopicPlan*, SeriesAsk>>& asks);

}  // namespace orvane::runtime::setup
