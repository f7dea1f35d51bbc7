#include "orvane/runtime/backtest/merge.hpp"

#include <algorithm>
#include <functional>
#include <numeric>
#include <tuple>
#include <unordered_set>
#include <utility>

namespace orvane::runtime::setup {

RowList one_per_start(const RowList& rows, const std::vector<std::int64_t>& starts) {
  if (std::adjacent_find(starts.begin(), starts.end(), std::greater_equal<>()) == starts.end()) return rows;
  std::unordered_set<std::int64_t> seen;
  std::vector<std::uint32_t> ids;
  ids.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (seen.insert(starts[i]).second) ids.push_back(rows.ids()[i]);
  }
  return RowList(rows.store(), std::move(ids));
}

lx_core::Res<RowList> merge_once(RowList first, const RowList& second) {
  std::shared_ptr<rows::RowStore> store = first.store() ? first.store() : second.store();
  if (!store) return RowList(std::make_shared<rows::RowStore>(), {});
  std::vector<std::uint32_t> ids = first.ids();
  ids.reserve(ids.size() + second.size());
  for (std::size_t i = 0; i < second.size(); ++i) {
    ids.push_back(second.store() == store ? second.ids()[i] : store->add(second.view(i)));
  }
  // Every end time is read before any start time, so a row without one
  // fails with that.
  struct Times {
    std::uint64_t end;
    std::int64_t start;
  };
  std::vector<Times> times(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto e = row_end_time(store->view(ids[i]));
    if (!e) return lx_core::err(std::move(e).error());
    times[i].end = *e;
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto s = row_start_time(store->view(ids[i]));
    if (!s) return lx_core::err(std::move(s).error());
    times[i].start = *s;
  }
  // By end time, then start time; rows of both times alike in the order
  // given (rows fetched in order need no sorting).
  const auto before = [&](std::size_t a, std::size_t b) {
    return times[a].end != times[b].end ? times[a].end < times[b].end : times[a].start < times[b].start;
  };
  std::vector<std::size_t> order(ids.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (!std::is_sorted(order.begin(), order.end(), before)) std::stable_sort(order.begin(), order.end(), before);
  // Of rows of one start and one end, the first; but the first of
  // `second`'s when it holds two or more of them (an answer holding both
  // twins tells the data service's order, one cut between them does not).
  const std::size_t firsts = first.size();
  std::vector<std::uint32_t> out;
  out.reserve(ids.size());
  for (std::size_t k = 0; k < order.size();) {
    const Times& t = times[order[k]];
    std::size_t last = k;
    std::size_t seconds = 0;
    std::size_t second_first = order[k];
    for (; last < order.size() && times[order[last]].end == t.end && times[order[last]].start == t.start; ++last) {
      if (order[last] >= firsts && seconds++ == 0) second_first = order[last];
    }
    out.push_back(ids[seconds >= 2 ? second_first : order[k]]);
    k = last;
  }
  return RowList(std::move(store), std::move(out));
}

std::vector<std::uint32_t> twin_firsts(const RowList& answer) {
  struct Placed {
    std::int64_t start;
    std::uint64_t end;
    std::size_t at;
  };
  std::vector<Placed> placed;
  placed.reserve(answer.size());
  for (std::size_t i = 0; i < answer.size(); ++i) {
    auto s = row_start_time(answer.view(i));
    auto e = row_end_time(answer.view(i));
    if (s && e) placed.push_back({*s, *e, i});
  }
  const auto by_times = [](const Placed& a, const Placed& b) {
    return std::tie(a.start, a.end, a.at) < std::tie(b.start, b.end, b.at);
  };
  if (!std::is_sorted(placed.begin(), placed.end(), by_times)) std::sort(placed.begin(), placed.end(), by_times);
  std::vector<std::uint32_t> out;
  for (std::size_t k = 1; k < placed.size(); ++k) {
    const bool twin = placed[k].start == placed[k - 1].start && placed[k].end == placed[k - 1].end;
    const bool first = k < 2 || placed[k - 2].start != placed[k - 1].start || placed[k - 2].end != placed[k - 1].end;
    if (twin && first) out.push_back(answer.ids()[placed[k - 1].at]);
  }
  return out;
}

namespace {

// plan_rows, of the file's rows `cached`.
lx_core::Res<RowList> merged_rows(const TopicPlan& plan, const RowList& cached, const std::shared_ptr<rows::RowStore>& store) {
  if (plan.fresh.empty() && plan.twin_firsts.empty()) return cached.store() ? cached : RowList(store, {});
  // The file's row of a start and end time was the first an answer gave,
  // or the only one: a fetched twin of it replaces it only when an answer
  // holding both gave that one first.
  std::vector<std::uint32_t> ids = plan.twin_firsts;
  for (std::size_t i = 0; i < cached.size(); ++i) {
    ids.push_back(cached.store() == store ? cached.ids()[i] : store->add(cached.view(i)));
  }
  ids.insert(ids.end(), plan.fresh.begin(), plan.fresh.end());
  return merge_once(RowList(store, std::move(ids)), RowList());
}

}  // namespace

lx_core::Res<RowList> plan_rows(const TopicPlan& plan, const std::shared_ptr<rows::RowStore>& store) {
  return merged_rows(plan, plan.cached, store);
}

lx_core::Res<RowList> played_rows(const TopicPlan& plan, const std::shared_ptr<rows::RowStore>& store) {
  if (plan.candle || plan.unasked || plan.asked.empty()) return plan_rows(plan, store);
  std::vector<std::uint32_t> kept;
  kept.reserve(plan.cached.size());
  for (std::size_t i = 0; i < plan.cached.size(); ++i) {
    const rows::RowView v = plan.cached.view(i);
    auto s = row_start_time(v);
    auto e = end_millis(v);
    // A row the file's spans hold is a row of the series whatever the
    // answer's cap cut (a question asked in parts may miss it).
    const bool answered = s && e && std::any_of(plan.asked.begin(), plan.asked.end(), [&](const auto& asked) {
                            return *s >= asked.first && *e <= asked.second;
                          });
    if (!answered || plan.file_spans.holds_window(*s, *e)) kept.push_back(plan.cached.ids()[i]);
  }
  if (kept.size() == plan.cached.size()) return plan_rows(plan, store);
  return merged_rows(plan, RowList(plan.cached.store(), std::move(kept)), store);
}

std::int64_t history_count_from(const TopicPlan& plan, const std::shared_ptr<rows::RowStore>& store) {
  if (plan.count_answer) return count_answer_from(RowList(store, *plan.count_answer), plan.count_asked);
  return told_from_spans(plan.covered, plan.history_ask->hi).value_or(kSeriesFirstRow);
}

std::optional<PendingWrite> file_write(TopicPlan& plan, RowList rows, const std::vector<std::int64_t>& starts,
                                       bool earliest) {
  // A file whose open, stat or read failed is left as it was: what it
  // holds is not known.
  if (!plan.file_name || plan.leave_file) return std::nullopt;
  const bool refreshed = !plan.fresh.empty();
  RowList kept = refreshed ? one_per_start(rows, starts) : std::move(rows);
  if (kept.empty()) return std::nullopt;
  bool changed = plan.rewrite || (refreshed && !(kept == plan.cached));
  std::optional<Coverage> covered;
  if (plan.candle) {
    changed = changed || earliest != plan.earliest;
  } else {
    // A series file holds no flag: one that does is written without it.
    earliest = false;
    // What the file held, with what this set-up's answers held whole and
    // the questions they answered.
    Coverage before = plan.file_spans;
    Coverage after = plan.file_spans;
    after.add(plan.learned);
    // Rows that all last the interval: what was asked whole is held whole.
    if (regular_step(plan.key, kept) > 0) hold_asked_windows(after, nullptr);
    before.tidy();
    after.tidy();
    changed = changed || plan.earliest || !(after == before);
    covered = std::move(after);
  }
  if (!changed) return std::nullopt;
  return PendingWrite{*plan.file_name, plan.key, std::move(kept), earliest,
                      plan.candle ? plan.empty_from : kSeriesFirstRow, std::move(covered), 0, plan.seen};
}

}  // namespace orvane::runtime::setup
