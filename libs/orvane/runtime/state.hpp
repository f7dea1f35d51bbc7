#pragma once
// The runtime's shared state (internal).

#include <atomic>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "lx_core/runtime/runtime.hpp"
#include "lx_core/runtime/run_on.hpp"
#include "lx_core/sync/async_lock.hpp"
#include "lx_core/sync/broadcast.hpp"
#include "lx_core/sync/notifier.hpp"
#include "lx_core/sync/oneshot.hpp"
#include "orvane/runtime/runtime.hpp"
#include "orvane/trader/local/local_trader.hpp"

namespace orvane::strategy {
class BacktestStrategy;
}

namespace orvane::runtime {

struct Call;
using CallQueue = std::list<std::shared_ptr<Call>>;

// The strategy engine and how it may be reached. In a backtest the engine
// answers in place: its operations never wait on anything, so they run to
// completion on `io` under `mutex`, from whichever thread asks. In a live run
// every call the strategy (or the runtime) makes joins one queue, `queue`,
// and the engine serves the queue one call at a time, in the order they
// came, on the REST I/O thread where its transfers complete (the runner); an
// order update (local bookkeeping only) is handled in place while the engine
// serves nothing, and joins the queue otherwise, where no time limit, no
// caller giving up and no stop withdraws it.
struct EngineCell {
  std::mutex mutex;
  std::unique_ptr<strategy::StatefulStrategy> engine;  // gone once the engine has ended
  trader::local_trader::LocalTrader* local = nullptr;
  strategy::BacktestStrategy* backtest = nullptr;  // the engine, when a backtest's
  bool in_place = false;
  // Under `mutex` (live runs): the calls not begun yet, however many, in the
  // order they came. Each call's own record (Call::stage) says where it
  // stands; one withdrawn leaves the queue at once, from its own place.
  CallQueue queue;
  // Under `mutex` (live runs): the runner holds the engine (a call is being
  // served).
  bool serving = false;
  // Under `mutex`: the engine is ending; no call of a caller is taken any
  // more, while its own bookkeeping is, until it has gone.
  bool closing = false;
  // Set once the run stops (a Shutdown, an interrupt, the run's end): what
  // may reach an exchange and has not begun is no longer served. Read under
  // `mutex` where a call begins.
  std::atomic<bool> stopped{false};
  // Notified as the runner lets the engine go.
  lx_core::sync::Notifier idle;
  // The label of the runtime it serves (lx_core::log::RunScope), set before
  // its first call: the engine's work for any caller carries it.
  std::shared_ptr<const std::string> label;
  boost::asio::io_context io;

  // Serves one request in place. `mutex` must be held and `engine` present.
  std::optional<StrategyResponse> serve_locked(StrategyRequest request);
};

// Who serves the requests: the core runtime, or the manager runtime (whose
// engine outlives its runs: its Shutdown is answered once the engine has
// ended, and a call after that says so in its own words). Both serve calls
// under the same time limits and texts.
enum class RequestFlavour : std::uint8_t { Runtime, Manager };

class RequestCore {
 public:
  std::shared_ptr<EngineCell> cell;
  std::chrono::milliseconds timeout = kCallLimit;
  RequestFlavour flavour = RequestFlavour::Runtime;
  std::string_view target = kLogTarget;
  // Sent as the engine ends (a Shutdown, or every request function gone):
  // the run it serves stops.
  lx_core::sync::BroadcastSender<Unit> shutdown_tx;
  // Serves a ResyncDataMap (it waits for the data map's gate, not for the
  // engine); empty: refused.
  std::function<Async<StrategyResponse>(strategy::request::ResyncDataMap)> resync;
  // Set when the run ends: requests made afterwards fail.
  std::atomic<bool> run_ended{false};
  // Ends the engine once no request function is left.
  ~RequestCore();
};

// The gate of the strategy's data map (AsyncLock): one holder at a time,
// in the order they came: a row's step (its ring buffers' update, the
// market update and its handler, together) or a resynchronisation (reading
// the strategy's map to replacing it, and its handlers). Nothing else runs
// between a row's buffers and its handler. A handler may itself ask for a
// resynchronisation and wait for it: it goes in as a guest of the row's
// step (AsyncLock::handler_started).
using lx_core::sync::AsyncLock;

// The shutdown broadcast's receiver behind an asynchronous lock: one holder
// at a time waits on it. A wait given up (a run stopped before its turn)
// leaves the lock as it was, so the next run still gets it.
struct ShutdownRx {
  lx_core::sync::BroadcastReceiver<Unit> rx;
  AsyncLock lock;
};

struct ResyncPlace;

// Where a live run's data loop puts resynchronised rows (its gate, what it
// has handed over, its catch-up), while it runs: a resynchronisation the
// strategy asks for (StrategyTrader.resync_data_map) aligns with it as the
// run's own ones do.
class LiveResync {
 public:
  void set(std::shared_ptr<const ResyncPlace> place) {
    std::lock_guard g(mutex_);
    place_ = std::move(place);
  }
  std::shared_ptr<const ResyncPlace> get() const {
    std::lock_guard g(mutex_);
    return place_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const ResyncPlace> place_;
};

// The strategy's calls a resynchronisation of one topic asked by the
// strategy makes.
struct AskedResyncCalls {
  std::function<lx_core::Res<datasource::TopicMap>()> retrieve_data_map;
  std::function<lx_core::Res<Unit>(datasource::TopicMap, std::string)> replace_data_map_topic;
  std::function<lx_core::Res<Unit>(datasource::TopicMap, std::string)> replace_split_data_map_topic;
};

// Puts the rows of `topic` a resynchronisation asked by the strategy
// fetched (`fetched`) in place of the strategy's, in the data-map gate
// (`gate`, entered as AsyncLock::enter_asked does): aligned as the run's
// own resynchronisations align theirs when a live data loop runs (`live`),
// else with the strategy's own rows of the topic. Fails with the text the
// strategy's call fails with.
Async<Unit> place_asked_resync(const LiveResync& live, AsyncLock* gate, const AskedResyncCalls& calls,
                               std::string topic, datasource::TopicMap fetched);

// What connect() made waits for start() to take it: the order updates
// read since the streams subscribed. Looked at apart from the state (see
// runtime.cpp): `rx` is cleared under `mu` before the receiver is taken,
// swapped out or destroyed.
struct PreStartUpdates {
  std::mutex mu;
  const trader::OrderUpdateReceiver* rx = nullptr;
  void taken() {
    std::lock_guard g(mu);
    rx = nullptr;
  }
};

class RuntimeState {
 public:
  // Held by the live data loop while it updates the strategy's data and by
  // a resynchronisation from reading the strategy's data map to replacing it.
  std::shared_ptr<AsyncLock> data_map_lock = std::make_shared<AsyncLock>();
  std::shared_ptr<LiveResync> live_resync = std::make_shared<LiveResync>();
  RuntimeConfig config;
  RuntimeHandler handler;
  RuntimeOptions options;
  StrategyRequestFn request_fn;
  std::shared_ptr<ShutdownRx> shutdown_rx;
  std::optional<trader::OrderUpdateReceiver> order_update_rx;
  // The look at `order_update_rx` while no run has taken it (live runs).
  std::shared_ptr<PreStartUpdates> pre_start = std::make_shared<PreStartUpdates>();
  std::optional<trader::ActiveOrderReceiver> active_order_rx;
  // Asks the trader for an active-order refresh (live runs): sent when
  // order updates were missed.
  trader::SignalSender refresh;
  // The exchange trader's order streams (live runs): a run stops them when
  // it ends, the next run starts them again.
  trader::exchange_trader::OrderStreams order_streams;
  std::shared_ptr<EngineCell> engine;
  // The runs going on, and whether the runtime's owner has let it go: its
  // end shuts the engine down under a run, and no run begins after it.
  std::mutex runs_mutex;
  int runs = 0;
  bool let_go = false;
  // Under `runs_mutex`: the interrupt of the run going on, if any
  // (Runtime::interrupt).
  std::optional<lx_core::sync::BroadcastSender<int>> run_interrupt;
  // Read by the playback before every row (Runtime::stop_playback).
  std::atomic<bool> playback_stopped{false};

