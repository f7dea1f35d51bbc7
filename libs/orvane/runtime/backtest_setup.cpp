#include "orvane/runtime/backtest_setup.hpp"

#include <algorithm>
#include <cmath>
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
#include "orvane/runtime/cache_files.hpp"
#include "orvane/runtime/candle_check.hpp"
#include "orvane/runtime/row_order.hpp"
#include "orvane/runtime/runtime.hpp"

// g++ 12 reports Asio's coroutine frame allocator as mismatched in some
// coroutines (a known false positive of its allocation tracking).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace orvane::runtime {
namespace {

namespace entities = lx_core::domain::exchanges::entities;
using datasource::DatasourceTopicHijacker;
using datasource::DataSourceClient;
using lx_core::utils::time::UtcDateTime;
using Params = strategy::BacktestStrategyParams;

constexpr std::string_view kTarget = "orvane::runtime";
// The rows one topic's paging may bring: about nineteen years of one-minute
// bars.
constexpr std::int64_t kMaxWindowRows = static_cast<std::int64_t>(datasource::kMaxPagesPerTopic) * 1000;

template <class T>
using Task = boost::asio::awaitable<T>;

lx_core::Error fail(std::string message) { return lx_core::Error(std::move(message)); }

std::string debug_text(const lx_core::Error& e) { return e.diagnostic(); }

std::string up_to(std::string_view text, std::string_view sep) {
  return std::string(text.substr(0, text.find(sep)));
}

std::string paginateless(std::string_view topic) { return DatasourceTopicHijacker::recreate_paginateless_topic(topic); }

// The n-th (0-based) field of `text` split at `sep`; nothing when missing.
std::optional<std::string_view> field(std::string_view text, char sep, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const auto p = text.find(sep);
    if (p == std::string_view::npos) return std::nullopt;
    text.remove_prefix(p + 1);
  }
  return text.substr(0, text.find(sep));
}

bool is_candle_topic(std::string_view topic) { return topic.substr(0, topic.find('-')) == "candles"; }
bool is_block_topic(std::string_view topic) { return topic.find("window=block") != std::string_view::npos; }

// Bar length of a candle topic (second '-' field) or a datasource topic
// (second '|' field).
lx_core::Res<std::int64_t> candle_bar_millis(std::string_view topic) {
  auto interval = field(topic, '-', 1);
  if (!interval) return lx_core::err(datasource::invalid_interval(std::nullopt, topic));
  auto bar = datasource::get_topic_interval_millis(*interval);
  if (!bar || *bar <= 0) return lx_core::err(datasource::invalid_interval(*interval, topic));
  return bar;
}
std::int64_t bar_millis_or_zero(std::string_view topic) {
  auto interval = is_candle_topic(topic) ? field(topic, '-', 1) : field(topic, '|', 1);
  if (!interval) return 0;
  auto ms = datasource::get_topic_interval_millis(*interval);
  return ms ? std::max<std::int64_t>(*ms, 0) : 0;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

// ceil(span / bar) + 1, saturating; a result that is not a number counts 0.
std::size_t window_candle_count(std::int64_t span_ms, std::int64_t bar_ms) {
  const double bars = std::ceil(static_cast<double>(span_ms) / static_cast<double>(bar_ms));
  std::int64_t n = 0;
  if (std::isnan(bars)) {
    n = 0;
  } else if (bars >= 9.2233720368547758e18) {
    n = std::numeric_limits<std::int64_t>::max();
  } else if (bars <= -9.2233720368547758e18) {
    n = std::numeric_limits<std::int64_t>::min();
  } else {
    n = static_cast<std::int64_t>(bars);
  }
  n = saturating_add(n, 1);
  return n <= 0 ? 0 : static_cast<std::size_t>(n);
}

// Whether a row (a map or a stored row) belongs to the window [start, end]:
// once it starts in it and has ended by its end (a row is played at its end
// time, which the backtest never passes).
template <class AnyRow>
lx_core::Res<bool> in_window(const AnyRow& row, std::int64_t start_ms, std::int64_t end_ms) {
  auto s = row_start_time(row);
  if (!s) return lx_core::err(std::move(s).error());
  if (*s < start_ms || *s > end_ms) return false;
  auto e = row_end_time(row);
  if (!e) return lx_core::err(std::move(e).error());
  return end_ms >= 0 && *e <= static_cast<std::uint64_t>(end_ms);
}

// A series' history is asked one interval wider than it holds: a window of
// `n` intervals ending off an interval's boundary holds only n - 1 closed
// rows. The set-up keeps the last `n` closed ones.
std::uint16_t one_more(std::uint16_t n) { return n == UINT16_MAX ? n : static_cast<std::uint16_t>(n + 1); }

std::string tagged_rows_json(const TaggedRows& rows) {
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i != 0) out += ',';
    out += "[" + lx_core::serde::to_json(rows.topic(i)) + "," + lx_core::serde::to_json(rows.view(i).to_row()) + "]";
  }
  return out + "]";
}

// Appends rows of the list's store to `list`.
void append_ids(RowList& list, const std::vector<std::uint32_t>& more) {
  std::vector<std::uint32_t> ids = list.ids();
  ids.insert(ids.end(), more.begin(), more.end());
  list = RowList(list.store(), std::move(ids));
}

// Appends `rows` to `list` (whose store is `store`).
void append_rows(RowList& list, RowStore& store, const Rows& rows) {
  std::vector<std::uint32_t> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) ids.push_back(store.add(row));
  append_ids(list, ids);
}

Task<void> on_failure(const BacktestSetupOptions& options) {
  if (options.on_fetch_failure) co_await options.on_fetch_failure();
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
// Questions for the rows of a data series

UtcDateTime to_date(std::int64_t ms) { return UtcDateTime(std::chrono::milliseconds(ms)); }

// The data service is asked in whole seconds: a question for the rows that
// end by `ms` reaches up to the next whole second, and the set-up cuts the
// answer at `ms` itself.
UtcDateTime ceil_to_second(std::int64_t ms) {
  const std::int64_t up = ms % 1000 > 0 ? 1000 - ms % 1000 : 0;
  return to_date(saturating_add(ms, up));
}

// A question to the data service for the rows of one data series, read back
// from the topic text that asks it (its times in whole seconds, as the text
// carries them): a window, or the latest rows by a time.
struct SeriesAsk {
  std::string text;      // the normalized topic sent
  bool count = false;    // the latest `limit` rows that end by `hi`
  std::int64_t lo = 0;   // a window: the rows that start at or after `lo`
  std::int64_t hi = 0;   // and end by `hi`
  std::size_t limit = 0;
};

lx_core::Res<SeriesAsk> read_ask(std::string text) {
  DatasourceTopicHijacker set;
  if (auto r = set.insert(text); !r) return lx_core::err(std::move(r).error());
  const std::string provider = *set.provider(text);
  auto seconds = [&](std::string_view key) -> std::optional<std::int64_t> {
    auto value = set.extract(text, key);
    auto n = value ? read_signed_time(*value) : std::nullopt;
    if (!n || *n > std::numeric_limits<std::int64_t>::max() / 1000 ||
        *n < std::numeric_limits<std::int64_t>::min() / 1000)
      return std::nullopt;
    return *n * 1000;
  };
  auto compact = [&](std::string_view key) -> std::optional<std::int64_t> {
    auto value = set.extract(text, key);
    const std::int64_t ms = value ? DatasourceTopicHijacker::cryptoquant_timestamp_millis(*value) : 0;
    return ms == 0 ? std::nullopt : std::optional<std::int64_t>(ms);
  };
  SeriesAsk ask;
  std::optional<std::int64_t> lo, hi;
  if (provider == "coinglass") {
    lo = seconds("startTime");
    hi = seconds("endTime");
  } else if (provider == "glassnode") {
    lo = seconds("s");
    hi = seconds("u");
  } else if (provider == "cryptoquant") {
    lo = compact("from");
    hi = compact("to");
    const auto limit = set.extract(text, "limit");
    const std::int64_t n = limit ? read_signed_time(*limit).value_or(-1) : -1;
    if (!lo && hi && n >= 0) {
      ask.count = true;
      ask.limit = static_cast<std::size_t>(n);
      lo = kSeriesFirstRow;
    }
  }
  if (!lo || !hi) return lx_core::err(fail("The rows " + text + " asks for cannot be told"));
  ask.text = std::move(text);
  ask.lo = *lo;
  ask.hi = *hi;
  return ask;
}

// The window [lo, hi] of the series `key`.
lx_core::Res<SeriesAsk> window_ask(const std::string& key, std::int64_t lo, std::int64_t hi) {
  DatasourceTopicHijacker one;
  if (auto r = one.insert(key); !r) return lx_core::err(std::move(r).error());
  if (auto r = one.hijack_se(to_date(lo), ceil_to_second(hi)); !r) return lx_core::err(std::move(r).error());
  return read_ask(one.build_topics_normalized().front());
}

// The history of the series `key` as the set-up asks it: its `asked`
// intervals before `start` (a cryptoquant series: its latest `asked` rows by
// `start`, by count). It is first asked one interval (row) wider than the
// `data_count` rows it holds.
lx_core::Res<SeriesAsk> history_ask(const std::string& key, std::int64_t start_ms, std::uint16_t asked) {
  DatasourceTopicHijacker one;
  if (auto r = one.insert(key); !r) return lx_core::err(std::move(r).error());
  if (auto r = one.hijack_dc(asked, ceil_to_second(start_ms)); !r) return lx_core::err(std::move(r).error());
  return read_ask(one.build_topics_normalized().front());
}

// Where the history of a series asked by window is looked for when its
// window holds fewer than `data_count` closed rows (see
// DatasourceTopicHijacker::lookback_window). Nothing for a series asked by
// count, whose history reaches back as far as its rows do.
lx_core::Res<std::optional<SeriesAsk>> lookback_ask(const std::string& key, std::int64_t start_ms,
                                                    std::uint16_t data_count) {
  DatasourceTopicHijacker one;
  if (auto r = one.insert(key); !r) return lx_core::err(std::move(r).error());
  auto window = one.lookback_window(key, start_ms, data_count);
  if (!window) return lx_core::err(std::move(window).error());
  if (!*window) return std::optional<SeriesAsk>();
  auto ask = window_ask(key, (*window)->first, (*window)->second);
  if (!ask) return lx_core::err(std::move(ask).error());
  return std::optional<SeriesAsk>(std::move(*ask));
}

// The end time of a row in ms; nothing when it does not read.
std::optional<std::int64_t> end_millis(const RowView& row) {
  auto e = row_end_time(row);
  if (!e || *e > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(*e);
}

// How many rows ended by `start_ms`.
std::size_t count_closed_by(const RowList& rows, std::int64_t start_ms) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto e = end_millis(rows.view(i));
    if (e && *e <= start_ms) ++n;
  }
  return n;
}

