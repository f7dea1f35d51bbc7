/*
 * Tracks how far each topic has been handed over, and fits fetched rows to that point. The times
 * in DeliveredRows are the shared state: advance moves them, topics_behind compares a fetch with
 * them to find the topics that need history, and align_to_delivered uses that history to rebuild
 * each topic's rows, passing the later ones out through `ahead`. topics_behind has to see the
 * fetch first, since aligning takes rows out of it. MissedRows holds rows under a mutex until they
 * are taken, and merge_in_time_order turns a map of topics into one sequence.
 */
#include "orvane/runtime/row_delivery.hpp"

#include <algorithm>
#include <limits>

#include "orvane/datasource/row_times.hpp"
#include "orvane/runtime/row_order.hpp"

namespace orvane::runtime {

namespace {
// Marks a time not known. As the smallest value it loses every comparison, so a first real time
// moves it forward with no special case.
constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min();

std::optional<std::int64_t> field_time(const datasource::Row& row, const char* name) noexcept {
  auto it = row.find(name);
  if (it == row.end()) return std::nullopt;
  return datasource::read_signed_time(it->second);
}
}  // namespace

std::optional<RowSpan> row_span(const datasource::Row& row) noexcept {
  const auto start = field_time(row, "start_time");
  const auto end = field_time(row, "end_time");
  // A row that starts and ends at the same moment still has a span.
  if (!start || !end || *end < *start) return std::nullopt;
  return RowSpan{*start, *end};
}

DeliveredRows::DeliveredRows(const std::vector<std::string>& keys) {
  for (const auto& k : keys) {
    // Entries are made only here. Later calls use find, so the map's shape stays fixed and only
    // the atomics change, which is why lookups take no lock.
    auto& t = times_[k];
    t.end.store(kNone, std::memory_order_relaxed);
    t.start.store(kNone, std::memory_order_relaxed);
  }
}

std::optional<std::int64_t> DeliveredRows::last(std::string_view key) const noexcept {
  auto it = times_.find(key);
  if (it == times_.end()) return std::nullopt;
  const std::int64_t t = it->second.end.load(std::memory_order_acquire);
  if (t == kNone) return std::nullopt;
  return t;
}

std::optional<std::int64_t> DeliveredRows::last_start(std::string_view key) const noexcept {
  auto it = times_.find(key);
  if (it == times_.end()) return std::nullopt;
  const std::int64_t t = it->second.start.load(std::memory_order_acquire);
  if (t == kNone) return std::nullopt;
  return t;
}

namespace {
// Moves `time` forward to `to`; whether it moved.
bool move_forward(std::atomic<std::int64_t>& time, std::int64_t to) noexcept {
  std::int64_t seen = time.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so the test runs again on the current value. Moving 100 to
  // 200 while another thread stores 300 ends with false and 300 kept.
  while (seen < to) {
    if (time.compare_exchange_weak(seen, to, std::memory_order_acq_rel)) return true;
  }
  return false;
}
}  // namespace

void DeliveredRows::advance(std::string_view key, std::int64_t end) noexcept {
  auto it = times_.find(key);
  if (it == times_.end()) return;
  // The old start belongs to an earlier row, so it is cleared when only the new end is known.
  if (move_forward(it->second.end, end)) it->second.start.store(kNone, std::memory_order_release);
}

void DeliveredRows::advance(std::string_view key, const RowSpan& row) noexcept {
  auto it = times_.find(key);
  if (it == times_.end()) return;
  if (move_forward(it->second.end, row.end)) it->second.start.store(row.start, std::memory_order_release);
}

std::vector<std::string> DeliveredRows::advance(const datasource::TopicMap& map) {
  std::vector<std::string> moved;
  for (const auto& [key, rows] : map) {
    std::int64_t newest = kNone;
    std::int64_t newest_start = kNone;
    for (const auto& row : rows) {
      // The newest row is found by its end, not its position; of rows with the same end, the first
      // one gives the start.
      if (auto end = field_time(row, "end_time"); end && *end > newest) {
        newest = *end;
        newest_start = field_time(row, "start_time").value_or(kNone);
      }
    }
    if (newest == kNone) continue;
    // Read before the advance below, which would otherwise hide whether this call moved the key.
    const auto before = last(key);
    if (times_.contains(key) && (!before || *before < newest)) moved.push_back(key);
    if (newest_start == kNone)
      advance(key, newest);
    else
      advance(key, RowSpan{newest_start, newest});
  }
  return moved;
}

std::vector<std::pair<std::string, std::int64_t>> topics_behind(const datasource::TopicMap& fetched,
                                                                const DeliveredRows& delivered) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& [key, rows] : fetched) {
    const auto last = delivered.last(key);
    if (!last) continue;
    bool holds_last = false;
    bool goes_on = false;
    for (const auto& row : rows) {
      const auto end = field_time(row, "end_time");
      holds_last = holds_last || (end && *end == *last);
      goes_on = goes_on || (end && *end > *last);
    }
    // With 300 handed over last, fetched ends 200, 300 pass; 300, 400 or 400, 500 or 100, 200 put
    // the topic in the list, as does an empty fetch.
    if (!holds_last || goes_on) out.emplace_back(key, *last);
  }
  return out;
}

