#pragma once
// The run's signals and task scope (internal).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lx_core/sync/async_lock.hpp"
#include "lx_core/sync/broadcast.hpp"
#include "lx_core/sync/oneshot.hpp"
#include "orvane/runtime/runtime.hpp"

namespace orvane::runtime {

struct EngineCell;
// The watch on SIGINT and SIGTERM a run holds from its start to its end.
struct StopSignalWatch;
// Watches SIGINT and SIGTERM for a run, from now until the watch returned
// is let go, sending each one on `tx`. A watch that cannot be set up is
// taken as an interrupt.
std::shared_ptr<StopSignalWatch> watch_stop_signals(const lx_core::sync::BroadcastSender<int>& tx);
// "SIGTERM" for SIGTERM, "SIGINT" for any other.
std::string_view signal_name(int signum);

// How long the order updates waiting as a run stops are handed over for.
inline constexpr std::chrono::seconds kDrainWait{30};

// The order-update task of a live or manager run: it outlives the run's
// stop, so that the updates waiting then reach the strategy (UpdateDrain)
// before the run ends (run_to_end).
struct RunDrain {
  std::shared_ptr<UpdateDrain> updates = std::make_shared<UpdateDrain>();
  // Notified as the drain begins (after `updates->draining` is set); the
  // task, which waits on it for its next update too, then stops waiting for
  // more.
  std::shared_ptr<lx_core::sync::Notifier> task_wake = std::make_shared<lx_core::sync::Notifier>();
  // Sent (or dropped) to end the task where the drain overruns.
  lx_core::sync::OneShotSender<Unit> cut_tx;
  lx_core::sync::OneShotReceiver<Unit> cut;
  // Completes once the task has ended.
  lx_core::sync::OneShotReceiver<Unit> ended;
  lx_core::sync::OneShotSender<Unit> ended_tx;
  // Called once the drain is over (run_to_end), however it ended.
  std::function<void()> after;
  // The longest the drain goes on (see run_to_end).
  std::chrono::milliseconds limit = kDrainWait;
  // What cut the drain short, set before `cut_tx` is sent: the run's end
  // then tells it, with `left`, rather than the task.
  enum class Cut : std::uint8_t { None, Limit, Signal };
  std::atomic<Cut> cut_by{Cut::None};
  // The updates the task had not handed to the strategy as it ended.
  std::atomic<std::uint64_t> left{0};
  // Where set, the task calls it once as it ends (however it ends) with a
  // receiver standing where its own stopped, after the last update it
  // took: what was sent since reaches whoever takes it (the manager's next
  // run) rather than no one.
  std::function<void(trader::OrderUpdateReceiver)> rest;
  // Where set, called with each update that ends its order's following
  // (OrderStreams::tells_end) once the strategy has had it: its handler
  // returned (or failed), in the run or in its last hand-over.
  std::function<void(const entities::UnifiedOrderUpdate&)> told;
  RunDrain();
};

class Run::Impl {
 public:
  lx_core::sync::OneShotReceiver<Unit> signal_a;  // watched by the run itself
  lx_core::sync::OneShotReceiver<Unit> signal_b;  // kept for the backtest's order-update forwarding
  // Dropped with the run: every task of the run stops.
  lx_core::sync::BroadcastSender<Unit> stop_tx;
  lx_core::sync::BroadcastReceiver<Unit> stop_rx;
  lx_core::sync::BroadcastSender<int> interrupt_tx;  // the signal that stops the run
  // The runtime's request function: its requests fail once the run ended.
  StrategyRequestFn request_fn;
  // The engine it serves, whose calls in flight the run's end waits for.
  std::shared_ptr<EngineCell> engine;
  // Held by the run and each of its tasks: `tasks_ended` completes once
  // the run and every task of it have ended.
  std::shared_ptr<lx_core::sync::OneShotSender<Unit>> alive;
  lx_core::sync::OneShotReceiver<Unit> tasks_ended;
  // The order-update task's drain, where the run has one.
  std::shared_ptr<RunDrain> drain;
  // Every interrupt sent on `interrupt_tx`, from the run's start: the run's
  // end reads those past the one that stopped it (a second Ctrl-C).
  lx_core::sync::BroadcastReceiver<int> interrupts;
  // Set by the interrupt task when an interrupt sent on `interrupt_tx`
  // stopped the run: the first of `interrupts` is that one.
  std::shared_ptr<std::atomic<bool>> stopped_by_interrupt = std::make_shared<std::atomic<bool>>(false);
  // Where the run watches SIGINT and SIGTERM itself: each one is sent on
  // `interrupt_tx` until the run has ended (a signal past the first cuts the
  // last hand-over, and never meets the signals' default action, which
  // would end the process).
  std::shared_ptr<StopSignalWatch> signals;
  ~Impl() { request_fn.set_run_ended(true); }
};

// Spawns a task that stops when the run ends.
void spawn_run_task(Run::Impl& run, boost::asio::awaitable<void> task);
// Spawns the run's order-update task, which goes on past the run's stop
// until run_to_end has let it hand over what waits (it is then the run's
// drain).
void spawn_drained_task(Run::Impl& run, std::shared_ptr<RunDrain> drain, boost::asio::awaitable<void> task);

// Runs `body` with `run` (on a strand of its own, unless already on one),
// with `streams` started again for it. However `body` ends (returned,
// failed or cancelled) the run is ended and what it started has ended
// before this completes, in this order: the calls the engine was serving as
// the run stopped are answered (nothing more is sent once it has: see
// StrategyRequestFn::set_run_ended), with the streams up; `streams` stop
// with the trader's own requests (each waited for 5 s at most), and the
// orders the run follows whose end it has not seen are kept for the next
// run (the kept-orders file); then the order updates waiting are handed over
// (the run's drain, none coming after it), until its limit (RunDrain::limit)
// or an interrupt past the one that stopped the run (a second Ctrl-C) cuts
// it short, which a warning tells with the updates it leaves; then the run's
// tasks end. A cancellation reaches `body`; this then ends as `body` did.
Async<Performance> run_to_end(std::unique_ptr<Run> run, trader::exchange_trader::OrderStreams streams,
                              std::function<Async<Performance>(Run&)> body, std::string_view target);

struct ShutdownRx;

// What a run's start-up needs: the interrupt task waits on `shutdown_rx`
// (and SIGINT and SIGTERM when `watch_stop_signals`), the heartbeat logs `heartbeat_line`.
struct RunSetup {
  std::shared_ptr<ShutdownRx> shutdown_rx;
  bool watch_stop_signals = true;
  std::chrono::milliseconds heartbeat_period{3'600'000};
  std::string_view target = kLogTarget;
  std::string start_line;
  std::string heartbeat_line;
  // Its requests fail once the run ended; empty: requests outlive runs.
  StrategyRequestFn request_fn;
  std::shared_ptr<EngineCell> engine;
};
// Logs the start line and spawns the run's interrupt and heartbeat tasks,
// which stop when the Run is destroyed.
std::unique_ptr<Run> begin_run(RunSetup setup);

Async<Performance> run_backtest(Runtime& rt, Run& run, std::shared_ptr<const BacktestData> data);

using lx_core::utils::time::seconds_text;
// "12,345"
std::string grouped(std::uint64_t n);
// `updates`: the run's order-event subscription, taken before on_init.
Async<Performance> run_live(Runtime& rt, Run& run, std::optional<trader::OrderUpdateReceiver> updates);

}  // namespace orvane::runtime

