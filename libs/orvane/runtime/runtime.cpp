#include "orvane/runtime/runtime.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lx_core/runtime/labelled.hpp"
#include "lx_core/runtime/runtime.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_exchanges/client.hpp"
#include "orvane/datasource/topic.hpp"
#include "orvane/runtime/run_impl.hpp"
#include "orvane/runtime/state.hpp"
#include "orvane/runtime/row_order.hpp"
#include "orvane/trader/keys/keys_file.hpp"

namespace orvane::runtime {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::string_view mode_name(RuntimeMode mode) noexcept {
  switch (mode) {
    case RuntimeMode::Backtest:
      return "Backtest";
    case RuntimeMode::Paper:
      return "Paper";
    case RuntimeMode::Live:
      return "Live";
    case RuntimeMode::LiveTestnet:
      return "LiveTestnet";
  }
  return "Unknown";
}

// --------------------------------------------------------------- helpers

namespace detail {

namespace {
asio::awaitable<bool> race_timer(Async<Unit> op, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (std::move(op) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return r.index() == 0;
}
}  // namespace

asio::awaitable<bool> within(Async<Unit> op, std::chrono::milliseconds limit) {
  auto finished = co_await on_strand(race_timer(std::move(op), limit));
  co_return finished;
}

std::optional<entities::CurrencyPair> candle_pair(std::string_view topic) {
  std::size_t start = 0;
  for (int i = 0; i < 2; ++i) {
    const auto dash = topic.find('-', start);
    if (dash == std::string_view::npos) return std::nullopt;
    start = dash + 1;
  }
  const auto end = topic.find('-', start);
  const auto piece = topic.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  const auto slash = piece.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto rest = piece.substr(slash + 1);
  const auto slash2 = rest.find('/');
  if (slash2 != std::string_view::npos) rest = rest.substr(0, slash2);
  return entities::CurrencyPair(std::string(piece.substr(0, slash)), std::string(rest));
}

}  // namespace detail

// --------------------------------------------------------------- resynchronisation

namespace {

// What a ResyncDataMap the strategy asks for needs of the runtime.
struct AskedResync {
  RuntimeConfig config;
  datasource::RestOptions rest;
  AskedResyncCalls calls;
  std::shared_ptr<AsyncLock> gate;
  std::shared_ptr<LiveResync> live;
};

StrategyResponse resync_answer(const strategy::Uuid& id, lx_core::Res<Unit> outcome) {
  if (outcome) return StrategyResponse(strategy::ResyncDataMapReply{id, Unit{}});
  return StrategyResponse(strategy::ResyncDataMapReply{id, lx_core::err(outcome.error().to_string())});
}

// Fetches the topic's recent rows and puts them in place of the strategy's
// (place_asked_resync); the strategy that asked gets each refusal as its
// call's failure, and the log keeps them at debug level.
Async<StrategyResponse> serve_asked_resync(std::shared_ptr<const AskedResync> at, strategy::request::ResyncDataMap req) {
  if (!at->config.is_live()) {
    LX_DEBUG(kLogTarget, "Failed to resync data_map: ResyncDataMap is served in live runs only");
    co_return resync_answer(req.id, lx_core::fail("Failed to resync data_map: ResyncDataMap is served in live runs only"));
  }
  auto fetched = co_await Runtime::retrieve_specific_resync(at->config, req.topic, at->rest);
  lx_core::Res<Unit> outcome = Unit{};
  if (!fetched) {
    outcome = lx_core::fail("Failed to resync data_map: " + fetched.error().to_string());
  } else {
    datasource::TopicMap rows = std::move(fetched).value();
    outcome = co_await place_asked_resync(*at->live, at->gate.get(), at->calls, req.topic, std::move(rows));
    if (outcome) LX_INFO(kLogTarget, "Successfully resync'd data!");
  }
  if (!outcome) LX_DEBUG(kLogTarget, outcome.error().to_string());
  co_return resync_answer(req.id, std::move(outcome));
}

}  // namespace

lx_core::Res<std::vector<entities::ExchangeCredentials>> read_keys_file(const std::string& path,
                                                                        std::string_view open_failure_prefix,
                                                                        std::string_view target) {
  std::optional<std::string> exposure;
  auto loaded = trader::load_exchange_keys(path, &exposure);
  // Told at each connect; the run's re-reading tells it again only should
  // it change.
  if (trader::exposure_to_tell(path, exposure, true)) LX_WARN(target, *exposure);
  if (loaded) {
    auto entries = std::move(loaded).value();
    // An entry of a market the engine has no client for fails the connect:
    // named here, as the file's other faults are, not by the factory's
    // refusal alone.
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& arm = lx_exchanges::client::arm_of(entries[i].kind());
      if (arm.state == lx_exchanges::client::ArmState::Built) continue;
      const std::string why = arm.state == lx_exchanges::client::ArmState::NoSupport
                                  ? std::string(arm.refusal)
                                  : lx_exchanges::client::not_yet_available(entries[i].kind()).to_string();
      std::string text = "invalid exchange-keys file " + path + ": entry " + std::to_string(i + 1) + " of " +
                         std::to_string(entries.size()) + " is for " +
                         std::string(entities::to_string(entries[i].exchange())) +
                         ", a market the engine has no client for (" + why +
                         "); the file holds entries of markets with a client only";
      LX_DEBUG(target, text);
      return lx_core::fail(std::move(text));
    }
    return entries;
  }
  // The caller's error reports it: the records are debug ones.
  const auto& e = loaded.error();
  using K = trader::KeysFileError::Kind;
  if (e.kind == K::Open) {
    // The caller learns which file it named, not only the system's text.
    std::string text = std::string(open_failure_prefix) + path + ": " + e.text;
    LX_DEBUG(target, text);
    return lx_core::fail(std::move(text));
  }
  if (e.kind == K::Read) {
    std::string text = "Failed to read the exchange-keys file " + path + ": " + e.text;
    LX_DEBUG(target, text);
    return lx_core::fail(std::move(text));
  }
  if (e.kind == K::Parse) {
    LX_DEBUG(target, "Failed to parse exchange api-keys from user-inputed file: " + e.text);
  }
  return lx_core::fail(e.text);
}

namespace {

// --- construction -------------------------------------------------------------

lx_core::Res<std::vector<entities::ExchangeCredentials>> read_keys_file(const RuntimeConfig& config,
                                                                        const std::string& path) {
  return runtime::read_keys_file(path,
                                 config.mode() == RuntimeMode::Live
                                     ? "Failed to open exchange-keys file from provided path "
                                     : "Failed to open exchange api-keys file from provided path ",
                                 kLogTarget);
}

// The live engine: an exchange trader inside a LiveStrategy.
Async<std::unique_ptr<strategy::StatefulStrategy>> default_live_engine(std::shared_ptr<LiveEngineInputs> in,
                                                                      trader::exchange_trader::Seams seams) {
  trader::exchange_trader::LiveInputs li{in->params.candle_topics, in->params.active_order_interval,
                                         in->params.exchange_keys_path, in->environments};
  auto made = co_await trader::ExchangeTrader::data_aggregator_new(in->credentials, std::move(li), in->cache,
                                                                   std::move(in->order_refresh), std::move(seams));
  if (!made) co_return lx_core::Err<lx_core::Error>{made.error()};
  strategy::LiveStrategyBuilder builder;
  builder.params(in->params).trader(std::move(made).value());
  auto engine = co_await builder.build();
  if (!engine) co_return lx_core::Err<lx_core::Error>{engine.error()};
  std::unique_ptr<strategy::StatefulStrategy> out = std::move(engine).value();
  co_return out;
}

trader::KeysEnvironment keys_environment(const RuntimeConfig& config) {
  if (config.mode() == RuntimeMode::Live) return trader::KeysEnvironment::Mainnet;
  if (config.mode() == RuntimeMode::LiveTestnet) return trader::KeysEnvironment::NotMainnet;
  return trader::KeysEnvironment::Any;
}

lx_core::Res<Unit> check_environments(const RuntimeConfig& config, const std::string& path,
                                      const std::vector<entities::ExchangeCredentials>& creds) {
  const auto rule = keys_environment(config);
  for (std::size_t i = 0; i < creds.size(); ++i) {
    const auto& c = creds[i];
    if (auto conflict = trader::environment_conflict(rule, c.environment())) {
      LX_DEBUG(kLogTarget, *conflict);
      const bool live = config.mode() == RuntimeMode::Live;
      return lx_core::fail("Conflicting environment in retrieved api keys: entry " + std::to_string(i + 1) + " (" +
                           std::string(entities::to_string(c.exchange())) + ") of the exchange-keys file " + path +
                           " is for " +
                           std::string(entities::to_string(c.environment())) + ", and a " +
                           (live ? "Live run takes mainnet entries only" : "LiveTestnet run takes testnet and demo entries only"));
    }
  }
  return Unit{};
}

template <class T>
lx_core::Res<T> run_now(asio::awaitable<lx_core::Res<T>> op) {
  asio::io_context io;
  std::optional<lx_core::Res<T>> out;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, lx_core::Res<T> r) {
    if (e) {
      out.emplace(lx_core::fail("unexpected failure"));
      return;
    }
    out.emplace(std::move(r));
  });
  io.run();
  if (!out) return lx_core::fail("unfinished operation");
  return std::move(*out);
}

