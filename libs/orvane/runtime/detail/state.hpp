#pragma once
// The runtime's shared state (internal).

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/container_hash/hash.hpp>

#include "lx_core/runtime/runtime.hpp"
#include "lx_core/runtime/run_on.hpp"
#include "lx_core/sync/broadcast.hpp"
#include "lx_core/sync/notifier.hpp"
#include "lx_core/sync/oneshot.hpp"
#include "orvane/runtime/runtime.hpp"
#include "orvane/trader/local_trader.hpp"

namespace orvane::strategy {
class BacktestStrategy;
}

namespace orvane::runtime {

struct DirectRequest;

// The strategy engine and how it may be reached. In a backtest the engine
// answers in place: its operations never wait on anything, so they run to
// completion on `io` under `mutex`, from whichever thread asks. In a live run
// the request task serves the engine, one request at a time; an order update
// (local bookkeeping only) is handled in place while the engine is idle, and
// requests taken directly (StrategyRequestFn::try_start, and those sent
// while such requests hold the engine) are served one after another on the
// REST I/O thread, without the request channel, each answered to its own
// caller; those taken while the request task holds the engine wait in the
// same queue for its turn to end.
struct EngineCell {
  std::mutex mutex;
  std::unique_ptr<strategy::StatefulStrategy> engine;  // gone once the request task ended
  trader::local_trader::LocalTrader* local = nullptr;
  strategy::BacktestStrategy* backtest = nullptr;  // the engine, when a backtest's
  bool in_place = false;
  // Under `mutex` (live runs): the engine is serving a request, for the
  // request task or one started directly.
  bool serving = false;
  // Under `mutex`: the engine is held by requests served directly (then
  // `serving` is set too). `direct_queue` holds the requests taken directly
  // and not begun yet, in the order they came, however many: the runner
  // serves them while it holds the engine, and the request task starts it
  // again for them when its own turn ends. One its caller gives up on
  // leaves the queue at once.
  bool direct = false;
  std::deque<std::shared_ptr<DirectRequest>> direct_queue;
  // Under `mutex`: the request task waits for its turn at the engine (and
  // is woken through `idle`); the runner lets the engine go after the
  // request it is serving, and the requests taken directly meanwhile queue.
  bool task_waiting = false;
  // Under `mutex`: the request task is ending; nothing starts directly.
  bool closing = false;
  // Under `mutex` (live runs): the ids of the requests that may reach an
  // exchange sent to the request task and not begun yet. A caller that gives
  // up on one takes its id out (withdrawn: never served); the task takes
  // each out as it comes to it, and serves only those it found here.
  std::unordered_set<strategy::Uuid, boost::hash<strategy::Uuid>> waiting;
  // Set once the run stops (a Shutdown sent, an interrupt, the run's end):
  // what may reach an exchange and has not begun is no longer served. Read
  // under `mutex` where a request begins.
  std::atomic<bool> stopped{false};
  lx_core::sync::Notifier idle;
  boost::asio::io_context io;

  // Serves one request in place. `mutex` must be held and `engine` present.
  std::optional<StrategyResponse> serve_locked(StrategyRequest request);
};

// Who serves the requests: the core runtime, or the manager runtime (whose
// callers wait 15 s, read the channels' own error texts, and whose Shutdown
// is answered by the request task ending).
enum class RequestFlavour : std::uint8_t { Runtime, Manager };

class RequestCore {
 public:
  lx_core::sync::BroadcastSender<StrategyRequest> request_tx;
  // For subscribing: a receiver, so that the response channel closes when
  // the request task, its only sender, ends.
  std::optional<lx_core::sync::BroadcastReceiver<StrategyResponse>> response_rx;
  std::shared_ptr<EngineCell> cell;
  std::chrono::milliseconds timeout{60'000};
  RequestFlavour flavour = RequestFlavour::Runtime;
  std::string_view target = kLogTarget;
  // Set when the run ends: requests made afterwards fail.
  std::atomic<bool> run_ended{false};
};

// The shutdown broadcast's receiver behind an asynchronous lock: one holder
// at a time waits on it.
struct ShutdownRx {
  lx_core::sync::BroadcastReceiver<Unit> rx;
  // One token: taking it is locking.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> lock{
      lx_core::runtime::executor(), 1};
};

// The gate of the strategy's data map: one holder at a time, in the order
// they came: a row's step (its ring buffers' update, the market update and
// its handler, together) or a resynchronisation (reading the strategy's map
// to replacing it, and its handlers). Nothing else runs between a row's
// buffers and its handler.
//
// A handler may itself ask for a resynchronisation and wait for it: from the
// moment the holder runs a strategy handler (`handler_started`) until it lets
// go, a resynchronisation the strategy asked for goes in as a guest without
// waiting; whoever comes next waits for the guests too. A wait given up
// (cancelled) leaves the gate as it was.
class AsyncLock {
 public:
  enum class Entry { Holder, Guest };

