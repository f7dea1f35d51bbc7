#pragma once
// The handler record that lets the core runtime call a Python strategy's
// methods by name, and the conversions of engine values into the Python
// objects those methods receive.
//
// Each field looks the method up on the strategy object at every call and
// calls it with positional arguments. Awaited fields schedule the returned
// awaitable on an event loop and wait for it without the interpreter lock;
// synchronous fields run the method on the calling engine thread.

#include <Python.h>

#include <nanobind/nanobind.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/gil.hpp"
#include "bridge/loop.hpp"
#include "lx_core/utils/error.hpp"
#include "orvane/manager_runtime/manager_runtime.hpp"
#include "orvane/runtime/runtime.hpp"
#include "runtime/failures.hpp"
#include "runtime/placement_hold.hpp"
#include "runtime/request_port.hpp"

namespace orvane::bindings::runtime {

// Whether the handlers of one run may begin: open while the run goes on,
// closed the moment the future of its start() is done (returned, raised or
// cancelled), so that whoever sees start() done finds it closed. A handler
// call checks it on the engine thread before calling the method, and a
// coroutine handler checks it again on the loop, where its body begins.
class RunGate {
 public:
  // With the lock held.
  RunGate();
  bool open() const noexcept { return open_->load(std::memory_order_acquire); }
  // Whether order updates may still be handed over: as open(), except that
  // a cancel of a run whose engine is stopped (future_of's `stop_engine`)
  // leaves them going until the engine's run has ended, which hands the
  // strategy the updates that waited as it stopped.
  bool updates_open() const noexcept { return updates_open_->load(std::memory_order_acquire); }
  // With the lock held: a coroutine handler wrapped so that its body begins
  // only while the gate is open (else it is closed unstarted and the wrapper
  // gives None), and so that a KeyboardInterrupt or SystemExit it ends with
  // goes to `raised` (the wrapper then gives ended()) rather than out of
  // the loop; any other awaitable as it is. Any other exception is told by
  // `failed(exception)` there, on the loop's thread in the run's context as
  // the handler ran, and the wrapper gives a failure() holding the text
  // `failed` returned.
  nanobind::object guard(nanobind::object awaitable, nanobind::handle raised, nanobind::handle failed) const;
  // The type of what a guarded handler gives once it failed (borrowed; it
  // lives as long as the module), and the text it holds, lock held.
  static PyTypeObject* failure();
  static std::string failure_text(nanobind::handle failed);
  // With the lock held: what a guarded handler gives once it raised
  // KeyboardInterrupt or SystemExit (borrowed; it lives as long as the
  // module).
  static PyObject* ended();
  // With the lock held: the future start() hands out for the engine's
  // `engine_future`, with its outcome; it closes the gate when it is
  // cancelled (and cancels the engine's) or when the engine's is done.
  // `on_cancel`, when given, is called once when it is cancelled before it
  // is done, just before the gate closes. With `stop_engine`, a cancel
  // calls it instead of cancelling the engine's future, and the future is
  // cancelled once the engine's is done: whoever awaits it resumes after
  // the engine's run has ended. `on_end`, when given, is called once as the
  // engine's future is done, just before the gate closes.
  nanobind::object future_of(nanobind::handle engine_future, std::function<void()> on_cancel = {},
                             std::function<void()> stop_engine = {}, std::function<void()> on_end = {}) const;

 private:
  std::shared_ptr<std::atomic<bool>> open_;
  std::shared_ptr<std::atomic<bool>> updates_open_;
  bridge::PyRef is_open_;  // a callable reading `open_`
};

// What every field of one connected strategy shares.
class HandlerShared {
 public:
  // `run` labels the records written for the run (lx_core::log::RunScope):
  // the engine's work for it, its handlers' failures and its requests.
  HandlerShared(bridge::PyRef strategy, bridge::BindingPtr captured, std::shared_ptr<const std::string> run = nullptr)
      : strategy_(std::move(strategy)),
        captured_(std::move(captured)),
        placements_(std::make_shared<PlacementHold>()),
        port_(std::make_shared<RunPort>(run)),
        run_(std::move(run)) {
    failures_.set_run(run_);
  }

  // The label of the run's records (null: none).
  const std::shared_ptr<const std::string>& run() const noexcept { return run_; }
  // Tells the run's failures left untold (its end): on the run's loop, in
  // the run's context, as its handlers' failures are told.
  void tell_untold_failures() const;

