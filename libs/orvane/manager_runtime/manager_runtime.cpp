#include "orvane/manager_runtime/manager_runtime.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "lx_core/runtime/labelled.hpp"
#include "lx_core/runtime/run_on.hpp"
#include "orvane/runtime/run_impl.hpp"
#include "orvane/runtime/state.hpp"
#include "orvane/strategy/manager_strategy.hpp"
#include "orvane/trader/exchange/exchange_trader.hpp"

namespace orvane::manager_runtime {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

class ManagerRuntime::State {
 public:
  ManagerRuntimeConfig config;
  // What its records carry (run_label).
  std::shared_ptr<const std::string> label;
  ManagerRuntimeHandler handler;
  ManagerRuntimeOptions options;
  std::shared_ptr<runtime::ShutdownRx> shutdown_rx;
  trader::OrderUpdateReceiver order_update_rx;
  trader::ActiveOrderReceiver active_order_rx;
  trader::SignalSender refresh;  // an active-order refresh, when updates were missed
  trader::exchange_trader::OrderStreams streams;
  StrategyRequestFn request_fn;
  // The engine's cell: a run ends once the calls the engine was serving as
  // it stopped are answered, as a live run does.
  std::shared_ptr<runtime::EngineCell> engine;

  // The interrupt of the run going on, if any.
  std::mutex run_mutex;
  std::optional<lx_core::sync::BroadcastSender<int>> run_interrupt;
  // Under `run_mutex`: the order updates waiting for the next run. A
  // receiver that paces the trader's senders, kept from construction on and
  // again from the end of each run, so that what comes while no run goes on
  // (the updates of an order placed through the trader before start(), a
  // confirmed cancel) is handed to the next run instead of lost.
  std::optional<trader::OrderUpdateReceiver> kept_updates;

  // The kept updates for a run beginning (a fresh receiver when another run
  // holds them).
  trader::OrderUpdateReceiver take_kept_updates() {
    std::lock_guard lock(run_mutex);
    std::optional<trader::OrderUpdateReceiver> kept;
    kept.swap(kept_updates);
    if (!kept) {
      kept = order_update_rx.resubscribe();
      kept->pace_senders();
    }
    return std::move(*kept);
  }
  // Keeps the updates sent from now on for the next run.
  void keep_updates_from_now() {
    trader::OrderUpdateReceiver fresh = order_update_rx.resubscribe();
    fresh.pace_senders();
    std::lock_guard lock(run_mutex);
    kept_updates = std::move(fresh);
  }

