// The data series stage of a backtest's set-up: the questions their spans
// do not answer, a history by count settled, the stretch before a short
// history by window, and a series whose rows no longer all last its
// interval taken as any other.

#include <utility>

#include "orvane/datasource/topic.hpp"
#include "orvane/runtime/backtest/setup_stages.hpp"

namespace orvane::runtime::setup {
namespace {

// Whether the spans a plan holds (its file's and what this set-up's answers
// held) hold the answer to its history's question.
bool history_held(const TopicPlan& plan) {
  const SeriesAsk& history = *plan.history_ask;
  if (plan.step > 0) return stretches_lacked(plan.covered, edge_reach(plan), history.lo, history.hi).empty();
  return plan.covered.holds_window(history.lo, history.hi);
}

}  // namespace

Task<lx_core::Res<void>> ask_unanswered(const std::vector<TopicPlan*>& series, const Params& p,
                                        const BacktestSetupOptions& options, const std::shared_ptr<rows::RowStore>& store) {
  const std::int64_t start_ms = datasource::to_millis(p.start_date);
  const std::int64_t end_ms = datasource::to_millis(p.end_date);
  std::vector<std::pair<TopicPlan*, SeriesAsk>> asks;
  for (TopicPlan* plan : series) {
    if (auto r = unanswered_questions(*plan, start_ms, end_ms, p.data_count, asks); !r) {
      co_return lx_core::err(std::move(r).error());
    }
  }
  if (auto fetched = co_await fetch_or_keep_files(std::move(asks), p, options, store); !fetched) {
    co_return lx_core::err(co_await fetch_failure(options, "historical data", fetched.error()));
  }
  co_return lx_core::Res<void>{};
}

Task<lx_core::Res<void>> settle_count_histories(const std::vector<TopicPlan*>& series, const Params& p,
                                                const BacktestSetupOptions& options,
                                                const std::shared_ptr<rows::RowStore>& store) {
  const std::int64_t start_ms = datasource::to_millis(p.start_date);
  for (TopicPlan* plan : series) {
    if (!plan->history_ask || !plan->history_ask->count) continue;
    while (plan->count_answer && !plan->unasked) {
      const auto asked = static_cast<std::uint16_t>(plan->count_asked);
      const auto more = larger_count(RowList(store, *plan->count_answer), asked, start_ms, p.data_count);
      if (!more) break;
      auto ask = history_ask(plan->key, start_ms, *more);
      if (!ask) co_return lx_core::err(std::move(ask).error());
      std::vector<std::pair<TopicPlan*, SeriesAsk>> one{{plan, std::move(*ask)}};
      if (auto fetched = co_await fetch_or_keep_files(std::move(one), p, options, store); !fetched) {
        co_return lx_core::err(co_await fetch_failure(options, "historical data", fetched.error()));
      }
    }
  }
  co_return lx_core::Res<void>{};
}

Task<lx_core::Res<void>> look_back(const std::vector<TopicPlan*>& series, const Params& p,
                                   const BacktestSetupOptions& options, const std::shared_ptr<rows::RowStore>& store) {
  const std::int64_t start_ms = datasource::to_millis(p.start_date);
  std::vector<std::pair<TopicPlan*, SeriesAsk>> further;
  for (TopicPlan* plan : series) {
    if (!plan->history_ask || !plan->lookback_ask) continue;
    auto rows = played_rows(*plan, store);
    if (!rows) co_return lx_core::err(std::move(rows).error());
    if (history_rows(rows_at(*rows, answer_of(*rows, *plan->history_ask)), start_ms) >= p.data_count) continue;
    plan->looked_back = true;
    if (auto r = reach_past_history(*plan, *rows, start_ms); !r) co_return lx_core::err(std::move(r).error());
    // Whether the stretch is needed hinges on the answer to the history's
    // own question: when the data service could not be asked it, the file's
    // rows of the stretch serve the history, and nothing of the stretch is
    // told as lacking (a run with the service up may never ask it).
    if (plan->unasked && !history_held(*plan)) continue;
    if (plan->step > 0) {
      if (auto r = ask_unheld(*plan, plan->lookback_ask->lo, plan->lookback_ask->hi, further); !r) {
        co_return lx_core::err(std::move(r).error());
      }
    } else if (!plan->covered.holds_window(plan->lookback_ask->lo, plan->lookback_ask->hi) &&
               !serve_asked(*plan, plan->lookback_ask->lo, plan->lookback_ask->hi)) {
      further.emplace_back(plan, *plan->lookback_ask);
    }
  }
  if (auto fetched = co_await fetch_or_keep_files(std::move(further), p, options, store); !fetched) {
    co_return lx_core::err(co_await fetch_failure(options, "historical data", fetched.error()));
  }
  co_return lx_core::Res<void>{};
}

lx_core::Res<std::vector<TopicPlan*>> no_longer_regular(const std::vector<TopicPlan*>& series,
                                                        const std::shared_ptr<rows::RowStore>& store) {
  std::vector<TopicPlan*> out;
  for (TopicPlan* plan : series) {
    if (plan->step == 0 || plan->fresh.empty() || plan->unasked) continue;
    auto rows = plan_rows(*plan, store);
    if (!rows) return lx_core::err(std::move(rows).error());
    auto starts = start_times(*rows);
    if (!starts) return lx_core::err(std::move(starts).error());
    if (regular_step(plan->key, one_per_start(*rows, *starts)) == plan->step) continue;
    plan->step = 0;
    plan->holes.clear();
    plan->looked_back = false;
    drop_held_asked_windows(*plan);
    out.push_back(plan);
  }
  return out;
}

}  // namespace orvane::runtime::setup