// Looks every kWaitingUpdatesLook at the order updates that wait for
// start() in the receiver connect() made, until a run takes it or the
// runtime is let go: held in memory as those waiting for a slow handler
// are, and warned of at the same bound, once and again as they grow
// tenfold.
asio::awaitable<void> look_before_start(std::shared_ptr<PreStartUpdates> pre_start) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  WaitingUpdates level;
  for (;;) {
    timer.expires_after(kWaitingUpdatesLook);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::uint64_t unread = 0;
    {
      std::lock_guard g(pre_start->mu);
      if (pre_start->rx == nullptr) co_return;
      unread = pre_start->rx->standing().unread;
    }
    if (level.look(unread) != WaitingUpdates::Change::Grew) continue;
    LX_WARN(kLogTarget, "[Runtime] start() has not been called since connect(): " + grouped(unread) +
                            " order updates wait for it (about " +
                            std::to_string((unread * kWaitingUpdateBytes + 500'000) / 1'000'000) +
                            " MB), held in memory until its run takes them");
  }
}

// A series of an interval the engine cannot count in is refused before
// anything is built, in every mode.
lx_core::Res<Unit> check_series_intervals(const RuntimeConfig& config) {
  const auto* series = config.backtest_params() ? &config.backtest_params()->datasource_topics
                                                : &config.live_params()->datasource_topics;
  for (const auto& t : *series)
    if (auto checked = datasource::check_series_interval(t); !checked)
      return lx_core::Err<lx_core::Error>{checked.error()};
  return Unit{};
}

// The backtest engine: a local trader inside a BacktestStrategy, its order
// updates and active-order intervals subscribed for the run.
Async<Unit> build_backtest_engine(const strategy::BacktestStrategyParams& bt, RuntimeState& state, EngineCell& cell,
                                  trader::SignalSender& refresh_tx) {
  trader::local_trader::LocalTraderParams tp;
  // The trader's pairs and markets in one order whatever the list's.
  tp.candle_topics = in_moment_order(bt.candle_topics);
  tp.start_date = bt.start_date;
  tp.initial_capital = bt.initial_capital;
  auto made = trader::local_trader::LocalTrader::create(std::move(tp));
  if (!made) co_return lx_core::Err<lx_core::Error>{made.error()};
  std::unique_ptr<trader::local_trader::LocalTrader> local = std::move(made).value();
  auto updates = co_await local->subscribe_order_update(std::move(refresh_tx));
  if (!updates) co_return lx_core::Err<lx_core::Error>{updates.error()};
  state.order_update_rx = std::move(updates).value();
  state.order_update_rx->only_subscribes();
  auto active = co_await local->subscribe_active_order_interval();
  if (!active) co_return lx_core::Err<lx_core::Error>{active.error()};
  state.active_order_rx = std::move(active).value();
  state.active_order_rx->only_subscribes();
  auto* local_ptr = local.get();
  strategy::BacktestStrategyBuilder builder;
  builder.params(bt).trader(std::move(local));
  auto engine = co_await builder.build();
  if (!engine) co_return lx_core::Err<lx_core::Error>{engine.error()};
  cell.backtest = engine->get();
  cell.engine = std::move(engine).value();
  cell.local = local_ptr;
  cell.in_place = true;
  co_return Unit{};
}

// The keys a live run trades with, of its exchange-keys file (none without
// one): a file of no entry, an entry of another environment than the run's
// or a candle topic that names no pair refuses the run.
lx_core::Res<std::vector<entities::ExchangeCredentials>> live_credentials(const RuntimeConfig& config,
                                                                          const strategy::LiveStrategyParams& lp) {
  std::vector<entities::ExchangeCredentials> creds;
  if (lp.exchange_keys_path) {
    auto read = read_keys_file(config, *lp.exchange_keys_path);
    if (!read) return lx_core::Err<lx_core::Error>{read.error()};
    creds = std::move(read).value();
    // A run of no market would place nothing and hear of no order.
    if (creds.empty())
      return lx_core::fail("The exchange-keys file " + *lp.exchange_keys_path +
                           " holds no entry: a live run trades on the markets its entries hold the keys of, "
                           "so the file holds one entry for each market the run trades");
  }
  if (auto ok = check_environments(config, lp.exchange_keys_path.value_or(""), creds); !ok)
    return lx_core::Err<lx_core::Error>{ok.error()};
  for (const auto& t : lp.candle_topics) {
    if (!detail::candle_pair(t))
      return lx_core::fail("Invalid candle topic " + t +
                           ": candle topics are validated by the Python configuration layer");
  }
  return creds;
}

// The order updates and active-order intervals of a live engine's trader
// subscribed, and the trader's order streams kept for the run.
Async<Unit> subscribe_live_trader(RuntimeState& state, strategy::StatefulStrategy& eng,
                                  trader::SignalSender& refresh_tx) {
  state.refresh = refresh_tx;
  auto updates = co_await eng.trader_mut().subscribe_order_update(std::move(refresh_tx));
  if (!updates) co_return lx_core::Err<lx_core::Error>{updates.error()};
  // The receiver reads from the moment the streams subscribe: what comes
  // before start() (the orders the first refresh adopts, the ends of a
  // killed run's kept orders, other programs' orders) waits in it for the
  // run, which begins with it. The channel holds them however many (the
  // look below warns as they pile up); a run's pacing holds the streams
  // back only once start() has taken the receiver.
  state.order_update_rx = std::move(updates).value();
  {
    std::lock_guard g(state.pre_start->mu);
    state.pre_start->rx = &*state.order_update_rx;
  }
  asio::co_spawn(lx_core::runtime::carrying_run(lx_core::runtime::executor()), look_before_start(state.pre_start),
                 asio::detached);
  auto active = co_await eng.trader_mut().subscribe_active_order_interval();
  if (!active) co_return lx_core::Err<lx_core::Error>{active.error()};
  state.active_order_rx = std::move(active).value();
  state.active_order_rx->only_subscribes();
  if (const auto* live_trader = dynamic_cast<const trader::ExchangeTrader*>(&eng.trader_mut()))
    state.order_streams = live_trader->order_streams();
  co_return Unit{};
}

// The live engine, of the run's options' factory or the default one, over
// the keys of its exchange-keys file.
Async<Unit> build_live_engine(const RuntimeConfig& config, RuntimeState& state, EngineCell& cell,
                              trader::SignalSender& refresh_tx, trader::SignalReceiver refresh_rx,
                              lx_core::cache::SharedCache cache) {
  const strategy::LiveStrategyParams& lp = *config.live_params();
  auto creds = live_credentials(config, lp);
  if (!creds) co_return lx_core::Err<lx_core::Error>{creds.error()};
  auto inputs = std::make_shared<LiveEngineInputs>(
      LiveEngineInputs{*creds, lp, std::move(refresh_rx), cache, keys_environment(config)});
  // (No conditional expression around the awaits: GCC 12 miscompiles it.)
  LiveEngineFactory make_engine = state.options.live_engine;
  if (!make_engine)
    make_engine = [seams = state.options.trader_seams](std::shared_ptr<LiveEngineInputs> in) {
      return default_live_engine(std::move(in), seams);
    };
  auto engine = co_await make_engine(inputs);
  if (!engine) co_return lx_core::Err<lx_core::Error>{engine.error()};
  std::unique_ptr<strategy::StatefulStrategy> eng = std::move(engine).value();
  // A keys file is watched for the whole run, so a configured one (even
  // an empty list) gets the subscriptions.
  if (lp.exchange_keys_path) {
    auto subscribed = co_await subscribe_live_trader(state, *eng, refresh_tx);
    if (!subscribed) co_return lx_core::Err<lx_core::Error>{subscribed.error()};
  }
  cell.engine = std::move(eng);
  co_return Unit{};
}

// The strategy engine's calls served one at a time through the state's
// request function, a ResyncDataMap the strategy asks for among them.
void serve_engine_calls(const RuntimeConfig& config, RuntimeState& state, std::shared_ptr<EngineCell> cell,
                        const lx_core::sync::BroadcastSender<Unit>& shutdown_tx) {
  auto core = std::make_shared<RequestCore>();
  core->cell = std::move(cell);
  core->timeout = state.options.limits.request_timeout;
  core->shutdown_tx = shutdown_tx;
  auto asked = std::make_shared<AskedResync>(AskedResync{
      config, state.options.rest,
      AskedResyncCalls{state.handler.retrieve_data_map, state.handler.replace_data_map_topic,
                       state.handler.replace_split_data_map_topic},
      state.data_map_lock, state.live_resync});
  core->resync = [asked](strategy::request::ResyncDataMap req) { return serve_asked_resync(asked, std::move(req)); };
  state.request_fn = StrategyRequestFn(core);
  LX_INFO(kLogTarget, "The strategy engine serves its calls one at a time, in the order they come");
}

}  // namespace

