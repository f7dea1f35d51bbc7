#pragma once
// The stages of a backtest's set-up, each in a file beside this one, in the
// order setup_backtest (setup.cpp) takes them: the window checked before any
// request (window_checks.cpp), every topic's file read and what it lacks
// planned (plan_topics.cpp), what the files lack asked of the data service
// (fetch_candles.cpp, fetch_series.cpp, through fetch.cpp), the rows played
// and the histories chosen (choose_rows.cpp), the rows of the window checked
// (window_checks.cpp) and the symbol information gathered (symbol_info.cpp).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lx_core/utils/error.hpp"
#include "orvane/runtime/backtest/coverage.hpp"
#include "orvane/runtime/backtest/merge.hpp"
#include "orvane/runtime/backtest/setup.hpp"
#include "orvane/runtime/backtest_data.hpp"
#include "orvane/strategy/backtest_strategy.hpp"

namespace orvane::runtime::setup {

using Params = strategy::BacktestStrategyParams;

template <class T>
using Task = boost::asio::awaitable<T>;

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

// --- the window (window_checks.cpp)

// "<start> .. <end>" of the backtest's window.
std::string window_text(const Params& p);

// A window the service cannot hold, or one whose rows of any topic would take
// more pages than its paging may cost, is refused before any request.
lx_core::Res<void> check_window(const Params& p);

// Every configured topic must have rows in the window: a topic without any
// fails the set-up, naming it, the window and what the service holds of it.
// A candle topic of a fixed bar length with fewer candles than the window
// holds up to `asked_end_ms` (its end as configured, which may be after now)
// is warned of once, saying why. (A data series has no count the window must
// hold: its topic's interval need not be the length of its rows.)
Task<lx_core::Res<void>> check_window_rows(const Params& p, const std::string& window, std::int64_t asked_end_ms,
                                           const CacheLacks& lacks, const BacktestData& data,
                                           const BacktestSetupOptions& options);

// Per topic the data service could not be asked for whose history holds
// fewer than `data_count` rows, one warning saying so.
void tell_short_histories(const Params& p, const CacheLacks& lacks, const BacktestData& data);

// --- the plans (plan_topics.cpp)

// The plans of a set-up's topics, each once (data series first, then
// candles): the questions each series takes and what each topic's file
// holds and lacks (see plan_topic), its rows read into `store`. Without a
// directory every topic is a file that holds nothing and is never written.
// Fails for a malformed series before any file is read.
lx_core::Res<std::vector<TopicPlan>> plan_topics(const Params& p, const std::optional<std::string>& directory,
                                                 const std::shared_ptr<rows::RowStore>& store);

// --- asking the data service (fetch.cpp)

// A fetch that fails the set-up: logged at debug level (the caller reports
// the error), and the caller's shutdown request awaited.
Task<lx_core::Error> fetch_failure(const BacktestSetupOptions& options, std::string_view what,
                                   const lx_core::Error& error);

// The error of a question for a plan's rows that could not be asked, with
// why its cache file, which may hold them, did not serve.
lx_core::Error with_file_fault(const TopicPlan& plan, const lx_core::Error& error);

// A question the data service could not answer (`error`), of a plan's
// stretch [from, to]: a topic whose file holds rows plays those, told once
// (see tell_unasked); any other fails the set-up.
bool keep_file_rows(TopicPlan& plan, const lx_core::Error& error, std::int64_t from, std::int64_t to);

// Asks the data service the questions `asks`, leaving out the plans the data
// service could not be asked for before, each window asked noted in its
// plan; when it cannot be asked now, the plans whose files hold rows keep
// them (see keep_file_rows), and a plan whose file holds none fails the
// set-up.
Task<lx_core::Res<void>> fetch_or_keep_files(std::vector<std::pair<TopicPlan*, SeriesAsk>> asks, const Params& p,
                                             const BacktestSetupOptions& options,
                                             const std::shared_ptr<rows::RowStore>& store);

// Fetches the rows each file lacks inside what it holds (of a series, the
// holes no question asked above covered again). A file the data service
// cannot be asked for them plays its rows, the candles it lacks in the
// window counted.
Task<void> ask_holes(std::vector<TopicPlan>& plans, const Params& p, const BacktestSetupOptions& options,
                     const std::shared_ptr<rows::RowStore>& store, CacheLacks& lacks);

// Per topic whose file the data service could not be asked about, one
// warning naming the file and the error.
void tell_unasked(const std::vector<TopicPlan>& plans, const std::optional<std::string>& directory);

// --- the candles (fetch_candles.cpp)

// Fetches the candles each candle file lacks (each stretch of its fetches,
// by count, back over the history when it reaches the window's start).
// When the data service cannot be asked, a file that holds rows plays them
// (no count of what it lacked is kept: the warning of the window's count
// says the cache lacked the rest), its further stretches not asked; a topic
// with none fails the set-up.
Task<lx_core::Res<void>> fetch_candles(std::vector<TopicPlan>& plans, const Params& p,
                                       const BacktestSetupOptions& options, const std::shared_ptr<rows::RowStore>& store,
                                       CacheLacks& lacks);

// --- the data series (fetch_series.cpp)

// Asks, in one call, the questions of the series `series` their spans do
// not answer (see unanswered_questions).
Task<lx_core::Res<void>> ask_unanswered(const std::vector<TopicPlan*>& series, const Params& p,
                                        const BacktestSetupOptions& options, const std::shared_ptr<rows::RowStore>& store);

// Asks a history asked by count for more while its answer does not tell
// the rows that closed last (see larger_count).
Task<lx_core::Res<void>> settle_count_histories(const std::vector<TopicPlan*>& series, const Params& p,
                                                const BacktestSetupOptions& options,
                                                const std::shared_ptr<rows::RowStore>& store);

// Asks the stretch before a history asked by window that holds fewer than
// `data_count` rows, reaching past the history's question (see
// reach_past_history); of a series whose rows all last its interval, the
// parts its spans do not hold. (A history asked by count reaches back as
// far as its rows do.)
Task<lx_core::Res<void>> look_back(const std::vector<TopicPlan*>& series, const Params& p,
                                   const BacktestSetupOptions& options, const std::shared_ptr<rows::RowStore>& store);

// Of the series `series` asked as rows that all last their interval, those
// whose rows, as their files will hold them, no longer do: each is taken
// as a series of any other rows from here on (its spans joined no more,
// its holes not asked, its history's stretch before looked at again), as
// the next run reads its file.
lx_core::Res<std::vector<TopicPlan*>> no_longer_regular(const std::vector<TopicPlan*>& series,
                                                        const std::shared_ptr<rows::RowStore>& store);

// --- the rows played (choose_rows.cpp)

// The start times of `rows`; fails on the first that does not read.
lx_core::Res<std::vector<std::int64_t>> start_times(const RowList& rows);

// The rows every topic plays, in play order, and the history of each, of
// its file's rows merged with those fetched (of a data series, where an
// answer decides, that answer's: see played_rows); what each file is to be
// written with is noted in `to_write`.
lx_core::Res<BacktestData> choose_rows(std::vector<TopicPlan>& plans, const Params& p,
                                       const std::shared_ptr<rows::RowStore>& store, std::vector<PendingWrite>& to_write);

// --- the symbol information (symbol_info.cpp)

// The symbol information of the backtest's pairs; a backtest without a pair
// (of data series alone) asks no exchange. With a cache folder, what the
// exchange gave is kept in a hidden file beside the rows' files (named as
// theirs, of the topic "symbol-info-bybit-linear"; one entry a line). A
// file that holds every pair and that the exchange gave or confirmed within
// the last hour (its modification time) serves without asking it; when the
// exchange cannot be reached (its lookup or a pair's question fails) an
// older one serves, told once; a file that lacks a pair or does not read
// fails as a cold folder does, saying why it did not serve.
Task<lx_core::Res<std::string>> gather_symbol_info(const std::vector<CurrencyPair>& pairs,
                                                   const BacktestSetupOptions& options,
                                                   const std::optional<std::string>& cache_directory);

}  // namespace orvane::runtime::setup
