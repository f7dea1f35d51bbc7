// The checks of a backtest's window: before any request, that the data
// service can hold it and its paging bring it; once the rows are chosen,
// that every topic has rows in it (a candle topic's shortfall warned of),
// and a history the data service could not be asked to fill warned of.

#include <algorithm>
#include <chrono>
#include <unordered_set>
#include <utility>

#include "lx_core/log/log.hpp"
#include "orvane/datasource/client.hpp"
#include "orvane/datasource/topic.hpp"
#include "orvane/runtime/backtest/rows.hpp"
#include "orvane/runtime/backtest/setup_stages.hpp"
#include "orvane/runtime/row_order.hpp"

namespace orvane::runtime::setup {
namespace {

using datasource::DataSourceClient;
using lx_core::utils::time::UtcDateTime;

constexpr std::string_view kTarget = "orvane::runtime";
// The rows one topic's paging may bring: about nineteen years of one-minute
// bars.
constexpr std::int64_t kMaxWindowRows = static_cast<std::int64_t>(datasource::kMaxPagesPerTopic) * 1000;

lx_core::Error fail(std::string message) { return lx_core::Error(std::move(message)); }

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

// Per topic of the rows played: how many, and the first.
class FoundRows {
 public:
  explicit FoundRows(const TaggedRows& rows) : rows_(rows), found_(rows.topics().size(), {0, 0}) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      auto& [count, first] = found_[rows.items()[i].topic];
      if (count++ == 0) first = i;
    }
  }

  // How many rows of `key` are played, and the first; none: (0, 0).
  std::pair<std::size_t, std::size_t> of(const std::string& key) const {
    const auto& topics = rows_.topics();
    const auto it = std::find(topics.begin(), topics.end(), key);
    return it == topics.end() ? std::make_pair(std::size_t{0}, std::size_t{0})
                              : found_[static_cast<std::size_t>(it - topics.begin())];
  }

 private:
  const TaggedRows& rows_;
  std::vector<std::pair<std::size_t, std::size_t>> found_;
};

// The error of a candle topic with no candle in the window: no whole candle
// fits it, the data service could not be asked, or what the service holds.
Task<std::string> no_candles_text(const Params& p, const std::string& topic, const std::string& window,
                                  const CacheLacks& lacks, const BacktestSetupOptions& options) {
  const std::int64_t start_ms = datasource::to_millis(p.start_date);
  const std::int64_t end_ms = datasource::to_millis(p.end_date);
  std::string text = "No candles of " + topic + " in the backtest window " + window;
  if (auto none_fits = no_whole_candle_text(topic, start_ms, end_ms)) {
    text += *none_fits;
  } else if (auto unasked = lacks.unasked.find(topic); unasked != lacks.unasked.end()) {
    text += unasked_text(unasked->second);
  } else {
    text += co_await held_candles_text(p, topic, options);
  }
  co_return text;
}

// A candle topic of a fixed bar length whose `count` candles in the window,
// the first `first`, are fewer than the window holds up to `asked_end_ms`:
// warned of once, saying why.
void warn_short_candles(const Params& p, const std::string& topic, const std::string& window,
                        std::int64_t asked_end_ms, std::size_t count, const rows::RowView& first,
                        const CacheLacks& lacks) {
  const std::int64_t start_ms = datasource::to_millis(p.start_date);
  const std::int64_t end_ms = datasource::to_millis(p.end_date);
  const std::int64_t bar = bar_millis_or_zero(topic);
  auto interval = datasource::parse_topic_interval(topic);
  if (!interval || *interval == lx_core::domain::exchanges::entities::Interval::OneMonth || bar <= 0) return;
  auto s = row_start_time(first);
  auto e = row_end_time(first);
  if (!s || !e || *e <= static_cast<std::uint64_t>(*s) || *e - static_cast<std::uint64_t>(*s) >
                                                            static_cast<std::uint64_t>(bar))
    return;
  const std::int64_t length = static_cast<std::int64_t>(*e) - *s;
  const std::int64_t by_now = window_candles(*s, length, bar, start_ms, end_ms);
  const std::int64_t expected = std::max(by_now, window_candles(*s, length, bar, start_ms, asked_end_ms));
  const auto have = static_cast<std::int64_t>(count);
  if (have >= expected) return;
  const auto lacked = lacks.rows.find(topic);
  const std::int64_t cache = lacked == lacks.rows.end() ? 0 : static_cast<std::int64_t>(lacked->second);
  LX_WARN(kTarget, "Only " + std::to_string(count) + " of the " + std::to_string(expected) + " candles of " + topic +
                       " in the backtest window " + window + " are available (" +
                       shortfall_text(have, expected, expected - by_now, cache, lacks.repeated.contains(topic)) +
                       "); the backtest plays those");
}

// The error of a data series with no row in the window: the data service
// could not be asked, or the latest row it gave before the window.
std::string no_series_rows_text(const std::string& key, const std::string& window, const CacheLacks& lacks,
                                const BacktestData& data) {
  std::string text = "No rows of " + key + " in the backtest window " + window;
  if (auto unasked = lacks.unasked.find(key); unasked != lacks.unasked.end()) {
    text += unasked_text(unasked->second);
  } else if (auto warm = data.datacount.find(key); warm != data.datacount.end() && !warm->second.empty()) {
    if (auto s = row_start_time(warm->second.view(warm->second.size() - 1))) {
      text += ": the data service's latest row of this topic before the window starts at " + time_text(*s);
    }
  }
  return text;
}

}  // namespace

std::string window_text(const Params& p) {
  return lx_core::utils::time::format_rfc3339_millis(p.start_date) + " .. " +
         lx_core::utils::time::format_rfc3339_millis(p.end_date);
}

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

Task<lx_core::Res<void>> check_window_rows(const Params& p, const std::string& window, std::int64_t asked_end_ms,
                                           const CacheLacks& lacks, const BacktestData& data,
                                           const BacktestSetupOptions& options) {
  const FoundRows found(data.rows);
  std::unordered_set<std::string> seen;
  for (const auto& topic : p.candle_topics) {
    if (!seen.insert(topic).second) continue;
    const auto [count, first] = found.of(topic);
    if (count == 0) {
      std::string text = co_await no_candles_text(p, topic, window, lacks, options);
      co_return lx_core::err(fail(std::move(text)));
    }
    warn_short_candles(p, topic, window, asked_end_ms, count, data.rows.view(first), lacks);
  }
  for (const auto& t : p.datasource_topics) {
    const std::string key = paginateless(t);
    if (!seen.insert(key).second || found.of(key).first != 0) continue;
    co_return lx_core::err(fail(no_series_rows_text(key, window, lacks, data)));
  }
  co_return lx_core::Res<void>{};
}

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

}  // namespace orvane::runtime::setup
