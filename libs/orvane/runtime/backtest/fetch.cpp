// Asking the data service for the rows a backtest's cache files lack: the
// series' questions asked in one call and what their answers tell, the
// holes inside what the files hold, and a file's rows kept (told once) when
// the data service cannot be asked.

#include <algorithm>
#include <chrono>
#include <map>
#include <unordered_map>
#include <utility>

#include "lx_core/log/log.hpp"
#include "orvane/datasource/client.hpp"
#include "orvane/runtime/backtest/rows.hpp"
#include "orvane/datasource/topic.hpp"
#include "orvane/runtime/backtest/setup_stages.hpp"

namespace orvane::runtime::setup {
namespace {

using datasource::DataSourceClient;

constexpr std::string_view kTarget = "orvane::runtime";

using Asks = std::vector<std::pair<TopicPlan*, SeriesAsk>>;
using Asker = const std::pair<TopicPlan*, SeriesAsk>*;

lx_core::Error fail(std::string message) { return lx_core::Error(std::move(message)); }

std::string debug_text(const lx_core::Error& e) { return e.diagnostic(); }

// The texts of `asks`, each once in the order first asked, and the asks of
// each; the series already told of noted in `notes`.
struct AskedTexts {
  std::vector<std::string> texts;
  std::unordered_map<std::string, std::vector<Asker>> by_text;
};

AskedTexts asked_texts(const Asks& asks, datasource::SeriesNotes& notes) {
  AskedTexts asked;
  for (const auto& ask : asks) {
    auto& askers = asked.by_text[ask.second.text];
    if (askers.empty()) asked.texts.push_back(ask.second.text);
    askers.push_back(&ask);
    if (ask.first->twins_told) notes.twins_told.insert(ask.first->key);
    if (ask.first->short_told) notes.short_told.insert(ask.first->key);
  }
  return asked;
}

// The answer `rows` to the question `text`, into the plans that asked it
// (`askers`): the rows fetched, the twins it gave first and what it tells
// (see record_answer). An answer the data service ended early tells nothing
// whole.
void take_answer(const std::string& text, const datasource::Rows& rows, const std::vector<Asker>& askers,
                 datasource::SeriesNotes& notes, const std::shared_ptr<rows::RowStore>& store, std::int64_t now_ms) {
  std::vector<std::uint32_t> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) ids.push_back(store->add(row));
  std::vector<std::uint32_t> firsts;
  if (auto told = notes.twin_firsts.find(text); told != notes.twin_firsts.end()) {
    for (const auto& row : told->second) firsts.push_back(store->add(row));
  }
  Coverage whole;
  if (auto w = notes.whole.find(text); w != notes.whole.end()) {
    whole.windows = std::move(w->second.windows);
    whole.closed = std::move(w->second.closed);
  }
  for (const auto* asker : askers) {
    TopicPlan& plan = *asker->first;
    const SeriesAsk& ask = asker->second;
    plan.fresh.insert(plan.fresh.end(), ids.begin(), ids.end());
    plan.twin_firsts.insert(plan.twin_firsts.end(), firsts.begin(), firsts.end());
    if (ask.count) {
      plan.count_answer = ids;
      plan.count_asked = ask.limit;
      plan.asked.emplace_back(count_answer_from(RowList(store, ids), ask.limit), ask.hi);
    }
    if (notes.cut_short.contains(text)) {
      // Its rows are played beside the file's, which a window it did not
      // answer whole does not replace.
      if (!ask.count) std::erase(plan.asked, std::pair{ask.lo, ask.hi});
      continue;
    }
    record_answer(plan.learned, plan.covered, ask, *store, ids, whole, now_ms);
  }
}

// What the series of `asks` were told of (twins, short pages) kept in their
// plans, and, once every part of a stretch asked in parts came back whole,
// that stretch as answered.
void record_stretches(const Asks& asks, const datasource::SeriesNotes& notes, std::int64_t now_ms) {
  std::unordered_map<TopicPlan*, std::map<std::pair<std::int64_t, std::int64_t>, bool>> stretches;
  for (const auto& [plan, ask] : asks) {
    plan->twins_told = notes.twins_told.contains(plan->key);
    plan->short_told = notes.short_told.contains(plan->key);
    if (!ask.part_of) continue;
    // A stretch is answered only when none of its parts was cut short.
    auto at = stretches[plan].try_emplace(*ask.part_of, true).first;
    at->second = at->second && !notes.cut_short.contains(ask.text);
  }
  for (const auto& [plan, stretch] : stretches) {
    for (const auto& [span, whole] : stretch) {
      if (whole) record_asked_stretch(plan->learned, plan->covered, span.first, span.second, now_ms);
    }
  }
}

// Asks the data service the questions `asks` for the rows of their plans'
// series, into the plans' fetched rows, and notes what each answer tells
// (of exact twins, the rows an answer holding two gave first, told of once
// per series; what its pages held whole, and the question, see
// record_answer) and, once every part of a stretch asked in parts came
// back whole, that stretch as answered. An answer the data service ended
// early tells nothing whole.
Task<lx_core::Res<void>> fetch_asks(const Asks& asks, const Params& p, const BacktestSetupOptions& options,
                                    const std::shared_ptr<rows::RowStore>& store) {
  if (asks.empty()) co_return lx_core::Res<void>{};
  datasource::SeriesNotes notes;
  const AskedTexts asked = asked_texts(asks, notes);
  const std::int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  auto answer =
      co_await DataSourceClient::retrieve_historical_data(asked.texts, p.api_key, p.api_secret, options.rest, &notes);
  if (!answer) co_return lx_core::err(std::move(answer).error());
  for (auto& [text, rows] : *answer) {
    auto it = asked.by_text.find(text);
    if (it == asked.by_text.end()) continue;
    take_answer(text, rows, it->second, notes, store, now_ms);
  }
  record_stretches(asks, notes, now_ms);
  co_return lx_core::Res<void>{};
}

// Asks the data service for the rows of a plan's holes, into its fetched
// rows. Candles are asked by count up to the close of a span's last row; a
// series by its window, a row wider at either end (up to the backtest
// window's end).
Task<lx_core::Res<void>> fetch_holes(TopicPlan& plan, const Params& p, const BacktestSetupOptions& options,
                                     const std::shared_ptr<rows::RowStore>& store, std::int64_t end_ms) {
  for (const auto& [first, last] : joined_spans(plan.holes, plan.step)) {
    if (plan.candle) {
      const std::int64_t count = (last - first) / plan.step + 1;
      std::vector<std::string> one{plan.key};
      auto answer = co_await DataSourceClient::retrieve_historical_candles(
          store, p.api_key, p.api_secret, one, static_cast<std::size_t>(count),
          to_date(saturating_add(last, plan.step)), options.rest);
      if (!answer) co_return lx_core::err(std::move(answer).error());
      if (auto it = answer->find(plan.key); it != answer->end()) {
        plan.fresh.insert(plan.fresh.end(), it->second.begin(), it->second.end());
      }
      continue;
    }
    auto ask = window_ask(plan.key, saturating_add(first, -plan.step),
                          std::min(saturating_add(last, 2 * plan.step), end_ms));
    if (!ask) co_return lx_core::err(std::move(ask).error());
    std::vector<std::pair<TopicPlan*, SeriesAsk>> one{{&plan, std::move(*ask)}};
    auto fetched = co_await fetch_asks(one, p, options, store);
    if (!fetched) co_return fetched;
  }
  co_return lx_core::Res<void>{};
}

// The stretches in order, those that meet or overlap joined (of rows that
// all last `step`, those a row apart too).
Spans joined_stretches(Spans spans, std::int64_t step) {
  std::sort(spans.begin(), spans.end());
  Spans joined;
  const std::int64_t bar = std::max<std::int64_t>(step, 0);
  for (const auto& span : spans) {
    if (!joined.empty() && span.first <= saturating_add(joined.back().second, bar)) {
      joined.back().second = std::max(joined.back().second, span.second);
    } else {
      joined.push_back(span);
    }
  }
  return joined;
}

// "from <a> to <b>, from <c> to <d>, ... and N more stretches (M in all)":
// the first few named.
std::string stretches_text(const Spans& joined) {
  constexpr std::size_t kNamed = 3;
  std::string named;
  for (std::size_t i = 0; i < joined.size() && i < kNamed; ++i) {
    named += (i == 0 ? "from " : ", from ") + time_text(joined[i].first) + " to " + time_text(joined[i].second);
  }
  if (joined.size() > kNamed) {
    named += " and " + std::to_string(joined.size() - kNamed) + " more stretch" +
             (joined.size() - kNamed == 1 ? "" : "es") + " (" + std::to_string(joined.size()) + " in all)";
  }
  return named;
}

}  // namespace