Runtime::Runtime(std::shared_ptr<RuntimeState> state, bool owner) : state_(std::move(state)), owner_(owner) {}

Runtime::~Runtime() {
  if (!owner_) return;
  {
    std::lock_guard lock(state_->runs_mutex);
    state_->let_go = true;
    if (state_->runs == 0) return;
  }
  // Nobody can stop a run whose runtime is gone: its engine shuts down,
  // which ends the run (it holds the state until then).
  LX_INFO(kLogTarget, "The runtime was destroyed during its run; shutting its engine down");
  asio::co_spawn(
      lx_core::runtime::carrying_run(lx_core::runtime::executor()),
      [](StrategyRequestFn fn) -> asio::awaitable<void> {
        StrategyRequest request = strategy::request::Shutdown{new_request_id()};
        (void)co_await fn(std::move(request));
      }(state_->request_fn),
      asio::detached);
}

void Runtime::let_go() {
  // Dropped here, outside the lock.
  trader::exchange_trader::OrderStreams streams;
  std::optional<trader::OrderUpdateReceiver> updates;
  std::optional<trader::ActiveOrderReceiver> active;
  trader::SignalSender refresh;
  std::shared_ptr<EngineCell> engine;
  {
    std::lock_guard lock(state_->runs_mutex);
    state_->let_go = true;
    // A run going on holds the state, and lets go of it as it ends.
    if (state_->runs == 0) {
      streams = std::move(state_->order_streams);
      state_->pre_start->taken();
      updates.swap(state_->order_update_rx);
      active.swap(state_->active_order_rx);
      refresh = std::move(state_->refresh);
      engine = std::move(state_->engine);
    }
  }
  state_->request_fn.end_engine();
}