namespace orvane::runtime {

using Notice = lx_core::sync::OneShotSender<lx_core::Res<Performance>>;

class DeliveredRows;

// The live run's pieces, exposed for tests.
// With `delivered`, a row the strategy holds is left out and the rows
// missing before a row are fetched first; with `run_topics` too, a frame of
// several rows, or one after rows the stream left out, is handed over with
// the rows of the run's other topics closed meanwhile, in time order.
Async<Unit> handle_stream_message(Runtime& rt, lx_core::sync::AsyncLock& lock, std::string topic, datasource::Rows rows,
                                  DeliveredRows* delivered = nullptr, const struct StreamTopics* run_topics = nullptr);
// Forwards each order update to the engine (when `engine_update`), then to
// `cb`. The receiver paces the streams, so that none of their updates is
// lost; should updates be missed all the same (a sender that cannot wait),
// `refresh` asks the trader for an active-order refresh and the task goes
// on. A closed channel or a `cb` failure is logged and reported on
// `notice`: the closing text with the failure's text, or with none when
// `bare_notice` (the manager runtime's report). With `batch`, the updates
// waiting together go to the strategy in one hand-over through it instead
// of one `cb` call each.
boost::asio::awaitable<void> live_order_update_task(
    trader::OrderUpdateReceiver rx, StrategyRequestFn fn,
    std::function<Async<Unit>(StrategyRequestFn, entities::UnifiedOrderUpdate)> cb, Notice notice,
    bool engine_update, std::string_view target = kLogTarget, bool bare_notice = false,
    trader::SignalSender refresh = {}, OrderUpdatesFn batch = {}, std::shared_ptr<RunDrain> drain = {});

// The order updates waiting for the strategy (in the channel from the
// trader, behind a handler that has not returned or the engine) are held
// however many come: none is dropped, each reaches on_order_update once.
// The task looks at them every kWaitingUpdatesLook and warns once they
// reach kWaitingUpdatesBound, again each time they grow tenfold, and says
// once when they are back under the bound. A waiting update costs about
// kWaitingUpdateBytes of the process's memory: its record (208 bytes) and
// the allocator's and the stream's share, as measured by
// bench/live_waiting_memory.py (312,000 updates of short ids waiting grew
// the process by 90.3 MB, 200,000 by 58.1 MB); longer ids add theirs.
inline constexpr std::uint64_t kWaitingUpdatesBound = 10'000;
inline constexpr std::chrono::seconds kWaitingUpdatesLook{1};
inline constexpr std::uint64_t kWaitingUpdateBytes = 290;

// The levels of the waiting updates' warnings.
class WaitingUpdates {
 public:
  enum class Change : std::uint8_t { Grew, Drained };
  // The level `waiting` updates reach: 0 under the bound, else the bound
  // times the largest power of ten they reach.
  static std::uint64_t level_of(std::uint64_t waiting) noexcept;
  // What to say of `waiting` updates: Grew once they reach a level above the
  // last one warned of, Drained once they are back under the bound after a
  // warning; nothing otherwise.
  std::optional<Change> look(std::uint64_t waiting) noexcept;
  // The last level warned of (0: none, or drained since).
  std::uint64_t warned() const noexcept { return warned_; }

 private:
  std::uint64_t warned_ = 0;  // the last level warned of; 0: none, or drained since
};

// Hands each active-order interval to `cb`. With `gate` (a live run's data
// map gate) each call holds it as a row's step does, up to `limit` (past it
// the handler is left to run, warned of): it never comes between a row's
// ring buffers and its handler, and a resynchronisation it asks for goes in.
boost::asio::awaitable<void> active_order_task(
    trader::ActiveOrderReceiver rx,
    std::function<Async<Unit>(StrategyRequestFn, std::vector<trader::ActiveOrder>)> cb, StrategyRequestFn fn,
    Notice notice, std::shared_ptr<lx_core::sync::AsyncLock> gate = nullptr,
    std::chrono::milliseconds limit = std::chrono::milliseconds::zero());

}  // namespace orvane::runtime
