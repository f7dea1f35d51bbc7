#pragma once
// The manager runtime: a live runtime over every account of an
// exchange-keys file, without a data feed. Its strategy engine (a
// ManagerStrategy over an exchange trader) serves one call at a time, in the
// order they come, through its call queue; everything reaches it through
// `strategy_request_fn`, under a live run's time limits and texts (a call
// waits `request_timeout` for its turn at the most, and one begun as long
// again for its answer). A run calls the handler's on_init, forwards
// exchange order updates to the engine and then to on_order_update, hands
// active-order lists to on_active_order_interval, logs a heartbeat, and ends
// at an interrupt or a shutdown message with an empty Performance, or with
// an error. Order updates that come while no run goes on (those of an order
// placed through the request function before start()) wait for the next
// run, which hands them over after on_init.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvane/runtime/runtime.hpp"

namespace orvane::manager_runtime {

namespace entities = lx_core::domain::exchanges::entities;
using lx_core::Unit;
using runtime::Async;
using runtime::Performance;
using runtime::StrategyRequestFn;

inline constexpr std::string_view kLogTarget = "orvane::manager_runtime";

struct ManagerRuntimeConfig {
  std::string exchange_keys_path;
  std::uint64_t active_order_interval = 0;  // seconds, at least 1
};

// The handler object's methods. An empty callback counts as one that
// succeeds. A run calls on_init, on_order_update and
// on_active_order_interval; the others are for the caller's own use.
struct ManagerRuntimeHandler {
  using Fn = StrategyRequestFn;
  std::function<Async<Unit>()> on_init;
  std::function<Async<Unit>(entities::UnifiedOrderUpdate)> on_order_update;
  // Several waiting updates at once, as the live runtime's handler takes
  // them; when empty, on_order_update is called once per update.
  std::function<Async<std::size_t>(std::shared_ptr<runtime::OrderUpdateRun>, std::size_t)> on_order_updates;
  std::function<Async<Unit>(Fn)> on_backtest_complete;
  std::function<Async<Unit>(std::vector<trader::ActiveOrder>)> on_active_order_interval;
  std::function<Async<Unit>(Fn, std::string, datasource::Rows)> on_datasource_interval;
  std::function<Async<Unit>(Fn, std::string, entities::CurrencyPair)> on_candle_closed;
  std::function<Async<Unit>(std::string, std::string)> set_param;
  std::function<Async<Unit>(std::vector<std::string>, std::uint16_t, datasource::TopicMap)> initialize_ringbuffer;
  std::function<Async<Unit>(std::vector<std::string>, std::uint16_t, datasource::TopicMap)> initialize_split_ringbuffer;
  std::function<Async<Unit>(std::string, datasource::Rows)> update_ringbuffer;
  std::function<Async<Unit>(std::string, datasource::Rows)> update_split_ringbuffer;
  std::function<Async<std::vector<bool>>(std::vector<std::string>, datasource::TopicMap)> resync_ringbuffer;
  std::function<Async<std::vector<bool>>(std::vector<std::string>, datasource::TopicMap)> resync_split_ringbuffer;
  std::function<lx_core::Res<Unit>()> on_shutdown;
};

// The engine with the trader's two subscriptions, taken before the engine's
// init.
struct ManagerEngine {
  std::unique_ptr<strategy::StatefulStrategy> engine;
  trader::OrderUpdateReceiver order_updates;
  trader::ActiveOrderReceiver active_orders;
  // The trader's active-order refresh, asked for when updates were missed.
  trader::SignalSender refresh;
  // The trader's order streams: each run starts them (again) and stops them
  // when it ends.
  trader::exchange_trader::OrderStreams streams;
};
using ManagerEngineFactory = std::function<Async<ManagerEngine>(std::vector<entities::ExchangeCredentials>,
                                                                const ManagerRuntimeConfig&)>;

struct ManagerRuntimeOptions {
  std::chrono::milliseconds request_timeout = runtime::kCallLimit;
  std::chrono::milliseconds heartbeat_period{3'600'000};
  std::chrono::milliseconds config_refresh_period{10'000};
  // Watch SIGINT and SIGTERM during a run (a binding that watches them
  // itself calls `interrupt` instead).
  bool watch_stop_signals = true;
  // Empty: an exchange trader over the keys (ExchangeTrader::manager_new
  // with `trader_seams`) inside a ManagerStrategy.
  ManagerEngineFactory make_engine;
  trader::exchange_trader::Seams trader_seams;
};

// The label of a manager's records (lx_core::log::RunScope): its keys file,
// which tells the managers of one process apart, however many share a
// market.
std::shared_ptr<const std::string> run_label(const ManagerRuntimeConfig& config);

class ManagerRuntime {
 public:
  class State;

  // Fails with "active_order_interval must be at least 1 second" (before the
  // file is read), the keys-file errors, the trader's and the engine's.
  static Async<std::shared_ptr<ManagerRuntime>> create(ManagerRuntimeConfig config, ManagerRuntimeHandler handler,
                                                       ManagerRuntimeOptions options = {});
  ~ManagerRuntime();
  ManagerRuntime(const ManagerRuntime&) = delete;
  ManagerRuntime& operator=(const ManagerRuntime&) = delete;

  const ManagerRuntimeConfig& config() const noexcept;
  const ManagerRuntimeHandler& handler() const noexcept;
  const StrategyRequestFn& strategy_request_fn() const noexcept;
  // run_label(config()): every record of its work carries it.
  const std::shared_ptr<const std::string>& label() const noexcept;

  // One run. However it ends (returned, failed or cancelled), its tasks
  // and the trader's order streams have ended when it completes; the next
  // run starts the streams again. Each order update reaches one run, and
  // none is lost between runs: those the previous run did not take (sent
  // after the last one its stop handed over, or since construction) go to
  // this one, after on_init; those sent after the last one this run's stop
  // hands over wait for the next.
  Async<Performance> start();
  // Ends the current run as the signal `signum` does (SIGINT or SIGTERM);
  // nothing without a run.
  void interrupt(int signum = SIGINT);

 private:
  static Async<std::shared_ptr<ManagerRuntime>> create_labelled(ManagerRuntimeConfig config,
                                                                ManagerRuntimeHandler handler,
                                                                ManagerRuntimeOptions options,
                                                                std::shared_ptr<const std::string> label);
  explicit ManagerRuntime(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace orvane::manager_runtime