// How many rows a history of `rows` may hold by `start_ms`: those that ended
// by then and start no earlier than the earliest series time, a start time
// counted once (of two rows of one start the history holds one).
std::size_t history_rows(const RowList& rows, std::int64_t start_ms) {
  std::unordered_set<std::int64_t> starts;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const RowView v = rows.view(i);
    auto e = end_millis(v);
    auto s = row_start_time(v);
    if (e && s && *e <= start_ms && *s >= datasource::kEarliestSeriesMillis) starts.insert(*s);
  }
  return starts.size();
}

// Of an answer by count (`rows`) to a question for `asked` rows, from where
// it holds every row of the series that ends by its time, and so every row
// of a start time from there: the earliest end among its rows when it holds
// all it was asked for, the series' first row when fewer (there are no
// more).
std::int64_t count_answer_from(const RowList& rows, std::size_t asked) {
  if (rows.size() < asked) return kSeriesFirstRow;
  std::int64_t from = std::numeric_limits<std::int64_t>::max();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (auto e = end_millis(rows.view(i))) from = std::min(from, *e);
  }
  return from;
}

// Whether a row (its times as read) is told whole from `from` on: it
// starts there or later, so every row of its start time is known too.
bool told_from(std::optional<std::int64_t> start, std::int64_t from) {
  return from == kSeriesFirstRow || (start && *start >= from);
}

// The rows of an answer by count to a question for `asked` rows that a
// history may take: those told whole (see count_answer_from).
RowList counted_rows(const RowList& rows, std::size_t asked) {
  const std::int64_t from = count_answer_from(rows, asked);
  std::vector<std::uint32_t> ids;
  ids.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto s = row_start_time(rows.view(i));
    if (told_from(s ? std::optional<std::int64_t>(*s) : std::nullopt, from)) ids.push_back(rows.ids()[i]);
  }
  return RowList(rows.store(), std::move(ids));
}

// A history asked by count is asked again for more rows while the answer
// (`rows`, to a question for `asked` of them) holds all it was asked for but
// fewer than `data_count` rows a history may take: two rows of one start
// count once, a row that ends after the start does not count, and neither
// do the rows of the answer's oldest start time (another row of it may end
// before the answer reaches). Nothing when it holds enough, reaches the
// series' first row or a row from before the earliest series time; else how
// many to ask for next.
std::optional<std::uint16_t> larger_count(const RowList& rows, std::uint16_t asked, std::int64_t start_ms,
                                          std::uint16_t data_count) {
  const std::size_t held = history_rows(counted_rows(rows, asked), start_ms);
  if (held >= data_count || rows.size() < asked || asked == UINT16_MAX) return std::nullopt;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto s = row_start_time(rows.view(i));
    if (s && *s < datasource::kEarliestSeriesMillis) return std::nullopt;
  }
  return static_cast<std::uint16_t>(std::min<std::size_t>(UINT16_MAX, asked + (data_count - held)));
}

// ---------------------------------------------------------------------------
// Without a cache directory

