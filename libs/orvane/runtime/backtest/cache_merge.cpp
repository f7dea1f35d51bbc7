// What the backtest cache merges: the spans a data series' file holds, and
// the content of a file this run writes with what the file holds.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "orvane/runtime/backtest/cache_files.hpp"
#include "orvane/runtime/row_order.hpp"

namespace orvane::runtime {

bool Coverage::holds_window(std::int64_t lo, std::int64_t hi) const {
  for (const auto& [a, b] : windows) {
    if (a <= lo && hi <= b) return true;
  }
  // Rows that start at or after `lo` end at or after it too.
  for (const auto& [x, y] : closed) {
    if (x <= lo && hi <= y) return true;
  }
  return false;
}

void Coverage::add(const Coverage& other) {
  const auto append = [](auto& into, const auto& from) { into.insert(into.end(), from.begin(), from.end()); };
  append(windows, other.windows);
  append(closed, other.closed);
  append(asked.windows, other.asked.windows);
  append(asked.latest, other.asked.latest);
}

void Coverage::tidy() {
  // Closed spans that meet or touch are one: the ends of the rows between
  // them are whole milliseconds.
  std::sort(closed.begin(), closed.end());
  std::vector<std::pair<std::int64_t, std::int64_t>> joined;
  for (const auto& span : closed) {
    if (!joined.empty() && (joined.back().second == std::numeric_limits<std::int64_t>::max() ||
                            span.first <= joined.back().second + 1)) {
      joined.back().second = std::max(joined.back().second, span.second);
    } else {
      joined.push_back(span);
    }
  }
  closed = std::move(joined);
  // A window [a, b] and the closed span [x, y] with x <= b + 1 hold every row
  // from a up to y: one that ends after b ends in the closed span. (Two
  // windows that overlap do not make one: a row may start before the second
  // and end after the first.)
  for (auto& [a, b] : windows) {
    for (const auto& [x, y] : closed) {
      if (y > b && (b == std::numeric_limits<std::int64_t>::max() || x <= b + 1)) b = y;
    }
  }
  std::sort(windows.begin(), windows.end());
  windows.erase(std::unique(windows.begin(), windows.end()), windows.end());
  std::vector<std::pair<std::int64_t, std::int64_t>> kept;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const auto [a, b] = windows[i];
    bool inside = false;
    for (std::size_t j = 0; j < windows.size() && !inside; ++j) {
      inside = j != i && windows[j].first <= a && b <= windows[j].second;
    }
    for (const auto& [x, y] : closed) inside = inside || (x <= a && b <= y);
    if (!inside) kept.push_back(windows[i]);
  }
  windows = std::move(kept);
  // A question the spans hold needs no serving of its own; of questions for
  // the latest rows by one time, the answer that holds the most serves.
  std::sort(asked.windows.begin(), asked.windows.end());
  asked.windows.erase(std::unique(asked.windows.begin(), asked.windows.end()), asked.windows.end());
  std::erase_if(asked.windows, [&](const auto& q) { return holds_window(q.first, q.second); });
  std::sort(asked.latest.begin(), asked.latest.end(),
            [](const auto& a, const auto& b) { return std::tie(a.second, a.first) < std::tie(b.second, b.first); });
  asked.latest.erase(std::unique(asked.latest.begin(), asked.latest.end(),
                                 [](const auto& a, const auto& b) { return a.second == b.second; }),
                     asked.latest.end());
}

namespace {

// A row of either side of a merge, by its times.
struct MergeEntry {
  std::int64_t start;
  std::uint64_t end;
  bool from_disk;
  std::uint32_t id;
};

// The rows of both sides of a merge, this run's first, and the start of
// each side's first row (by end time).
struct MergeRows {
  std::vector<MergeEntry> entries;
  std::size_t ours_count = 0;
  std::optional<std::int64_t> ours_first;
  std::optional<std::int64_t> disk_first;
};

// Adds the rows of `rows` whose times read; the start of the first of them.
std::optional<std::int64_t> add_side(std::vector<MergeEntry>& entries, const RowList& rows, bool from_disk) {
  std::optional<std::int64_t> first;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const rows::RowView v = rows.view(i);
    auto s = row_start_time(v);
    auto e = row_end_time(v);
    if (!s || !e) continue;
    if (!first) first = *s;
    entries.push_back(MergeEntry{*s, *e, from_disk, rows.ids()[i]});
  }
  return first;
}

