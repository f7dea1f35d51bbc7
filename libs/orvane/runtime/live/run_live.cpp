// The live branch of a run: its warm-up, then the run's live tasks and the
// live data loop (their parts beside it).

#include <optional>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "orvane/datasource/topic.hpp"
#include "orvane/runtime/run_impl.hpp"
#include "orvane/runtime/state.hpp"
#include "orvane/runtime/live/history.hpp"
#include "orvane/runtime/live/resync.hpp"
#include "orvane/runtime/live/stream_loop.hpp"

namespace orvane::runtime {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace live;
using datasource::DatasourceTopicHijacker;

namespace {

// The warm-up's rows, up to `start`: the latest `data_count` candles of
// each candle topic and each series' history, the histories cut to that
// count. A failure ends start() with it, its report: the records are debug
// ones; a failure of the series' questions asks the runtime's shutdown
// first.
Async<datasource::TopicMap> fetch_warm_up(Runtime& rt, const strategy::LiveStrategyParams& p, const UtcDateTime& start) {
  const auto& rest = rt.options().rest;
  auto series_asks = series_history_asks(p.datasource_topics, p.data_count, start);
  if (!series_asks) {
    LX_DEBUG(kLogTarget, "Failed to hijack topics: " + series_asks.error().to_string());
    (void)co_await rt.shutdown();
    co_return error_of(series_asks);
  }
  datasource::TopicMap data;
  if (!p.candle_topics.empty()) {
    std::vector<std::string> marked;
    for (const auto& t : p.candle_topics) marked.push_back(t + "|Normalized");
    auto got = co_await datasource::DataSourceClient::retrieve_historical_candles(p.api_key, p.api_secret, marked,
                                                                                  p.data_count, start, rest);
    if (!got) co_return error_of(got);
    for (auto& [k, rows] : *got) data[cut_at(k, "|")] = std::move(rows);
  }
  {
    auto got = co_await fetch_series_history(p, *series_asks, p.data_count, start, rest);
    if (!got) {
      LX_DEBUG(kLogTarget, "Failed to fetch historical data: " + got.error().to_string());
      (void)co_await rt.shutdown();
      co_return lx_core::fail(got.error().to_string());
    }
    for (auto& [k, rows] : *got) data[k] = std::move(rows);
  }
  keep_histories(data, p.data_count, start);
  co_return data;
}

// A pair's price is its last close known, its history's included: priced
// from here on, not only from the first live candle.
asio::awaitable<void> price_pairs(Runtime& rt, const std::vector<std::string>& candle_topics,
                                  const datasource::TopicMap& data) {
  for (const auto& t : candle_topics) {
    const auto route = route_of(t + "|Normalized");  // as the stream names it
    const auto rows = data.find(t);
    if (!route || !prices_market(*route) || rows == data.end() || rows->second.empty()) continue;
    (void)co_await rt.strategy_update(rows->second.back(), *route->exchange, route->pair);
  }
}

// The warm-up's rows handed to the strategy's ring buffers; a handler's
// failure ends the run in its warm-up.
Async<Unit> hand_over_warm_up(const RuntimeHandler& h, std::vector<std::string> topics, std::uint16_t data_count,
                              datasource::TopicMap data) {
  if (h.initialize_ringbuffer) {
    auto r = co_await h.initialize_ringbuffer(topics, data_count, data);
    if (!r) co_return detail::ended_in_warm_up(h, r.error());
  }
  if (h.initialize_split_ringbuffer) {
    auto r = co_await h.initialize_split_ringbuffer(std::move(topics), data_count, std::move(data));
    if (!r) co_return detail::ended_in_warm_up(h, r.error());
  }
  co_return Unit{};
}

// The run's live tasks: the periodic resynchronisation when configured, and
// the order updates and the active-order intervals handed to the strategy,
// each telling its end on its notice (`a_tx`, `b_tx`; a notice no task
// takes stays with the caller).
void spawn_live_tasks(Runtime& rt, Run& run, const std::shared_ptr<const ResyncPlace>& resync,
                      std::optional<trader::OrderUpdateReceiver> updates, Notice& a_tx, Notice& b_tx) {
  const strategy::LiveStrategyParams& p = *rt.config().live_params();
  const RuntimeHandler& h = rt.handler();
  auto& state = *rt.state();
  if (p.periodic_resync)
    spawn_run_task(run.impl(),
                   periodic_resync_task(resync, rt.strategy_request_fn(), rt.options().limits.resync_period));
  if (updates) {
    // It goes on past a stop: what waits then reaches the strategy before
    // the run ends.
    auto drain = std::make_shared<RunDrain>();
    // An order's end leaves the kept-orders file once the strategy has had it.
    drain->told = [streams = state.order_streams](const entities::UnifiedOrderUpdate& u) { streams.told(u); };
    spawn_drained_task(run.impl(), drain,
                       live_order_update_task(std::move(*updates), rt.strategy_request_fn(), h.on_order_update,
                                              std::move(a_tx), rt.config().is_live(), kLogTarget, false,
                                              state.refresh, h.on_order_updates, drain));
  }
  if (state.active_order_rx)
    spawn_run_task(run.impl(), active_order_task(state.active_order_rx->resubscribe(), h.on_active_order_interval,
                                                 rt.strategy_request_fn(), std::move(b_tx), state.data_map_lock,
                                                 rt.options().limits.handler_timeout));
}

// Whether the run's stop reached `stopping` (a stop the receiver lagged
// behind counts).
bool stop_seen(std::optional<lx_core::sync::BroadcastReceiver<Unit>>& stopping) {
  if (!stopping) return false;
  auto seen = stopping->try_recv();
  return seen || seen.error().kind == lx_core::sync::RecvError::Kind::Lagged;
}

}  // namespace

Async<Performance> run_live(Runtime& rt, Run& run, std::optional<trader::OrderUpdateReceiver> updates) {
  const strategy::LiveStrategyParams& p = *rt.config().live_params();
  const RuntimeHandler& h = rt.handler();
  const auto& rest = rt.options().rest;
  LX_INFO(kLogTarget, "[Runtime] retrieving requested " + std::to_string(p.data_count) + " datacount data.");

  auto fetched = co_await fetch_warm_up(rt, p, now_to_second());
  if (!fetched) co_return error_of(fetched);
  datasource::TopicMap data = std::move(fetched).value();
  LX_INFO(kLogTarget, "[Runtime] Successfully retrieved and inserted requested data with data count.");
  co_await price_pairs(rt, p.candle_topics, data);
  std::vector<std::string> topics = p.candle_topics;
  for (const auto& t : p.datasource_topics) topics.push_back(DatasourceTopicHijacker::recreate_paginateless_topic(t));
  // The stream goes on from the newest row of this history.
  auto delivered = std::make_shared<DeliveredRows>(topics);
  delivered->advance(data);
  auto handed = co_await hand_over_warm_up(h, std::move(topics), p.data_count, std::move(data));
  if (!handed) co_return error_of(handed);

  auto& state = *rt.state();
  // A stop ends the engine, and with it the trader's channels, while the
  // run's own shutdown signal may still be on its way: the stop itself is
  // on this channel before any of that, so a closure it caused is told from
  // a real one here.
  std::optional<lx_core::sync::BroadcastReceiver<Unit>> stopping;
  if (state.shutdown_rx) stopping = state.shutdown_rx->rx.resubscribe();
  auto resync = std::make_shared<const ResyncPlace>(ResyncPlace{rt.config(), h, rest, state.data_map_lock, delivered,
                                                                std::make_shared<CatchUp>(), StreamTopics(p),
                                                                rt.options().limits.handler_timeout});
  // A resynchronisation the strategy asks for aligns with this run's data
  // loop while it runs.
  state.live_resync->set(resync);
  struct Unpublish {
    LiveResync& live;
    ~Unpublish() { live.set(nullptr); }
  } unpublish{*state.live_resync};
  auto [a_tx, a_rx] = lx_core::sync::oneshot<lx_core::Res<Performance>>();
  auto [b_tx, b_rx] = lx_core::sync::oneshot<lx_core::Res<Performance>>();
  spawn_live_tasks(rt, run, resync, std::move(updates), a_tx, b_tx);

  auto raced = co_await (run.wait_shutdown() || live_data_loop(rt, resync) || a_rx.recv() || b_rx.recv());
  const bool stopped = stop_seen(stopping);
  if (raced.index() == 0 || run.shutdown_requested() || stopped) {
    LX_INFO(kLogTarget, "Shutting down runtime...");
    co_return performance_placeholder();
  }
  if (raced.index() == 1) co_return std::move(std::get<1>(raced));
  auto& notice = raced.index() == 2 ? std::get<2>(raced) : std::get<3>(raced);
  if (!notice) co_return lx_core::fail(notice.error().to_string());
  co_return std::move(notice).value();
}

}  // namespace orvane::runtime