Task<lx_core::Res<BacktestData>> setup_without_cache(const Params& p, const BacktestSetupOptions& options) {
  const std::int64_t start_ms = datasource::to_millis(p.start_date);
  const std::int64_t end_ms = datasource::to_millis(p.end_date);

  auto topic_set = DatasourceTopicHijacker::from_vec(p.datasource_topics);
  if (!topic_set) co_return lx_core::err(std::move(topic_set).error());
  DatasourceTopicHijacker& h = *topic_set;
  if (auto r = h.hijack_dc(one_more(p.data_count), ceil_to_second(start_ms)); !r) {
    co_return lx_core::err(std::move(r).error());
  }
  const std::vector<std::string> warmup_topics = h.build_topics_normalized();

  auto store = std::make_shared<RowStore>();
  BacktestData data;
  data.rows = TaggedRows(store);
  const RowList none(store, {});
  for (const auto& t : p.candle_topics) data.datacount.try_emplace(up_to(t, datasource::kNormalizedMarker), none);
  for (const auto& t : p.datasource_topics) data.datacount.try_emplace(paginateless(t), none);

  std::vector<std::string> marked;
  for (const auto& t : p.candle_topics) marked.push_back(t + std::string(datasource::kNormalizedMarker));

  LX_INFO(kTarget, std::string("Fetching data count set of data."));
  if (!marked.empty() && p.data_count > 0) {
    auto answer = co_await DataSourceClient::retrieve_historical_candles(store, p.api_key, p.api_secret, marked,
                                                                        p.data_count, p.start_date, options.rest);
    if (!answer) {
      LX_DEBUG(kTarget, "Failed to fetch historical candles: " + debug_text(answer.error()));
      co_await on_failure(options);
      co_return lx_core::err(fail(debug_text(answer.error())));
    }
    for (auto& [topic, ids] : *answer) {
      auto it = data.datacount.find(up_to(topic, datasource::kNormalizedMarker));
      if (it != data.datacount.end()) append_ids(it->second, ids);
    }
  }
  if (!warmup_topics.empty()) {
    auto answer =
        co_await DataSourceClient::retrieve_historical_data(warmup_topics, p.api_key, p.api_secret, options.rest);
    if (!answer) {
      LX_DEBUG(kTarget, "Failed to fetch historical data: " + debug_text(answer.error()));
      co_await on_failure(options);
      co_return lx_core::err(fail(debug_text(answer.error())));
    }
    for (auto& [topic, rows] : *answer) {
      auto it = data.datacount.find(paginateless(topic));
      if (it != data.datacount.end()) append_rows(it->second, *store, rows);
    }
  }
  // A series asked by count whose answer lacks rows a history may hold is
  // asked for more.
  std::unordered_set<std::string> counted;
  for (const auto& t : p.datasource_topics) {
    const std::string key = paginateless(t);
    if (p.data_count == 0 || !counted.insert(key).second) continue;
    auto first = history_ask(key, start_ms, one_more(p.data_count));
    if (!first) co_return lx_core::err(std::move(first).error());
    if (!first->count) continue;
    auto& warm = data.datacount.at(key);
    for (std::uint16_t asked = one_more(p.data_count);;) {
      const auto more = larger_count(warm, asked, start_ms, p.data_count);
      if (!more) {
        warm = counted_rows(warm, asked);
        break;
      }
      auto ask = history_ask(key, start_ms, *more);
      if (!ask) co_return lx_core::err(std::move(ask).error());
      asked = *more;
      std::vector<std::string> one;
      one.push_back(ask->text);
      auto answer = co_await DataSourceClient::retrieve_historical_data(one, p.api_key, p.api_secret, options.rest);
      if (!answer) {
        LX_DEBUG(kTarget, "Failed to fetch historical data: " + debug_text(answer.error()));
        co_await on_failure(options);
        co_return lx_core::err(fail(debug_text(answer.error())));
      }
      warm = RowList(store, {});
      if (auto it = answer->find(ask->text); it != answer->end()) append_rows(warm, *store, it->second);
    }
  }
  // A series asked by window whose window lacks rows (holes just before the
  // start) is looked for further back.
  std::vector<std::string> lookback_topics;
  std::unordered_map<std::string, std::string> lookback_keys;  // asked text -> topic key
  std::unordered_set<std::string> looked;
  for (const auto& t : p.datasource_topics) {
    const std::string key = paginateless(t);
    auto& warm = data.datacount.at(key);
    if (p.data_count == 0 || history_rows(warm, start_ms) >= p.data_count || !looked.insert(key).second) continue;
    auto ask = lookback_ask(key, start_ms, p.data_count);
    if (!ask) co_return lx_core::err(std::move(ask).error());
    if (!*ask) continue;
    lookback_keys[(*ask)->text] = key;
    lookback_topics.push_back((*ask)->text);
  }
  if (!lookback_topics.empty()) {
    auto answer =
        co_await DataSourceClient::retrieve_historical_data(lookback_topics, p.api_key, p.api_secret, options.rest);
    if (!answer) {
      LX_DEBUG(kTarget, "Failed to fetch historical data: " + debug_text(answer.error()));
      co_await on_failure(options);
      co_return lx_core::err(fail(debug_text(answer.error())));
    }
    for (auto& [topic, rows] : *answer) {
      auto key = lookback_keys.find(topic);
      if (key == lookback_keys.end()) continue;
      auto& warm = data.datacount.at(key->second);
      RowList earlier(store, {});
      append_rows(earlier, *store, rows);
      auto merged = merge_rows(std::move(earlier), warm);
      if (!merged) co_return lx_core::err(std::move(merged).error());
      warm = std::move(*merged);
    }
  }
  LX_INFO(kTarget, std::string("[Runtime] Retrieved requested data count."));

  // Played rows per key, as row numbers of the store.
  std::unordered_map<std::string, std::vector<std::uint32_t>> playback;
  LX_INFO(kTarget, std::string("Retrieving Candle data for playback"));
  for (const auto& t : marked) {
    auto bar = candle_bar_millis(up_to(t, datasource::kNormalizedMarker));
    if (!bar) co_return lx_core::err(std::move(bar).error());
    const std::size_t count = window_candle_count(end_ms - start_ms, *bar);
    std::vector<std::string> one;
    one.push_back(t);
    auto answer = co_await DataSourceClient::retrieve_historical_candles(store, p.api_key, p.api_secret, one, count,
                                                                        p.end_date, options.rest);
    if (!answer) {
      LX_DEBUG(kTarget, "Failed to retrieve " + t + " data: " + debug_text(answer.error()));
      co_await on_failure(options);
      co_return lx_core::err(fail(debug_text(answer.error())));
    }
    // The count reaches a bar before the window: keep only the window's
    // candles. An answer without the topic has none (the set-up then refuses
    // the empty window).
    auto& kept = playback[up_to(t, "|")];
    auto it = answer->find(t);
    if (it == answer->end()) continue;
    for (const std::uint32_t id : it->second) {
      auto inside = in_window(store->view(id), start_ms, end_ms);
      if (!inside) co_return lx_core::err(std::move(inside).error());
      if (*inside) kept.push_back(id);
    }
  }

  LX_INFO(kTarget, std::string("Retrieving DataSource data for playback"));
  if (auto r = h.hijack_se(p.start_date, ceil_to_second(end_ms)); !r) {
    LX_DEBUG(kTarget, "Failed to hijack topics: " + debug_text(r.error()));
    co_await on_failure(options);
    co_return lx_core::err(std::move(r).error());
  }
  const std::vector<std::string> window_topics = h.build_topics_normalized();
  if (!window_topics.empty()) {
    auto answer =
        co_await DataSourceClient::retrieve_historical_data(window_topics, p.api_key, p.api_secret, options.rest);
    if (!answer) {
      LX_DEBUG(kTarget, "Failed to retrieve historical data: " + debug_text(answer.error()));
      co_await on_failure(options);
      co_return lx_core::err(fail(debug_text(answer.error())));
    }
    for (auto& [topic, rows] : *answer) {
      auto& kept = playback[paginateless(topic)];
      kept.clear();
      for (auto& row : rows) {
        // A row without a start time cannot be placed; it is kept as served.
        auto inside = row_start_time(row) ? in_window(row, start_ms, end_ms) : lx_core::Res<bool>(true);
        if (!inside) co_return lx_core::err(std::move(inside).error());
        if (*inside) kept.push_back(store->add(row));
      }
    }
  }
  std::vector<std::string> keys(p.candle_topics.begin(), p.candle_topics.end());
  for (const auto& t : window_topics) keys.push_back(paginateless(t));
  std::unordered_set<std::string> taken;
  for (const auto& key : keys) {
    if (!taken.insert(key).second) continue;  // a topic configured twice is played once
    auto it = playback.find(key);
    if (it == playback.end()) {
      co_return lx_core::err(fail("Could not retrieve topic from data_map: no rows were fetched for " + key));
    }
    for (const std::uint32_t id : it->second) data.rows.push_back(key, id);
  }
  if (auto sorted = sort_into_play_order(data.rows); !sorted) {
    LX_DEBUG(kTarget, "Failed to order the backtest data: " + sorted.error().to_string());
    co_return lx_core::err(std::move(sorted).error());
  }
  LX_DEBUG(kTarget, "[Runtime] Processed backtest data: " + tagged_rows_json(data.rows));
  co_return data;
}

// ---------------------------------------------------------------------------
// With a cache directory

// A cache file to write once the set-up has succeeded.
struct PendingWrite {
  std::string file_name;
  std::string key;
  RowList rows;
  bool earliest = false;
  std::int64_t empty_from = kSeriesFirstRow;
  std::optional<Coverage> covered;  // written in the object form
};

// A question the data service could not be asked while the topic's cache
// file holds rows: the backtest plays what the file holds, told once.
struct Unasked {
  std::string error;
  std::int64_t from = 0, to = 0;  // the stretch the question asked for
};

struct TopicPlan {
  std::string key;
  bool candle = false;
  bool block = false;
  std::optional<std::string> file_name;  // nothing: the topic is not cached
  RowList cached;                        // the file's rows
  bool earliest = false;                 // the file's first row carries the flag
  std::int64_t empty_from = kSeriesFirstRow;  // with it: no row starts from here up to the first
  std::optional<std::pair<std::int64_t, std::int64_t>> fetch;  // candles: range to fetch
  std::vector<std::uint32_t> fresh;      // fetched rows, numbers of the set-up's store
  bool rewrite = false;                  // the file held damaged rows: written again
  // Rows that all last `step` (the topic's interval): the start times
  // [first, last] of the rows the file lacks after its first row, in the
  // window and its warm-up; asked of the data service again.
  std::int64_t step = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> holes;
  std::optional<Unasked> unasked;

  // A data series: what the set-up without a cache asks of it (the window,
  // its history, the stretch before that), and the earliest start a row of
  // its history may have. Its file serves it only where the spans the data
  // service was asked for and answered hold the answer.
  std::optional<SeriesAsk> played_ask;
  std::optional<SeriesAsk> history_ask;
  std::optional<SeriesAsk> lookback_ask;
  std::int64_t history_from = kSeriesFirstRow;
  Coverage covered;     // the file's spans and those answered in this set-up
  Coverage file_spans;  // the file's spans as read
  bool looked_back = false;  // the history's further stretch is part of it
  // The windows asked of the data service in this set-up.
  std::vector<std::pair<std::int64_t, std::int64_t>> asked;
  // The answer to the latest question for its history by count, when asked,
  // and how many rows that asked for.
  std::optional<std::vector<std::uint32_t>> count_answer;
  std::size_t count_asked = 0;
};

// Whether two lists hold the same rows in the same order (the same row
// numbers, or rows of equal fields).
bool same_rows(const RowList& a, const RowList& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a.store() == b.store() && a.ids()[i] == b.ids()[i]) continue;
    if (!(a.view(i) == b.view(i))) return false;
  }
  return true;
}

// Of rows sorted by end time (one per end time) whose start times are
// `starts`, the first of each start time.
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

// Rows one page of the data service holds.
constexpr std::int64_t kPageRows = 1000;

// The interval all rows of `rows` last, when it is the topic's own; 0 when
// any row lasts another time (a series with no fixed interval).
std::int64_t regular_step(const std::string& key, const RowList& rows) {
  const std::int64_t bar = bar_millis_or_zero(key);
  if (bar <= 0) return 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const RowView v = rows.view(i);
    auto s = row_start_time(v);
    auto e = row_end_time(v);
    if (!s || !e || *e > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        static_cast<std::int64_t>(*e) - *s != bar)
      return 0;
  }
  return bar;
}

// The start times of the rows a series of `step` lacks between the rows of
// `rows` (sorted, one per end time), from `from` to `to`, as spans on the
// grid of the row before each; with `tail`, after the last row up to `to`
// too.
std::vector<std::pair<std::int64_t, std::int64_t>> missing_spans(const RowList& rows, std::int64_t step,
                                                                 std::int64_t from, std::int64_t to,
                                                                 bool tail = false) {
  // Times of any file: worked out wide enough never to overflow.
  __extension__ using Wide = __int128;
  std::vector<std::pair<std::int64_t, std::int64_t>> spans;
  for (std::size_t i = 1; i < rows.size() + (tail ? 1 : 0); ++i) {
    const Wide before = *row_start_time(rows.view(i - 1));
    const Wide next = i < rows.size() ? Wide(*row_start_time(rows.view(i))) : Wide(to) + step;
    if (next - before <= step) continue;
    Wide first = before + step;
    if (first < from) first = before + (from - before + step - 1) / step * step;
    const Wide last = std::min<Wide>(next - step, to);
    if (first > last) continue;
    spans.emplace_back(static_cast<std::int64_t>(first), static_cast<std::int64_t>(last));
  }
  return spans;
}

