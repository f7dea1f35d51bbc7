#include "orvane/runtime/row_delivery.hpp"

#include <algorithm>
#include <limits>

#include "orvane/runtime/row_order.hpp"

namespace orvane::runtime {

namespace {
constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min();

std::optional<std::int64_t> field_time(const Row& row, const char* name) noexcept {
  auto it = row.find(name);
  if (it == row.end()) return std::nullopt;
  return read_signed_time(it->second);
}
}  // namespace

std::optional<RowSpan> row_span(const Row& row) noexcept {
  const auto start = field_time(row, "start_time");
  const auto end = field_time(row, "end_time");
  if (!start || !end || *end < *start) return std::nullopt;
  return RowSpan{*start, *end};
}

DeliveredRows::DeliveredRows(const std::vector<std::string>& keys) {
  for (const auto& k : keys) times_.try_emplace(k, kNone);
}

std::optional<std::int64_t> DeliveredRows::last(std::string_view key) const noexcept {
  auto it = times_.find(key);
  if (it == times_.end()) return std::nullopt;
  const std::int64_t t = it->second.load(std::memory_order_acquire);
  if (t == kNone) return std::nullopt;
  return t;
}

void DeliveredRows::advance(std::string_view key, std::int64_t end) noexcept {
  auto it = times_.find(key);
  if (it == times_.end()) return;
  std::int64_t seen = it->second.load(std::memory_order_relaxed);
  while (seen < end && !it->second.compare_exchange_weak(seen, end, std::memory_order_acq_rel)) {
  }
}

std::vector<std::string> DeliveredRows::advance(const TopicMap& map) {
  std::vector<std::string> moved;
  for (const auto& [key, rows] : map) {
    std::int64_t newest = kNone;
    for (const auto& row : rows)
      if (auto end = field_time(row, "end_time"); end && *end > newest) newest = *end;
    if (newest == kNone) continue;
    const auto before = last(key);
    if (times_.contains(key) && (!before || *before < newest)) moved.push_back(key);
    advance(key, newest);
  }
  return moved;
}

void align_to_delivered(TopicMap& fetched, const TopicMap& held, DeliveredRows& delivered) {
  for (auto& [key, rows] : fetched) {
    const auto last = delivered.last(key);
    if (!last) {
      for (const auto& row : rows)
        if (auto end = field_time(row, "end_time")) delivered.advance(key, *end);
      continue;
    }
    std::int64_t newest = kNone;
    std::erase_if(rows, [&](const Row& row) {
      const auto end = field_time(row, "end_time");
      if (!end) return false;  // no time to tell: kept where it stands
      if (*end > *last) return true;
      newest = std::max(newest, *end);
      return false;
    });
    if (newest >= *last) continue;
    auto it = held.find(key);
    if (it == held.end()) continue;
    for (const auto& row : it->second) {
      const auto end = field_time(row, "end_time");
      if (end && *end > newest && *end <= *last) {
        rows.push_back(row);
        newest = *end;
      }
    }
  }
}

}  // namespace orvane::runtime