Task<lx_core::Error> fetch_failure(const BacktestSetupOptions& options, std::string_view what,
                                   const lx_core::Error& error) {
  LX_DEBUG(kTarget, "Failed to fetch " + std::string(what) + ": " + debug_text(error));
  if (options.on_fetch_failure) co_await options.on_fetch_failure();
  co_return fail(debug_text(error));
}

lx_core::Error with_file_fault(const TopicPlan& plan, const lx_core::Error& error) {
  if (!plan.file_fault) return error;
  return fail(*plan.file_fault + ", and the data service could not be asked for its rows: " + debug_text(error));
}

bool keep_file_rows(TopicPlan& plan, const lx_core::Error& error, std::int64_t from, std::int64_t to) {
  if (plan.cached.empty()) return false;
  if (!plan.unasked) plan.unasked = Unasked{debug_text(error), {}};
  if (from <= to) plan.unasked->stretches.emplace_back(from, to);
  return true;
}

Task<lx_core::Res<void>> fetch_or_keep_files(std::vector<std::pair<TopicPlan*, SeriesAsk>> asks, const Params& p,
                                             const BacktestSetupOptions& options,
                                             const std::shared_ptr<rows::RowStore>& store) {
  // A topic the data service could not be asked for before is not asked
  // again: what it lacks is told with the rest.
  std::erase_if(asks, [](const auto& ask) {
    if (!ask.first->unasked) return false;
    TopicPlan& plan = *ask.first;
    const std::int64_t from = ask.second.count ? plan.history_from : ask.second.lo;
    if (from <= ask.second.hi) plan.unasked->stretches.emplace_back(from, ask.second.hi);
    return true;
  });
  for (auto& [plan, ask] : asks) {
    if (!ask.count) plan->asked.emplace_back(ask.lo, ask.hi);
  }
  auto fetched = co_await fetch_asks(asks, p, options, store);
  if (fetched) co_return fetched;
  for (auto& [plan, ask] : asks) {
    if (!keep_file_rows(*plan, fetched.error(), ask.count ? plan->history_from : ask.lo, ask.hi)) {
      co_return lx_core::err(with_file_fault(*plan, fetched.error()));
    }
  }
  co_return lx_core::Res<void>{};
}