// The spans to ask for: those less than a page apart joined, so the
// requests for a file's holes are never more than those of its whole range.
std::vector<std::pair<std::int64_t, std::int64_t>> joined_spans(
    const std::vector<std::pair<std::int64_t, std::int64_t>>& spans, std::int64_t step) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (const auto& span : spans) {
    if (!out.empty() && span.first - out.back().second <= kPageRows * step) {
      out.back().second = span.second;
    } else {
      out.push_back(span);
    }
  }
  return out;
}

// How many rows of `step` the spans hold that start in [from, to].
std::int64_t rows_in_spans(const std::vector<std::pair<std::int64_t, std::int64_t>>& spans, std::int64_t step,
                           std::int64_t from, std::int64_t to) {
  std::int64_t n = 0;
  for (const auto& [first, last] : spans) {
    const std::int64_t lo = std::max(first, from);
    const std::int64_t hi = std::min(last, to);
    if (lo > hi) continue;
    // The span's rows lie on the grid of its first.
    const std::int64_t a = first + (lo - first + step - 1) / step * step;
    const std::int64_t b = first + (hi - first) / step * step;
    if (a <= b) n += (b - a) / step + 1;
  }
  return n;
}

// The start of the `count`-th latest row of `rows` (sorted by end time) that
// ended by `start_ms` and started at or after `from`; nothing when fewer.
std::optional<std::int64_t> nth_closed_start(const RowList& rows, std::int64_t start_ms, std::int64_t from,
                                             std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = rows.size(); i-- > 0;) {
    const RowView v = rows.view(i);
    auto e = end_millis(v);
    auto s = row_start_time(v);
    if (!e || !s || *e > start_ms) continue;
    if (*s < from) break;
    if (++seen == count) return *s;
  }
  return std::nullopt;
}

// Of the series' rows that end by `hi`, from where the spans `covered` hold
// every one: the start of the furthest closed span reaching `hi`
// (kSeriesFirstRow: from its first row); nothing when none does.
std::optional<std::int64_t> closed_from(Coverage covered, std::int64_t hi) {
  covered.tidy();
  std::optional<std::int64_t> from;
  for (const auto& [x, y] : covered.closed) {
    if (y >= hi && (!from || x < *from)) from = x;
  }
  return from;
}

// The rows of `rows` (sorted by end time, one per end time) that the data
// service answers `ask` with, as positions in `rows`: of a window, those
// that start in it and end by its end; of a question by count, those that
// end by its time and are told whole from `count_from` (see told_from; the
// history is cut to its rows later).
std::vector<std::size_t> answer_of(const RowList& rows, const SeriesAsk& ask,
                                   std::int64_t count_from = kSeriesFirstRow) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const RowView v = rows.view(i);
    auto e = end_millis(v);
    if (!e || *e > ask.hi) continue;
    auto s = row_start_time(v);
    const auto start = s ? std::optional<std::int64_t>(*s) : std::nullopt;
    if (ask.count ? !told_from(start, count_from) : (!start || *start < ask.lo)) continue;
    out.push_back(i);
  }
  return out;
}

// The rows at `positions` of `rows`.
RowList rows_at(const RowList& rows, const std::vector<std::size_t>& positions) {
  std::vector<std::uint32_t> ids;
  ids.reserve(positions.size());
  for (const std::size_t i : positions) ids.push_back(rows.ids()[i]);
  return RowList(rows.store(), std::move(ids));
}

// Whether the spans `covered` tell the rows of a history asked by count
// (`ask`) of `data_count` rows by `start_ms`: a closed span reaching its
// time holds them, from the series' first row or from a row before the
// earliest series time, or holds that many rows a history may take.
bool count_history_known(const Coverage& covered, const RowList& rows, const SeriesAsk& ask, std::int64_t start_ms,
                         std::uint16_t data_count) {
  const auto from = closed_from(covered, ask.hi);
  if (!from) return false;
  if (*from == kSeriesFirstRow) return true;
  const RowList held = rows_at(rows, answer_of(rows, ask, *from));
  for (std::size_t i = 0; i < held.size(); ++i) {
    auto s = row_start_time(held.view(i));
    if (s && *s < datasource::kEarliestSeriesMillis) return true;
  }
  return history_rows(held, start_ms) >= data_count;
}

// The data service may still be filling the rows of the last day: an
// answer is taken as whole only up to a day before it was asked.
constexpr std::int64_t kUnsettledMillis = 24 * 3'600'000LL;

// What the answer `ids` (fetched rows) to `ask`, asked at `now_ms`, tells of
// the series.
void record_answer(Coverage& covered, const SeriesAsk& ask, const RowStore& store,
                   const std::vector<std::uint32_t>& ids, std::int64_t now_ms) {
  const std::int64_t hi = std::min(ask.hi, saturating_add(now_ms, -kUnsettledMillis));
  if (!ask.count) {
    if (ask.lo <= hi) covered.windows.emplace_back(ask.lo, hi);
    return;
  }
  // Fewer rows than asked: the series has no earlier row.
  if (ids.size() < ask.limit) {
    covered.closed.emplace_back(kSeriesFirstRow, hi);
    return;
  }
  std::optional<std::int64_t> first;
  for (const std::uint32_t id : ids) {
    auto e = end_millis(store.view(id));
    if (!e) return;
    first = first ? std::min(*first, *e) : *e;
  }
  if (first && *first <= hi) covered.closed.emplace_back(*first, hi);
}

using Spans = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Of a series whose rows last `step` at most, the start times of the rows
// that end by `hi` the spans `covered` hold, joined and in order: a window
// [a, b] holds those that start from a up to `hi` when it reaches `hi`,
// else up to b - step; a closed span [x, y] likewise from x.
Spans held_starts(const Coverage& covered, std::int64_t step, std::int64_t hi) {
  Spans held;
  auto hold = [&](std::int64_t from, std::int64_t to) {
    const std::int64_t last = to >= hi ? hi : saturating_add(to, -step);
    if (from <= last) held.emplace_back(from, last);
  };
  for (const auto& [a, b] : covered.windows) hold(a, b);
  for (const auto& [x, y] : covered.closed) hold(x, y);
  std::sort(held.begin(), held.end());
  Spans joined;
  for (const auto& span : held) {
    if (!joined.empty() && span.first <= saturating_add(joined.back().second, 1)) {
      joined.back().second = std::max(joined.back().second, span.second);
    } else {
      joined.push_back(span);
    }
  }
  return joined;
}

// The stretches of [first, last] that `held` (joined, in order) leaves out.
Spans left_out(const Spans& held, std::int64_t first, std::int64_t last) {
  Spans out;
  for (const auto& [a, b] : held) {
    if (b < first) continue;
    if (a > last) break;
    if (a > first) out.emplace_back(first, a - 1);
    if (b >= last) return out;
    first = b + 1;
  }
  if (first <= last) out.emplace_back(first, last);
  return out;
}

// The stretches of `spans` that `held` (joined, in order) holds.
Spans kept_in(const Spans& spans, const Spans& held) {
  Spans out;
  for (const auto& [first, last] : spans) {
    for (const auto& [a, b] : held) {
      const std::int64_t lo = std::max(first, a), hi = std::min(last, b);
      if (lo <= hi) out.emplace_back(lo, hi);
    }
  }
  return out;
}

// The windows to ask a series whose rows last `step` at most for the rows
// that start at or after `lo` and end by `hi` the spans `covered` do not
// hold: one per stretch of start times they leave out, which begins an
// interval before the edge of the span held before it (a row across that
// edge is found whole) and reaches an interval past its last start.
Spans unheld_windows(const Coverage& covered, std::int64_t step, std::int64_t lo, std::int64_t hi) {
  Spans out;
  for (const auto& [first, last] : left_out(held_starts(covered, step, hi), lo, hi)) {
    out.emplace_back(first, std::min(saturating_add(last, step), hi));
  }
  return out;
}

// The start times of the rows a file whose rows all last `plan.step` lacks
// in the window [start, end] and in the stretch its history of `data_count`
// rows is taken from: back to the history's first row as the file holds it,
// which a row the file lacks can only move later; with `tail`, those after
// its last row too.
std::vector<std::pair<std::int64_t, std::int64_t>> lacked_spans(const TopicPlan& plan, std::int64_t start_ms,
                                                                std::int64_t end_ms, std::uint16_t data_count,
                                                                bool tail) {
  const std::int64_t fs = *row_start_time(plan.cached.view(0));
  std::int64_t from = saturating_add(start_ms, -static_cast<std::int64_t>(data_count) * plan.step);
  if (auto nth = nth_closed_start(plan.cached, start_ms, plan.history_from, data_count)) {
    from = std::min(from, *nth);
  } else {
    from = std::min(from, std::max(fs, plan.history_from));
  }
  return missing_spans(plan.cached, plan.step, from, saturating_add(end_ms, -plan.step), tail);
}