const RuntimeConfig& Runtime::config() const noexcept { return state_->config; }
const RuntimeHandler& Runtime::handler() const noexcept { return state_->handler; }
const StrategyRequestFn& Runtime::strategy_request_fn() const noexcept { return state_->request_fn; }
const RuntimeOptions& Runtime::options() const noexcept { return state_->options; }
bool Runtime::has_order_update_rx() const noexcept { return state_->order_update_rx.has_value(); }
bool Runtime::has_active_order_rx() const noexcept { return state_->active_order_rx.has_value(); }

Async<std::shared_ptr<Runtime>> Runtime::create(RuntimeConfig config, RuntimeHandler handler,
                                                RuntimeOptions options) {
  auto cache = lx_core::cache::make_in_memory_cache(1000);
  auto [shutdown_tx, shutdown_rx] = lx_core::sync::broadcast_channel<Unit>(1);
  auto [refresh_tx, refresh_rx] = trader::signal_channel();

  if (auto checked = check_series_intervals(config); !checked) co_return lx_core::Err<lx_core::Error>{checked.error()};

  auto state = std::make_shared<RuntimeState>(config, std::move(handler), std::move(options));
  auto cell = std::make_shared<EngineCell>();
  cell->label = lx_core::log::current_run();

  if (const auto* bt = config.backtest_params()) {
    auto built = co_await build_backtest_engine(*bt, *state, *cell, refresh_tx);
    if (!built) co_return lx_core::Err<lx_core::Error>{built.error()};
  } else if (config.mode() == RuntimeMode::Paper) {
    co_return lx_core::fail("Paper is currently not supported");
  } else {
    auto built = co_await build_live_engine(config, *state, *cell, refresh_tx, std::move(refresh_rx), cache);
    if (!built) co_return lx_core::Err<lx_core::Error>{built.error()};
  }

  auto init = co_await cell->engine->init();
  if (!init) co_return lx_core::Err<lx_core::Error>{init.error()};

  serve_engine_calls(config, *state, cell, shutdown_tx);

  state->shutdown_rx = std::make_shared<ShutdownRx>();
  state->shutdown_rx->rx = std::move(shutdown_rx);
  state->engine = cell;
  co_return std::shared_ptr<Runtime>(new Runtime(std::move(state)));
}

