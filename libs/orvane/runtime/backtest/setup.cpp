#include "orvane/runtime/backtest/setup.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_set>
#include <utility>

#include "lx_core/log/log.hpp"
#include "orvane/runtime/backtest/cache_files.hpp"
#include "orvane/runtime/backtest/rows.hpp"
#include "orvane/datasource/topic.hpp"
#include "orvane/runtime/backtest/setup_stages.hpp"
#include "orvane/runtime/runtime.hpp"

namespace orvane::runtime {
namespace {

using namespace setup;

constexpr std::string_view kTarget = "orvane::runtime";

lx_core::Error fail(std::string message) { return lx_core::Error(std::move(message)); }

// Asks the data service what every topic's file lacks: the candles, then
// the questions of the data series their spans do not answer, the holes
// inside what the files hold, a history by count until it is settled and
// the stretch before a history by window that is short. A series asked as
// rows that all last its interval whose rows fetched show otherwise is
// asked again as any other series (see no_longer_regular), so that what
// its file is written with answers the next run's questions as they were
// answered here.
Task<lx_core::Res<void>> ask_lacked(std::vector<TopicPlan>& plans, const Params& p,
                                    const BacktestSetupOptions& options, const std::shared_ptr<rows::RowStore>& store,
                                    CacheLacks& lacks) {
  if (auto r = co_await fetch_candles(plans, p, options, store, lacks); !r) co_return r;
  std::vector<TopicPlan*> series;
  for (auto& plan : plans) {
    if (!plan.candle) series.push_back(&plan);
  }
  if (auto r = co_await ask_unanswered(series, p, options, store); !r) co_return r;
  LX_INFO(kTarget, std::string("Successfully retrieved datasource data..."));
  co_await ask_holes(plans, p, options, store, lacks);
  while (!series.empty()) {
    if (auto r = co_await settle_count_histories(series, p, options, store); !r) co_return r;
    if (auto r = co_await look_back(series, p, options, store); !r) co_return r;
    auto again = no_longer_regular(series, store);
    if (!again) co_return lx_core::err(std::move(again).error());
    series = std::move(*again);
    if (auto r = co_await ask_unanswered(series, p, options, store); !r) co_return r;
  }
  co_return lx_core::Res<void>{};
}

// The rows of every topic, in stages: the files read and what each lacks
// planned, that asked of the data service (a topic it cannot be asked for
// plays its file's rows, told once), the rows played and the histories
// chosen, and the files whose rows or spans changed noted in `to_write`.
// The rows numbered below `vouched_below` are those the files gave, which
// their reading checked (or their checksums vouched for).
Task<lx_core::Res<BacktestData>> setup_rows(const Params& p, const std::optional<std::string>& directory,
                                            const BacktestSetupOptions& options, std::vector<PendingWrite>& to_write,
                                            CacheLacks& lacks, std::uint32_t& vouched_below) {
  // Every row of the set-up lives in one store: cache files are read into it.
  auto store = std::make_shared<rows::RowStore>();
  auto plans = plan_topics(p, directory, store);
  if (!plans) co_return lx_core::err(std::move(plans).error());
  vouched_below = store->seal();
  if (auto asked = co_await ask_lacked(*plans, p, options, store, lacks); !asked) {
    co_return lx_core::err(std::move(asked).error());
  }
  tell_unasked(*plans, directory);
  for (const auto& plan : *plans) {
    if (plan.unasked) lacks.unasked.emplace(plan.key, plan.unasked->error);
  }
  const std::size_t before = to_write.size();
  auto chosen = choose_rows(*plans, p, store, to_write);
  for (std::size_t i = before; i < to_write.size(); ++i) to_write[i].vouched_below = vouched_below;
  co_return chosen;
}

// The refusals of a backtest's parameters before any request, bar those of
// its pairs and of a window that starts after now.
lx_core::Res<void> check_params(const Params& params, const BacktestSetupOptions& options) {
  if (params.candle_topics.empty() && params.datasource_topics.empty()) {
    return lx_core::err(fail("The backtest has nothing to play: its candle_topics and datasource_topics are both "
                             "empty; name at least one topic"));
  }
  if (params.end_date < params.start_date) {
    return lx_core::err(fail("The backtest's end_time " + lx_core::utils::time::format_rfc3339_millis(params.end_date) +
                             " is before its start_time " +
                             lx_core::utils::time::format_rfc3339_millis(params.start_date)));
  }
  if (auto refused = check_window(params); !refused) return lx_core::err(std::move(refused).error());
  if (!options.symbol_info) return lx_core::err(fail("No symbol information source for the backtest"));
  return {};
}

// The window as its messages name it, and where it ends as configured.
struct WindowAsked {
  std::string text;
  std::int64_t end_ms = 0;
};

// Nothing closes after now: the window ends there at the latest
// (`params.end_date` cut there, its text saying so). Fails for a window
// that starts after now.
lx_core::Res<WindowAsked> window_up_to_now(Params& params) {
  const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  std::string window = window_text(params);
  if (params.start_date > now) {
    return lx_core::err(fail("The backtest window " + window + " starts after now (" +
                             lx_core::utils::time::format_rfc3339_millis(now) + "): no row of it exists yet"));
  }
  if (params.end_date > now) window += " (up to now, " + lx_core::utils::time::format_rfc3339_millis(now) + ")";
  const std::int64_t asked_end_ms = datasource::to_millis(params.end_date);
  params.end_date = std::max(params.start_date, std::min(params.end_date, now));
  return WindowAsked{std::move(window), asked_end_ms};
}

// The cache directory made at once, so that the cache the run writes is one
// a later run reads; what writers that were killed left half written goes.
lx_core::Res<void> prepare_cache_directory(const std::string& directory) {
  if (auto made = make_cache_directory(directory); !made) return lx_core::err(std::move(made).error());
  remove_left_temporaries(directory);
  return {};
}

// The rows of every topic (see setup_rows), their histories kept to the
// rows closed by the window's start and what was passed over told (into
// `passed`, which the data service's questions note too), then checked
// against the window (see check_window_rows).
Task<lx_core::Res<BacktestData>> checked_rows(const Params& params, const WindowAsked& window,
                                              const BacktestSetupOptions& options, datasource::PassedOver& passed,
                                              std::vector<PendingWrite>& to_write) {
  CacheLacks lacks;
  std::uint32_t vouched_below = 0;
  auto data = co_await setup_rows(params, params.cache_path, options, to_write, lacks, vouched_below);
  if (!data) co_return data;
  keep_closed_warmup(data->datacount, datasource::to_millis(params.start_date), params.data_count, &passed);
  tell_short_histories(params, lacks, *data);
  if (auto checked = check_played_rows(*data, &passed, vouched_below); !checked) {
    co_return lx_core::err(std::move(checked).error());
  }
  passed.tell();
  if (auto checked = co_await check_window_rows(params, window.text, window.end_ms, lacks, *data, options); !checked) {
    co_return lx_core::err(std::move(checked).error());
  }
  co_return data;
}

// Whether the rows of a candle file to write that this set-up fetched (those
// numbered from `w.vouched_below` on) are all rows its reader keeps, as
// judged already: each played or in a history, so a candle on its grid
// (see check_played_rows), and lasting its one interval.
bool judged_as_played(const PendingWrite& w, const BacktestData& data) {
  if (w.covered || !is_candle_topic(w.key)) return false;
  const auto grid = datasource::candle_grid_millis(w.key);
  if (!grid || *grid <= 0) return false;
  std::unordered_set<std::uint32_t> played;
  const auto& topics = data.rows.topics();
  const auto topic = static_cast<std::size_t>(std::find(topics.begin(), topics.end(), w.key) - topics.begin());
  for (const auto& item : data.rows.items()) {
    if (item.topic == topic) played.insert(item.row);
  }
  if (const auto history = data.datacount.find(w.key); history != data.datacount.end()) {
    played.insert(history->second.ids().begin(), history->second.ids().end());
  }
  for (std::size_t i = 0; i < w.rows.size(); ++i) {
    const std::uint32_t id = w.rows.ids()[i];
    if (id < w.vouched_below) continue;
    if (!played.contains(id)) return false;
    const rows::RowView v = w.rows.view(i);
    const auto s = row_start_time(v);
    const auto e = row_end_time(v);
    if (!s || !e || *s < 0 || *e != static_cast<std::uint64_t>(*s) + static_cast<std::uint64_t>(*grid)) return false;
  }
  return true;
}

Task<void> request_shutdown(std::shared_ptr<const Runtime> runtime) {
  auto ignored = co_await runtime->shutdown();
  (void)ignored;
}

}  // namespace

lx_core::Res<std::vector<CurrencyPair>> candle_topic_pairs(const std::vector<std::string>& candle_topics) {
  std::vector<CurrencyPair> pairs;
  pairs.reserve(candle_topics.size());
  for (const auto& t : candle_topics) {
    auto text = field(t, '-', 2);
    if (!text || text->empty()) return lx_core::err(fail("Invalid candle topic: " + t));
    auto pair = CurrencyPair::construct(*text, {U'/'});
    if (!pair || pair->base.empty() || pair->quote.empty()) return lx_core::err(fail("Invalid candle topic: " + t));
    pairs.push_back(std::move(*pair));
  }
  return pairs;
}

boost::asio::awaitable<lx_core::Res<BacktestData>> setup_backtest(strategy::BacktestStrategyParams params,
                                                                  BacktestSetupOptions options) {
  if (auto refused = check_params(params, options); !refused) co_return lx_core::err(std::move(refused).error());
  auto pairs = candle_topic_pairs(params.candle_topics);
  if (!pairs) co_return lx_core::err(std::move(pairs).error());
  auto window = window_up_to_now(params);
  if (!window) co_return lx_core::err(std::move(window).error());
  if (params.cache_path) {
    if (auto made = prepare_cache_directory(*params.cache_path); !made) co_return lx_core::err(std::move(made).error());
  }
  std::vector<PendingWrite> to_write;
  // The rows passed over, told once per topic and kind.
  datasource::PassedOver passed;
  options.rest.passed_over = &passed;
  auto data = co_await checked_rows(params, *window, options, passed, to_write);
  if (!data) co_return data;
  LX_INFO(kTarget, std::string("[Runtime] Successfully retrieved backtest data"));

  auto symbol_info = co_await gather_symbol_info(*pairs, options, params.cache_path);
  if (!symbol_info) co_return lx_core::err(std::move(symbol_info).error());
  data->symbol_info = std::move(*symbol_info);

  for (const auto& w : to_write) {
    write_cache_file(*params.cache_path, w.key, w.file_name, w.rows, w.earliest, w.empty_from,
                     w.covered ? &*w.covered : nullptr, kCacheLockWait, w.vouched_below, w.seen ? &*w.seen : nullptr,
                     judged_as_played(w, *data));
  }
  co_return data;
}

boost::asio::awaitable<lx_core::Res<BacktestData>> setup_backtest(std::shared_ptr<const Runtime> runtime,
                                                                  BacktestSetupOptions options) {
  const strategy::BacktestStrategyParams* params = runtime ? runtime->config().backtest_params() : nullptr;
  if (params == nullptr) co_return lx_core::err(fail("Not backtest"));
  options.on_fetch_failure = [runtime]() { return request_shutdown(runtime); };
  auto data = co_await setup_backtest(*params, std::move(options));
  co_return data;
}

}  // namespace orvane::runtime
