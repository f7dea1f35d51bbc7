// The candles stage of a backtest's set-up: each candle file's lacked
// stretches fetched by count, with a line of progress per topic.

#include <algorithm>
#include <chrono>
#include <limits>
#include <unordered_set>
#include <utility>

#include "lx_core/log/log.hpp"
#include "orvane/datasource/client.hpp"
#include "orvane/datasource/topic.hpp"
#include "orvane/runtime/backtest/setup_stages.hpp"

namespace orvane::runtime::setup {
namespace {

using datasource::DataSourceClient;

constexpr std::string_view kTarget = "orvane::runtime";

// "candles-1m-BTC/USDT-bybit: 525,600 rows in 19.2 s (3 of 10 topics)".
std::string progress_text(const std::string& key, std::size_t rows, std::chrono::steady_clock::duration took,
                          std::size_t done, std::size_t topics) {
  std::string count = std::to_string(rows);
  for (auto at = count.size(); at > 3; at -= 3) count.insert(at - 3, ",");
  const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(took).count() / 100;
  return key + ": " + count + (rows == 1 ? " row" : " rows") + " in " + std::to_string(tenths / 10) + "." +
         std::to_string(tenths % 10) + " s (" + std::to_string(done) + " of " + std::to_string(topics) + " topics)";
}

// One stretch of a plan's fetches asked, into its fetched rows (`bar` the
// length of its candles; the topics whose paging ended on a page given
// before noted in `cut_short`): the candles that close by its end, from the
// history's first when it reaches back over it, else after the file's
// candle it starts from. A plan the data service could not be asked for
// before is not asked again, nor one it cannot be asked for now whose file
// holds rows (see keep_file_rows): the stretch is told as lacked.
Task<lx_core::Res<void>> fetch_stretch(TopicPlan& plan, const CandleFetch& fetch, std::int64_t bar, const Params& p,
                                       const BacktestSetupOptions& options,
                                       const std::shared_ptr<rows::RowStore>& store,
                                       std::unordered_set<std::string>& cut_short, CacheLacks& lacks) {
  constexpr std::size_t kAllLacked = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
  const std::int64_t lacked_from = saturating_add(fetch.from, fetch.history ? -bar * p.data_count : bar);
  const std::int64_t lacked_to = saturating_add(fetch.to, -bar);
  if (plan.unasked) {
    // The data service could not be asked for the stretch before.
    if (lacked_from <= lacked_to) plan.unasked->stretches.emplace_back(lacked_from, lacked_to);
    co_return lx_core::Res<void>{};
  }
  const std::int64_t bars = (fetch.to - fetch.from) / bar;
  const std::int64_t count = fetch.history ? saturating_add(saturating_add(bars, p.data_count), 1) : bars;
  std::vector<std::string> one;
  one.push_back(plan.key);
  datasource::RestOptions rest = options.rest;
  rest.candles_cut_short = &cut_short;
  auto answer = co_await DataSourceClient::retrieve_historical_candles(
      store, p.api_key, p.api_secret, one, static_cast<std::size_t>(std::max<std::int64_t>(count, 0)),
      to_date(fetch.to), std::move(rest));
  if (!answer) {
    if (!keep_file_rows(plan, answer.error(), lacked_from, lacked_to)) {
      co_return lx_core::err(
          co_await fetch_failure(options, "historical candles", with_file_fault(plan, answer.error())));
    }
    lacks.rows[plan.key] = kAllLacked;
    co_return lx_core::Res<void>{};
  }
  if (auto it = answer->find(plan.key); it != answer->end()) {
    plan.fresh.insert(plan.fresh.end(), it->second.begin(), it->second.end());
  }
  co_return lx_core::Res<void>{};
}

}  // namespace

Task<lx_core::Res<void>> fetch_candles(std::vector<TopicPlan>& plans, const Params& p,
                                       const BacktestSetupOptions& options, const std::shared_ptr<rows::RowStore>& store,
                                       CacheLacks& lacks) {
  LX_INFO(kTarget, std::string("Retrieving candle data..."));
  const auto fetched_topics = static_cast<std::size_t>(std::count_if(
      plans.begin(), plans.end(), [](const TopicPlan& plan) { return plan.candle && !plan.fetches.empty(); }));
  std::size_t fetched_so_far = 0;
  for (auto& plan : plans) {
    if (!plan.candle || plan.fetches.empty()) continue;
    const auto began = std::chrono::steady_clock::now();
    auto bar = candle_bar_millis(plan.key);
    if (!bar) co_return lx_core::err(std::move(bar).error());
    std::unordered_set<std::string> cut_short;
    for (const auto& fetch : plan.fetches) {
      if (auto r = co_await fetch_stretch(plan, fetch, *bar, p, options, store, cut_short, lacks); !r) co_return r;
    }
    if (plan.unasked) continue;
    plan.fetch_answered = !cut_short.contains(plan.key);
    if (!plan.fetch_answered) lacks.repeated.insert(plan.key);
    LX_INFO(kTarget, progress_text(plan.key, plan.fresh.size(), std::chrono::steady_clock::now() - began,
                                   ++fetched_so_far, fetched_topics));
  }
  LX_INFO(kTarget, std::string("Successfully retrieved candle data..."));
  co_return lx_core::Res<void>{};
}

}  // namespace orvane::runtime::setup