  RuntimeState(RuntimeConfig c, RuntimeHandler h, RuntimeOptions o)
      : config(std::move(c)), handler(std::move(h)), options(std::move(o)) {}
  ~RuntimeState() { pre_start->taken(); }
  RuntimeState(const RuntimeState&) = delete;
  RuntimeState& operator=(const RuntimeState&) = delete;
};

// Completes once `cell`'s engine serves nothing (true), or after `limit`
// (false). Once a run has stopped nothing new begins, so this waits for the
// calls the engine was serving to be answered.
boost::asio::awaitable<bool> engine_settled(std::shared_ptr<EngineCell> cell, std::chrono::milliseconds limit);

// A strategy engine served by its own call queue, manager style.
struct ServedEngine {
  StrategyRequestFn request_fn;
  // The engine's cell: a run's end waits for the calls it is serving.
  std::shared_ptr<EngineCell> engine;
};
// Serves `engine` one call at a time through a call queue of its own, which
// sends on `shutdown_tx` when the engine ends (a Shutdown request or every
// request function gone). Log records carry `target`.
ServedEngine serve_engine(std::unique_ptr<strategy::StatefulStrategy> engine,
                          lx_core::sync::BroadcastSender<Unit> shutdown_tx, std::chrono::milliseconds timeout,
                          std::string_view target);

// Helpers shared by the runtime's sources.
namespace detail {

template <class F, class... A>
Async<Unit> call_unit(const F& f, A... args) {
  if (!f) co_return Unit{};
  auto r = co_await f(std::move(args)...);
  co_return r;
}

// A run that fails before its first row (in on_init, in the warm-up
// handlers, or as its data is read) has still begun: the strategy is told
// with on_shutdown (once, by the handler's own guard), and the failure is
// the run's error.
inline lx_core::Err<lx_core::Error> ended_in_warm_up(const RuntimeHandler& h, const lx_core::Error& error) {
  if (h.on_shutdown) (void)h.on_shutdown();
  return lx_core::Err<lx_core::Error>{error};
}

// Runs `op` on a new strand of the pool and resumes the caller with its
// result. Races of several branches are only run this way: their branches
// then never run on two threads at once.
template <class T>
boost::asio::awaitable<T> on_strand(boost::asio::awaitable<T> op) {
  auto current = co_await boost::asio::this_coro::executor;
  if (current.template target<boost::asio::strand<boost::asio::any_io_executor>>() != nullptr) {
    // Already serialised (the run's own strand): no hop.
    T value = co_await std::move(op);
    co_return value;
  }
  T value = co_await lx_core::runtime::run_on(boost::asio::make_strand(lx_core::runtime::executor()), std::move(op));
  co_return value;
}

// Races `op` against a timer of `limit`; true when `op` finished first (its
// result is dropped either way).
boost::asio::awaitable<bool> within(Async<Unit> op, std::chrono::milliseconds limit);

// The pair of a candle topic: base and quote from the third "-" piece.
std::optional<entities::CurrencyPair> candle_pair(std::string_view topic);

}  // namespace detail
}  // namespace orvane::runtime