  // What a run's order-update task left as it ended: a receiver standing
  // after the last update the task took. Under `run_mutex`.
  struct RunRest {
    std::optional<trader::OrderUpdateReceiver> rx;
    bool over = false;  // the run's end has kept the next run's updates
  };
  void hand_on(RunRest& rest, trader::OrderUpdateReceiver rx) {
    rx.pace_senders();
    std::lock_guard lock(run_mutex);
    if (!rest.over) rest.rx = std::move(rx);
  }
  // The run's hand-over is over: the updates after those its task took wait
  // for the next run. Where the task has not ended (its hand-over overran
  // and was cut), those sent from now on do.
  void keep_rest(RunRest& rest) {
    {
      std::lock_guard lock(run_mutex);
      rest.over = true;
      if (rest.rx) {
        kept_updates = std::move(rest.rx);
        rest.rx.reset();
        return;
      }
    }
    keep_updates_from_now();
  }
};

namespace {

// The default engine: an exchange trader over the keys inside a
// ManagerStrategy, with the trader's subscriptions taken first. When a step
// fails the trader is dropped, which stops its tasks.
Async<ManagerEngine> default_engine(std::vector<entities::ExchangeCredentials> credentials,
                                    ManagerRuntimeConfig config, trader::exchange_trader::Seams seams,
                                    std::chrono::milliseconds refresh_period) {
  auto [refresh_tx, refresh_rx] = trader::signal_channel();
  auto made = co_await trader::ExchangeTrader::manager_new(std::move(credentials), config.exchange_keys_path,
                                                          lx_core::cache::make_in_memory_cache(1000),
                                                          config.active_order_interval, std::move(refresh_rx),
                                                          std::move(seams));
  if (!made) co_return lx_core::Err<lx_core::Error>{made.error()};
  std::unique_ptr<trader::ExchangeTrader> exchange_trader = std::move(made).value();
  ManagerEngine out;
  out.refresh = refresh_tx;
  out.streams = exchange_trader->order_streams();
  auto updates = co_await exchange_trader->subscribe_order_update(std::move(refresh_tx));
  if (!updates) co_return lx_core::Err<lx_core::Error>{updates.error()};
  out.order_updates = std::move(updates).value();
  auto active = co_await exchange_trader->subscribe_active_order_interval();
  if (!active) co_return lx_core::Err<lx_core::Error>{active.error()};
  out.active_orders = std::move(active).value();
  strategy::ManagerStrategyBuilder builder;
  builder.params(strategy::ManagerStrategyParams{config.active_order_interval, config.exchange_keys_path})
      .trader(std::move(exchange_trader))
      .refresh_period(refresh_period);
  auto engine = co_await builder.build();
  if (!engine) co_return lx_core::Err<lx_core::Error>{engine.error()};
  out.engine = std::move(engine).value();
  co_return out;
}

// Hands each active-order list to the handler; ends only with the error of
// a closed or lagging subscription.
Async<Performance> active_order_loop(trader::ActiveOrderReceiver rx,
                                     std::function<Async<Unit>(std::vector<trader::ActiveOrder>)> cb) {
  for (;;) {
    auto got = co_await rx.recv();
    if (!got) {
      const std::string text =
          "Active order interval channel from exchange has been closed unexpectedly: " + got.error().to_string();
      LX_ERROR(kLogTarget, text);
      co_return lx_core::fail(text);
    }
    if (cb) (void)co_await cb(std::move(got).value());
  }
}

}  // namespace

ManagerRuntime::ManagerRuntime(std::shared_ptr<State> state) : state_(std::move(state)) {}
ManagerRuntime::~ManagerRuntime() = default;

const ManagerRuntimeConfig& ManagerRuntime::config() const noexcept { return state_->config; }
const ManagerRuntimeHandler& ManagerRuntime::handler() const noexcept { return state_->handler; }
const StrategyRequestFn& ManagerRuntime::strategy_request_fn() const noexcept { return state_->request_fn; }

std::shared_ptr<const std::string> run_label(const ManagerRuntimeConfig& config) {
  return std::make_shared<const std::string>("manager " + config.exchange_keys_path);
}

namespace {

// A strand of the pool whose work carries `label`.
asio::any_io_executor labelled_strand(const std::shared_ptr<const std::string>& label) {
  return asio::make_strand(lx_core::runtime::labelled(lx_core::runtime::executor(), label));
}

}  // namespace

Async<std::shared_ptr<ManagerRuntime>> ManagerRuntime::create(ManagerRuntimeConfig config,
                                                              ManagerRuntimeHandler handler,
                                                              ManagerRuntimeOptions options) {
  // What the engine starts for this manager (its streams, its REST calls,
  // the configuration's watcher) is spawned under its label.
  auto label = run_label(config);
  auto made = lx_core::runtime::run_on(labelled_strand(label),
                                       create_labelled(std::move(config), std::move(handler), std::move(options),
                                                       label));
  auto r = co_await std::move(made);
  co_return r;
}

Async<std::shared_ptr<ManagerRuntime>> ManagerRuntime::create_labelled(ManagerRuntimeConfig config,
                                                                       ManagerRuntimeHandler handler,
                                                                       ManagerRuntimeOptions options,
                                                                       std::shared_ptr<const std::string> label) {
  // The trader's timer cannot tick every 0 seconds: refused before anything
  // is read.
  if (config.active_order_interval == 0) co_return lx_core::fail("active_order_interval must be at least 1 second");
  auto [shutdown_tx, shutdown_rx] = lx_core::sync::broadcast_channel<Unit>(1);

  auto credentials = runtime::read_keys_file(config.exchange_keys_path,
                                             "Failed to open exchange-keys file from provided path ", kLogTarget);
  if (!credentials) co_return lx_core::Err<lx_core::Error>{credentials.error()};

  ManagerEngineFactory make_engine = options.make_engine;
  if (!make_engine)
    make_engine = [seams = options.trader_seams, period = options.config_refresh_period](
                      std::vector<entities::ExchangeCredentials> creds, const ManagerRuntimeConfig& c) {
      return default_engine(std::move(creds), c, seams, period);
    };
  auto made = co_await make_engine(std::move(credentials).value(), config);
  if (!made) co_return lx_core::Err<lx_core::Error>{made.error()};
  ManagerEngine parts = std::move(made).value();

  auto init = co_await parts.engine->init();
  if (!init) co_return lx_core::fail(init.error().to_string());

  auto served = runtime::serve_engine(std::move(parts.engine), std::move(shutdown_tx), options.request_timeout,
                                      kLogTarget);

  auto state = std::make_shared<State>();
  state->config = std::move(config);
  state->handler = std::move(handler);
  state->options = std::move(options);
  state->shutdown_rx = std::make_shared<runtime::ShutdownRx>();
  state->shutdown_rx->rx = std::move(shutdown_rx);
  state->order_update_rx = std::move(parts.order_updates);
  // Everything since the subscription waits for the first run.
  state->kept_updates = state->order_update_rx;
  state->kept_updates->pace_senders();
  state->order_update_rx.only_subscribes();
  state->refresh = std::move(parts.refresh);
  state->streams = std::move(parts.streams);
  state->active_order_rx = std::move(parts.active_orders);
  state->active_order_rx.only_subscribes();
  state->request_fn = std::move(served.request_fn);
  state->engine = std::move(served.engine);
  state->engine->label = label;
  state->label = std::move(label);
  co_return std::shared_ptr<ManagerRuntime>(new ManagerRuntime(std::move(state)));
}

void ManagerRuntime::interrupt(int signum) {
  std::lock_guard lock(state_->run_mutex);
  if (state_->run_interrupt) (void)state_->run_interrupt->send(signum);
}

namespace {

// Registers the run's interrupt for `ManagerRuntime::interrupt` while the
// run lasts.
class RunRegistration {
 public:
  RunRegistration(ManagerRuntime::State& state, const lx_core::sync::BroadcastSender<int>& tx) : state_(state) {
    std::lock_guard lock(state_.run_mutex);
    state_.run_interrupt = tx;
  }
  ~RunRegistration() {
    std::lock_guard lock(state_.run_mutex);
    state_.run_interrupt.reset();
  }
  RunRegistration(const RunRegistration&) = delete;
  RunRegistration& operator=(const RunRegistration&) = delete;