void align_to_delivered(datasource::TopicMap& fetched, const datasource::TopicMap& held, DeliveredRows& delivered, datasource::TopicMap* ahead,
                        const datasource::TopicMap& history) {
  for (auto& [key, rows] : fetched) {
    const auto last = delivered.last(key);
    if (!last) {
      // Only ends are recorded here, so last_start gives nothing for the topic until a row is
      // handed over with its span.
      for (const auto& row : rows)
        if (auto end = field_time(row, "end_time")) delivered.advance(key, *end);
      continue;
    }
    std::int64_t newest = kNone;
    datasource::Rows kept;
    kept.reserve(rows.size());
    for (auto& row : rows) {
      const auto end = field_time(row, "end_time");
      if (end && *end > *last) {
        if (ahead != nullptr) (*ahead)[key].push_back(std::move(row));
        continue;
      }
      // A row with no time to tell is kept where it stands.
      if (end) newest = std::max(newest, *end);
      kept.push_back(std::move(row));
    }
    // The service's rows up to the newest handed over, where they were
    // fetched apart: merged with those kept by their end, each end once,
    // as many as the longer of the two holds.
    if (auto h = history.find(key); h != history.end() && !h->second.empty()) {
      // Holds pointers into `history` and `kept`, so `kept` must stay untouched until the rows are
      // copied into `joined`.
      std::vector<std::pair<std::int64_t, const datasource::Row*>> by_end;
      for (const auto& row : h->second)
        if (const auto end = field_time(row, "end_time"); end && *end <= *last) by_end.emplace_back(*end, &row);
      // Taken before the kept rows are added, to measure the longer list and not the sum. History
      // ending 100, 200, 300 and kept rows ending 300, 400 give 3, and the merged four are cut to
      // 200, 300, 400.
      const std::size_t wanted = std::max(by_end.size(), kept.size());
      for (const auto& row : kept)
        if (const auto end = field_time(row, "end_time")) by_end.emplace_back(*end, &row);
      // History entries were added first and the sort is stable, so where both lists have an end,
      // the history's row survives.
      std::stable_sort(by_end.begin(), by_end.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      by_end.erase(std::unique(by_end.begin(), by_end.end(),
                               [](const auto& a, const auto& b) { return a.first == b.first; }),
                   by_end.end());
      if (by_end.size() > wanted) by_end.erase(by_end.begin(), by_end.end() - static_cast<std::ptrdiff_t>(wanted));
      datasource::Rows joined;
      joined.reserve(by_end.size());
      for (const auto& [end, row] : by_end) {
        joined.push_back(*row);
        newest = std::max(newest, end);
      }
      kept = std::move(joined);
    }
    rows = std::move(kept);
    // Rows that already reach the newest one handed over need nothing from `held`.
    if (newest >= *last) continue;
    auto it = held.find(key);
    if (it == held.end()) continue;
    for (const auto& row : it->second) {
      const auto end = field_time(row, "end_time");
      // `newest` rises with each row added, so repeated or out-of-order ends are skipped. From 300
      // with 500 handed over last, held ends 300, 400, 500, 600 add 400 and 500.
      if (end && *end > newest && *end <= *last) {
        rows.push_back(row);
        newest = *end;
      }
    }
  }
}

std::vector<TopicRow> merge_in_time_order(datasource::TopicMap rows) {
  struct Entry {
    std::int64_t end;
    const std::string* key;
    datasource::Row* row;
  };
  std::vector<Entry> entries;
  for (auto& [key, list] : rows) {
    std::int64_t at = kNone;
    for (auto& row : list) {
      // The running maximum keeps a topic's own order through the sort: ends 100, none, 90, 200
      // are placed at 100, 100, 100, 200.
      if (auto end = field_time(row, "end_time")) at = std::max(at, *end);
      entries.push_back(Entry{at, &key, &row});
    }
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.end != b.end) return a.end < b.end;
    return *a.key != *b.key && earlier_in_moment(*a.key, *b.key);
  });
  std::vector<TopicRow> out;
  out.reserve(entries.size());
  // Entries point into `rows`, which this function owns, so rows can be moved out; the key is
  // copied because several entries share it.
  for (auto& e : entries) out.push_back(TopicRow{*e.key, std::move(*e.row)});
  return out;
}

void MissedRows::add(datasource::TopicMap rows) {
  std::lock_guard lock(mutex_);
  for (auto& [key, list] : rows) {
    // Skipped before the lookup below, so that no topic is entered without rows.
    if (list.empty()) continue;
    auto& kept = rows_[key];
    if (kept.empty()) {
      kept = std::move(list);
    } else {
      // Appended as they come, neither sorted nor checked for repeats against the rows already
      // waiting.
      kept.insert(kept.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
    }
  }
}

datasource::TopicMap MissedRows::take() {
  std::lock_guard lock(mutex_);
  datasource::TopicMap out;
  // The swap empties the store under the lock, so a concurrent add lands wholly in this batch or
  // wholly in the next.
  out.swap(rows_);
  return out;
}

}  // namespace orvane::runtime
