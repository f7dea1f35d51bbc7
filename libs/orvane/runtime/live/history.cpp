// The history a live run warms up from and a resynchronisation fetches
// again (Runtime::retrieve_resync_data, retrieve_specific_resync).

#include "orvane/runtime/live/history.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "orvane/datasource/topic.hpp"
#include "orvane/runtime/candle_check.hpp"
#include "orvane/runtime/state.hpp"
#include "orvane/runtime/row_order.hpp"

namespace orvane::runtime::live {

using datasource::DatasourceTopicHijacker;

UtcDateTime now_to_second() {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return UtcDateTime(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()));
}

std::string cut_at(std::string_view s, std::string_view marker) {
  const auto p = s.find(marker);
  return std::string(s.substr(0, p));
}

namespace {

// A series' history is asked one interval wider than it holds: a window of
// `n` intervals ending off an interval's boundary holds only n - 1 closed rows.
std::uint16_t one_more(std::uint16_t n) { return n == UINT16_MAX ? n : static_cast<std::uint16_t>(n + 1); }

// What a topic's history holds at `end`: its last `count` rows closed by
// then, a candle topic's rows that are candles, a data series' rows that end
// after they start, each start once (the others skipped with a warning
// each).
void keep_history(const std::string& key, datasource::Rows& rows, std::size_t count, const UtcDateTime& end) {
  if (cut_at(key, "-") == "candles")
    drop_broken_candles(key, rows);
  else
    drop_broken_series_rows(key, rows);
  keep_last_closed(rows, count, datasource::to_millis(end));
}

}  // namespace

void keep_histories(datasource::TopicMap& m, std::size_t count, const UtcDateTime& end) {
  for (auto& [key, rows] : m) keep_history(key, rows, count, end);
}

// The questions for the history at `end` of the data series `topics`: the
// `data_count` intervals before `end` of each (a cryptoquant series: its
// latest rows by `end`, by count), one interval wider (see one_more).
lx_core::Res<std::vector<std::string>> series_history_asks(const std::vector<std::string>& topics,
                                                           std::uint16_t data_count, const UtcDateTime& end) {
  auto h = DatasourceTopicHijacker::from_vec(topics);
  if (!h) return error_of(h);
  if (auto r = h->hijack_dc(one_more(data_count), end); !r) return error_of(r);
  return h->build_topics_normalized();
}

// Puts the rows of `earlier` that end before every row of `rows` ahead of