 private:
  ManagerRuntime::State& state_;
};

Async<Performance> run_body(std::shared_ptr<ManagerRuntime::State> s, runtime::Run& run);

// The engine's stop for one run: begun as the run's body leaves, however it
// leaves (returned, failed or cancelled), and over once the run has ended.
// In between the calls waiting for their turn that may reach an exchange
// are not sent, so that the run's end waits for the call under way only;
// afterwards the engine serves calls again.
class EngineStop {
 public:
  EngineStop(const StrategyRequestFn& fn, bool stopping) : fn_(fn), stopping_(stopping) {}
  ~EngineStop() { fn_.set_run_stopping(stopping_); }
  EngineStop(const EngineStop&) = delete;
  EngineStop& operator=(const EngineStop&) = delete;

 private:
  const StrategyRequestFn& fn_;
  bool stopping_;
};

Async<Performance> stopping_body(std::shared_ptr<ManagerRuntime::State> s, runtime::Run& run) {
  EngineStop stop(s->request_fn, true);
  auto r = co_await run_body(s, run);
  co_return r;
}

Async<Performance> run_once(std::shared_ptr<ManagerRuntime::State> s) {
  runtime::RunSetup setup;
  setup.shutdown_rx = s->shutdown_rx;
  setup.watch_stop_signals = s->options.watch_stop_signals;
  setup.heartbeat_period = s->options.heartbeat_period;
  setup.target = kLogTarget;
  setup.start_line = "Starting ManagerRuntime...";
  setup.heartbeat_line = "[HEARTBEAT] ManagerRuntime is alive";
  // The trader serves requests before and after the run (no request_fn
  // here), but the run's end waits for the call begun as it stopped, with
  // the order streams up, so that its outcome is learnt (or kept for the
  // next run) before start() returns; those waiting behind it are not sent
  // (EngineStop).
  setup.engine = s->engine;
  // The run owns its tasks: all of them stop when `run` goes, and have
  // ended, with the order streams, before this function returns.
  std::unique_ptr<runtime::Run> run = runtime::begin_run(std::move(setup));
  RunRegistration registered(*s, run->impl().interrupt_tx);
  std::function<Async<Performance>(runtime::Run&)> body = [s](runtime::Run& going) {
    return stopping_body(s, going);
  };
  EngineStop over(s->request_fn, false);
  // Built apart from the co_await: GCC 12 mishandles temporaries inside a
  // co_await expression.
  auto whole = runtime::run_to_end(std::move(run), s->streams, std::move(body), kLogTarget);
  auto r = co_await std::move(whole);
  co_return r;
}

Async<Performance> run_body(std::shared_ptr<ManagerRuntime::State> s, runtime::Run& run) {
  if (s->handler.on_init) {
    auto init = co_await s->handler.on_init();
    if (!init) co_return lx_core::Err<lx_core::Error>{init.error()};
  }

  // The updates kept since construction or the previous run's end: those
  // of orders placed through the trader before this run (on_init's too)
  // reach the engine and the handler now, once each.
  trader::OrderUpdateReceiver updates = s->take_kept_updates();
  updates.pace_senders();  // the streams wait for this run rather than lose an update to it
  // The run ends once the updates waiting as it stopped are handed over
  // (its drain, whose end calls `after`). The task hands on its receiver as
  // it ends, standing after the last update it took, and the run's end
  // keeps that for the next run: an update sent at any moment of the stop
  // reaches one run, this one or the next, and only one. Once the run has
  // ended it hands the handler nothing more.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto rest = std::make_shared<ManagerRuntime::State::RunRest>();
  auto drain = std::make_shared<runtime::RunDrain>();
  drain->rest = [s, rest](trader::OrderUpdateReceiver rx) { s->hand_on(*rest, std::move(rx)); };
  // An order's end leaves the kept-orders file once the strategy has had it.
  drain->told = [streams = s->streams](const entities::UnifiedOrderUpdate& u) { streams.told(u); };
  drain->after = [s, ended, rest] {
    ended->store(true);
    s->keep_rest(*rest);
  };

  auto [notice_tx, notice_rx] = lx_core::sync::oneshot<lx_core::Res<Performance>>();
  std::function<Async<Unit>(StrategyRequestFn, entities::UnifiedOrderUpdate)> forward;
  if (s->handler.on_order_update)
    forward = [cb = s->handler.on_order_update, ended](StrategyRequestFn,
                                                       entities::UnifiedOrderUpdate u) -> Async<Unit> {
      if (ended->load()) co_return lx_core::Err<lx_core::Error>{runtime::run_ended_error()};
      auto r = co_await cb(std::move(u));
      co_return r;
    };
  runtime::OrderUpdatesFn forward_all;
  if (s->handler.on_order_updates)
    forward_all = [cb = s->handler.on_order_updates, ended](StrategyRequestFn,
                                                            std::shared_ptr<runtime::OrderUpdateRun> waiting,
                                                            std::size_t from) -> Async<std::size_t> {
      if (ended->load()) co_return lx_core::Err<lx_core::Error>{runtime::run_ended_error()};
      auto r = co_await cb(std::move(waiting), from);
      co_return r;
    };
  runtime::spawn_drained_task(run.impl(), drain,
                              runtime::live_order_update_task(std::move(updates), s->request_fn, std::move(forward),
                                                              std::move(notice_tx), true, kLogTarget, true, s->refresh,
                                                              std::move(forward_all), drain));
  trader::ActiveOrderReceiver active = s->active_order_rx.resubscribe();

  auto raced = co_await (run.wait_shutdown() || notice_rx.recv() ||
                         active_order_loop(std::move(active), s->handler.on_active_order_interval));
  if (raced.index() == 0) {
    LX_INFO(kLogTarget, "Shutting down runtime...");
    co_return runtime::performance_placeholder();
  }
  if (raced.index() == 1) {
    auto& got = std::get<1>(raced);
    if (!got) co_return lx_core::fail(got.error().to_string());
    co_return std::move(got).value();
  }
  co_return std::move(std::get<2>(raced));
}

}  // namespace

Async<Performance> ManagerRuntime::start() {
  // The run races its branches: it runs on a strand of its own, under the
  // manager's label.
  auto run = lx_core::runtime::run_on(labelled_strand(state_->label), run_once(state_));
  auto r = co_await std::move(run);
  co_return r;
}

const std::shared_ptr<const std::string>& ManagerRuntime::label() const noexcept { return state_->label; }

}  // namespace orvane::manager_runtime
