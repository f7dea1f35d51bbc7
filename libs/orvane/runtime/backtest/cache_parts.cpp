// What a data series' cache file may go on with in a part: the spans a
// window adds past what the file holds, and their joining on reading.
#include "orvane/runtime/backtest/cache_parts.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "orvane/runtime/backtest/cache_internal.hpp"
#include "orvane/runtime/row_order.hpp"

namespace orvane::runtime::cache_internal {
namespace {

using Spans = std::vector<std::pair<std::int64_t, std::int64_t>>;

// The spans of `now` that `before` lacks, appended to `out`.
void added(const Spans& now, const Spans& before, Spans& out) {
  for (const auto& span : now) {
    if (std::find(before.begin(), before.end(), span) == before.end()) out.push_back(span);
  }
}

// The latest time any span of `c` reaches.
std::int64_t reach(const Coverage& c, std::int64_t from) {
  for (const Spans* spans : {&c.windows, &c.closed, &c.asked.windows, &c.asked.latest}) {
    for (const auto& span : *spans) from = std::max(from, span.second);
  }
  return from;
}

}  // namespace

void add_part_spans(Coverage& held, const Coverage& part) {
  held.add(part);
  held.tidy();
}

std::optional<Coverage> series_part_spans(const CacheRead& now, const CacheContent& disk, const CacheContent& merged) {
  if (now.status != CacheRead::Status::Ok || now.damaged != 0 || now.unchecked || !now.part_fault.empty() ||
      !now.as_written || now.parts >= kMaxParts) {
    return std::nullopt;
  }
  if (!disk.covered || !merged.covered || merged.earliest != disk.earliest ||
      (merged.earliest && merged.empty_from != disk.empty_from)) {
    return std::nullopt;
  }
  // Rows after the file's: the first of them starts and ends after its last
  // (a reader passes over a part whose rows do not).
  const std::size_t held = disk.rows.size();
  if (held == 0 || merged.rows.size() <= held) return std::nullopt;
  const rows::RowView last = disk.rows.view(held - 1);
  const rows::RowView next = merged.rows.view(held);
  const auto last_start = row_start_time(last);
  const auto last_end = row_end_time(last);
  const auto next_start = row_start_time(next);
  const auto next_end = row_end_time(next);
  if (!last_start || !last_end || !next_start || !next_end || *next_start <= *last_start || *next_end <= *last_end) {
    return std::nullopt;
  }
  const Coverage& before = *disk.covered;
  const Coverage& after = *merged.covered;
  Coverage part;
  added(after.windows, before.windows, part.windows);
  added(after.closed, before.closed, part.closed);
  added(after.asked.windows, before.asked.windows, part.asked.windows);
  added(after.asked.latest, before.asked.latest, part.asked.latest);
  if (part == Coverage{}) return std::nullopt;
  // Only what the file holds at its end grows: no span added inside it.
  const auto row_end = std::min<std::uint64_t>(*last_end, std::numeric_limits<std::int64_t>::max());
  const std::int64_t end = reach(before, static_cast<std::int64_t>(row_end));
  for (const Spans* spans : {&part.windows, &part.closed, &part.asked.windows, &part.asked.latest}) {
    for (const auto& span : *spans) {
      if (span.second < end) return std::nullopt;
    }
  }
  Coverage joined = before;
  add_part_spans(joined, part);
  if (!(joined == after)) return std::nullopt;
  return part;
}

}  // namespace orvane::runtime::cache_internal