namespace {

// further look, which may reach into the first window's first interval, are
// each taken once.
void put_before(datasource::Rows& rows, datasource::Rows earlier) {
  std::optional<std::int64_t> first;
  for (const auto& row : rows)
    if (auto end = row_end_ms(row); end && (!first || *end < *first)) first = end;
  if (first)
    std::erase_if(earlier, [&](const datasource::Row& row) {
      auto end = row_end_ms(row);
      return !end || *end >= *first;
    });
  earlier.insert(earlier.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  rows = std::move(earlier);
}

}  // namespace

// `end`) ask for, by the strategy's topic. A series asked by window whose
// rows closed by `end` are fewer than `data_count` (holes just before `end`)
// is looked for further back, as a backtest's history is
// (DatasourceTopicHijacker::lookback_window), in one more request for all
// such series; what it finds goes before the rows found first. A further
// look that fails leaves the rows found first, with one warning naming its
// series and the error.
Async<datasource::TopicMap> fetch_series_history(const strategy::LiveStrategyParams& p, const std::vector<std::string>& asks,
                                     std::uint16_t data_count, const UtcDateTime& end,
                                     const datasource::RestOptions& rest) {
  datasource::TopicMap out;
  if (asks.empty()) co_return out;
  auto got = co_await datasource::DataSourceClient::retrieve_historical_data(asks, p.api_key, p.api_secret, rest);
  if (!got) co_return error_of(got);
  for (auto& [k, rows] : *got) {
    auto& kept = out[DatasourceTopicHijacker::recreate_paginateless_topic(k)];
    kept.insert(kept.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  }
  const std::int64_t end_ms = datasource::to_millis(end);
  std::vector<std::string> further;
  std::map<std::string, std::string, std::less<>> asked_for;  // a further question -> its topic
  std::set<std::string, std::less<>> looked;
  for (const auto& ask : asks) {
    std::string key = DatasourceTopicHijacker::recreate_paginateless_topic(ask);
    if (!looked.insert(key).second) continue;  // a topic configured twice is looked for once
    const auto it = out.find(key);
    const std::size_t closed =
        it == out.end() ? 0 : static_cast<std::size_t>(std::count_if(it->second.begin(), it->second.end(),
                                                                     [&](const datasource::Row& row) {
                                                                       auto e = row_end_ms(row);
                                                                       return e && *e <= end_ms;
                                                                     }));
    if (closed >= data_count) continue;
    DatasourceTopicHijacker one;
    if (auto r = one.insert(key); !r) co_return error_of(r);
    auto window = one.lookback_window(key, end_ms, data_count);
    if (!window) co_return error_of(window);
    if (!*window) continue;
    if (auto r = one.hijack_se(UtcDateTime(std::chrono::milliseconds((*window)->first)),
                               UtcDateTime(std::chrono::milliseconds((*window)->second)));
        !r)
      co_return error_of(r);
    std::string text = one.build_topics_normalized().front();
    asked_for.emplace(text, std::move(key));
    further.push_back(std::move(text));
  }
  if (further.empty()) co_return out;
  auto earlier = co_await datasource::DataSourceClient::retrieve_historical_data(further, p.api_key, p.api_secret,
                                                                                 rest);
  if (!earlier) {
    std::string named;
    for (const auto& [asked, topic] : asked_for) named += (named.empty() ? "" : ", ") + topic;
    LX_WARN(kLogTarget, "[Runtime] Looking further back for the rows missing from the history of " + named +
                            " failed; the history holds the rows found: " + earlier.error().to_string());
    co_return out;
  }
  for (auto& [k, rows] : *earlier) {
    const auto key = asked_for.find(k);
    if (key != asked_for.end()) put_before(out[key->second], std::move(rows));
  }
  co_return out;
}

}  // namespace orvane::runtime::live

namespace orvane::runtime {

using namespace live;
using datasource::DatasourceTopicHijacker;

Async<std::pair<std::vector<std::string>, datasource::TopicMap>> Runtime::retrieve_resync_data(const RuntimeConfig& config,
                                                                                   std::uint16_t data_count,
                                                                                   datasource::RestOptions rest) {
  const strategy::LiveStrategyParams* p = config.live_params();
  if (!config.is_live() || p == nullptr)
    co_return lx_core::fail("[Runtime] Failed to retrieve historical data for resync");
  const UtcDateTime end = now_to_second();
  auto request_topics = series_history_asks(p->datasource_topics, data_count, end);
  if (!request_topics) co_return error_of(request_topics);
  std::vector<std::string> topics = p->candle_topics;
  topics.insert(topics.end(), p->datasource_topics.begin(), p->datasource_topics.end());
  datasource::TopicMap m;
  for (const auto& t : p->candle_topics) m.try_emplace(cut_at(t, "|Normalized"));
  for (const auto& t : p->datasource_topics) m.try_emplace(DatasourceTopicHijacker::recreate_paginateless_topic(t));
  if (!p->candle_topics.empty()) {
    std::vector<std::string> candle_topics;
    for (const auto& t : p->candle_topics) candle_topics.push_back(t + "|Normalized");
    auto got = co_await datasource::DataSourceClient::retrieve_historical_candles(p->api_key, p->api_secret,
                                                                                  candle_topics, data_count, end, rest);
    if (!got) co_return lx_core::fail(got.error().to_string());
    for (auto& [k, rows] : *got) {
      auto it = m.find(cut_at(k, "|Normalized"));
      if (it != m.end()) it->second.insert(it->second.end(), rows.begin(), rows.end());
    }
  }
  {
    auto got = co_await fetch_series_history(*p, *request_topics, data_count, end, rest);
    if (!got) co_return lx_core::fail(got.error().to_string());
    for (auto& [k, rows] : *got) {
      auto it = m.find(k);
      if (it != m.end()) it->second.insert(it->second.end(), rows.begin(), rows.end());
    }
  }
  keep_histories(m, data_count, end);
  LX_INFO(kLogTarget, "[Runtime] Retrieved requested data count.");
  std::pair<std::vector<std::string>, datasource::TopicMap> out(std::move(topics), std::move(m));
  co_return out;
}

Async<datasource::TopicMap> Runtime::retrieve_specific_resync(const RuntimeConfig& config, std::string topic,
                                                  datasource::RestOptions rest) {
  const UtcDateTime now = now_to_second();
  const strategy::LiveStrategyParams* p = config.live_params();
  if (!config.is_live() || p == nullptr)
    co_return lx_core::fail("[Runtime] Failed to retrieve historical data for resync");
  datasource::TopicMap d;
  d.try_emplace(topic);
  const std::vector<std::string> topics{topic};
  if (cut_at(topic, "-") == "candles") {
    auto got = co_await datasource::DataSourceClient::retrieve_historical_candles(p->api_key, p->api_secret, topics,
                                                                                  p->data_count, now, rest);
    if (!got) co_return lx_core::fail(got.error().to_string());
    for (auto& [k, rows] : *got) {
      auto it = d.find(cut_at(k, "|Normalized"));
      if (it != d.end()) it->second.insert(it->second.end(), rows.begin(), rows.end());
    }
  } else {
    auto asks = series_history_asks(topics, p->data_count, now);
    if (!asks) co_return error_of(asks);
    auto got = co_await fetch_series_history(*p, *asks, p->data_count, now, rest);
    if (!got) co_return lx_core::fail(got.error().to_string());
    for (auto& [k, rows] : *got) {
      auto it = d.find(k);
      if (it != d.end()) it->second.insert(it->second.end(), rows.begin(), rows.end());
    }
  }
  keep_histories(d, p->data_count, now);
  LX_INFO(kLogTarget, "[Runtime] Successfully resync'd data map for [\"" + topic + "\"]");
  co_return d;
}

}  // namespace orvane::runtime