// Decides what a topic's file lacks for the window [start, end] and its
// warm-up of `data_count` rows.
void plan_topic(TopicPlan& plan, const std::string& directory, std::int64_t start_ms, std::int64_t end_ms,
                std::uint16_t data_count, const std::shared_ptr<RowStore>& store) {
  const auto whole = std::make_pair(start_ms, end_ms);
  // A candle topic without a file fetches its window; a data series asks
  // what its spans do not hold (see setup_with_cache).
  const auto fetch_whole = [&]() {
    if (plan.candle) plan.fetch = whole;
  };
  if (!plan.file_name) {
    LX_WARN(kTarget, "Cache file name of topic " + plan.key + " would hold control characters; it is not cached");
    fetch_whole();
    return;
  }
  const std::string path = cache_file_path(directory, *plan.file_name);
  const CachedRowCheck check = plan.candle ? CachedRowCheck::Candle : CachedRowCheck::Series;
  CacheRead file = read_cache_file(path, store, check, plan.candle ? candle_grid_millis(plan.key).value_or(0) : 0);
  if (file.damaged > 0) {
    LX_WARN(kTarget, "The cache file " + path + " of " + plan.key + " holds " + std::to_string(file.damaged) +
                         " damaged row" + (file.damaged == 1 ? "" : "s") + " (" + file.first_damage +
                         "); they are fetched again and the file is written anew");
    plan.rewrite = true;
  }
  switch (file.status) {
    case CacheRead::Status::Missing:
      LX_INFO(kTarget, "Failed to find cache at path " + directory + " for topic " + plan.key);
      fetch_whole();
      return;
    case CacheRead::Status::Unusable:
      LX_WARN(kTarget, "The cache file " + path + " of " + plan.key + " cannot be read (" + file.reason +
                           "); its rows are fetched again and the file is written anew");
      plan.rewrite = true;
      fetch_whole();
      return;
    case CacheRead::Status::Empty:
      fetch_whole();
      return;
    case CacheRead::Status::Ok:
      break;
  }
  plan.cached = std::move(file.rows);
  plan.earliest = file.earliest;
  plan.empty_from = file.empty_from;
  if (file.covered) plan.file_spans = *file.covered;
  plan.covered = plan.file_spans;
  plan.step = plan.block ? 0 : regular_step(plan.key, plan.cached);
  if (!plan.candle) {
    // A data series is served from its file where its spans hold the
    // answer; one whose rows all last its interval asks again for the rows
    // its file lacks there (the data service may have filled them since).
    // Only where its spans hold them: a stretch they do not hold is asked
    // whole, and the rows of another window cached apart bound no hole.
    if (plan.step > 0) {
      plan.holes = kept_in(lacked_spans(plan, start_ms, end_ms, data_count, true),
                           held_starts(plan.covered, plan.step, end_ms));
    }
    return;
  }
  const std::int64_t fs = *row_start_time(plan.cached.view(0));
  const std::int64_t ls = *row_start_time(plan.cached.view(plan.cached.size() - 1));
  const std::int64_t bar = std::max<std::int64_t>(bar_millis_or_zero(plan.key), 1);

  // The file lacks the window's start when it begins after it, and the
  // history when it holds fewer than `data_count` rows of it, unless its flag
  // says no earlier row exists there.
  const bool no_row_before_window = plan.earliest && plan.empty_from <= start_ms;
  const bool no_row_before_history = plan.earliest && plan.empty_from == kSeriesFirstRow;
  // A history the file holds only far back, past a stretch of more than a
  // page of rows it lacks, is asked again by count with the window rather
  // than by the stretch between (rows of another window, cached apart).
  const auto nth = nth_closed_start(plan.cached, start_ms, kSeriesFirstRow, data_count);
  const bool history_far =
      data_count > 0 && nth &&
      *nth < saturating_add(start_ms, -(static_cast<std::int64_t>(data_count) + kPageRows) * bar);
  const bool head_missing = (fs > start_ms && !no_row_before_window) ||
                            (count_closed_by(plan.cached, start_ms) < data_count && !no_row_before_history) ||
                            history_far;
  // The service answers rows that have ended by the end of the asked
  // window: a further row can be had when it would end by the window's end.
  const std::uint64_t last_end = *row_end_time(plan.cached.view(plan.cached.size() - 1));
  const bool tail_missing = last_end <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
                            saturating_add(static_cast<std::int64_t>(last_end), bar) <= end_ms;

  // What the file holds outside the window and its history is never
  // fetched again: a missing head fetches from the window's start up to the
  // file's last row or the window's end, a missing tail from the file's last
  // row or the window's start (the count of a fetch reaches back over the
  // history).
  if (head_missing && tail_missing) {
    plan.fetch = whole;
  } else if (head_missing) {
    plan.fetch = std::make_pair(start_ms, std::clamp(ls, start_ms, end_ms));
  } else if (tail_missing) {
    plan.fetch = std::make_pair(std::max(ls, start_ms), end_ms);
  }
  // A time read from a file that no date can express: fetch the window.
  if (plan.fetch && !lx_core::utils::time::get_datetime_from_millis(plan.fetch->first)) plan.fetch = whole;
  if (plan.fetch && !lx_core::utils::time::get_datetime_from_millis(plan.fetch->second)) plan.fetch = whole;

  // A fetch from the window's start brings all the file holds of it again.
  if (plan.fetch && plan.fetch->first <= start_ms) return;
  if (plan.step == 0) {
    // Candles of no fixed length (months): nothing tells where the damaged
    // rows were, and the window is fetched again.
    if (plan.rewrite) plan.fetch = whole;
    return;
  }
  plan.holes = lacked_spans(plan, start_ms, end_ms, data_count, false);
}

std::string time_text(std::int64_t ms);

// Per candle topic, the rows of the window its cache file lacked that the
// data service could not be asked for.
using CacheLacks = std::unordered_map<std::string, std::size_t>;

// Asks the data service the questions `asks` for the rows of their plans'
// series, into the plans' fetched rows, and notes what each answer tells.
Task<lx_core::Res<void>> fetch_asks(const std::vector<std::pair<TopicPlan*, SeriesAsk>>& asks, const Params& p,
                                    const BacktestSetupOptions& options, RowStore& store) {
  if (asks.empty()) co_return lx_core::Res<void>{};
  std::vector<std::string> texts;
  std::unordered_map<std::string, std::vector<const std::pair<TopicPlan*, SeriesAsk>*>> by_text;
  for (const auto& ask : asks) {
    auto& askers = by_text[ask.second.text];
    if (askers.empty()) texts.push_back(ask.second.text);
    askers.push_back(&ask);
  }
  const std::int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  auto answer = co_await DataSourceClient::retrieve_historical_data(texts, p.api_key, p.api_secret, options.rest);
  if (!answer) co_return lx_core::err(std::move(answer).error());
  for (auto& [text, rows] : *answer) {
    auto it = by_text.find(text);
    if (it == by_text.end()) continue;
    std::vector<std::uint32_t> ids;
    ids.reserve(rows.size());
    for (const auto& row : rows) ids.push_back(store.add(row));
    for (const auto* asker : it->second) {
      TopicPlan& plan = *asker->first;
      plan.fresh.insert(plan.fresh.end(), ids.begin(), ids.end());
      record_answer(plan.covered, asker->second, store, ids, now_ms);
      if (asker->second.count) {
        plan.count_answer = ids;
        plan.count_asked = asker->second.limit;
      }
    }
  }
  co_return lx_core::Res<void>{};
}

// Asks the data service for the rows of a plan's holes, into its fetched
// rows. Candles are asked by count up to the close of a span's last row; a
// series by its window, a row wider at either end (up to the backtest
// window's end).
Task<lx_core::Res<void>> fetch_holes(TopicPlan& plan, const Params& p, const BacktestSetupOptions& options,
                                     const std::shared_ptr<RowStore>& store, std::int64_t end_ms) {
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
    auto fetched = co_await fetch_asks(one, p, options, *store);
    if (!fetched) co_return fetched;
  }
  co_return lx_core::Res<void>{};
}

// The rows of a plan: those fetched followed by the file's, sorted by end
// time, one per end time.
lx_core::Res<RowList> plan_rows(const TopicPlan& plan, const std::shared_ptr<RowStore>& store) {
  RowList fresh(store, plan.fresh);
  if (fresh.empty()) return plan.cached.store() ? plan.cached : RowList(store, {});
  return merge_rows(std::move(fresh), plan.cached);
}

// From where a plan's rows tell its history asked by count whole (see
// told_from): as the latest answer to it tells, else as the file's spans do
// (the series' first row when they do not: the data service could not be
// asked).
std::int64_t history_count_from(const TopicPlan& plan, const std::shared_ptr<RowStore>& store) {
  if (plan.count_answer) return count_answer_from(RowList(store, *plan.count_answer), plan.count_asked);
  return closed_from(plan.covered, plan.history_ask->hi).value_or(kSeriesFirstRow);
}

// A question the data service could not answer (`error`), of a plan's
// stretch [from, to]: a topic whose file holds rows plays those, told once
// (see tell_unasked); any other fails the set-up.
bool keep_file_rows(TopicPlan& plan, const lx_core::Error& error, std::int64_t from, std::int64_t to) {
  if (plan.cached.empty()) return false;
  if (!plan.unasked) plan.unasked = Unasked{debug_text(error), from, to};
  return true;
}

