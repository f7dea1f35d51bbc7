// The hand-over of the stream's closed rows to the strategy
// (handle_stream_message), and the catch-up of the rows missing before them.

#include "orvane/runtime/live/hand_over.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "lx_core/fmt/debug.hpp"
#include "lx_core/utils/text.hpp"
#include "orvane/datasource/topic.hpp"
#include "orvane/runtime/candle_check.hpp"
#include "orvane/runtime/run_impl.hpp"
#include "orvane/runtime/state.hpp"
#include "orvane/runtime/live/handler_limit.hpp"
#include "orvane/runtime/live/history.hpp"
#include "orvane/runtime/row_order.hpp"

namespace orvane::runtime::live {

using datasource::DatasourceTopicHijacker;

namespace {

std::string time_text(std::int64_t ms) {
  return lx_core::utils::time::format_rfc3339_millis(UtcDateTime(std::chrono::milliseconds(ms)));
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Async<datasource::Rows> fetch_gap(const strategy::LiveStrategyParams& p, datasource::RestOptions rest, const RowRoute& route,
                      std::int64_t from, std::int64_t to, std::int64_t bar) {
  rest.request_timeout = std::min<std::chrono::nanoseconds>(rest.request_timeout, kGapFetchTimeout);
  lx_core::Res<datasource::TopicMap> got = datasource::TopicMap{};
  if (!route.series) {
    const std::int64_t count = std::clamp<std::int64_t>((to - from + bar - 1) / std::max<std::int64_t>(bar, 1), 1,
                                                        kMaxGapRows);
    const std::vector<std::string> topics{cut_at(route.stream_topic, "|Normalized") + "|Normalized"};
    const std::optional<UtcDateTime> end = UtcDateTime(std::chrono::milliseconds(to));
    got = co_await datasource::DataSourceClient::retrieve_historical_candles(
        p.api_key, p.api_secret, topics, static_cast<std::size_t>(count), end, rest);
  } else {
    auto h = DatasourceTopicHijacker::from_vec({cut_at(route.stream_topic, "|Normalized")});
    if (!h) co_return error_of(h);
    const auto first = std::max(from, to - kMaxGapRows * std::max<std::int64_t>(bar, 1));
    if (auto r = h->hijack_se(UtcDateTime(std::chrono::milliseconds(first)), UtcDateTime(std::chrono::milliseconds(to)));
        !r)
      co_return lx_core::Err<lx_core::Error>{r.error()};
    const auto topics = h->build_topics_normalized();
    got = co_await datasource::DataSourceClient::retrieve_historical_data(topics, p.api_key, p.api_secret, rest);
  }
  if (!got) co_return lx_core::fail(got.error().to_string());
  datasource::Rows rows;
  for (auto& [k, page] : *got)
    for (auto& row : page)
      if (auto span = row_span(row); !span || (span->end > from && span->end <= to)) rows.push_back(std::move(row));
  if (auto sorted = sort_rows_by_end_time(rows); !sorted) co_return lx_core::Err<lx_core::Error>{sorted.error()};
  co_return rows;
}

namespace {

// Whether `row` is not a candle (of a candle topic) or ends before it starts
// (of a data series): then it is skipped, with a warning naming the topic,
// its start and the field.
bool broken_row(const RowRoute& route, const datasource::Row& row) {
  auto fault = route.series ? series_fault(row) : candle_fault(row);
  if (!fault) return false;
  auto it = row.find("start_time");
  const std::optional<std::string_view> start =
      it == row.end() ? std::nullopt : std::optional<std::string_view>(it->second);
  LX_WARN(kLogTarget,
          (route.series ? series_fault_text(route.key, start, *fault) : candle_fault_text(route.key, start, *fault)) +
              "; it is skipped");
  return true;
}

// Whether a data-series row of `span` starts when the newest row handed
// over did: then it is skipped, with a warning naming the topic and start.
bool repeated_start(const RowRoute& route, const DeliveredRows& delivered, const datasource::Row& row, const RowSpan& span) {
  if (!route.series) return false;
  const auto start = delivered.last_start(route.key);
  if (!start || *start != span.start) return false;
  auto it = row.find("start_time");
  LX_WARN(kLogTarget, series_repeat_text(route.key, it == row.end() ? std::nullopt
                                                                    : std::optional<std::string_view>(it->second)));
  return true;
}

// One closed row to the strategy, as a backtest hands it over, in one step
// that holds the data-map gate: added to the ring buffers (from then on it
// counts as handed over: `delivered` moves to `span`), then (candles) the
// market update, then on_candle_closed or on_datasource_interval. A
// resynchronisation waits for the step and runs between rows; one the
// handler asks for goes in while the handler runs. A handler past the time
// limit is left to run on its own and the step ends, with a warning naming
// it. `rows` holds the one row.
Async<Unit> deliver_row(Runtime& rt, AsyncLock& gate, const RowRoute& route, datasource::Rows rows, DeliveredRows* delivered,
                        std::optional<RowSpan> span) {
  const RuntimeHandler& h = rt.handler();
  const StrategyRequestFn& fn = rt.strategy_request_fn();
  const auto limit = rt.options().limits.handler_timeout;
  co_await gate.lock();
  GateHeld held{gate};
  auto r1 = co_await detail::call_unit(h.update_ringbuffer, route.key, rows);
  if (!r1) co_return error_of(r1);
  bool split_handled = false;
  if (h.update_split_ringbuffer) {
    auto r2 = co_await h.update_split_ringbuffer(route.key, rows);
    if (!r2) co_return error_of(r2);
    split_handled = *r2;
  }
  if (delivered != nullptr && span) delivered->advance(route.key, *span);
  if (!route.series) {
    if (prices_market(route))
      (void)co_await rt.strategy_update(std::move(rows.front()), *route.exchange, route.pair);
    if (h.on_candle_closed) {
      gate.handler_started();
      // Named: GCC 12 destroys a temporary of a co_await expression twice.
      std::string name = "on_candle_closed of " + route.key;
      (void)co_await handler_within(std::move(name), h.on_candle_closed(fn, route.key, route.pair), limit);
    }
  } else if (!split_handled && h.on_datasource_interval) {
    gate.handler_started();
    std::string name = "on_datasource_interval of " + route.key;
    (void)co_await handler_within(std::move(name), h.on_datasource_interval(fn, route.key, std::move(rows)), limit);
  }
  co_return Unit{};
}

// Hands over one closed row of `route` unless the strategy holds it (or it
// repeats a series' start, or is broken: skipped with a warning); the
// strategy's time of the topic moves to it.
Async<Unit> hand_over_row(Runtime& rt, AsyncLock& gate, DeliveredRows* delivered, const RowRoute& route, datasource::Row row) {
  const auto span = delivered != nullptr ? row_span(row) : std::nullopt;
  if (span) {
    const auto last = delivered->last(route.key);
    if (last && span->end <= *last) {
      LX_DEBUG(kLogTarget, "[Runtime] Left out a row of " + route.key + " the strategy already holds, ending " +
                               time_text(span->end));
      co_return Unit{};
    }
    if (repeated_start(route, *delivered, row, *span)) co_return Unit{};
  }
  // A row that is not a candle (not a row) is skipped: the next one
  // follows it without a gap.
  if (broken_row(route, row)) {
    if (span) delivered->advance(route.key, *span);
    co_return Unit{};
  }
  // Named: GCC 12 destroys a temporary of a co_await expression twice.
  datasource::Rows alone(1, std::move(row));
  co_return co_await deliver_row(rt, gate, route, std::move(alone), delivered, span);
}

// The rows of one topic for a catch-up: those at hand (a frame's, or
// fetched by a resynchronisation), and whether rows missing before them are
// told when the service has none of them (a topic with none at hand is only
// looked up).
struct CatchUpTopic {
  RowRoute route;
  datasource::Rows rows;
};

// Completes the rows at hand of one topic with those missing before them
// (or, with none at hand, closed by `until` as the topic's interval says),
// fetched from the service; what is missing before a row at hand and cannot
// be fetched is told by one warning naming the topic and the missing span.
Async<datasource::Rows> complete_topic(const strategy::LiveStrategyParams& p, const datasource::RestOptions& rest,
                           const DeliveredRows& delivered, const RowRoute& route, datasource::Rows rows, std::int64_t until) {
  const auto last = delivered.last(route.key);
  if (!last) co_return rows;
  std::int64_t at = *last;
  std::int64_t to = *last;
  bool at_hand = false;
  for (const auto& row : rows) {
    const auto span = row_span(row);
    if (!span || span->end <= at) continue;
    at_hand = true;
    if (span->start > at) to = std::max(to, span->start);
    at = span->end;
  }
  std::int64_t bar = 0;
  if (const auto start = delivered.last_start(route.key)) bar = *last - *start;
  if (!at_hand && bar > 0 && *last + bar <= until) to = until;
  if (to <= *last) co_return rows;
  if (bar <= 0) bar = to - *last;
  auto fetched = co_await fetch_gap(p, rest, route, *last, to, bar);
  if (fetched) {
    // Rows at hand are kept; a fetched row adds what they lack.
    std::set<std::int64_t> ends;
    for (const auto& row : rows)
      if (auto span = row_span(row)) ends.insert(span->end);
    for (auto& row : *fetched) {
      const auto span = row_span(row);
      if (span && !ends.contains(span->end)) rows.push_back(std::move(row));
    }
    (void)sort_rows_by_end_time(rows);
  }
  if (!at_hand) co_return rows;
  std::vector<std::pair<std::int64_t, std::int64_t>> holes;
  at = *last;
  for (const auto& row : rows) {
    const auto span = row_span(row);
    if (!span || span->end <= at) continue;
    if (span->start > at) holes.emplace_back(at, span->start);
    at = span->end;
  }
  if (holes.empty()) co_return rows;
  std::string spans;
  for (const auto& [a, b] : holes) spans += (spans.empty() ? "" : ", ") + time_text(a) + " to " + time_text(b);
  const std::string why = fetched ? std::string("the data service has none of them")
                                  : "fetching them failed: " + fetched.error().to_string();
  LX_WARN(kLogTarget, "[Runtime] Rows of " + route.key + " missing from the data stream, from " + spans +
                          ", are not handed to the strategy: " + why);
  co_return rows;
}

// Hands over the rows of several topics that closed since the strategy's
// newest of each: those at hand, those missing before them and, of the
// other topics, those closed by `until`, fetched from the service; all of
// them merged in time order across topics, rows of one moment in the one
// order of topics, each once. Rows not closed by now are left for the
// stream.
Async<Unit> catch_up(Runtime& rt, AsyncLock& gate, DeliveredRows& delivered, std::vector<CatchUpTopic> topics,
                     std::int64_t until) {
  const strategy::LiveStrategyParams& p = *rt.config().live_params();
  const auto now = now_ms();
  until = std::min(until, now);
  datasource::TopicMap rows;
  std::map<std::string, const RowRoute*, std::less<>> routes;
  for (auto& t : topics) {
    (void)sort_rows_by_end_time(t.rows);  // rows without times keep their order
    std::erase_if(t.rows, [now](const datasource::Row& row) {
      const auto span = row_span(row);
      return span && span->end > now;
    });
    auto done = co_await complete_topic(p, rt.options().rest, delivered, t.route, std::move(t.rows), until);
    if (!done) co_return error_of(done);
    if (done->empty()) continue;
    rows[t.route.key] = std::move(done).value();
    routes.emplace(t.route.key, &t.route);
  }
  for (auto& [key, row] : merge_in_time_order(std::move(rows))) {
    auto r = co_await hand_over_row(rt, gate, &delivered, *routes.at(key), std::move(row));
    if (!r) co_return r;
  }
  co_return Unit{};
}

}  // namespace

Async<Unit> catch_up_from(Runtime& rt, AsyncLock& gate, DeliveredRows& delivered, const StreamTopics* run_topics,
                          const RowRoute& own, datasource::Rows own_rows, datasource::TopicMap others) {
  std::int64_t until = std::numeric_limits<std::int64_t>::min();
  auto newest = [&until](const datasource::Rows& rows) {
    for (const auto& row : rows)
      if (auto span = row_span(row)) until = std::max(until, span->end);
  };
  newest(own_rows);
  for (const auto& [key, rows] : others) newest(rows);
  std::vector<CatchUpTopic> topics;
  if (!own.key.empty()) topics.push_back(CatchUpTopic{own, std::move(own_rows)});
  if (run_topics != nullptr) {
    for (const auto& [key, stream_topic] : run_topics->by_key) {
      if (key == own.key) continue;
      auto route = route_of(stream_topic);
      if (!route) continue;
      auto it = others.find(key);
      topics.push_back(CatchUpTopic{std::move(*route), it == others.end() ? datasource::Rows{} : std::move(it->second)});
    }
  }
  co_return co_await catch_up(rt, gate, delivered, std::move(topics), until);
}

namespace {

// The closed rows of one frame. A frame of one row that follows the newest
// handed over goes straight to the strategy; a frame of several rows, or
// one after rows the stream left out, is a catch-up: with the other topics
// of the run (`run_topics`), in time order across them.
Async<Unit> deliver_rows(Runtime& rt, AsyncLock& gate, DeliveredRows* delivered, const StreamTopics* run_topics,
                         const RowRoute& route, datasource::Rows rows) {
  if (delivered == nullptr) {
    if (rows.size() > 1) (void)sort_rows_by_end_time(rows);
    for (auto& row : rows) {
      auto r = co_await hand_over_row(rt, gate, nullptr, route, std::move(row));
      if (!r) co_return r;
    }
    co_return Unit{};
  }
  if (rows.size() == 1) {
    const auto span = row_span(rows.front());
    const auto last = delivered->last(route.key);
    if (!span || !last || span->start <= *last)
      co_return co_await hand_over_row(rt, gate, delivered, route, std::move(rows.front()));
  }
  datasource::TopicMap none;
  co_return co_await catch_up_from(rt, gate, *delivered, run_topics, route, std::move(rows), std::move(none));
}

}  // namespace

}  // namespace orvane::runtime::live

namespace orvane::runtime {

using namespace live;
using lx_core::utils::text::split;

// One streamed message; an error ends the loop.
Async<Unit> handle_stream_message(Runtime& rt, AsyncLock& lock, std::string topic, datasource::Rows rows,
                                  DeliveredRows* delivered, const StreamTopics* run_topics) {
  const RuntimeHandler& h = rt.handler();
  const auto parts = split(topic, '-');
  if (parts[0] == "invalid_topic") {
    std::string err = "no reason given";
    if (!rows.empty()) {
      auto it = rows.front().find("error");
      if (it != rows.front().end()) err = lx_core::fmt::debug_string(it->second);
    }
    LX_ERROR(kLogTarget, "Received unsupported topic: " + err);
    co_return lx_core::fail("Unsupported topic");
  }
  if (parts[0] == "snapshot") {
    std::string joined;
    for (std::size_t i = 1; i < parts.size(); ++i) joined += parts[i];
    const std::string key = cut_at(joined, "|");
    LX_INFO(kLogTarget, "Received snapshot for " + key);
    co_await lock.lock();
    GateHeld held{lock};
    (void)co_await detail::call_unit(h.update_ringbuffer, key, rows);
    if (h.update_split_ringbuffer) (void)co_await h.update_split_ringbuffer(key, std::move(rows));
    co_return Unit{};
  }
  if (rows.empty()) co_return Unit{};
  bool series = parts[0] != "candles";
  std::optional<bool> confirmed;
  if (!series) {
    auto it = rows.front().find("confirm");
    if (it == rows.front().end())
      series = true;
    else
      confirmed = it->second != "false";
  }
  if (!series && (parts.size() < 4 || !pair_of(parts[2]))) {
    LX_WARN(kLogTarget, "[Runtime] Skipped a message of a malformed candle topic: " + topic);
    co_return Unit{};
  }
  if (!series && !*confirmed) {
    auto exchange = stream_exchange(parts[3]);
    if (!exchange) co_return Unit{};
    datasource::Row last = std::move(rows.back());
    (void)co_await rt.strategy_update(std::move(last), *exchange, *pair_of(parts[2]));
    co_return Unit{};
  }
  const auto route = route_of(topic, parts, series);
  co_return co_await deliver_rows(rt, lock, delivered, run_topics, *route, std::move(rows));
}

}  // namespace orvane::runtime