// --------------------------------------------------------------- requests

Async<Unit> Runtime::shutdown() const {
  StrategyRequest request = strategy::request::Shutdown{new_request_id()};
  auto r = co_await state_->request_fn(std::move(request));
  if (!r) co_return lx_core::Err<lx_core::Error>{r.error()};
  co_return Unit{};
}

void Runtime::stop_playback() noexcept { state_->playback_stopped.store(true, std::memory_order_relaxed); }

bool Runtime::interrupt(int signum) {
  std::lock_guard lock(state_->runs_mutex);
  if (!state_->run_interrupt) return false;
  (void)state_->run_interrupt->send(signum);
  return true;
}

Async<Unit> Runtime::strategy_update(datasource::Row update, entities::Exchange exchange, entities::CurrencyPair symbol) const {
  StrategyRequest request = strategy::request::Update{new_request_id(), std::move(update), exchange, std::move(symbol)};
  auto r = co_await state_->request_fn(std::move(request));
  if (!r) co_return lx_core::Err<lx_core::Error>{r.error()};
  co_return Unit{};
}

namespace {
lx_core::Res<Performance> performance_of(StrategyResponse response) {
  auto* reply = std::get_if<strategy::WriteBacktestResultReply>(&response);
  if (reply == nullptr) return lx_core::fail("Unexpected answer to WriteBacktestResult");
  if (!reply->outcome) return lx_core::fail(reply->outcome.error());
  return std::move(reply->outcome).value();
}
}  // namespace

Async<Performance> Runtime::write_backtest_result() const {
  StrategyRequest request = strategy::request::WriteBacktestResult{new_request_id()};
  auto r = co_await state_->request_fn(std::move(request));
  if (!r) co_return lx_core::Err<lx_core::Error>{r.error()};
  co_return performance_of(std::move(r).value());
}

}  // namespace orvane::runtime