MergeRows both_sides(const CacheContent& ours, const CacheContent& disk) {
  MergeRows m;
  m.entries.reserve(ours.rows.size() + disk.rows.size());
  m.ours_first = add_side(m.entries, ours.rows, false);
  m.ours_count = m.entries.size();
  m.disk_first = add_side(m.entries, disk.rows, true);
  return m;
}

// One row per start: the one that ends first, ours before the file's;
// sorted by end time.
std::vector<MergeEntry> one_per_start(MergeRows& m) {
  auto& entries = m.entries;
  const auto by_start = [](const MergeEntry& a, const MergeEntry& b) {
    return std::tie(a.start, a.end, a.from_disk) < std::tie(b.start, b.end, b.from_disk);
  };
  const auto middle = entries.begin() + static_cast<std::ptrdiff_t>(m.ours_count);
  if (std::is_sorted(entries.begin(), middle, by_start) && std::is_sorted(middle, entries.end(), by_start)) {
    std::inplace_merge(entries.begin(), middle, entries.end(), by_start);
  } else {
    std::sort(entries.begin(), entries.end(), by_start);
  }
  std::vector<MergeEntry> kept;
  kept.reserve(entries.size());
  for (const MergeEntry& e : entries) {
    if (kept.empty() || kept.back().start != e.start) kept.push_back(e);
  }
  const auto by_end = [](const MergeEntry& a, const MergeEntry& b) {
    return std::tie(a.end, a.start) < std::tie(b.end, b.start);
  };
  if (!std::is_sorted(kept.begin(), kept.end(), by_end)) std::sort(kept.begin(), kept.end(), by_end);
  return kept;
}

// The rows kept as a list: rows of this run alone stay in its store; rows
// of both are copied into the file's.
RowList kept_rows(const std::vector<MergeEntry>& kept, const CacheContent& ours, const CacheContent& disk) {
  const bool any_from_disk = std::any_of(kept.begin(), kept.end(), [](const MergeEntry& e) { return e.from_disk; });
  std::shared_ptr<rows::RowStore> store = any_from_disk ? disk.rows.store() : ours.rows.store();
  if (!store) store = std::make_shared<rows::RowStore>();
  std::vector<std::uint32_t> ids;
  ids.reserve(kept.size());
  for (const MergeEntry& e : kept) {
    ids.push_back(e.from_disk || !any_from_disk ? e.id : store->add(ours.rows.store()->view(e.id)));
  }
  return RowList(std::move(store), std::move(ids));
}

// The flag tells that no row starts from its time up to the first row: a
// side whose first row is not the first of the whole says nothing of it.
void merge_flags(CacheContent& out, const std::vector<MergeEntry>& kept, const MergeRows& m, const CacheContent& ours,
                 const CacheContent& disk) {
  if (kept.empty()) return;
  const std::int64_t first = kept.front().start;
  const bool row_before = std::any_of(kept.begin(), kept.end(), [&](const MergeEntry& e) { return e.start < first; });
  for (const auto& [side, side_first] : {std::pair{&ours, m.ours_first}, std::pair{&disk, m.disk_first}}) {
    if (!side->earliest || side_first != first || row_before) continue;
    out.empty_from = out.earliest ? std::min(out.empty_from, side->empty_from) : side->empty_from;
    out.earliest = true;
  }
}

}  // namespace

CacheContent merge_cache_content(const CacheContent& ours, const CacheContent& disk) {
  MergeRows both = both_sides(ours, disk);
  const std::vector<MergeEntry> kept = one_per_start(both);
  CacheContent out;
  out.rows = kept_rows(kept, ours, disk);
  merge_flags(out, kept, both, ours, disk);
  if (ours.covered) {
    Coverage covered = *ours.covered;
    if (disk.covered) covered.add(*disk.covered);
    covered.tidy();
    out.covered = std::move(covered);
  }
  return out;
}

}  // namespace orvane::runtime