  nanobind::handle strategy() const noexcept { return strategy_.handle(); }
  // The cycle collector's view of what this record holds (lock held), for
  // an owner that alone holds it: the strategy, and the loop and context of
  // each binding no one else shares (any binding, once the interpreter has
  // begun to end). A loop left holding a task's exception (a
  // KeyboardInterrupt raised out of run_until_complete) reaches, through
  // its traceback, the globals that hold the runtime: the collector frees
  // that cycle only if it sees this record's hold on the loop.
  int traverse(visitproc visit, void* arg) const;
  // The loop the handlers run on, with the context they run in: those of
  // connect(), the context that of start() once start() has run.
  bridge::BindingPtr captured() const;
  // With the lock held: the handlers run in `context` from now on (start()
  // gives the context of its caller). A run whose connect() ran on a loop
  // that is open but runs no more (run_until_complete over) moves to
  // `start_loop`, the loop awaiting start(): its handlers, timers and
  // deliveries would wait there for good. A loop running on another thread
  // keeps the run; a closed one is given up for the current loop at each
  // call (bridge::resolve_loop).
  void set_context(nanobind::handle context, nanobind::handle start_loop);
  // How the handlers' failures are told.
  HandlerFailures& failures() const noexcept { return failures_; }
  // The strategy's placements in flight, which hold its order updates back.
  const std::shared_ptr<PlacementHold>& placements() const noexcept { return placements_; }
  // The one port of the traders handed to the strategy, over `fn` (the
  // runtime's request function, taken the first time), and its cut: the
  // runtime cuts it as it lets go of its engine (a port made afterwards is
  // cut too).
  std::shared_ptr<const RequestPort> trader_port(const orvane::runtime::StrategyRequestFn& fn) const;
  void cut_traders() const;

  // The binding of the engine future Python is awaiting on the runtime's
  // behalf (start, set_param); the fields that do not hold the captured loop
  // schedule on it.
  bridge::BindingPtr current() const;
  void set_current(bridge::BindingPtr binding);
  // The gate of the run start() is running (none before the first: every
  // call may begin). Setting it begins a new run: placements of the one
  // before hold nothing back any more.
  std::shared_ptr<const RunGate> gate() const;
  void set_gate(std::shared_ptr<const RunGate> gate);
  // How on_shutdown ended.
  enum class ShutdownEnd : std::uint8_t { CalledBefore, Returned, Failed, Interrupted };
  // Calls the strategy's on_shutdown on this thread, the first time only:
  // a connected strategy runs once, and however its run ends (by itself, a
  // cancel, Ctrl-C, SIGTERM) it is told once. A failure is told by the
  // handlers' rule. Where a second Ctrl-C raises KeyboardInterrupt in the
  // handler that runs (the backtest played on the loop's thread), `ctrl_c`
  // says whether Ctrl-C came, read once the call is over: a
  // KeyboardInterrupt that on_shutdown ends with then is that Ctrl-C, not a
  // failure; it is not told, and the result says on_shutdown was
  // interrupted. Once keep_raised() was called, a KeyboardInterrupt or
  // SystemExit of on_shutdown's own is no failure either: it is kept,
  // untold, for take_raised().
  // It runs on the run's loop, as the handlers do: called from another
  // thread while that loop runs, it is handed there and waited for.
  ShutdownEnd shutdown_once(const bool* ctrl_c = nullptr) const;
  // With the lock held: on_shutdown's own KeyboardInterrupt or SystemExit is
  // kept for the run's caller to raise (a backtest played on the loop).
  void keep_raised() { keeps_raised_ = true; }
  // With the lock held: the exception kept, once; none.
  bridge::PyRef take_raised() const { return std::move(raised_->exception); }
  // With the lock held: a callable taking the KeyboardInterrupt or
  // SystemExit a handler of the run ended with: the first is kept for
  // take_raised(), and the run is stopped (set_stop) as Ctrl-C would; it
  // gives False, keeping nothing, where no stop was set (the exception then
  // leaves the loop, as asyncio lets it).
  nanobind::handle raised_hook() const;
  // How a run stops for a handler's KeyboardInterrupt or SystemExit; set by
  // start() before the run begins.
  void set_stop(std::function<void()> stop);

