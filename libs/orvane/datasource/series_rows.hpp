#pragma once
// The rows of one data series gathered from the pages of its paging, and
// what each page told of the series (PageTally).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "orvane/datasource/client.hpp"
#include "orvane/datasource/passed_over.hpp"
#include "orvane/datasource/topic.hpp"
#include "orvane/datasource/types.hpp"

namespace orvane::datasource::detail {

__extension__ using Wide = __int128;

// A time in ms as UTC text (the text of the number when it is no time).
std::string time_text(std::int64_t ms);

// What one page told of its series: how many rows it held, how many of
// them lie outside its question (start before its start or end after its
// end: no answer to it), the times (start, end, ms) of those inside its
// question (starting at or after its start, ending by its end, not before
// they start), how many of those are of times no earlier page of the paging
// gave, and how many other rows are new (the first twin of a row given
// before, a row whose times do not read not given before).
struct PageTally {
  using Span = std::pair<std::int64_t, std::int64_t>;
  std::size_t rows = 0;
  std::size_t outside = 0;
  std::size_t fresh = 0;
  std::size_t other_new = 0;  // twins and unread rows not given before
  std::vector<Span> inside;
  std::vector<std::int64_t> lengths;  // of the rows of new times inside, as taken

  std::int64_t oldest_start() const;
  std::int64_t earliest_end() const;
  // The end of the n-th (from 1) of the rows inside to end.
  std::int64_t nth_end(std::size_t n) const;
  std::int64_t longest() const;
  std::int64_t latest_end() const;
};

// The rows of one topic gathered from its pages, which may overlap: each
// (start, end) once, a row given again being the same row. Rows of one
// start and one end time but other values are exact twins: of those the
// data service's first is kept whatever the paging, the first received
// unless a later page holds two of them, whose first then wins (a capped
// page may hold only the later twin, the cap cutting between them; a page
// holding both tells their order). A row without an integer start_time and
// end_time cannot be placed: it is skipped, and the first such row is named
// in one warning with their count.
class SeriesRows {
 public:
  SeriesRows(const std::string& input, SeriesNotes& notes, PassedOver& passed)
      : input_(input),
        topic_(DatasourceTopicHijacker::recreate_paginateless_topic(input)),
        notes_(notes),
        passed_(passed) {}

  PageTally take(TopicMap&& page, std::int64_t lo_ms, std::int64_t hi_ms);

  // The starts of the rows held that answer [lo_ms, hi_ms] and start at
  // least `gap` after every such row that starts before them ends: the
  // tops of the stretches the rows held leave out, latest first.
  std::vector<std::int64_t> gap_tops(std::int64_t lo_ms, std::int64_t hi_ms, std::int64_t gap) const;

  // The rows in order of start time, then end time. With `one_per_start`,
  // one row per start time, the one that ends first, each start time that
  // had more rows told of once.
  Rows finish(bool one_per_start) &&;

 private:
  struct Held {
    std::int64_t start;
    std::int64_t end;
    Row row;
  };
  // A (start, end) held: its row's place in held_, the page it came in,
  // and whether a page holding two of its twins has chosen the row.
  struct Seen {
    std::size_t index;
    std::size_t page;
    bool chosen;
  };
  using Times = std::pair<std::int64_t, std::int64_t>;
  struct PairHash {
    std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& p) const noexcept {
      return std::hash<std::int64_t>{}(p.first) * 0x9E3779B97F4A7C15ULL ^ std::hash<std::int64_t>{}(p.second);
    }
  };

  static std::optional<std::int64_t> time_of(const Row& row, const std::string& field);
  static std::string row_text(const Row& row);

  // Notes a twin of `times`; whether it is the first of them seen.
  bool twin_of(const Times& times);
  // Notes a row one answer gave twice, values and all (an answer holds each
  // row once; pages overlap, so a row of another page is no double); false,
  // as nothing new was given.
  bool doubled(const Times& times);
  void choose(Seen& seen);

  // A row of times held (`row`, of this page): the same row given again, or
  // a twin. The first of a page's twins is kept once the page holds a
  // second. Whether the row is one not given before (a first twin).
  bool again(Seen& seen, const Times& times, const Row& row);

  std::string input_;
  std::string topic_;
  SeriesNotes& notes_;
  PassedOver& passed_;
  std::size_t pages_ = 0;
  std::vector<Held> held_;
  std::unordered_map<Times, Seen, PairHash> seen_;
  // This page's first row of each (start, end) held from an earlier page.
  std::unordered_map<Times, const Row*, PairHash> page_firsts_;
  std::vector<std::size_t> told_;
  std::unordered_set<Times, PairHash> twin_seen_;
  std::unordered_set<Times, PairHash> doubled_;
  Times first_double_{};
  std::size_t twin_times_ = 0;
  Times first_twin_{};
  std::unordered_set<std::string> unreadable_;
  std::string first_unreadable_;
};

}  // namespace orvane::datasource::detail