Task<void> ask_holes(std::vector<TopicPlan>& plans, const Params& p, const BacktestSetupOptions& options,
                     const std::shared_ptr<rows::RowStore>& store, CacheLacks& lacks) {
  const std::int64_t start_ms = datasource::to_millis(p.start_date);
  const std::int64_t end_ms = datasource::to_millis(p.end_date);
  for (auto& plan : plans) {
    std::erase_if(plan.holes, [&](const auto& hole) {
      return std::any_of(plan.asked.begin(), plan.asked.end(), [&](const auto& window) {
        return window.first <= hole.first && saturating_add(hole.second, plan.step) <= window.second;
      });
    });
    if (plan.holes.empty()) continue;
    if (plan.unasked) {
      // Not asked again: told with the rest the file lacks, as the stretches
      // they would have been asked in.
      for (const auto& asked : joined_spans(plan.holes, plan.step)) plan.unasked->stretches.push_back(asked);
      continue;
    }
    auto fetched = co_await fetch_holes(plan, p, options, store, end_ms);
    if (fetched) continue;
    for (const auto& [first, last] : joined_spans(plan.holes, plan.step)) {
      keep_file_rows(plan, fetched.error(), first, last);
    }
    const std::int64_t n = rows_in_spans(plan.holes, plan.step, start_ms, saturating_add(end_ms, -plan.step));
    if (n > 0) lacks.rows[plan.key] = static_cast<std::size_t>(n);
  }
}

void tell_unasked(const std::vector<TopicPlan>& plans, const std::optional<std::string>& directory) {
  for (const auto& plan : plans) {
    if (!plan.unasked || !directory) continue;
    const std::string named = stretches_text(joined_stretches(plan.unasked->stretches, plan.step));
    LX_WARN(kTarget, "The data service could not be asked for the rows the cache file " +
                         cache_file_path(*directory, *plan.file_name) + " of " + plan.key + " lacks" +
                         (named.empty() ? "" : " (" + named + ")") + ": " + plan.unasked->error +
                         "; the backtest plays the rows the file holds");
  }
}

}  // namespace orvane::runtime::setup
