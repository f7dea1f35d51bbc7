// The choosing stage of a backtest's set-up: of every topic's merged rows,
// those it plays and its history, all in one play order, and what each
// cache file is to be written with.

#include <algorithm>
#include <utility>

#include "orvane/datasource/topic.hpp"
#include "orvane/runtime/backtest/rows.hpp"
#include "orvane/runtime/backtest/setup_stages.hpp"
#include "orvane/runtime/row_order.hpp"

namespace orvane::runtime::setup {
namespace {

// What a data series plays and its history, of its merged rows `rows`: the
// answers the data service gives (or gave) to its questions, its window
// and its history, as the question by count tells it or with the stretch
// before it.
lx_core::Res<void> choose_series_rows(const TopicPlan& plan, const RowList& rows, std::int64_t start_ms,
                                      std::int64_t end_ms, const std::shared_ptr<rows::RowStore>& store,
                                      std::vector<std::uint32_t>& played, RowList& history) {
  for (const std::size_t i : answer_of(rows, *plan.played_ask)) {
    auto inside = in_window(rows.view(i), start_ms, end_ms);
    if (!inside) return lx_core::err(std::move(inside).error());
    if (*inside) played.push_back(rows.ids()[i]);
  }
  std::vector<std::size_t> held;
  if (plan.history_ask) held = answer_of(rows, *plan.history_ask, history_count_from(plan, store));
  if (plan.looked_back) {
    for (const std::size_t i : answer_of(rows, *plan.lookback_ask)) held.push_back(i);
    std::sort(held.begin(), held.end());
    held.erase(std::unique(held.begin(), held.end()), held.end());
  }
  history = rows_at(rows, held);
  return {};
}

// What a candle topic plays and its history, of its merged rows `rows`
// (sorted by end time, start times `starts`): the candles that close after
// the window's start and by its end (the one across the start first, as a
// live run started then hands it over), and the last `data_count` before
// them that closed by its start.
lx_core::Res<void> choose_candle_rows(const TopicPlan& plan, const RowList& rows,
                                      const std::vector<std::int64_t>& starts, std::int64_t start_ms,
                                      std::int64_t end_ms, std::size_t data_count, std::vector<std::uint32_t>& played,
                                      RowList& history) {
  std::size_t first_window = rows.size();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto e = row_end_time(rows.view(i));
    if (!e) return lx_core::err(std::move(e).error());
    if (start_ms >= 0 && *e <= static_cast<std::uint64_t>(start_ms)) continue;
    first_window = std::min(first_window, i);
    auto inside = in_window(rows.view(i), start_ms, end_ms);
    if (!inside) return lx_core::err(std::move(inside).error());
    if (*inside) played.push_back(rows.ids()[i]);
  }
  // A candle off its grid takes no place of the history (it is passed over).
  const auto grid = datasource::candle_grid_millis(plan.key);
  std::vector<std::uint32_t> warm;
  std::size_t off_grid = 0;
  for (std::size_t i = first_window; i-- > 0 && warm.size() - off_grid < data_count;) {
    if (grid && !datasource::on_grid(starts[i], *grid)) {
      warm.push_back(rows.ids()[i]);  // left out by keep_closed_warmup, which tells of it
      ++off_grid;
      continue;
    }
    auto e = row_end_time(rows.view(i));
    if (!e) return lx_core::err(std::move(e).error());
    if (start_ms >= 0 && *e <= static_cast<std::uint64_t>(start_ms)) warm.push_back(rows.ids()[i]);
  }
  std::reverse(warm.begin(), warm.end());
  history = RowList(rows.store(), std::move(warm));
  return {};
}

}  // namespace

lx_core::Res<std::vector<std::int64_t>> start_times(const RowList& rows) {
  std::vector<std::int64_t> starts;
  starts.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (const auto held = rows.held_times(i)) {
      starts.push_back(held->first);
      continue;
    }
    auto s = row_start_time(rows.view(i));
    if (!s) return lx_core::err(std::move(s).error());
    starts.push_back(*s);
  }
  return starts;
}

lx_core::Res<BacktestData> choose_rows(std::vector<TopicPlan>& plans, const Params& p,
                                       const std::shared_ptr<rows::RowStore>& store, std::vector<PendingWrite>& to_write) {
  const std::int64_t start_ms = datasource::to_millis(p.start_date);
  const std::int64_t end_ms = datasource::to_millis(p.end_date);
  BacktestData data;
  // Each topic's played rows on their own (their numbers alone), merged
  // into one play order at the end: a list of them all is made once, to
  // size.
  std::vector<std::pair<const TopicPlan*, RowList>> candle_lists, series_lists;
  for (auto& plan : plans) {
    std::vector<std::uint32_t> played_rows_of;
    auto rows = plan_rows(plan, store);
    if (!rows) return lx_core::err(std::move(rows).error());
    auto starts = start_times(*rows);
    if (!starts) return lx_core::err(std::move(starts).error());
    RowList& history = data.datacount[plan.key];
    bool earliest = false;
    if (plan.candle) {
      if (auto r = choose_candle_rows(plan, *rows, *starts, start_ms, end_ms, p.data_count, played_rows_of, history);
          !r) {
        return lx_core::err(std::move(r).error());
      }
      // Where no row starts before the first one: a candle fetch, which
      // reaches back before the window by count, that the data service
      // answered with nothing from a bar or more before the window's start.
      // A fetch it could not be asked, or whose answers ended with candles
      // it did not ask for, tells nothing: the file's rows alone begin late
      // when a later window filled it.
      earliest = plan.earliest || (plan.fetch_answered && !rows->empty() &&
                                   starts->front() > saturating_add(start_ms, bar_millis_or_zero(plan.key)));
    } else {
      auto played = played_rows(plan, store);
      if (!played) return lx_core::err(std::move(played).error());
      if (auto r = choose_series_rows(plan, *played, start_ms, end_ms, store, played_rows_of, history); !r) {
        return lx_core::err(std::move(r).error());
      }
    }
    played_rows_of.shrink_to_fit();
    (plan.candle ? candle_lists : series_lists).emplace_back(&plan, RowList(store, std::move(played_rows_of)));
    if (auto write = file_write(plan, std::move(*rows), *starts, earliest)) to_write.push_back(std::move(*write));
    // What the file gave is in the lists made of it now: the numbers of its
    // rows are let go before the next topic's are chosen.
    plan.cached = RowList();
  }
  // The rows of a moment play in one order, whatever the order of the lists.
  std::vector<TopicList> lists;
  for (const auto& [plan, rows] : candle_lists) lists.push_back(TopicList{plan->key, &rows});
  for (const auto& [plan, rows] : series_lists) lists.push_back(TopicList{plan->key, &rows});
  auto in_order = in_play_order(lists);
  if (!in_order) return lx_core::err(std::move(in_order).error());
  data.rows = std::move(*in_order);
  return data;
}

}  // namespace orvane::runtime::setup