 private:
  // on_shutdown's call itself, lock held, on the thread it runs on.
  ShutdownEnd call_shutdown(const bool* ctrl_c) const;

  bridge::PyRef strategy_;
  bridge::BindingPtr captured_;
  std::shared_ptr<PlacementHold> placements_;
  std::shared_ptr<RunPort> port_;
  std::shared_ptr<const std::string> run_;
  mutable bool port_attached_ = false;  // under `mutex_`
  mutable std::mutex mutex_;
  bridge::BindingPtr current_;
  std::shared_ptr<const RunGate> gate_;
  mutable HandlerFailures failures_;
  mutable std::atomic<bool> shutdown_called_{false};
  bool keeps_raised_ = false;  // under the interpreter lock
  // A handler's KeyboardInterrupt or SystemExit, and how the run stops for
  // it; shared with raised_hook(), which a handler's task may keep past
  // this record.
  struct Raised {
    bridge::PyRef exception;  // under the interpreter lock
    std::mutex mutex;
    std::function<void()> stop;  // under `mutex`
  };
  std::shared_ptr<Raised> raised_ = std::make_shared<Raised>();
  mutable bridge::PyRef raised_hook_;  // under the interpreter lock, made once
};

// Kept by a run's body once the run began: when the body ends, on every
// path (cancellation included), it tells the run's failures left untold.
class RunEnd {
 public:
  explicit RunEnd(std::shared_ptr<HandlerShared> handler) : handler_(std::move(handler)) {}
  RunEnd(const RunEnd&) = delete;
  RunEnd& operator=(const RunEnd&) = delete;
  ~RunEnd() { handler_->tell_untold_failures(); }

 private:
  std::shared_ptr<HandlerShared> handler_;
};

// The record over one strategy object.
orvane::runtime::RuntimeHandler make_runtime_handler(std::shared_ptr<HandlerShared> shared);

// The manager runtime's record over one handler object: its on_init takes
// no argument, and on_order_update and on_active_order_interval get no
// StrategyTrader.
orvane::manager_runtime::ManagerRuntimeHandler make_manager_handler(std::shared_ptr<HandlerShared> shared);

// The strategy's `set_param` (the core record has no field for it; the
// Python Runtime calls it through this). It belongs to no run: no gate
// holds it back.
orvane::runtime::Async<lx_core::Unit> call_set_param(std::shared_ptr<HandlerShared> shared, std::string identifier,
                                                     std::string value);

// --- Conversions (lock held; raise on failure) --------------------------------

// A new str of a text (a new reference; null with the Python error set).
// Plain ASCII, the usual case for data rows, is copied straight in; anything
// else is decoded with U+FFFD for invalid bytes.
PyObject* text_to_py(std::string_view text);

// Interned field-name texts shared by the rows one caller converts (texts
// are immutable, so sharing them is invisible to Python).
// Kept in the order the rows list them: rows of one series name the same
// fields in the same order, so each lookup is one comparison.
using FieldNames = std::vector<std::pair<std::string, bridge::PyRef>>;
nanobind::object row_to_py(const orvane::datasource::Row& row, FieldNames* names = nullptr);
nanobind::object rows_to_py(const orvane::datasource::Rows& rows, FieldNames* names = nullptr);
nanobind::object topic_map_to_py(const orvane::datasource::TopicMap& map);
nanobind::object strings_to_py(const std::vector<std::string>& texts);
nanobind::object symbol_to_py(const lx_core::domain::exchanges::entities::CurrencyPair& pair);
nanobind::object order_update_to_py(const lx_core::domain::exchanges::entities::UnifiedOrderUpdate& update);
nanobind::object order_update_to_py(lx_core::domain::exchanges::entities::UnifiedOrderUpdate&& update);
nanobind::object active_orders_to_py(const std::vector<orvane::trader::ActiveOrder>& orders);
nanobind::object performance_to_py(const orvane::statistics::Performance& performance);

// Reading results back. The error names what was expected and what came.
lx_core::Res<bool> read_bool(nanobind::handle value);
lx_core::Res<std::vector<bool>> read_bool_list(nanobind::handle value);
lx_core::Res<orvane::datasource::TopicMap> read_topic_map(nanobind::handle value);

}  // namespace orvane::bindings::runtime
