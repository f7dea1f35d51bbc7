// Resynchronisation of a live run's data: the run's own (after a
// reconnection, periodic) and those the strategy asks for.

#include "orvane/runtime/live/resync.hpp"

#include <optional>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orvane/runtime/run_impl.hpp"
#include "orvane/runtime/state.hpp"
#include "orvane/runtime/live/hand_over.hpp"
#include "orvane/runtime/live/handler_limit.hpp"
#include "orvane/runtime/live/history.hpp"
#include "orvane/runtime/row_order.hpp"

namespace orvane::runtime::live {

namespace asio = boost::asio;

namespace {

// The service's history of a data series up to `last` (the end of a row
// handed over), oldest first: its last data_count rows closed by then, as a
// history at that time holds them (holes before it looked past). Asked as a
// gap's rows are: the data loop waits for it.
Async<datasource::Rows> series_history_up_to(const strategy::LiveStrategyParams& p, datasource::RestOptions rest, const RowRoute& route,
                                 std::int64_t last) {
  rest.request_timeout = std::min<std::chrono::nanoseconds>(rest.request_timeout, kGapFetchTimeout);
  const UtcDateTime end{std::chrono::milliseconds(last)};
  auto asks = series_history_asks({cut_at(route.stream_topic, "|Normalized")}, p.data_count, end);
  if (!asks) co_return error_of(asks);
  auto got = co_await fetch_series_history(p, *asks, p.data_count, end, rest);
  if (!got) co_return error_of(got);
  datasource::Rows rows;
  if (auto it = got->find(route.key); it != got->end()) rows = std::move(it->second);
  if (auto sorted = sort_rows_by_end_time(rows); !sorted) co_return error_of(sorted);
  keep_last_closed(rows, p.data_count, last);
  co_return rows;
}

// The service's history of each topic the strategy is further behind than
// `fetched` reaches back: the topic's last data_count rows up to the newest
// handed over.
Async<datasource::TopicMap> history_behind(const ResyncPlace& at, const datasource::TopicMap& fetched) {
  const strategy::LiveStrategyParams& p = *at.config.live_params();
  datasource::TopicMap out;
  for (const auto& [key, last] : topics_behind(fetched, *at.delivered)) {
    auto it = at.topics.by_key.find(key);
    const auto start = at.delivered->last_start(key);
    if (it == at.topics.by_key.end() || !start || *start >= last) continue;
    auto route = route_of(it->second);
    if (!route) continue;
    const std::int64_t bar = last - *start;
    lx_core::Res<datasource::Rows> rows = datasource::Rows{};
    if (route->series)
      rows = co_await series_history_up_to(p, at.rest, *route, last);
    else
      rows = co_await fetch_gap(p, at.rest, *route, last - bar * p.data_count, last, bar);
    if (!rows) co_return lx_core::fail("the history of " + key + " up to the rows handed over: " + rows.error().to_string());
    out.emplace(key, std::move(rows).value());
  }
  co_return out;
}

Async<Unit> split_resync(std::function<Async<std::vector<bool>>(std::vector<std::string>, datasource::TopicMap)> f,
                         std::vector<std::string> topics, datasource::TopicMap map, std::shared_ptr<lx_core::Res<Unit>> outcome) {
  auto r = co_await f(std::move(topics), std::move(map));
  if (!r) *outcome = error_of(r);
  co_return Unit{};
}

}  // namespace

// Puts a resynchronisation's rows (`fetched`, of `topics`) in place of the
// strategy's data map, between rows (holding the data-map gate): aligned
// with what the strategy was handed (align_to_delivered), so that it holds
// no row twice and misses none, then (`split`) the split ring buffers
// resynchronised from that map, then `then` (a handler of the
// resynchronisation). Each of the strategy's calls is awaited up to the
// handlers' time limit: past it, it is left to run and the rows go on. The
// fetched rows newer than those handed over wait for the data loop, which
// is rung once the gate is given back.
Async<Unit> place_resync(const ResyncPlace& at, std::vector<std::string> topics, datasource::TopicMap fetched, bool split,
                         const std::function<Async<Unit>()>& then) {
  const RuntimeHandler& h = at.handler;
  co_await at.gate->lock();
  {
    GateHeld held{*at.gate};
    auto history = co_await history_behind(at, fetched);
    if (!history) co_return error_of(history);
    auto own = co_await read_own_map(h.retrieve_data_map, at.limit);
    // The run ended meanwhile: its strategy takes no more rows.
    if (!own && is_run_ended(own.error())) co_return Unit{};
    if (!own)
      LX_WARN(kLogTarget, "[Runtime] The strategy's data map could not be read (" + own.error().to_string() +
                              "): the resynchronised map holds the data service's rows alone");
    datasource::TopicMap ahead;
    align_to_delivered(fetched, own ? *own : datasource::TopicMap{}, *at.delivered, &ahead, *history);
    if (h.replace_data_map) {
      auto r = h.replace_data_map(fetched);
      if (!r) co_return lx_core::Err<lx_core::Error>{r.error()};
    }
    at.catch_up->rows.add(std::move(ahead));
    // The answers tell nothing more: the new map holds no row the strategy
    // was not handed.
    if (split && h.resync_split_ringbuffer) {
      auto outcome = std::make_shared<lx_core::Res<Unit>>(Unit{});
      auto call = split_resync(h.resync_split_ringbuffer, std::move(topics), std::move(fetched), outcome);
      std::string name = "resync_split_ringbuffer";  // named: see deliver_row
      (void)co_await handler_within(std::move(name), std::move(call), at.limit);
      if (!*outcome) co_return *outcome;
    }
    if (then) {
      at.gate->handler_started();
      auto r = co_await then();
      if (!r) co_return r;
    }
  }
  at.catch_up->ring();
  co_return Unit{};
}

namespace {

Async<Unit> periodic_handler(const RuntimeHandler& h, StrategyRequestFn fn) {
  auto r = co_await detail::call_unit(h.on_periodic_resync, std::move(fn));
  if (!r) LX_INFO(kLogTarget, "Failed periodic resync " + r.error().to_string());
  co_return Unit{};
}

}  // namespace

asio::awaitable<void> periodic_resync_task(std::shared_ptr<const ResyncPlace> at, StrategyRequestFn fn,
                                           std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto& h = at->handler;
  const std::function<Async<Unit>()> then = [&h, &fn, limit = at->limit]() -> Async<Unit> {
    std::string name = "on_periodic_resync";  // named: see deliver_row
    (void)co_await handler_within(std::move(name), periodic_handler(h, fn), limit);
    co_return Unit{};
  };
  for (;;) {
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
    LX_INFO(kLogTarget, "[periodic_resync] Resyncing data map!");
    auto fetched =
        co_await Runtime::retrieve_resync_data(at->config, at->config.live_params()->data_count, at->rest);
    if (!fetched) {
      LX_WARN(kLogTarget, "[periodic_resync] Skipped: " + fetched.error().to_string());
      continue;
    }
    auto placed = co_await place_resync(*at, std::move(fetched->first), std::move(fetched->second), false, then);
    if (!placed) LX_WARN(kLogTarget, "[periodic_resync] Skipped: " + placed.error().to_string());
  }
}

}  // namespace orvane::runtime::live