  // Waits for the gate, as its holder.
  boost::asio::awaitable<void> lock();
  void unlock() { leave(Entry::Holder); }
  // The holder is running a strategy handler now: guests may come in.
  void handler_started();
  // Enters for a resynchronisation the strategy asked for: as the holder,
  // or as a guest of a holder running a handler; left with leave(entry).
  boost::asio::awaitable<Entry> enter_asked();
  void leave(Entry entry);

 private:
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& ex, bool guest) : signal(ex, 1), guest(guest) {}
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> signal;
    bool guest;                    // may come in as a guest
    std::optional<Entry> granted;  // set under the mutex
  };
  using Woken = std::vector<std::shared_ptr<Waiter>>;
  boost::asio::awaitable<Entry> wait(bool guest);
  // Grants the gate to the first waiter when it is free.
  void grant_locked(Woken& woken);
  static void wake(const Woken& woken);

  std::mutex mutex_;
  bool held_ = false;
  bool in_handler_ = false;
  int guests_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiters_;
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
  std::function<lx_core::Res<TopicMap>()> retrieve_data_map;
  std::function<lx_core::Res<Unit>(TopicMap, std::string)> replace_data_map_topic;
  std::function<lx_core::Res<Unit>(TopicMap, std::string)> replace_split_data_map_topic;
};

// Puts the rows of `topic` a resynchronisation asked by the strategy
// fetched (`fetched`) in place of the strategy's, in the data-map gate
// (`gate`, entered as AsyncLock::enter_asked does): aligned as the run's
// own resynchronisations align theirs when a live data loop runs (`live`),
// else with the strategy's own rows of the topic. Fails with the text the
// strategy's call fails with.
Async<Unit> place_asked_resync(const LiveResync& live, AsyncLock* gate, const AskedResyncCalls& calls,
                               std::string topic, TopicMap fetched);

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
  lx_core::sync::BroadcastReceiver<StrategyRequest> strategy_req_rx;
  std::optional<trader::OrderUpdateReceiver> order_update_rx;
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
  std::optional<lx_core::sync::BroadcastSender<Unit>> run_interrupt;
  // Read by the playback before every row (Runtime::stop_playback).
  std::atomic<bool> playback_stopped{false};

  RuntimeState(RuntimeConfig c, RuntimeHandler h, RuntimeOptions o)
      : config(std::move(c)), handler(std::move(h)), options(std::move(o)) {}
};

// Completes once `cell`'s engine serves nothing (true), or after `limit`
// (false). Once a run has stopped nothing new begins, so this waits for the
// calls the engine was serving to be answered.
boost::asio::awaitable<bool> engine_settled(std::shared_ptr<EngineCell> cell, std::chrono::milliseconds limit);

// A strategy engine served by its own request task, manager style.
struct ServedEngine {
  StrategyRequestFn request_fn;
  // A subscription nobody reads: while it exists every send on the request
  // channel succeeds.
  lx_core::sync::BroadcastReceiver<StrategyRequest> own_subscription;
  // The engine's cell: a run's end waits for the calls it is serving.
  std::shared_ptr<EngineCell> engine;
};
// Moves `engine` into a new request task that serves one request at a time
// and sends on `shutdown_tx` when it ends (a Shutdown request or every
// sender gone). Log records carry `target`.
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