// fetch_asks, but for the plans the data service could not be asked for
// before; when it cannot be asked now, the plans keep their files' rows.
Task<lx_core::Res<void>> fetch_or_keep_files(std::vector<std::pair<TopicPlan*, SeriesAsk>> asks, const Params& p,
                                             const BacktestSetupOptions& options, RowStore& store) {
  std::erase_if(asks, [](const auto& ask) { return ask.first->unasked.has_value(); });
  for (auto& [plan, ask] : asks) {
    if (!ask.count) plan->asked.emplace_back(ask.lo, ask.hi);
  }
  auto fetched = co_await fetch_asks(asks, p, options, store);
  if (fetched) co_return fetched;
  for (auto& [plan, ask] : asks) {
    if (!keep_file_rows(*plan, fetched.error(), ask.count ? plan->history_from : ask.lo, ask.hi)) co_return fetched;
  }
  co_return lx_core::Res<void>{};
}

// Per topic whose file the data service could not be asked about, one
// warning naming the file and the error.
void tell_unasked(const std::vector<TopicPlan>& plans, const std::string& directory) {
  for (const auto& plan : plans) {
    if (!plan.unasked) continue;
    LX_WARN(kTarget, "The data service could not be asked for the rows the cache file " +
                         cache_file_path(directory, *plan.file_name) + " of " + plan.key + " lacks (from " +
                         time_text(plan.unasked->from) + " to " + time_text(plan.unasked->to) +
                         "): " + plan.unasked->error + "; the backtest plays the rows the file holds");
  }
}

// Adds to `asks` the windows that ask a plan's series, whose rows all last
// its interval, for the rows that start at or after `lo` and end by `hi`
// its spans do not hold (see unheld_windows).
lx_core::Res<void> ask_unheld(TopicPlan& plan, std::int64_t lo, std::int64_t hi,
                              std::vector<std::pair<TopicPlan*, SeriesAsk>>& asks) {
  for (const auto& [first, last] : unheld_windows(plan.covered, plan.step, lo, hi)) {
    auto part = window_ask(plan.key, first, last);
    if (!part) return lx_core::err(std::move(part).error());
    asks.emplace_back(&plan, std::move(*part));
  }
  return {};
}

