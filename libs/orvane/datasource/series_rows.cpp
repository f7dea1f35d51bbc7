// The rows a series paging gathers: each (start, end) once, the service's
// first of exact twins, the rows that cannot be placed told.
#include "orvane/datasource/series_rows.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

#include <boost/json.hpp>

#include "lx_core/log/log.hpp"
#include "orvane/datasource/rest_frame.hpp"
#include "orvane/datasource/row_times.hpp"

namespace orvane::datasource::detail {

// Goes through decimal text because candle_time_text takes the time as a string.
std::string time_text(std::int64_t ms) { return candle_time_text(std::to_string(ms)); }

// Pairs compare by start first, so the least pair carries the least start. `inside` must hold a
// row: on an empty vector min_element gives end(), which cannot be read.
std::int64_t PageTally::oldest_start() const {
return std::min_element(inside.begin(), inside.end())->first;
}

std::int64_t PageTally::earliest_end() const {
  return std::min_element(inside.begin(), inside.end(), [](const Span& a, const Span& b) {
           return a.second < b.second;
         })->second;
}

// `n` counts from 1 and is held to the number of rows, so a larger one gives the latest end. With
// ends 50, 20 and 40, n = 2 gives 40 and n = 9 gives 50. Neither n = 0 nor an empty `inside` has
// an answer here.
std::int64_t PageTally::nth_end(std::size_t n) const {
  std::vector<std::int64_t> ends;
  ends.reserve(inside.size());
  for (const auto& r : inside) ends.push_back(r.second);
  const auto at = ends.begin() + static_cast<std::ptrdiff_t>(std::min(n, ends.size()) - 1);
  std::nth_element(ends.begin(), at, ends.end());
  return *at;
}

std::int64_t PageTally::longest() const {
  std::int64_t out = 0;
  for (const auto& [s, e] : inside) {
    // Subtracted in 128 bits and capped, since an end far above zero less a start far below it can
    // pass the int64 range. Without rows inside the result stays 0.
    out = std::max(out, static_cast<std::int64_t>(
                            std::min<Wide>(Wide(e) - Wide(s), std::numeric_limits<std::int64_t>::max())));
  }
  return out;
}

std::int64_t PageTally::latest_end() const {
  std::int64_t out = std::numeric_limits<std::int64_t>::min();
  for (const auto& r : inside) out = std::max(out, r.second);
  return out;
}

PageTally SeriesRows::take(TopicMap&& page, std::int64_t lo_ms, std::int64_t hi_ms) {
  PageTally t;
  ++pages_;
  // The pointers in page_firsts_ lead into the page being read, so those of the page before must
  // go first.
  page_firsts_.clear();
  for (auto& [key, rows] : page) {
    t.rows += rows.size();
    for (auto& row : rows) {
      const auto start = time_of(row, "start_time");
      const auto end = time_of(row, "end_time");
      if (!start || !end) {
        // Told apart by their text: a row given again is one row.
        std::string text = row_text(row);
        // The set is still empty only at the first such row, so this has to come before the
        // insert, which also moves the text away.
        if (unreadable_.empty()) first_unreadable_ = text;
        if (unreadable_.insert(std::move(text)).second) ++t.other_new;
        continue;
      }
      // For a question of 100 to 200, the row (120, 180) is inside and (90, 150) is outside. The
      // row (180, 120) is neither: it passes both limits but ends before it starts, so it only
      // counts in t.rows.
      const bool answers = *start >= lo_ms && *end <= hi_ms;
      const bool inside = answers && *end >= *start;
      if (inside) t.inside.emplace_back(*start, *end);
      if (!answers) ++t.outside;
      const Times times{*start, *end};
      // The index stored is the place the row gets in held_ when it is pushed at the end of this
      // round, so nothing may be pushed in between. Rows of new times are held even when they lie
      // outside the question.
      auto [it, fresh] = seen_.try_emplace(times, Seen{held_.size(), pages_, false});
      if (!fresh) {
        // again() stands first because it must run for a row outside the question too: it notes
        // twins and may change the row held.
        if (again(it->second, times, row) && inside) ++t.other_new;
        continue;
      }
      if (inside) {
        ++t.fresh;
        // end >= start: only the difference may pass the int64 range.
        t.lengths.push_back(static_cast<std::int64_t>(
            std::min<Wide>(Wide(*end) - Wide(*start), std::numeric_limits<std::int64_t>::max())));
      }
      held_.push_back({*start, *end, std::move(row)});
    }
  }
  return t;
}

// With a gap of 30, the spans (0, 20), (50, 90), (55, 60) and (100, 110) give only 50: it starts
// 30 after 20, while 100 starts just 10 after 90.
std::vector<std::int64_t> SeriesRows::gap_tops(std::int64_t lo_ms, std::int64_t hi_ms, std::int64_t gap) const {
  std::vector<std::pair<std::int64_t, std::int64_t>> spans;
  for (const Held& h : held_) {
    if (h.start >= lo_ms && h.end <= hi_ms && h.end >= h.start) spans.emplace_back(h.start, h.end);
  }
  std::sort(spans.begin(), spans.end());
  std::vector<std::int64_t> tops;
  std::int64_t reach = spans.empty() ? 0 : spans.front().second;
  for (std::size_t i = 1; i < spans.size(); ++i) {
    if (Wide(spans[i].first) - Wide(reach) >= Wide(gap)) tops.push_back(spans[i].first);
    // Keeps the furthest end so far, not the last row's end, as a long row may cover shorter ones
    // that start after it.
    reach = std::max(reach, spans[i].second);
  }
  std::reverse(tops.begin(), tops.end());
  return tops;
}

// Callable only on an rvalue, since it moves the rows out and leaves nothing usable behind.
Rows SeriesRows::finish(bool one_per_start) && {
  if (!unreadable_.empty()) {
    LX_WARN(kLogTarget, "The data service gave " + std::to_string(unreadable_.size()) + " row" +
                            (unreadable_.size() == 1 ? "" : "s") + " of " + topic_ +
                            " without an integer start_time and end_time, skipped (the first: " + first_unreadable_ +
                            ")");
  }
  // The topic is marked as told only when there are twins, as the insert is not reached otherwise.
  // The mark lives in notes_, outside this object, so it outlasts this paging.
  if (twin_times_ > 0 && notes_.twins_told.insert(topic_).second) {
    LX_WARN(kLogTarget, "The data service gave two rows of " + topic_ + " starting at " +
                            time_text(first_twin_.first) + " and ending at " + time_text(first_twin_.second) +
                            " with other values: the one it gives first is played" +
                            (twin_times_ > 1 ? " (" + std::to_string(twin_times_) +
                                                   " start and end times have such rows)"
                                             : ""));
  }
  if (!doubled_.empty() && notes_.doubles_told.insert(topic_).second) {
    LX_WARN(kLogTarget, "The data service gave rows of " + topic_ + " twice in one answer, the first starting at " +
                            time_text(first_double_.first) + " and ending at " + time_text(first_double_.second) +
                            (doubled_.size() > 1 ? " (" + std::to_string(doubled_.size()) +
                                                       " start and end times have such rows)"
                                                 : "") +
                            ": each is played once");
  }
  // Has to come before the sort and the moves below: told_ holds places in held_ by order of
  // arrival, and the rows are copied while they are still whole.
  if (!told_.empty()) {
    auto& firsts = notes_.twin_firsts[input_];
    for (const std::size_t i : told_) firsts.push_back(held_[i].row);
  }
  std::stable_sort(held_.begin(), held_.end(),
                   [](const Held& a, const Held& b) { return std::tie(a.start, a.end) < std::tie(b.start, b.end); });
  Rows out;
  out.reserve(held_.size());
  for (std::size_t i = 0; i < held_.size(); ++i) {
    // Comparing with the row before works after its move, as only `row` was moved and `start` is
    // untouched. From (100, 150), (100, 200) and (200, 250), one_per_start keeps the first and the
    // last and notes 100 as passed over.
    if (!one_per_start || i == 0 || held_[i].start != held_[i - 1].start) {
      out.push_back(std::move(held_[i].row));
    } else {
      passed_.note(PassedOver::Kind::DoubledRow, topic_, held_[i].start);
    }
  }
  return out;
}

std::optional<std::int64_t> SeriesRows::time_of(const Row& row, const std::string& field) {
  auto it = row.find(field);
  if (it == row.end()) return std::nullopt;
  return parse_i64(it->second);
}

std::string SeriesRows::row_text(const Row& row) {
  boost::json::object o;
  for (const auto& [k, v] : row) o[k] = v;
  return boost::json::serialize(o);
}

// Counts each pair of times once, however many twins it has. first_twin_ is the earliest pair, not
// the first received: (200, 300) followed by (100, 150) leaves (100, 150).
bool SeriesRows::twin_of(const Times& times) {
  if (!twin_seen_.insert(times).second) return false;
  if (twin_times_++ == 0 || times < first_twin_) first_twin_ = times;
  return true;
}

bool SeriesRows::doubled(const Times& times) {
  // A size of 1 after a successful insert means this is the first pair noted, so first_double_
  // holds no real value to compare with yet.
  if (doubled_.insert(times).second && (doubled_.size() == 1 || times < first_double_)) first_double_ = times;
  return false;
}

// Callers check `chosen` first, so a place enters told_ at most once.
void SeriesRows::choose(Seen& seen) {
  seen.chosen = true;
  told_.push_back(seen.index);
}

bool SeriesRows::again(Seen& seen, const Times& times, const Row& row) {
  Held& held = held_[seen.index];
  if (seen.page == pages_) {  // the row held is this page's first of its times
    if (row == held.row) return doubled(times);
    if (!seen.chosen) choose(seen);
    return twin_of(times);
  }
  auto [first, fresh] = page_firsts_.try_emplace(times, &row);
  // One differing row on a later page does not settle which twin is first, so the row held stays
  // and the twin is only noted.
  if (fresh) return row != held.row && twin_of(times);
  if (*first->second == row) return doubled(times);
  const bool told = twin_of(times);
  // If page 1 gave B and page 2 gives A, then B, A is remembered at first and B now shows that A
  // comes before it, so A replaces B. `chosen` then keeps later pages from changing it again.
  if (!seen.chosen) {
    held.row = *first->second;
    choose(seen);
  }
  return told;
}

}  // namespace orvane::datasource::detail