namespace orvane::runtime {

using namespace live;

Async<Unit> place_asked_resync(const LiveResync& live, AsyncLock* gate, const AskedResyncCalls& calls,
                               std::string topic, datasource::TopicMap fetched) {
  auto fail = [](const std::string& why) { return lx_core::fail("Failed to resync data_map: " + why); };
  // Between rows; inside the handler of one, should the handler be the one
  // asking.
  std::optional<AsyncLock::Entry> entry;
  if (gate != nullptr) entry = co_await gate->enter_asked();
  struct Leave {
    AsyncLock* gate;
    std::optional<AsyncLock::Entry> entry;
    ~Leave() {
      if (entry) gate->leave(*entry);
    }
  } leave{gate, entry};
  const auto at = live.get();
  lx_core::Res<datasource::TopicMap> own = datasource::TopicMap{};
  if (at) {
    own = co_await read_own_map(calls.retrieve_data_map, at->limit);
  } else if (calls.retrieve_data_map) {
    own = calls.retrieve_data_map();
  }
  if (!own) co_return fail(own.error().to_string());
  if (!own->contains(topic)) co_return fail("topic " + topic + " is not in the data map");
  for (auto it = fetched.begin(); it != fetched.end();) it = it->first == topic ? std::next(it) : fetched.erase(it);
  datasource::TopicMap ahead;
  if (at) {
    auto history = co_await history_behind(*at, fetched);
    if (!history) co_return fail(history.error().to_string());
    align_to_delivered(fetched, *own, *at->delivered, &ahead, *history);
  } else {
    // No data loop runs: the strategy holds what it was handed.
    DeliveredRows held(std::vector<std::string>{topic});
    (void)held.advance(*own);
    align_to_delivered(fetched, *own, held);
  }
  if (calls.replace_data_map_topic) (void)calls.replace_data_map_topic(fetched, topic);
  if (calls.replace_split_data_map_topic) (void)calls.replace_split_data_map_topic(fetched, topic);
  if (at && !ahead.empty()) {
    at->catch_up->rows.add(std::move(ahead));
    at->catch_up->ring();
  }
  co_return Unit{};
}

}  // namespace orvane::runtime