Task<lx_core::Res<BacktestData>> setup_with_cache(const Params& p, const std::string& directory,
                                                  const BacktestSetupOptions& options,
                                                  std::vector<PendingWrite>& to_write, CacheLacks& lacks) {
  const std::int64_t start_ms = datasource::to_millis(p.start_date);
  const std::int64_t end_ms = datasource::to_millis(p.end_date);

  // Every datasource topic must be well formed before anything is fetched.
  if (auto check = DatasourceTopicHijacker::from_vec(p.datasource_topics); !check) {
    co_return lx_core::err(std::move(check).error());
  }
  // The files read and written are those of the data service this run asks.
  auto address = datasource::resolve_rest_address("");
  if (!address) co_return lx_core::err(std::move(address).error());
  const auto source = cache_source(*address);
  if (!source) co_return lx_core::err(fail("The data service's address has no host (DATASOURCE_RESTFUL_HOST)"));
  LX_INFO(kTarget, "Reading the cache files of the data service at " + source->address + " in " + directory);

  std::vector<TopicPlan> plans;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string key) {
    if (!seen.insert(key).second) return;
    TopicPlan plan;
    plan.candle = is_candle_topic(key);
    plan.block = !plan.candle && is_block_topic(key);
    plan.file_name = cache_file_name(key, source->tag);
    plan.key = std::move(key);
    plans.push_back(std::move(plan));
  };
  for (const auto& t : p.datasource_topics) add(paginateless(t));
  for (const auto& t : p.candle_topics) add(t);

  // What the set-up without a cache asks of each data series. With a cache,
  // a series whose `interval` or `window` parameter the interval reader
  // refuses is refused, naming it (a block series has none).
  for (auto& plan : plans) {
    if (plan.candle) continue;
    if (!plan.block) {
      DatasourceTopicHijacker one;
      if (auto r = one.insert(plan.key); !r) co_return lx_core::err(std::move(r).error());
      if (auto r = one.hijack_se_with_dc(p.start_date, p.end_date, one_more(p.data_count)); !r) {
        co_return lx_core::err(std::move(r).error());
      }
    }
    auto played = window_ask(plan.key, start_ms, end_ms);
    if (!played) co_return lx_core::err(std::move(played).error());
    plan.played_ask = std::move(*played);
    if (p.data_count == 0) continue;
    auto history = history_ask(plan.key, start_ms, one_more(p.data_count));
    if (!history) co_return lx_core::err(std::move(history).error());
    plan.history_ask = std::move(*history);
    // Asked by count, the history reaches back as far as the series does.
    plan.history_from = datasource::kEarliestSeriesMillis;
    if (plan.history_ask->count) continue;
    plan.history_from = plan.history_ask->lo;
    auto further = lookback_ask(plan.key, start_ms, p.data_count);
    if (!further) co_return lx_core::err(std::move(further).error());
    plan.lookback_ask = std::move(*further);
    if (plan.lookback_ask) plan.history_from = plan.lookback_ask->lo;
  }

  // Every row of the set-up lives in one store: cache files are read into it.
  auto store = std::make_shared<RowStore>();
  for (auto& plan : plans) plan_topic(plan, directory, start_ms, end_ms, p.data_count, store);

  // The questions of this set-up: those of the data series whose files'
  // spans do not hold the answer (the window and the history asked as a
  // run without a cache asks them).
  std::vector<std::pair<TopicPlan*, SeriesAsk>> asks;
  for (auto& plan : plans) {
    if (plan.candle) continue;
    if (plan.step > 0) {
      // A series whose rows all last its interval is asked only the
      // stretches of the window and its history its spans do not hold.
      const bool by_window = plan.history_ask && !plan.history_ask->count;
      const std::int64_t lo = by_window ? std::min(plan.history_ask->lo, plan.played_ask->lo) : plan.played_ask->lo;
      if (auto r = ask_unheld(plan, lo, plan.played_ask->hi, asks); !r) co_return lx_core::err(std::move(r).error());
      if (plan.history_ask && plan.history_ask->count &&
          !count_history_known(plan.covered, plan.cached, *plan.history_ask, start_ms, p.data_count)) {
        asks.emplace_back(&plan, *plan.history_ask);
      }
      continue;
    }
    const bool played = plan.covered.holds_window(plan.played_ask->lo, plan.played_ask->hi);
    const bool history =
        !plan.history_ask ||
        (plan.history_ask->count
             ? count_history_known(plan.covered, plan.cached, *plan.history_ask, start_ms, p.data_count)
             : plan.covered.holds_window(plan.history_ask->lo, plan.history_ask->hi));
    if (!played && !history && !plan.history_ask->count) {
      // One window holds both.
      auto both = window_ask(plan.key, plan.history_ask->lo, end_ms);
      if (!both) co_return lx_core::err(std::move(both).error());
      asks.emplace_back(&plan, std::move(*both));
      continue;
    }
    if (!played) asks.emplace_back(&plan, *plan.played_ask);
    if (!history) asks.emplace_back(&plan, *plan.history_ask);
  }
  if (auto fetched = co_await fetch_or_keep_files(std::move(asks), p, options, *store); !fetched) {
    co_return lx_core::err(std::move(fetched).error());
  }
  LX_INFO(kTarget, std::string("Successfully retrieved datasource data..."));

  // Cached without a count of what was asked, candles and the rows of a
  // series with none of its own later: a file's rows play as they are when
  // the data service cannot be asked for what it lacks, and the warning of
  // the window's count says the cache lacked the rest.
  constexpr std::size_t kAllLacked = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
  LX_INFO(kTarget, std::string("Retrieving candle data..."));
  for (auto& plan : plans) {
    if (!plan.candle || !plan.fetch) continue;
    auto bar = candle_bar_millis(plan.key);
    if (!bar) co_return lx_core::err(std::move(bar).error());
    const auto [from, to] = *plan.fetch;
    const std::int64_t bars = (to - from) / *bar;
    const std::int64_t count = saturating_add(saturating_add(bars, p.data_count), 1);
    std::vector<std::string> one;
    one.push_back(plan.key);
    auto answer = co_await DataSourceClient::retrieve_historical_candles(
        store, p.api_key, p.api_secret, one, static_cast<std::size_t>(std::max<std::int64_t>(count, 0)), to_date(to),
        options.rest);
    if (!answer) {
      // The candles lacked: those that start from the window's start (after
      // the file's last one, for its tail) and close by `to`.
      const std::int64_t lacked_from = from > start_ms ? saturating_add(from, *bar) : from;
      if (!keep_file_rows(plan, answer.error(), lacked_from, saturating_add(to, -*bar))) {
        co_return lx_core::err(std::move(answer).error());
      }
      lacks[plan.key] = kAllLacked;
      continue;
    }
    if (auto it = answer->find(plan.key); it != answer->end()) plan.fresh = std::move(it->second);
  }
  LX_INFO(kTarget, std::string("Successfully retrieved candle data..."));

  // The rows a file lacks inside what it covers (a data series: those of
  // its holes no question above asked again).
  for (auto& plan : plans) {
    std::erase_if(plan.holes, [&](const auto& hole) {
      return std::any_of(plan.asked.begin(), plan.asked.end(), [&](const auto& window) {
        return window.first <= hole.first && saturating_add(hole.second, plan.step) <= window.second;
      });
    });
    if (plan.holes.empty() || plan.unasked) continue;
    auto fetched = co_await fetch_holes(plan, p, options, store, end_ms);
    if (fetched) continue;
    const auto& holes = plan.holes;
    keep_file_rows(plan, fetched.error(), holes.front().first, holes.back().second);
    const std::int64_t n = rows_in_spans(holes, plan.step, start_ms, saturating_add(end_ms, -plan.step));
    if (n > 0) lacks[plan.key] = static_cast<std::size_t>(n);
  }

  // A history asked by count whose answer lacks rows a history may hold is
  // asked for more, as the set-up without a cache asks.
  for (auto& plan : plans) {
    if (plan.candle || !plan.history_ask || !plan.history_ask->count) continue;
    while (plan.count_answer && !plan.unasked) {
      const auto asked = static_cast<std::uint16_t>(plan.count_asked);
      const auto more = larger_count(RowList(store, *plan.count_answer), asked, start_ms, p.data_count);
      if (!more) break;
      auto ask = history_ask(plan.key, start_ms, *more);
      if (!ask) co_return lx_core::err(std::move(ask).error());
      std::vector<std::pair<TopicPlan*, SeriesAsk>> one{{&plan, std::move(*ask)}};
      if (auto fetched = co_await fetch_or_keep_files(std::move(one), p, options, *store); !fetched) {
        co_return lx_core::err(std::move(fetched).error());
      }
    }
  }

  // A history short of `data_count` rows is looked for further back, as the
  // set-up without a cache does: a series asked by window in the stretch
  // before its window. (A series asked by count reaches back as far as its
  // rows do.)
  std::vector<std::pair<TopicPlan*, SeriesAsk>> further;
  for (auto& plan : plans) {
    if (plan.candle || !plan.history_ask || !plan.lookback_ask) continue;
    auto rows = plan_rows(plan, store);
    if (!rows) co_return lx_core::err(std::move(rows).error());
    if (history_rows(rows_at(*rows, answer_of(*rows, *plan.history_ask)), start_ms) >= p.data_count) {
      continue;
    }
    plan.looked_back = true;
    if (plan.step > 0) {
      if (auto r = ask_unheld(plan, plan.lookback_ask->lo, plan.lookback_ask->hi, further); !r) {
        co_return lx_core::err(std::move(r).error());
      }
    } else if (!plan.covered.holds_window(plan.lookback_ask->lo, plan.lookback_ask->hi)) {
      further.emplace_back(&plan, *plan.lookback_ask);
    }
  }
  if (auto fetched = co_await fetch_or_keep_files(std::move(further), p, options, *store); !fetched) {
    co_return lx_core::err(std::move(fetched).error());
  }
  tell_unasked(plans, directory);

  BacktestData data;
  TaggedRows candle_rows(store), data_rows(store);
  for (auto& plan : plans) {
    const bool fetched = plan.fetch.has_value();
    const bool refreshed = !plan.fresh.empty();
    auto merged = plan_rows(plan, store);
    if (!merged) co_return lx_core::err(std::move(merged).error());
    RowList& rows = *merged;
    std::vector<std::int64_t> starts;
    starts.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      auto s = row_start_time(rows.view(i));
      if (!s) co_return lx_core::err(std::move(s).error());
      starts.push_back(*s);
    }
    TaggedRows& out = plan.candle ? candle_rows : data_rows;

    if (!plan.candle) {
      // The answers the data service gives (or gave) to the questions of
      // the set-up without a cache.
      for (const std::size_t i : answer_of(rows, *plan.played_ask)) {
        auto inside = in_window(rows.view(i), start_ms, end_ms);
        if (!inside) co_return lx_core::err(std::move(inside).error());
        if (*inside) out.push_back(plan.key, rows.ids()[i]);
      }
      std::vector<std::size_t> history;
      if (plan.history_ask) history = answer_of(rows, *plan.history_ask, history_count_from(plan, store));
      if (plan.looked_back) {
        for (const std::size_t i : answer_of(rows, *plan.lookback_ask)) history.push_back(i);
        std::sort(history.begin(), history.end());
        history.erase(std::unique(history.begin(), history.end()), history.end());
      }
      std::vector<std::uint32_t> warm;
      for (const std::size_t i : history) warm.push_back(rows.ids()[i]);
      data.datacount[plan.key] = RowList(store, std::move(warm));
      // The file keeps, beside its rows, what this set-up and the ones
      // before asked and were answered. It holds the rows played only: of
      // the service's rows of one start time, the one that ends first (a
      // file with more is read as damaged).
      if (!plan.file_name) continue;
      RowList kept = refreshed ? one_per_start(rows, starts) : std::move(rows);
      plan.covered.tidy();
      Coverage before = plan.file_spans;
      before.tidy();
      const bool changed = plan.rewrite || plan.earliest || !(plan.covered == before) ||
                           (refreshed && !same_rows(kept, plan.cached));
      if (changed && !kept.empty()) {
        to_write.push_back(PendingWrite{*plan.file_name, plan.key, std::move(kept), false, kSeriesFirstRow,
                                        plan.covered});
      }
      continue;
    }

    // Where no row starts before the first one: a candle fetch, which
    // reaches back before the window by count, that brought nothing from a
    // bar or more before the window's start.
    const std::int64_t bar = bar_millis_or_zero(plan.key);
    const bool earliest =
        plan.earliest || (fetched && !rows.empty() && starts.front() > saturating_add(start_ms, bar));

    std::size_t first_window = rows.size();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::int64_t s = starts[i];
      if (s < start_ms) continue;
      first_window = std::min(first_window, i);
      auto inside = in_window(rows.view(i), start_ms, end_ms);
      if (!inside) co_return lx_core::err(std::move(inside).error());
      if (*inside) out.push_back(plan.key, rows.ids()[i]);
    }
    // The warm-up: the last `data_count` rows before the window that ended
    // by its start (one that starts before it and ends after is in neither).
    std::vector<std::uint32_t> warm;
    for (std::size_t i = first_window; i-- > 0 && warm.size() < p.data_count;) {
      auto e = row_end_time(rows.view(i));
      if (!e) co_return lx_core::err(std::move(e).error());
      if (start_ms >= 0 && *e <= static_cast<std::uint64_t>(start_ms)) warm.push_back(rows.ids()[i]);
    }
    std::reverse(warm.begin(), warm.end());
    data.datacount[plan.key] = RowList(store, std::move(warm));

    // A file is written only when what it would hold differs from what it
    // holds: its damaged rows left out, rows added or replaced, the flag.
    // It holds the candles played only: of the service's candles of one
    // start time, the first.
    if (!plan.file_name) continue;
    RowList kept = refreshed ? one_per_start(rows, starts) : std::move(rows);
    const bool changed = plan.rewrite || earliest != plan.earliest || (refreshed && !same_rows(kept, plan.cached));
    if (changed && !kept.empty()) {
      to_write.push_back(PendingWrite{*plan.file_name, plan.key, std::move(kept), earliest, plan.empty_from,
                                      std::nullopt});
    }
  }
  // The rows of a moment play in one order, whatever the order of the lists.
  data.rows = std::move(candle_rows);
  for (std::size_t i = 0; i < data_rows.size(); ++i) data.rows.push_back(data_rows.topic(i), data_rows.items()[i].row);
  if (auto sorted = sort_into_play_order(data.rows); !sorted) co_return lx_core::err(std::move(sorted).error());
  co_return data;
}

std::string window_text(const Params& p) {
  return lx_core::utils::time::format_rfc3339_millis(p.start_date) + " .. " +
         lx_core::utils::time::format_rfc3339_millis(p.end_date);
}

std::string time_text(std::int64_t ms) { return lx_core::utils::time::format_rfc3339_millis(to_date(ms)); }

