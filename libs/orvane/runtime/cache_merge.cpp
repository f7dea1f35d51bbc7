/*
 * Combines a topic plan's fetched rows with its cached ones and answers questions about the
 * result. Rows are handled as lists of ids into a store, so filtering picks ids and copies no row.
 */
#include "orvane/runtime/cache_merge.hpp"

#include <algorithm>
#include <functional>
#include <unordered_set>


namespace orvane::runtime::setup {

bool same_rows(const RowList& a, const RowList& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Equal ids mean the same row only within one store; otherwise the fields are compared.
    if (a.store() == b.store() && a.ids()[i] == b.ids()[i]) continue;
    if (!(a.view(i) == b.view(i))) return false;
  }
  return true;
}

RowList one_per_start(const RowList& rows, const std::vector<std::int64_t>& starts) {
  // No neighbour pair with a >= b means the starts strictly increase, so none repeats and the list
  // is returned as it is. Starts 5, 7, 5 take the slow path, which keeps the first two rows.
  if (std::adjacent_find(starts.begin(), starts.end(), std::greater_equal<>()) == starts.end()) return rows;
  std::unordered_set<std::int64_t> seen;
  std::vector<std::uint32_t> ids;
  ids.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (seen.insert(starts[i]).second) ids.push_back(rows.ids()[i]);
  }
  return RowList(rows.store(), std::move(ids));
}

lx_core::Res<RowList> plan_rows(const TopicPlan& plan, const std::shared_ptr<RowStore>& store) {
  RowList fresh(store, plan.fresh);
  if (fresh.empty()) return plan.cached.store() ? plan.cached : RowList(store, {});
  // Fetched rows go first so that they win over cached rows with the same end time.
  return merge_rows(std::move(fresh), plan.cached);
}

std::int64_t history_count_from(const TopicPlan& plan, const std::shared_ptr<RowStore>& store) {
  if (plan.count_answer) return count_answer_from(RowList(store, *plan.count_answer), plan.count_asked);
  // Reached only without a count answer; `history_ask` must then be set, as it is dereferenced
  // unchecked.
  return closed_from(plan.covered, plan.history_ask->hi).value_or(kSeriesFirstRow);
}

}  // namespace orvane::runtime::setup
