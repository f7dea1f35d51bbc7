#pragma once
// The core runtime of one strategy run.
//
// `Runtime::create` picks the trader and the strategy engine for the mode
// and the call queue that serves it. Everything the strategy asks of the
// engine is a StrategyRequest handed to `strategy_request_fn`; the answer
// comes back as the StrategyResponse with the same id.
//
// In a backtest the engine's work is plain synchronous C++ (the local
// trader), so requests are served in place under the engine's lock, and the
// playback is a steppable object
// (`BacktestPlayback`) whose handler calls are made by whoever drives it:
// `Runtime::start` drives it with the RuntimeHandler callbacks; a binding
// may drive it on its own event loop.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lx_core/cache/cache.hpp"
#include "lx_core/domain/exchanges/entities/credentials.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/utils/error.hpp"
#include "orvane/datasource/client.hpp"
#include "orvane/datasource/stream.hpp"
#include "orvane/runtime/backtest_data.hpp"
#include "orvane/runtime/config.hpp"
#include "orvane/trader/orders/performance.hpp"
#include "orvane/strategy/request.hpp"
#include "orvane/strategy/strategy.hpp"
#include "orvane/trader/exchange/exchange_trader.hpp"

namespace orvane::runtime {

namespace entities = lx_core::domain::exchanges::entities;
using lx_core::Unit;
using statistics::Performance;
using strategy::StrategyRequest;
using strategy::StrategyResponse;

template <class T>
using Async = boost::asio::awaitable<lx_core::Res<T>>;

inline constexpr std::string_view kLogTarget = "orvane::runtime";
inline constexpr std::string_view kUtilsLogTarget = "orvane::utils";

// An empty performance record (a run stopped by a shutdown signal).
inline Performance performance_placeholder() { return Performance{}; }

// Passes a result through; an error is logged at error level under
// "orvane::utils" with its display text alone.
template <class T, class E>
lx_core::Result<T, E> log_err(lx_core::Result<T, E> r) {
  if (!r && lx_core::log::enabled(lx_core::log::Level::Error, kUtilsLogTarget)) {
    const auto& e = r.error();
    if constexpr (requires { std::string(e.to_string()); })
      lx_core::log::write(lx_core::log::Level::Error, kUtilsLogTarget, std::string(e.to_string()));
    else
      lx_core::log::write(lx_core::log::Level::Error, kUtilsLogTarget, std::string(e));
  }
  return r;
}

// How long a call to the engine waits for its turn at the most; one begun
// is waited for as long again before it fails (a live run's, and a manager
// runtime's).
inline constexpr std::chrono::milliseconds kCallLimit{60'000};

// Time limits of a run. Tests shorten them.
struct RuntimeLimits {
  std::chrono::milliseconds request_timeout = kCallLimit;  // a call's time limit
  std::chrono::milliseconds handler_timeout{60'000};  // on_candle_closed / on_datasource_interval
  std::chrono::milliseconds heartbeat_period{3'600'000};
  std::chrono::milliseconds resync_period{3'600'000};
};

class RequestCore;
struct Call;

// The shared request callable. Copies share one call queue. Each call is a
// round trip: in a backtest answered in place; in a live run it joins the
// engine's queue and waits for its answer, or fails with an error
// ("Request to shutdown." for Shutdown, the time-limit texts, "the run has
// ended"). A round trip given up before the engine began its request (its
// coroutine cancelled) withdraws it.
class StrategyRequestFn {
 public:
  StrategyRequestFn() = default;
  explicit StrategyRequestFn(std::shared_ptr<RequestCore> core) : core_(std::move(core)) {}

  Async<StrategyResponse> operator()(StrategyRequest request) const;

  // The answer at once, without a round trip, when the engine serves in place
  // (a backtest, or an order update while a live engine serves nothing);
  // nothing otherwise, and the request should then be sent with operator().
  std::optional<lx_core::Res<StrategyResponse>> try_now(const StrategyRequest& request) const;
  // The same, taking from `request` what the answer needs instead of copying
  // it. Without an answer the request is left whole, to be sent with
  // operator(). The request may come without an id (see
  // strategy::ensure_request_id); it is then given one only where a log
  // names it, and the caller gives it one before sending it on.
  std::optional<lx_core::Res<StrategyResponse>> try_now_taking(StrategyRequest& request) const;

  // A call in a live engine's queue, for withdraw().
  using Ticket = std::shared_ptr<Call>;
  // Takes `request` into a live engine's queue: begun at once when the
  // engine is free, otherwise in its turn behind the calls taken before it,
  // however many. `done` is called once, on whichever thread settles the
  // call (the REST I/O thread for an answer or a time limit, the caller's
  // for a refusal or a withdrawal), with the answer or the round trip's
  // error; it must not block. Returns the call's ticket; none when there is
  // no live engine queue (a backtest), `request` then left whole, to be sent
  // with operator().
  using Done = std::function<void(lx_core::Res<StrategyResponse>)>;
  Ticket try_start(StrategyRequest& request, Done done) const;

  // Gives up the call `ticket`: when the engine has not begun it and it may
  // reach an exchange, it is withdrawn at once, never sent, its `done` gets
  // an error, and true is returned. A round trip whose awaiting coroutine is
  // cancelled gives its call up by itself.
  static bool withdraw(const Ticket& ticket);

  explicit operator bool() const noexcept { return core_ != nullptr; }

  // Whether the engine has ended. The trader's channels close with it: at
  // the end of every run, not as a fault.
  bool engine_ended() const;

  // Marks the run going (false) or ended (true). Once it ended every request
  // fails at once with "the run has ended".
  void set_run_ended(bool ended) const;

  // A manager's run, whose engine outlives it, is stopping (true) or over
  // (false). While it stops, the calls that may reach an exchange and have
  // not begun, those waiting now and those made until it is over, are not
  // sent and fail naming the stop; the call under way is answered.
  void set_run_stopping(bool stopping) const;

  // Ends the engine for good, from any thread: the run is marked ended, and
  // the engine (its trader, their connections and tasks) is dropped once the
  // call it is serving is done. Every request fails at once from then on.
  void end_engine() const;

 private:
  std::shared_ptr<RequestCore> core_;
};

// "the run has ended": what a request or a handler call made once the run
// is over fails with. Every run's end meets it (an update in flight when the
// run stops), so it is no fault to report.
lx_core::Error run_ended_error();
bool is_run_ended(const lx_core::Error& error);

// The credentials of an exchange-keys file. A file that cannot be opened
// fails (and is logged) as `open_failure_prefix` + path + ": " + the
// system's text; one that does not parse names the entry, the field and
// what is allowed, never a key or secret; an entry of a market the engine
// has no client for fails naming the file, the entry and the market.
lx_core::Res<std::vector<entities::ExchangeCredentials>> read_keys_file(const std::string& path,
                                                                        std::string_view open_failure_prefix,
                                                                        std::string_view target);

// A new random (version 4) request id.
using strategy::new_request_id;

// Order updates that were waiting together, handed to the strategy in one
// go. The strategy's side calls `ready(i)` just before it begins the handler
// of `updates[i]`, on its own thread: the engine takes the update there,
// before the strategy sees it, as it would one at a time. `ready` answers
// false when the engine cannot take it at once; the handing-over stops
// before that update, and its owner hands it to the engine the long way.
//
// Once every update has been handled, the strategy's side may go on without
// handing back: `refill` (on the strategy's thread) replaces `updates` with
// the ones waiting now, the engine's count starting over (Taken); where none
// waits it arms `wake`, which the thread that brings the next one (or the
// channel's end) calls once, with no hand-over through the pool (Armed);
// Ended once nothing more is taken this way (the channel closed, or the
// engine's task is gone): the hand-over then returns, and the engine's task
// deals with the rest. Empty where the hand-over ends with `updates`.
//
// `drain` (when given) is the run's end: see UpdateDrain.
struct UpdateDrain;
struct OrderUpdateRun {
  enum class Refill : std::uint8_t { Taken, Armed, Ended };
  std::shared_ptr<UpdateDrain> drain;
  std::vector<entities::UnifiedOrderUpdate> updates;
  std::function<bool(std::size_t)> ready;
  // The engine's own count of the updates it has taken.
  std::size_t engine_taken = 0;
  std::function<Refill(const std::function<void()>& wake)> refill;
};

// The last hand-over of a stopped run. The order updates waiting as a run
// stops (those held back behind a placement in flight among them) still
// reach the strategy: once the calls the engine was serving are answered,
// `draining` is set and the hand-over takes what waits, then ends rather
// than waiting for more (refill answers Ended). `released` is set with it
// when a call could not be answered: the updates then no longer wait for a
// placement in flight. `wake` is the hand-over's, called as draining
// begins, so that one waiting looks again.
struct UpdateDrain {
  std::atomic<bool> draining{false};
  std::atomic<bool> released{false};
  // Set by the hand-over while the updates wait for a placement of the
  // strategy in flight rather than for its handler (read by the warning of
  // the updates waiting).
  std::atomic<bool> behind_placement{false};
  void set_wake(std::function<void()> wake);
  void begin(bool release);

 private:
  std::mutex mutex_;
  std::function<void()> wake_;
};

// Calls on_order_update for `run->updates[from]`, then the next ones, in
// order, each awaited before the next begins. The index it stopped at (the
// size once all were handled); a failure as on_order_update's.
using OrderUpdatesFn = std::function<Async<std::size_t>(StrategyRequestFn, std::shared_ptr<OrderUpdateRun>, std::size_t)>;

// The strategy's callbacks. An empty callback counts as one that succeeds
// (returning false / an empty map where it returns a value).
struct RuntimeHandler {
  using Fn = StrategyRequestFn;
  std::function<Async<Unit>(Fn)> on_init;
  std::function<Async<Unit>(Fn, entities::UnifiedOrderUpdate)> on_order_update;
  // The same for several waiting updates at once (see OrderUpdateRun); when
  // empty, on_order_update is called once per update.
  OrderUpdatesFn on_order_updates;
  std::function<Async<Unit>(Fn)> on_backtest_complete;
  std::function<Async<Unit>(Fn, std::vector<trader::ActiveOrder>)> on_active_order_interval;
  std::function<Async<Unit>(Fn, std::string, datasource::Rows)> on_datasource_interval;
  std::function<Async<Unit>(Fn, std::string, entities::CurrencyPair)> on_candle_closed;
  std::function<Async<Unit>(std::vector<std::string>, std::uint16_t, datasource::TopicMap)> initialize_ringbuffer;
  std::function<Async<Unit>(std::vector<std::string>, std::uint16_t, datasource::TopicMap)> initialize_split_ringbuffer;
  std::function<Async<Unit>(std::string, datasource::Rows)> update_ringbuffer;
  std::function<Async<bool>(std::string, datasource::Rows)> update_split_ringbuffer;
  std::function<Async<std::vector<bool>>(std::vector<std::string>, datasource::TopicMap)> resync_ringbuffer;
  std::function<Async<std::vector<bool>>(std::vector<std::string>, datasource::TopicMap)> resync_split_ringbuffer;
  std::function<lx_core::Res<Unit>()> on_shutdown;
  std::function<lx_core::Res<datasource::TopicMap>()> retrieve_data_map;
  std::function<lx_core::Res<Unit>(datasource::TopicMap)> replace_data_map;
  std::function<Async<Unit>(Fn)> on_periodic_resync;
  std::function<lx_core::Res<Unit>(datasource::TopicMap, std::string)> replace_data_map_topic;
  std::function<lx_core::Res<Unit>(datasource::TopicMap, std::string)> replace_split_data_map_topic;
};

// What the live modes need to build their engine (the exchange-trader arm).
struct LiveEngineInputs {
  std::vector<entities::ExchangeCredentials> credentials;
  strategy::LiveStrategyParams params;
  trader::SignalReceiver order_refresh;
  lx_core::cache::SharedCache cache;
  // The environments the run's keys may name.
  trader::KeysEnvironment environments = trader::KeysEnvironment::Any;
};
// Builds the exchange trader from the inputs and the live engine around it.
using LiveEngineFactory =
    std::function<Async<std::unique_ptr<strategy::StatefulStrategy>>(std::shared_ptr<LiveEngineInputs>)>;

struct RuntimeOptions {
  RuntimeLimits limits;
  // Builds the live modes' engine; empty: an exchange trader
  // (ExchangeTrader::data_aggregator_new with `trader_seams`) inside a
  // LiveStrategy.
  LiveEngineFactory live_engine;
  trader::exchange_trader::Seams trader_seams;
  // Watch SIGINT and SIGTERM during a run (a binding that watches them
  // itself calls Run::interrupt instead).
  bool watch_stop_signals = true;
  // How the data service is reached.
  datasource::RestOptions rest;
  datasource::StreamTimings stream;
};

class Run;
class BacktestPlayback;
class RuntimeState;

// The line a run logs as the signal `signum` stops it ("Received SIGTERM,
// shutting down..."): SIGTERM stops a run as SIGINT (Ctrl-C) does.
std::string received_signal_line(int signum);

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  // Fails with "Paper is currently not supported", the keys-file texts, or
  // the trader's and engine's errors.
  static Async<std::shared_ptr<Runtime>> create(RuntimeConfig config, RuntimeHandler handler,
                                                RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  const RuntimeConfig& config() const noexcept;
  const RuntimeHandler& handler() const noexcept;
  const StrategyRequestFn& strategy_request_fn() const noexcept;
  const RuntimeOptions& options() const noexcept;
  bool has_order_update_rx() const noexcept;
  bool has_active_order_rx() const noexcept;

  // Sends Shutdown; always ends with the error "Request to shutdown.".
  Async<Unit> shutdown() const;
  // Lets go of the engine and of what the runs used, for an owner whose
  // runtime runs no more: the engine ends (StrategyRequestFn::end_engine),
  // and once no run goes on the order subscriptions and order streams are
  // dropped; a later start() fails. Safe from any thread, and more than
  // once.
  void let_go();
  // The backtest playback going on stops before its next row, and a later
  // one before its first, as a shutdown stops it: at once, from any thread
  // (a shutdown reaches the playback a few tasks later).
  void stop_playback() noexcept;
  // The run going on stops as an interrupt stops it (Run::interrupt, for the
  // signal `signum`): its engine goes on until the calls it was serving are
  // answered and the order updates that waited are handed over. False when
  // no run goes on. From any thread.
  bool interrupt(int signum = SIGINT);
  // Sends Update; any answer is success.
  Async<Unit> strategy_update(datasource::Row update, entities::Exchange exchange, entities::CurrencyPair symbol) const;
  // Sends WriteBacktestResult: the engine's Performance or its error text.
  Async<Performance> write_backtest_result() const;

  // The run. A backtest replays `data` (absent: "Attempted to start backtest
  // without requested data"); the live modes ignore it.
  //
  // However the run ends (returned, failed or cancelled), what it started
  // has ended when it completes: its tasks, and in a live run the order
  // streams with the trader's own requests, which start again with the
  // next run. The run holds the runtime's state: a runtime destroyed
  // mid-run shuts its engine down, which ends the run.
  Async<Performance> start(std::shared_ptr<const BacktestData> data);
  // The same from the three texts of the set-up.
  Async<Performance> start(std::optional<std::string> datacount, std::optional<std::string> backtest,
                           std::optional<std::string> symbol_info);

  // The start-up common to every run: the "Starting <mode> Runtime..." line,
  // the shutdown signals, the interrupt and heartbeat tasks. The tasks stop
  // when the Run is destroyed.
  std::unique_ptr<Run> begin_run();
  // Backtest preparation after on_init: installs the symbol information and
  // returns the playback (subscribed to the simulated account's order
  // updates from now on).
  lx_core::Res<std::unique_ptr<BacktestPlayback>> prepare_backtest(std::shared_ptr<const BacktestData> data);

  // Recent rows of every configured topic of a live configuration.
  static Async<std::pair<std::vector<std::string>, datasource::TopicMap>> retrieve_resync_data(
      const RuntimeConfig& config, std::uint16_t data_count, datasource::RestOptions rest = {});
  // Recent rows of one topic of a live configuration.
  static Async<datasource::TopicMap> retrieve_specific_resync(const RuntimeConfig& config, std::string topic,
                                                  datasource::RestOptions rest = {});

  std::shared_ptr<RuntimeState> state() const noexcept { return state_; }

 private:
  // `owner`: the runtime its creator holds, whose end ends a run going on;
  // a run's own view of the state is none.
  explicit Runtime(std::shared_ptr<RuntimeState> state, bool owner = true);
  // A runtime over the same state for a run to hold.
  std::shared_ptr<Runtime> run_view() const;
  static Async<Performance> run_held(std::shared_ptr<Runtime> rt,
                                     std::function<Async<Performance>(Runtime&, Run&)> body);
  Async<Performance> start_here(Run& run, std::shared_ptr<const BacktestData> data);
  Async<Performance> start_from_texts(Run& run, std::optional<std::string> datacount,
                                      std::optional<std::string> backtest, std::optional<std::string> symbol_info);
  std::shared_ptr<RuntimeState> state_;
  bool owner_ = true;
};

// One run's shutdown signals and tasks.
class Run {
 public:
  class Impl;
  explicit Run(std::unique_ptr<Impl> impl);
  ~Run();  // stops the run's tasks
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // True once the run's shutdown signal fired (interrupt or shutdown
  // broadcast).
  bool shutdown_requested() const;
  // Completes when the shutdown signal fires.
  boost::asio::awaitable<void> wait_shutdown();
  // What the signal `signum` does: logs "Received SIGINT, shutting
  // down..." (or SIGTERM) and fires the shutdown signals.
  void interrupt(int signum = SIGINT);

  Impl& impl() noexcept { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The steppable backtest playback. One row per `next()`, in stored order.
// For each row the driver calls update_ringbuffer and
// update_split_ringbuffer with the row, then (candle rows) `market_update`,
// then on_candle_closed(key, pair) or on_datasource_interval(key, [row])
// under the handler time limit, and delivers `next_order_update()` results
// to on_order_update. After the last row: on_backtest_complete, then
// `write_backtest_result`.
class BacktestPlayback {
 public:
  // One row of the playback. The texts and the pair are the playback's own
  // (one copy per topic, shared by all its rows) and live as long as it.
  struct Step {
    bool candle = false;
    const std::string* key = nullptr;  // topic key the handlers receive
    // The row, read in place from the playback's data; handlers receive it
    // as a list of one row. Valid until the next step.
    const rows::RowView* row = nullptr;
    std::size_t index = 0;  // the row's place in the play order
    const entities::CurrencyPair* pair = nullptr;  // candle rows
    std::optional<entities::Exchange> exchange;    // candle rows of a traded market
  };
  class Impl;
  explicit BacktestPlayback(std::unique_ptr<Impl> impl);
  ~BacktestPlayback();

  // Warm-up: topics (the datacount keys), data count, datacount map.
  const std::vector<std::string>& topics() const;
  std::uint16_t data_count() const;
  const WarmupMap& datacount() const;

  std::size_t size() const;
  std::size_t position() const;
  // The warning of a playback stopped before its end: "Backtest interrupted
  // after <position> of <size> rows (up to <the end time of the last row
  // played, YYYY-MM-DD HH:MM> UTC): <how>", by default that it did not
  // complete and on_backtest_complete is not called.
  std::string interrupted_text(std::string_view how = {}) const;
  // The error of a backtest whose `handler` overran `limit` on the current
  // row: it names the handler, the row's topic and end time, and the limit.
  std::string overrun_text(std::string_view handler, std::chrono::milliseconds limit) const;
  // What the warning of a backtest stopped by Ctrl-C adds when the handler
  // of the row under way overran `limit`: "<handler> overran its time limit
  // of <limit>".
  static std::string overran_note(std::string_view handler, std::chrono::milliseconds limit);
  // The next row; nothing after the last; an error for a candle topic
  // without a "/" pair.
  lx_core::Res<std::optional<Step>> next();
  // The number of the topic of the row next() gave last, dense from 0 (each
  // topic played has its own): what a driver keeps per topic is found by it.
  std::uint32_t topic() const noexcept;
  // The moment of the step's row (its close) in the engine's market state,
  // called for every row, data-series rows included, before its handler.
  // At the first row of a moment the backtest's clock moves to it and every
  // candle row that closes then, of any pair, goes into the market state
  // and the fill pass (in play order); the later rows of that moment add
  // nothing. So every handler of a moment sees every pair's close of that
  // moment. The results are not looked at.
  void market_update(const Step& step);
  // The next order update of the simulated account not yet delivered,
  // however many the moment made (none is ever dropped); an error text
  // when the trader has gone.
  lx_core::Result<std::optional<entities::UnifiedOrderUpdate>, std::string> next_order_update();
  // Whether next_order_update has an update or an error to deliver; cheap
  // enough to ask at every step.
  bool order_update_waiting() const;
  lx_core::Res<Performance> write_backtest_result();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::runtime
