#pragma once
// Preparing a backtest: the warm-up rows and the window rows of every
// configured topic, fetched from the data service (or served from the cache
// files, see cache_files.hpp), and the symbol information of every traded
// pair. The result belongs to the caller's run; nothing is kept here.
//
// One road serves every mode: each topic's cache file of the data service
// asked (see cache_files.hpp) is read first, and without a cache directory
// every topic is a file that holds nothing and is never written. Only what
// a file lacks is fetched, merged with the file (sorted by end time, each
// row once: of rows of one start and end time the file's, unless an answer
// holding both gave the fetched one first) and the file written back after
// the symbol information was gathered. The window
// holds the rows that close after its start and by its end (the row across
// the start among them, as a live run started then hands it over), the warm-up the
// `data_count` rows that closed last by its start, of a data series one
// row per start time (the one that ends first). A candle file lacks
// its head when it starts after the window or, unless marked as the
// series' first row, holds too little warm-up or holds it only past more
// than a page of rows it lacks; it lacks its tail when a further candle
// could close by the window's end. A missing head fetches from the window
// start up to the file's last row or the window's end, a missing tail from
// the file's last row or the window's start, both the whole window: what
// the file holds apart from the window is kept and never bridged. A data
// series is asked its window and its history (by window, or by count) wherever
// its file's spans do not hold the answer; one whose rows all last their
// interval only the stretches they do not hold, each from an interval
// before it, and asked again as any other series when the rows fetched do
// not all last it (so its file answers the next run's questions). A file whose rows all last their interval asks again for the
// rows it lacks between them (and, a data series, after its last) where its
// spans hold them. When the data service cannot be asked, a topic whose
// file holds rows plays those after one warning. The stages live beside
// this file: setup_stages.hpp (the stages in order, each a file of its
// own), asks.hpp (the questions and what their answers tell),
// coverage.hpp (what a file holds and lacks), merge.hpp
// (merging and what a file is written with) and rows.hpp (the
// rules of the rows played and held).
//
// Times are asked of the data service in whole seconds: a question for the
// rows that end by a time reaches up to the next whole second, and the
// set-up cuts the answer at the time itself.

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "lx_core/domain/exchanges/entities/currency_pair.hpp"
#include "lx_core/domain/exchanges/entities/unified.hpp"
#include "lx_core/utils/error.hpp"
#include "orvane/datasource/client.hpp"
#include "orvane/runtime/backtest_data.hpp"
#include "orvane/strategy/backtest_strategy.hpp"

namespace orvane::runtime {

using lx_core::domain::exchanges::entities::CurrencyPair;
using lx_core::domain::exchanges::entities::SymbolInfoMap;

// Symbol information of the market the backtest trades, one pair at a time:
// the market's map from exchange symbol to information.
using SymbolInfoLookup = std::function<boost::asio::awaitable<lx_core::Res<SymbolInfoMap>>(const CurrencyPair&)>;

// Makes the lookup for one set-up (for example by building a market client);
// called once per set-up, after all rows were fetched, and dropped when the
// symbol information is gathered.
using SymbolInfoSource = std::function<boost::asio::awaitable<lx_core::Res<SymbolInfoLookup>>()>;

// The Bybit linear market through the exchange client factory: public
// credentials, a fresh in-memory cache, one client and one request for every
// pair per set-up. Its address follows ORVANE_BYBIT_REST_URL like every Bybit
// client; a failure names Bybit and that variable.
SymbolInfoSource bybit_linear_symbol_info();

// A source that serves one fixed map for every pair (tests, offline runs).
SymbolInfoSource fixed_symbol_info(SymbolInfoMap map);

struct BacktestSetupOptions {
  SymbolInfoSource symbol_info = bybit_linear_symbol_info();
  datasource::RestOptions rest;          // how the data service is reached
  // Awaited before the set-up fails on a failed fetch (the runtime's
  // shutdown request); may be empty.
  std::function<boost::asio::awaitable<void>()> on_fetch_failure;
};

// The pairs traded by the candle topics, in order: the third '-' field of
// each (BTC/USDT in candles-1h-BTC/USDT-bybit), split at "/". Fails with
// "Invalid candle topic: <topic>" for a topic without such a field.
lx_core::Res<std::vector<CurrencyPair>> candle_topic_pairs(const std::vector<std::string>& candle_topics);

class Runtime;

// The set-up of a runtime's backtest: its configuration's backtest parameters,
// and on a failed fetch the runtime's shutdown
// request (its own failure ignored). A runtime in another mode fails with
// "Not backtest" before any request. `options.on_fetch_failure` is replaced.
boost::asio::awaitable<lx_core::Res<BacktestData>> setup_backtest(std::shared_ptr<const Runtime> runtime,
                                                                  BacktestSetupOptions options);

// Fetches everything a backtest replays. An `end_date` after now counts as
// now. Fails before any request when `end_date` is before `start_date`, the
// window starts before 2009-01-01 UTC or after now, would need more rows of a
// topic than its paging may bring, a candle topic names no pair, or the
// symbol-information source is empty. Fails, before the symbol information
// is asked for, when a configured topic has no row in the window, naming the
// topic, the window and, for a candle topic, what the service holds of it
// (its latest candle closed by the window's end, and its latest of all: two
// more questions); warns once per candle topic of a fixed bar length that
// has fewer candles than the window holds.
boost::asio::awaitable<lx_core::Res<BacktestData>> setup_backtest(strategy::BacktestStrategyParams params,
                                                                  BacktestSetupOptions options);

}  // namespace orvane::runtime
