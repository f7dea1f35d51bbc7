#pragma once
// What a live run has handed its strategy of each topic: the end time of the
// newest row. The live data loop hands the rows of a frame over one at a
// time, in time order, and reads this to leave out a row the strategy
// already holds and to find the rows missing before the next one.
//
// The topics are fixed when it is made (a run's topics); their times only
// move forward, from any thread (the data loop, and a resynchronisation
// that gives a topic handed nothing yet its first rows). Rows missing before
// the next one, whether the stream skipped them or they closed while it was
// away, are handed over by the data loop alone: the rows a
// resynchronisation fetched past the newest handed over wait in MissedRows
// for the data loop, which hands them over in its own turn.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orvane/datasource/types.hpp"

namespace orvane::runtime {

// A row's span in milliseconds: its "start_time" and "end_time"; nothing
// when either does not read as a time or the end precedes the start.
struct RowSpan {
  std::int64_t start = 0;
  std::int64_t end = 0;
};
std::optional<RowSpan> row_span(const datasource::Row& row) noexcept;

class DeliveredRows {
 public:
  explicit DeliveredRows(const std::vector<std::string>& keys);
  DeliveredRows(const DeliveredRows&) = delete;
  DeliveredRows& operator=(const DeliveredRows&) = delete;

  // The end of the newest row handed over of `key`; nothing for a key not
  // kept or before its first row.
  std::optional<std::int64_t> last(std::string_view key) const noexcept;
  // The start of the newest row handed over of `key` (of the row `last`
  // ends), when known.
  std::optional<std::int64_t> last_start(std::string_view key) const noexcept;
  // Moves the time of `key` forward to `end` (never back).
  void advance(std::string_view key, std::int64_t end) noexcept;
  // Moves the time of `key` forward to the end of a row handed over, and
  // takes its start as the newest row's when that moved it.
  void advance(std::string_view key, const RowSpan& row) noexcept;
  // Moves the time of every kept key of `map` forward to its newest row
  // (the history a run starts from, or the rows a resynchronisation put in
  // place); the keys it moved.
  std::vector<std::string> advance(const datasource::TopicMap& map);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  struct Times {
    std::atomic<std::int64_t> end;
    std::atomic<std::int64_t> start;
  };
  std::unordered_map<std::string, Times, Hash, std::equal_to<>> times_;
};

// The topics of `fetched` the strategy was handed rows of whose fetched rows
// are not the service's rows up to the newest of them: they hold none
// ending where it ends (they all end after it, the strategy being further
// behind the service than they reach back, or all before it, fetched before
// that row was handed over), or some of them end after it (those up to it
// are fewer than a fetch holds). Of each, the end of the newest row handed
// over, up to which its history is to be fetched.
std::vector<std::pair<std::string, std::int64_t>> topics_behind(const datasource::TopicMap& fetched,
                                                                const DeliveredRows& delivered);

// Aligns the rows a resynchronisation fetched (`fetched`, each topic oldest
// first) with what the strategy has been handed, before they replace its
// data map: of a topic handed rows, the map holds the service's rows up to
// the newest of them (those of `fetched`, merged by their end with those of
// `history`, the service's rows up to it where `fetched` does not hold
// them, as many as the longer of the two), then, when the service's rows
// end before it, the strategy's own newer rows (`held`). The fetched rows
// ending after the newest handed over are left out (they reach the strategy
// one at a time, from the stream or the data loop's catch-up, as any new
// row does; `ahead` gets them). A topic not handed a row yet keeps its
// rows, which count as handed over from then on (as a history does). The
// strategy is never handed a row twice, nor one left out, and the map
// holds each end once, in order.
void align_to_delivered(datasource::TopicMap& fetched, const datasource::TopicMap& held, DeliveredRows& delivered,
                        datasource::TopicMap* ahead = nullptr, const datasource::TopicMap& history = {});

// One row of a hand-over that merges topics, with its topic.
struct TopicRow {
  std::string key;
  datasource::Row row;
};
// The rows of every topic of `rows` (each topic's in time order) as one
// sequence in time order by their end: rows of one moment in the one order
// of topics (earlier_in_moment), each topic's own order kept (a row without
// a time to tell follows its topic's previous one).
std::vector<TopicRow> merge_in_time_order(datasource::TopicMap rows);

// Rows of the run's topics waiting to be handed over by the data loop: those
// a resynchronisation fetched past the newest row handed over (closed while
// the stream was away, or while the resynchronisation ran). Filled from any
// thread, emptied by the data loop; a row found here and on the stream
// reaches the strategy once all the same (the later one is left out as
// held).
class MissedRows {
 public:
  // Adds the rows of `rows` (each topic oldest first) to those waiting.
  void add(datasource::TopicMap rows);
  // The rows waiting, which are no longer kept.
  datasource::TopicMap take();

 private:
  std::mutex mutex_;
  datasource::TopicMap rows_;
};

}  // namespace orvane::runtime
