#include "orvane/runtime/backtest/setup.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "lx_core/cache/cache.hpp"
#include "lx_core/domain/exchanges/entities/credentials.hpp"
#include "lx_core/log/log.hpp"
#include "lx_exchanges/bybit/mod.hpp"
#include "lx_exchanges/client.hpp"
#include "lx_exchanges/common/rest_url.hpp"
#include "lx_core/serde/write.hpp"
#include "orvane/datasource/topic.hpp"
#include "orvane/runtime/backtest/asks.hpp"
#include "orvane/runtime/backtest/rows.hpp"
#include "orvane/runtime/backtest/coverage.hpp"
#include "orvane/runtime/backtest/merge.hpp"
#include "orvane/runtime/backtest/cache_files.hpp"
#include "orvane/runtime/candle_check.hpp"
#include "orvane/runtime/row_order.hpp"
#include "orvane/runtime/runtime.hpp"

namespace orvane::runtime {
namespace {

namespace entities = lx_core::domain::exchanges::entities;
using datasource::DatasourceTopicHijacker;
using datasource::DataSourceClient;
using lx_core::utils::time::UtcDateTime;
using Params = strategy::BacktestStrategyParams;
using namespace setup;

constexpr std::string_view kTarget = "orvane::runtime";
// The rows one topic's paging may bring: about nineteen years of one-minute
// bars.
constexpr std::int64_t kMaxWindowRows = static_cast<std::int64_t>(datasource::kMaxPagesPerTopic) * 1000;

template <class T>
using Task = boost::asio::awaitable<T>;

lx_core::Error fail(std::string message) { return lx_core::Error(std::move(message)); }

std::string debug_text(const lx_core::Error& e) { return e.diagnostic(); }

// A fetch that fails the set-up: logged at debug level (the caller reports
// the error), and the caller's shutdown request awaited.
Task<lx_core::Error> fetch_failure(const BacktestSetupOptions& options, std::string_view what,
                                   const lx_core::Error& error) {
  LX_DEBUG(kTarget, "Failed to fetch " + std::string(what) + ": " + debug_text(error));
  if (options.on_fetch_failure) co_await options.on_fetch_failure();
  co_return fail(debug_text(error));
}

// ---------------------------------------------------------------------------
// Symbol information

// The symbol information of the backtest's pairs; a backtest without a pair
// (of data series alone) asks no exchange.
Task<lx_core::Res<std::string>> gather_symbol_info(const std::vector<CurrencyPair>& pairs,
                                                   const BacktestSetupOptions& options) {
  if (pairs.empty()) co_return std::string("[]");
  auto lookup = co_await options.symbol_info();
  if (!lookup) co_return lx_core::err(std::move(lookup).error());
  std::string text = "[";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const CurrencyPair& pair = pairs[i];
    auto map = co_await (*lookup)(pair);
    if (!map) co_return lx_core::err(std::move(map).error());
    auto it = map->find(pair.symbol_by_exchange(entities::Exchange::BybitLinear));
    if (it == map->end()) co_return lx_core::err(fail("Failed to find symbol info for '" + pair.to_string() + "'"));
    if (i != 0) text += ',';
    text += "[" + lx_core::serde::to_json(pair) + "," + entities::to_json(it->second) + "]";
  }
  text += "]";
  co_return text;
}

Task<lx_core::Res<SymbolInfoMap>> serve_fixed(std::shared_ptr<const SymbolInfoMap> map) { co_return *map; }

Task<lx_core::Res<SymbolInfoLookup>> fixed_lookup(std::shared_ptr<const SymbolInfoMap> map) {
  co_return SymbolInfoLookup([map](const CurrencyPair&) { return serve_fixed(map); });
}

// Bybit's symbol information not fetched, naming the variable that sets
// where Bybit is asked.
lx_core::Error bybit_failure(const std::string& why) {
  return fail("Could not fetch Bybit's symbol information (Bybit's address is set by " +
              lx_exchanges::common::rest_url_variable(lx_exchanges::bybit::kRestUrlExchange) + "): " + why);
}

// The symbol information of Bybit's linear market: one request serves every
// pair.
Task<lx_core::Res<SymbolInfoLookup>> bybit_linear_lookup() {
  auto credentials = entities::ExchangeCredentials::from_exchange_public(std::nullopt, std::nullopt, std::nullopt);
  auto client = co_await lx_exchanges::client::Client::unified_rest_client(
      std::move(credentials), lx_core::cache::make_in_memory_cache(16));
  if (!client) co_return lx_core::err(bybit_failure(client.error().message()));
  auto infos = co_await (*client)->unified_symbol_info(std::nullopt, std::nullopt);
  if (!infos) co_return lx_core::err(bybit_failure(infos.error().to_string()));
  co_return co_await fixed_lookup(std::make_shared<const SymbolInfoMap>(std::move(*infos)));
}

// ---------------------------------------------------------------------------
// The rows of every topic: one road for every mode

// What the data service could not be asked for: per topic, the rows of the
// window its cache file lacked (all of them: a candle fetch that failed);
// per topic, the error of the first question that could not be asked (its
// file's rows are played).
struct CacheLacks {
  std::unordered_map<std::string, std::size_t> rows;
  std::unordered_map<std::string, std::string> unasked;
  // Candle topics whose paging ended on a page of candles given before.
  std::unordered_set<std::string> repeated;
};

// Asks the data service the questions `asks` for the rows of their plans'
// series, into the plans' fetched rows, and notes what each answer tells
// (of exact twins, the rows an answer holding two gave first, told of once
// per series; what its pages held whole, and the question, see
// record_answer) and, once every part of a stretch asked in parts came
// back whole, that stretch as answered. An answer the data service ended
// early tells nothing whole.
Task<lx_core::Res<void>> fetch_asks(const std::vector<std::pair<TopicPlan*, SeriesAsk>>& asks, const Params& p,
                                    const BacktestSetupOptions& options, const std::shared_ptr<rows::RowStore>& store) {
  if (asks.empty()) co_return lx_core::Res<void>{};
  std::vector<std::string> texts;
  std::unordered_map<std::string, std::vector<const std::pair<TopicPlan*, SeriesAsk>*>> by_text;
  datasource::SeriesNotes notes;
  for (const auto& ask : asks) {
    auto& askers = by_text[ask.second.text];
    if (askers.empty()) texts.push_back(ask.second.text);
    askers.push_back(&ask);
    if (ask.first->twins_told) notes.twins_told.insert(ask.first->key);
    if (ask.first->short_told) notes.short_told.insert(ask.first->key);
  }
  const std::int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  auto answer =
      co_await DataSourceClient::retrieve_historical_data(texts, p.api_key, p.api_secret, options.rest, &notes);
  if (!answer) co_return lx_core::err(std::move(answer).error());
  std::unordered_map<TopicPlan*, std::map<std::pair<std::int64_t, std::int64_t>, bool>> stretches;
  for (auto& [text, rows] : *answer) {
    auto it = by_text.find(text);
    if (it == by_text.end()) continue;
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
    for (const auto* asker : it->second) {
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

// The error of a question for a plan's rows that could not be asked, with
// why its cache file, which may hold them, did not serve.
lx_core::Error with_file_fault(const TopicPlan& plan, const lx_core::Error& error) {
  if (!plan.file_fault) return error;
  return fail(*plan.file_fault + ", and the data service could not be asked for its rows: " + debug_text(error));
}

// A question the data service could not answer (`error`), of a plan's
// stretch [from, to]: a topic whose file holds rows plays those, told once
// (see tell_unasked); any other fails the set-up.
bool keep_file_rows(TopicPlan& plan, const lx_core::Error& error, std::int64_t from, std::int64_t to) {
  if (plan.cached.empty()) return false;
  if (!plan.unasked) plan.unasked = Unasked{debug_text(error), {}};
  if (from <= to) plan.unasked->stretches.emplace_back(from, to);
  return true;
}

// fetch_asks, leaving out the plans the data service could not be asked for
// before, each window asked noted in its plan; when it cannot be asked now,
// the plans whose files hold rows keep them (see keep_file_rows), and a plan
// whose file holds none fails the set-up.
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

// Per topic whose file the data service could not be asked about, one
// warning naming the file and the error.
void tell_unasked(const std::vector<TopicPlan>& plans, const std::optional<std::string>& directory) {
  constexpr std::size_t kNamed = 3;
  for (const auto& plan : plans) {
    if (!plan.unasked || !directory) continue;
    // The stretches in order, those that meet or overlap joined.
    Spans spans = plan.unasked->stretches;
    std::sort(spans.begin(), spans.end());
    Spans joined;
    const std::int64_t bar = std::max<std::int64_t>(plan.step, 0);
    for (const auto& span : spans) {
      if (!joined.empty() && span.first <= saturating_add(joined.back().second, bar)) {
        joined.back().second = std::max(joined.back().second, span.second);
      } else {
        joined.push_back(span);
      }
    }
    std::string named;
    for (std::size_t i = 0; i < joined.size() && i < kNamed; ++i) {
      named += (i == 0 ? "from " : ", from ") + time_text(joined[i].first) + " to " + time_text(joined[i].second);
    }
    if (joined.size() > kNamed) {
      named += " and " + std::to_string(joined.size() - kNamed) + " more stretch" +
               (joined.size() - kNamed == 1 ? "" : "es") + " (" + std::to_string(joined.size()) + " in all)";
    }
    LX_WARN(kTarget, "The data service could not be asked for the rows the cache file " +
                         cache_file_path(*directory, *plan.file_name) + " of " + plan.key + " lacks" +
                         (named.empty() ? "" : " (" + named + ")") + ": " + plan.unasked->error +
                         "; the backtest plays the rows the file holds");
  }
}


// The plans of a set-up's topics, each once (data series first, then
// candles): the questions each series takes and what each topic's file
// holds and lacks (see plan_topic), its rows read into `store`. Without a
// directory every topic is a file that holds nothing and is never written.
// Fails for a malformed series before any file is read.
lx_core::Res<std::vector<TopicPlan>> plan_topics(const Params& p, const std::optional<std::string>& directory,
                                                 const std::shared_ptr<rows::RowStore>& store) {
  const std::int64_t start_ms = datasource::to_millis(p.start_date);
  const std::int64_t end_ms = datasource::to_millis(p.end_date);
  if (auto check = DatasourceTopicHijacker::from_vec(p.datasource_topics); !check) {
    return lx_core::err(std::move(check).error());
  }
  // The files read and written are those of the data service this run asks.
  std::optional<CacheSource> source;
  if (directory) {
    auto address = datasource::resolve_rest_address("");
    if (!address) return lx_core::err(std::move(address).error());
    source = cache_source(*address);
    if (!source) return lx_core::err(fail("The data service's address has no host (DATASOURCE_RESTFUL_HOST)"));
    LX_INFO(kTarget, "Reading the cache files of the data service at " + source->address + " in " + *directory);
  }

  std::vector<TopicPlan> plans;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string key) {
    if (!seen.insert(key).second) return;
    TopicPlan plan;
    plan.candle = is_candle_topic(key);
    plan.block = !plan.candle && is_block_topic(key);
    if (source) plan.file_name = cache_file_name(key, source->tag);
    plan.key = std::move(key);
    plans.push_back(std::move(plan));
  };
  for (const auto& t : p.datasource_topics) add(paginateless(t));
  for (const auto& t : p.candle_topics) add(t);

  for (auto& plan : plans) {
    if (plan.candle) continue;
    if (auto r = plan_series_questions(plan, start_ms, end_ms, p.data_count); !r) {
      return lx_core::err(std::move(r).error());
    }
  }
  for (auto& plan : plans) plan_topic(plan, directory, start_ms, end_ms, p.data_count, store);
  return plans;
}

// "candles-1m-BTC/USDT-bybit: 525,600 rows in 19.2 s (3 of 10 topics)".
std::string progress_text(const std::string& key, std::size_t rows, std::chrono::steady_clock::duration took,
                          std::size_t done, std::size_t topics) {
  std::string count = std::to_string(rows);
  for (auto at = count.size(); at > 3; at -= 3) count.insert(at - 3, ",");
  const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(took).count() / 100;
  return key + ": " + count + (rows == 1 ? " row" : " rows") + " in " + std::to_string(tenths / 10) + "." +
         std::to_string(tenths % 10) + " s (" + std::to_string(done) + " of " + std::to_string(topics) + " topics)";
}

// Fetches the candles each candle file lacks (each stretch of its fetches,
// by count, back over the history when it reaches the window's start).
// When the data service cannot be asked, a file that holds rows plays them
// (no count of what it lacked is kept: the warning of the window's count
// says the cache lacked the rest), its further stretches not asked; a topic
// with none fails the set-up.
Task<lx_core::Res<void>> fetch_candles(std::vector<TopicPlan>& plans, const Params& p,
                                       const BacktestSetupOptions& options, const std::shared_ptr<rows::RowStore>& store,
                                       CacheLacks& lacks) {
  constexpr std::size_t kAllLacked = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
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
      // The candles it asks for: those that close by `to`, from the history's
      // first when it reaches back over it, else after the file's candle it
      // starts from.
      const std::int64_t lacked_from = saturating_add(fetch.from, fetch.history ? -*bar * p.data_count : *bar);
      const std::int64_t lacked_to = saturating_add(fetch.to, -*bar);
      if (plan.unasked) {
        // The data service could not be asked for the stretch before.
        if (lacked_from <= lacked_to) plan.unasked->stretches.emplace_back(lacked_from, lacked_to);
        continue;
      }
      const std::int64_t bars = (fetch.to - fetch.from) / *bar;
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
        continue;
      }
      if (auto it = answer->find(plan.key); it != answer->end()) {
        plan.fresh.insert(plan.fresh.end(), it->second.begin(), it->second.end());
      }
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

// Asks, in one call, the questions of the series `series` their spans do
// not answer (see unanswered_questions).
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

// Fetches the rows each file lacks inside what it holds (of a series, the
// holes no question asked above covered again). A file the data service
// cannot be asked for them plays its rows, the candles it lacks in the
// window counted.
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

// Asks a history asked by count for more while its answer does not tell
// the rows that closed last (see larger_count).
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

// Whether the spans a plan holds (its file's and what this set-up's answers
// held) hold the answer to its history's question.
bool history_held(const TopicPlan& plan) {
  const SeriesAsk& history = *plan.history_ask;
  if (plan.step > 0) return stretches_lacked(plan.covered, edge_reach(plan), history.lo, history.hi).empty();
  return plan.covered.holds_window(history.lo, history.hi);
}

// Asks the stretch before a history asked by window that holds fewer than
// `data_count` rows, reaching past the history's question (see
// reach_past_history); of a series whose rows all last its interval, the
// parts its spans do not hold. (A history asked by count reaches back as
// far as its rows do.)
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

// The start times of `rows`; fails on the first that does not read.
lx_core::Res<std::vector<std::int64_t>> start_times(const RowList& rows) {
  std::vector<std::int64_t> starts;
  starts.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto s = row_start_time(rows.view(i));
    if (!s) return lx_core::err(std::move(s).error());
    starts.push_back(*s);
  }
  return starts;
}

// Of the series `series` asked as rows that all last their interval, those
// whose rows, as their files will hold them, no longer do: each is taken
// as a series of any other rows from here on (its spans joined no more,
// its holes not asked, its history's stretch before looked at again), as
// the next run reads its file.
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

// What a data series plays and its history, of its merged rows `rows`: the
// answers the data service gives (or gave) to its questions, its window
// and its history, as the question by count tells it or with the stretch
// before it.
lx_core::Res<void> choose_series_rows(const TopicPlan& plan, const RowList& rows, std::int64_t start_ms,
                                      std::int64_t end_ms, const std::shared_ptr<rows::RowStore>& store, TaggedRows& played,
                                      RowList& history) {
  for (const std::size_t i : answer_of(rows, *plan.played_ask)) {
    auto inside = in_window(rows.view(i), start_ms, end_ms);
    if (!inside) return lx_core::err(std::move(inside).error());
    if (*inside) played.push_back(plan.key, rows.ids()[i]);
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
                                      std::int64_t end_ms, std::size_t data_count, TaggedRows& played,
                                      RowList& history) {
  std::size_t first_window = rows.size();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto e = row_end_time(rows.view(i));
    if (!e) return lx_core::err(std::move(e).error());
    if (start_ms >= 0 && *e <= static_cast<std::uint64_t>(start_ms)) continue;
    first_window = std::min(first_window, i);
    auto inside = in_window(rows.view(i), start_ms, end_ms);
    if (!inside) return lx_core::err(std::move(inside).error());
    if (*inside) played.push_back(plan.key, rows.ids()[i]);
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

// The rows every topic plays, in play order, and the history of each, of
// its file's rows merged with those fetched (of a data series, where an
// answer decides, that answer's: see played_rows); what each file is to be
// written with is noted in `to_write`.
lx_core::Res<BacktestData> choose_rows(std::vector<TopicPlan>& plans, const Params& p,
                                       const std::shared_ptr<rows::RowStore>& store, std::vector<PendingWrite>& to_write) {
  const std::int64_t start_ms = datasource::to_millis(p.start_date);
  const std::int64_t end_ms = datasource::to_millis(p.end_date);
  BacktestData data;
  TaggedRows candle_rows(store), series_rows(store);
  for (auto& plan : plans) {
    auto rows = plan_rows(plan, store);
    if (!rows) return lx_core::err(std::move(rows).error());
    auto starts = start_times(*rows);
    if (!starts) return lx_core::err(std::move(starts).error());
    RowList& history = data.datacount[plan.key];
    bool earliest = false;
    if (plan.candle) {
      if (auto r = choose_candle_rows(plan, *rows, *starts, start_ms, end_ms, p.data_count, candle_rows, history);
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
      if (auto r = choose_series_rows(plan, *played, start_ms, end_ms, store, series_rows, history); !r) {
        return lx_core::err(std::move(r).error());
      }
    }
    if (auto write = file_write(plan, std::move(*rows), *starts, earliest)) to_write.push_back(std::move(*write));
  }
  // The rows of a moment play in one order, whatever the order of the lists.
  data.rows = std::move(candle_rows);
  for (std::size_t i = 0; i < series_rows.size(); ++i) {
    data.rows.push_back(series_rows.topic(i), series_rows.items()[i].row);
  }
  if (auto sorted = sort_into_play_order(data.rows); !sorted) return lx_core::err(std::move(sorted).error());
  return data;
}

// The rows of every topic, in stages: the files read and what each lacks
// planned, that asked of the data service (a topic it cannot be asked for
// plays its file's rows, told once), the rows played and the histories
// chosen, and the files whose rows or spans changed noted in `to_write`.
Task<lx_core::Res<BacktestData>> setup_rows(const Params& p, const std::optional<std::string>& directory,
                                            const BacktestSetupOptions& options, std::vector<PendingWrite>& to_write,
                                            CacheLacks& lacks) {
  // Every row of the set-up lives in one store: cache files are read into it.
  auto store = std::make_shared<rows::RowStore>();
  auto plans = plan_topics(p, directory, store);
  if (!plans) co_return lx_core::err(std::move(plans).error());
  if (auto asked = co_await ask_lacked(*plans, p, options, store, lacks); !asked) {
    co_return lx_core::err(std::move(asked).error());
  }
  tell_unasked(*plans, directory);
  for (const auto& plan : *plans) {
    if (plan.unasked) lacks.unasked.emplace(plan.key, plan.unasked->error);
  }
  co_return choose_rows(*plans, p, store, to_write);
}

// Per topic the data service could not be asked for whose history holds
// fewer than `data_count` rows, one warning saying so.
void tell_short_histories(const Params& p, const CacheLacks& lacks, const BacktestData& data) {
  std::vector<std::string> keys;
  for (const auto& [key, error] : lacks.unasked) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  for (const auto& key : keys) {
    auto it = data.datacount.find(key);
    const std::size_t held = it == data.datacount.end() ? 0 : it->second.size();
    if (held >= p.data_count) continue;
    LX_WARN(kTarget, "Only " + std::to_string(held) + " of the " + std::to_string(p.data_count) +
                         " rows of history (data_count) of " + key + " before " +
                         lx_core::utils::time::format_rfc3339_millis(p.start_date) +
                         " are available (the cache holds no more and the data service could not be asked for "
                         "them); the strategy's history holds those");
  }
}

std::string window_text(const Params& p) {
  return lx_core::utils::time::format_rfc3339_millis(p.start_date) + " .. " +
         lx_core::utils::time::format_rfc3339_millis(p.end_date);
}


// The start time of the latest candle of `topic` the service holds that has
// closed by `end` (by now when nothing); nothing when it holds none.
Task<lx_core::Res<std::optional<std::int64_t>>> latest_candle_start(const Params& p, const std::string& topic,
                                                                   std::optional<UtcDateTime> end,
                                                                   datasource::RestOptions rest) {
  auto store = std::make_shared<rows::RowStore>();
  std::vector<std::string> one;
  one.push_back(topic);
  auto answer = co_await DataSourceClient::retrieve_historical_candles(store, p.api_key, p.api_secret, one, 1, end,
                                                                      std::move(rest));
  if (!answer) co_return lx_core::err(std::move(answer).error());
  std::optional<std::int64_t> latest;
  for (const auto& [key, ids] : *answer) {
    if (ids.empty()) continue;
    auto s = row_start_time(store->view(ids.back()));
    if (s && (!latest || *s > *latest)) latest = *s;
  }
  co_return latest;
}

// What the service holds of a candle topic with no candle in the window, as
// far as two questions tell (its latest candle closed by the window's end,
// its latest of all); empty when they fail.
Task<std::string> held_candles_text(const Params& p, const std::string& topic, const BacktestSetupOptions& options) {
  datasource::RestOptions rest = options.rest;
  rest.request_timeout = std::min<std::chrono::nanoseconds>(rest.request_timeout, std::chrono::seconds(15));
  auto before = co_await latest_candle_start(p, topic, p.end_date, rest);
  if (!before) co_return "";
  auto latest = co_await latest_candle_start(p, topic, std::nullopt, rest);
  if (!latest) co_return "";
  if (!*latest) co_return ": the data service holds no candles of this topic";
  if (!*before) {
    co_return ": the data service holds no candle of this topic that closes by the window's end; its latest starts at " +
        time_text(**latest);
  }
  std::string text = ": the data service's latest candle of this topic";
  if (**before != **latest) text += " that closes by the window's end";
  text += " starts at " + time_text(**before);
  if (**before != **latest) text += ", its latest at " + time_text(**latest);
  co_return text;
}

// Why a window the cache lacks holds no row: the data service could not be
// asked for them, with its error (which names the service's address and
// the variable that sets it when the service was not reached).
std::string unasked_text(const std::string& error) {
  return ": the cache holds none and the data service could not be asked for them: " + error;
}

// Every configured topic must have rows in the window: a topic without any
// fails the set-up, naming it, the window and what the service holds of it.
// A candle topic of a fixed bar length with fewer candles than the window
// holds up to `asked_end_ms` (its end as configured, which may be after now)
// is warned of once, saying why. (A data series has no count the window must
// hold: its topic's interval need not be the length of its rows.)
Task<lx_core::Res<void>> check_window_rows(const Params& p, const std::string& window, std::int64_t asked_end_ms,
                                           const CacheLacks& lacks, const BacktestData& data,
                                           const BacktestSetupOptions& options) {
  const std::int64_t start_ms = datasource::to_millis(p.start_date);
  const std::int64_t end_ms = datasource::to_millis(p.end_date);
  const TaggedRows& rows = data.rows;
  // Per topic of the rows: how many, and the first.
  std::vector<std::pair<std::size_t, std::size_t>> found(rows.topics().size(), {0, 0});
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto& [count, first] = found[rows.items()[i].topic];
    if (count++ == 0) first = i;
  }
  auto find = [&](const std::string& key) -> std::pair<std::size_t, std::size_t> {
    const auto& topics = rows.topics();
    const auto it = std::find(topics.begin(), topics.end(), key);
    return it == topics.end() ? std::make_pair(std::size_t{0}, std::size_t{0})
                              : found[static_cast<std::size_t>(it - topics.begin())];
  };

  std::unordered_set<std::string> seen;
  for (const auto& topic : p.candle_topics) {
    if (!seen.insert(topic).second) continue;
    const auto [count, first] = find(topic);
    const std::int64_t bar = bar_millis_or_zero(topic);
    if (count == 0) {
      std::string text = "No candles of " + topic + " in the backtest window " + window;
      if (auto none_fits = no_whole_candle_text(topic, start_ms, end_ms)) {
        text += *none_fits;
      } else if (auto unasked = lacks.unasked.find(topic); unasked != lacks.unasked.end()) {
        text += unasked_text(unasked->second);
      } else {
        text += co_await held_candles_text(p, topic, options);
      }
      co_return lx_core::err(fail(std::move(text)));
    }
    auto interval = datasource::parse_topic_interval(topic);
    if (!interval || *interval == lx_core::domain::exchanges::entities::Interval::OneMonth || bar <= 0) continue;
    const rows::RowView row = rows.view(first);
    auto s = row_start_time(row);
    auto e = row_end_time(row);
    if (!s || !e || *e <= static_cast<std::uint64_t>(*s) || *e - static_cast<std::uint64_t>(*s) >
                                                              static_cast<std::uint64_t>(bar))
      continue;
    const std::int64_t length = static_cast<std::int64_t>(*e) - *s;
    const std::int64_t by_now = window_candles(*s, length, bar, start_ms, end_ms);
    const std::int64_t expected = std::max(by_now, window_candles(*s, length, bar, start_ms, asked_end_ms));
    const auto have = static_cast<std::int64_t>(count);
    if (have < expected) {
      const auto lacked = lacks.rows.find(topic);
      const std::int64_t cache = lacked == lacks.rows.end() ? 0 : static_cast<std::int64_t>(lacked->second);
      LX_WARN(kTarget, "Only " + std::to_string(count) + " of the " + std::to_string(expected) + " candles of " +
                           topic + " in the backtest window " + window + " are available (" +
                           shortfall_text(have, expected, expected - by_now, cache, lacks.repeated.contains(topic)) +
                           "); the backtest plays those");
    }
  }
  for (const auto& t : p.datasource_topics) {
    const std::string key = paginateless(t);
    if (!seen.insert(key).second || find(key).first != 0) continue;
    std::string text = "No rows of " + key + " in the backtest window " + window;
    if (auto unasked = lacks.unasked.find(key); unasked != lacks.unasked.end()) {
      text += unasked_text(unasked->second);
    } else if (auto warm = data.datacount.find(key); warm != data.datacount.end() && !warm->second.empty()) {
      if (auto s = row_start_time(warm->second.view(warm->second.size() - 1))) {
        text += ": the data service's latest row of this topic before the window starts at " + time_text(*s);
      }
    }
    co_return lx_core::err(fail(std::move(text)));
  }
  co_return lx_core::Res<void>{};
}

// A window the service cannot hold, or one whose rows of any topic would take
// more pages than its paging may cost, is refused before any request.
lx_core::Res<void> check_window(const Params& p) {
  const std::int64_t start_ms = datasource::to_millis(p.start_date);
  const std::int64_t end_ms = datasource::to_millis(p.end_date);
  if (start_ms < datasource::kEarliestSeriesMillis) {
    return lx_core::err(fail("The backtest window " + window_text(p) + " starts before 2009-01-01T00:00:00.000Z, "
                             "the earliest time the data service holds"));
  }
  std::vector<std::string> topics(p.candle_topics.begin(), p.candle_topics.end());
  topics.insert(topics.end(), p.datasource_topics.begin(), p.datasource_topics.end());
  for (const auto& topic : topics) {
    const std::int64_t bar = bar_millis_or_zero(topic);
    if (bar <= 0) continue;
    const std::int64_t rows = saturating_add((end_ms - start_ms) / bar, p.data_count);
    if (rows > kMaxWindowRows) {
      return lx_core::err(fail("The backtest window " + window_text(p) + " needs " + std::to_string(rows) +
                               " rows of " + topic + ", more than the " + std::to_string(kMaxWindowRows) +
                               " a backtest may fetch per topic"));
    }
  }
  return {};
}

Task<void> request_shutdown(std::shared_ptr<const Runtime> runtime) {
  auto ignored = co_await runtime->shutdown();
  (void)ignored;
}

}  // namespace

SymbolInfoSource bybit_linear_symbol_info() {
  return []() { return bybit_linear_lookup(); };
}

SymbolInfoSource fixed_symbol_info(SymbolInfoMap map) {
  auto shared = std::make_shared<const SymbolInfoMap>(std::move(map));
  return [shared]() { return fixed_lookup(shared); };
}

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
  if (params.candle_topics.empty() && params.datasource_topics.empty()) {
    co_return lx_core::err(fail("The backtest has nothing to play: its candle_topics and datasource_topics are both "
                                "empty; name at least one topic"));
  }
  if (params.end_date < params.start_date) {
    co_return lx_core::err(fail("The backtest's end_time " + lx_core::utils::time::format_rfc3339_millis(params.end_date) +
                                " is before its start_time " +
                                lx_core::utils::time::format_rfc3339_millis(params.start_date)));
  }
  if (auto refused = check_window(params); !refused) co_return lx_core::err(std::move(refused).error());
  if (!options.symbol_info) co_return lx_core::err(fail("No symbol information source for the backtest"));
  auto pairs = candle_topic_pairs(params.candle_topics);
  if (!pairs) co_return lx_core::err(std::move(pairs).error());
  // Nothing closes after now: the window ends there at the latest.
  const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  std::string window = window_text(params);
  if (params.start_date > now) {
    co_return lx_core::err(fail("The backtest window " + window + " starts after now (" +
                                lx_core::utils::time::format_rfc3339_millis(now) + "): no row of it exists yet"));
  }
  if (params.end_date > now) window += " (up to now, " + lx_core::utils::time::format_rfc3339_millis(now) + ")";
  const std::int64_t asked_end_ms = datasource::to_millis(params.end_date);
  params.end_date = std::max(params.start_date, std::min(params.end_date, now));

  if (params.cache_path) {
    // Made at once, so that the cache the run writes is one a later run reads.
    if (auto made = make_cache_directory(*params.cache_path); !made) co_return lx_core::err(std::move(made).error());
    // What writers that were killed left half written goes.
    remove_left_temporaries(*params.cache_path);
  }
  std::vector<PendingWrite> to_write;
  CacheLacks lacks;
  // The rows passed over, told once per topic and kind.
  datasource::PassedOver passed;
  options.rest.passed_over = &passed;
  auto data = co_await setup_rows(params, params.cache_path, options, to_write, lacks);
  if (!data) co_return data;
  keep_closed_warmup(data->datacount, datasource::to_millis(params.start_date), params.data_count, &passed);
  tell_short_histories(params, lacks, *data);
  if (auto checked = check_played_rows(*data, &passed); !checked) co_return lx_core::err(std::move(checked).error());
  passed.tell();
  if (auto checked = co_await check_window_rows(params, window, asked_end_ms, lacks, *data, options); !checked) {
    co_return lx_core::err(std::move(checked).error());
  }
  LX_INFO(kTarget, std::string("[Runtime] Successfully retrieved backtest data"));

  auto symbol_info = co_await gather_symbol_info(*pairs, options);
  if (!symbol_info) co_return lx_core::err(std::move(symbol_info).error());
  data->symbol_info = std::move(*symbol_info);

  for (const auto& w : to_write) {
    write_cache_file(*params.cache_path, w.key, w.file_name, w.rows, w.earliest, w.empty_from,
                     w.covered ? &*w.covered : nullptr);
  }
  co_return data;
}

}  // namespace orvane::runtime

namespace orvane::runtime {

boost::asio::awaitable<lx_core::Res<BacktestData>> setup_backtest(std::shared_ptr<const Runtime> runtime,
                                                                  BacktestSetupOptions options) {
  const strategy::BacktestStrategyParams* params = runtime ? runtime->config().backtest_params() : nullptr;
  if (params == nullptr) co_return lx_core::err(fail("Not backtest"));
  options.on_fetch_failure = [runtime]() { return request_shutdown(runtime); };
  auto data = co_await setup_backtest(*params, std::move(options));
  co_return data;
}

}  // namespace orvane::runtime