// The start time of the latest candle of `topic` the service holds that has
// closed by `end` (by now when nothing); nothing when it holds none.
Task<lx_core::Res<std::optional<std::int64_t>>> latest_candle_start(const Params& p, const std::string& topic,
                                                                   std::optional<UtcDateTime> end,
                                                                   datasource::RestOptions rest) {
  auto store = std::make_shared<RowStore>();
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

// How many candles the window [start, end] holds of a series whose candles
// start `bar` apart, one at `first` (in the window), each closing `length`
// after its start: those that start in the window and close by its end.
std::int64_t window_candles(std::int64_t first, std::int64_t length, std::int64_t bar, std::int64_t start_ms,
                            std::int64_t end_ms) {
  return (first - start_ms) / bar + (end_ms - length - first) / bar + 1;
}

// The warm-up of every topic holds its last `count` rows that ended by the
// window's start, in the order of their end times (a row whose end time does
// not read stays where it is), none that starts before the earliest series
// time. Of the rows of a data series with one start time, the one that ends
// first is the row there, as in the rows played: the others neither count
// nor are held.
void keep_closed_warmup(WarmupMap& warmup, std::int64_t start_ms, std::size_t count) {
  for (auto& [key, list] : warmup) {
    const bool series = !is_candle_topic(key);
    std::vector<std::pair<std::uint64_t, std::size_t>> closed;  // (end, position)
    closed.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      const RowView v = list.view(i);
      auto e = row_end_time(v);
      if (e && (start_ms < 0 || *e > static_cast<std::uint64_t>(start_ms))) continue;
      auto s = row_start_time(v);
      if (s && *s < datasource::kEarliestSeriesMillis) continue;
      // Unreadable ends keep their place among the rows before them.
      closed.emplace_back(e ? *e : (closed.empty() ? 0 : closed.back().first), i);
    }
    if (series) std::stable_sort(closed.begin(), closed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::uint32_t> kept;
    kept.reserve(closed.size());
    std::unordered_map<std::int64_t, std::size_t> starts;  // start -> rows of it
    for (const auto& [end, i] : closed) {
      if (series) {
        auto s = row_start_time(list.view(i));
        if (s && starts[*s]++ > 0) continue;
      }
      kept.push_back(list.ids()[i]);
    }
    if (kept.size() > count) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(count));
    // A start of the history the data service gave twice is told once.
    for (const std::uint32_t id : series ? kept : std::vector<std::uint32_t>{}) {
      const RowView v = list.store()->view(id);
      auto s = row_start_time(v);
      if (s && starts[*s] > 1) LX_WARN(kTarget, series_repeat_text(key, v.start_time()));
    }
    if (kept != list.ids()) list = RowList(list.store(), std::move(kept));
  }
}

// What a candle topic's rows must be before any is played. A row that is
// not a candle refuses the backtest, naming the topic, its start and the
// field; a candle that starts off its interval's grid is told of once and
// neither played nor in the warm-up.
class CandleRowCheck {
 public:
  explicit CandleRowCheck(const RowStore& store) : store_(store) {}
  // Whether the row numbered `id` of `topic` is played; an error for a row
  // that is not a candle.
  lx_core::Res<bool> keep(const std::string& topic, std::uint32_t id) {
    const RowView row = store_.view(id);
    if (auto fault = candle_fault(row)) return lx_core::err(fail(candle_fault_text(topic, row.start_time(), *fault)));
    const auto grid = candle_grid_millis(topic);
    const auto start = row.start_time() ? read_signed_time(*row.start_time()) : std::nullopt;
    if (!grid || !start || on_grid(*start, *grid)) return true;
    LX_WARN(kTarget, "The candle of " + topic + " starting at " + candle_time_text(row.start_time()) +
                         " is off its interval's grid; it is not played");
    return false;
  }

 private:
  const RowStore& store_;
};

// What a data series' rows must be before any is played. A row that ends
// before it starts refuses the backtest, naming the topic, its start and
// the field; of two rows of one series with the same start time, the first
// in play order is kept and the other told of once. The warm-up and the
// played rows are each checked on their own.
class SeriesRowCheck {
 public:
  explicit SeriesRowCheck(const RowStore& store) : store_(store) {}
  // Whether the row numbered `id` of `topic` (of series `series`) is
  // played; an error for a row that ends before it starts.
  lx_core::Res<bool> keep(const std::string& topic, std::size_t series, std::uint32_t id) {
    const RowView row = store_.view(id);
    if (auto fault = series_fault(row.start_time(), row.end_time()))
      return lx_core::err(fail(series_fault_text(topic, row.start_time(), *fault)));
    const auto start = row.start_time() ? read_signed_time(*row.start_time()) : std::nullopt;
    if (!start) return true;
    if (series >= starts_.size()) starts_.resize(series + 1);
    if (starts_[series].insert(*start).second) return true;
    LX_WARN(kTarget, series_repeat_text(topic, row.start_time()));
    return false;
  }

 private:
  const RowStore& store_;
  std::vector<std::unordered_set<std::int64_t>> starts_;
};

lx_core::Res<void> check_played_rows(BacktestData& data) {
  if (!data.rows.store()) return {};
  CandleRowCheck check(*data.rows.store());
  for (auto& [key, list] : data.datacount) {
    if (list.empty()) continue;
    SeriesRowCheck series(*data.rows.store());
    const bool candle = is_candle_topic(key);
    std::vector<std::uint32_t> kept;
    kept.reserve(list.size());
    for (const std::uint32_t id : list.ids()) {
      auto k = candle ? check.keep(key, id) : series.keep(key, 0, id);
      if (!k) return lx_core::err(std::move(k).error());
      if (*k) kept.push_back(id);
    }
    if (kept.size() != list.size()) list = RowList(list.store(), std::move(kept));
  }
  auto& items = data.rows.items();
  std::vector<TaggedRows::Item> kept;
  kept.reserve(items.size());
  SeriesRowCheck series(*data.rows.store());
  for (const auto& item : items) {
    const std::string& topic = data.rows.topics()[item.topic];
    auto k = is_candle_topic(topic) ? check.keep(topic, item.row) : series.keep(topic, item.topic, item.row);
    if (!k) return lx_core::err(std::move(k).error());
    if (!*k) continue;
    kept.push_back(item);
  }
  if (kept.size() != items.size()) items = std::move(kept);
  return {};
}

// Why a window holds no candle of a topic whose candles start on a fixed
// grid, when no candle fits in it: the first to start in it closes after
// its end. Nothing when one fits.
std::optional<std::string> no_whole_candle_text(const std::string& topic, std::int64_t start_ms,
                                                std::int64_t end_ms) {
  const auto bar = candle_grid_millis(topic);
  if (!bar) return std::nullopt;
  // The window starts after 2009 (see check_window): no negative times.
  const std::int64_t first = (start_ms + *bar - 1) / *bar * *bar;
  if (saturating_add(first, *bar) <= end_ms) return std::nullopt;
  return ": the first candle of this topic to start in the window starts at " + time_text(first) + " and closes at " +
         time_text(saturating_add(first, *bar)) +
         ", after its end (a candle plays when it starts in the window and closes by its end)";
}

// Why a window of `expected` candles, `after_now` of which close after now,
// holds only `count`: those that close after now, those the cache lacked
// and the data service could not be asked for, and those the data service
// lacks.
std::string shortfall_text(std::int64_t count, std::int64_t expected, std::int64_t after_now, std::int64_t cache) {
  std::vector<std::string> parts;
  if (after_now > 0) parts.push_back(std::to_string(after_now) + " close after now");
  const std::int64_t missing = std::max<std::int64_t>(expected - after_now - count, 0);
  cache = std::min(cache, missing);
  if (missing > cache) parts.push_back("the data service lacks " + std::to_string(missing - cache));
  if (cache > 0) {
    parts.push_back("the cache lacks " + std::to_string(cache) + " and the data service could not be asked for them");
  }
  std::string text;
  for (const auto& part : parts) text += (text.empty() ? "" : "; ") + part;
  return text;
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
      } else {
        text += co_await held_candles_text(p, topic, options);
      }
      co_return lx_core::err(fail(std::move(text)));
    }
    auto interval = datasource::parse_topic_interval(topic);
    if (!interval || *interval == lx_core::domain::exchanges::entities::Interval::OneMonth || bar <= 0) continue;
    const RowView row = rows.view(first);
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
      const auto lacked = lacks.find(topic);
      const std::int64_t cache = lacked == lacks.end() ? 0 : static_cast<std::int64_t>(lacked->second);
      LX_WARN(kTarget, "Only " + std::to_string(count) + " of the " + std::to_string(expected) + " candles of " +
                           topic + " in the backtest window " + window + " are available (" +
                           shortfall_text(have, expected, expected - by_now, cache) + "); the backtest plays those");
    }
  }
  for (const auto& t : p.datasource_topics) {
    const std::string key = paginateless(t);
    if (!seen.insert(key).second || find(key).first != 0) continue;
    std::string text = "No rows of " + key + " in the backtest window " + window;
    if (auto warm = data.datacount.find(key); warm != data.datacount.end() && !warm->second.empty()) {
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

  std::vector<PendingWrite> to_write;
  CacheLacks lacks;
  lx_core::Res<BacktestData> data = lx_core::err(lx_core::Error());
  if (params.cache_path) {
    // Made at once, so that the cache the run writes is one a later run reads.
    if (auto made = make_cache_directory(*params.cache_path); !made) co_return lx_core::err(std::move(made).error());
    // What writers that were killed left half written goes.
    remove_left_temporaries(*params.cache_path);
    data = co_await setup_with_cache(params, *params.cache_path, options, to_write, lacks);
  } else {
    data = co_await setup_without_cache(params, options);
  }
  if (!data) co_return data;
  keep_closed_warmup(data->datacount, datasource::to_millis(params.start_date), params.data_count);
  if (auto checked = check_played_rows(*data); !checked) co_return lx_core::err(std::move(checked).error());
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
  const BacktestStrategyParams* params = runtime ? runtime->config().backtest_params() : nullptr;
  if (params == nullptr) co_return lx_core::err(fail("Not backtest"));
  options.on_fetch_failure = [runtime]() { return request_shutdown(runtime); };
  auto data = co_await setup_backtest(*params, std::move(options));
  co_return data;
}

}  // namespace orvane::runtime
