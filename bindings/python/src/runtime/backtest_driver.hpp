#pragma once
// The backtest driven on the caller's event loop.
//
// The backtest engine's per-row work is plain C++, so the run needs no
// engine thread: `start()` returns an asyncio task (orvane/_runtime/driver.py)
// that pumps a `BacktestDriver`. The driver calls the strategy's methods
// directly, steps each returned coroutine once, and goes on to the next row
// as long as the handlers finish without suspending. When a handler does
// suspend (it awaits something real) the driver hands its awaitable back to
// the task, which awaits it (under the time limit for the candle and data
// handlers) and passes the outcome back in. Handler order, texts and results
// are those of the core runtime's own playback.

#include <Python.h>
#include <nanobind/nanobind.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "bridge/gil.hpp"
#include "lx_core/domain/exchanges/entities/currency_pair.hpp"
#include "orvane/runtime/runtime.hpp"
#include "runtime/method_lookup.hpp"
#include "runtime/request_port.hpp"
#include "runtime/row_objects.hpp"
#include "runtime/runtime.hpp"

namespace orvane::bindings::runtime {

// One backtest run's driver, made by start_backtest_task and pumped by its
// task: `begin`, then `advance` until it gives None (what it gives otherwise
// the task awaits and passes back in), then `result` and `close`; a signal,
// a cancel and their outcomes between.
class BacktestDriver {
 public:
  explicit BacktestDriver(std::shared_ptr<RuntimeLock> lock)
      : lock_(std::move(lock)),
        handler_(lock_->handler()),
        core_(lock_->core()),
        strategy_(handler_->strategy().ptr()) {}

  // The label of the run's records.
  const std::shared_ptr<const std::string>& run() const noexcept { return handler_->run(); }

  // Takes the runtime lock and starts the run; raises when the lock is held.
  void begin();

  // Flattened with step: the candle loop runs without a call per step.
  [[gnu::flatten]] nanobind::object advance(nanobind::handle outcome);
  nanobind::object result();

  // Ctrl-C or SIGTERM, `signum` (from a signal handler, between two
  // bytecodes of whatever runs): the playback stops before its next row. The
  // row under way is played out: the calls its handlers make are served as
  // before.
  void interrupt(int signum);

  // Whether Ctrl-C came while the run went on, at any moment of it: a
  // backtest it reached never passes for a finished one.
  bool interrupted() const { return interrupt_; }

  // The KeyboardInterrupt or SystemExit a handler raised of its own, which
  // start() raises once the run has stopped for it; None.
  // on_shutdown's own, wherever it was called, is raised as well.
  nanobind::object raised();

  // A cancel of the task was asked for, maybe while rows are being played:
  // the playback stops before its next row.
  void cancel();

  // Whether the playback stopped for a cancel (the task then ends
  // cancelled).
  bool cancel_stopped() const { return cancel_ && stopped_ && !interrupt_ && !raised_; }

  // The task was cancelled: the run ends as one interrupted does, with
  // on_shutdown. After Ctrl-C (a second one left the loop at once) the
  // warning says how far the playback got.
  void cancelled();

  // Lets go of the run, the engine and the strategy's objects.
  void close();

 private:
  enum class Phase {
    Init, Prepare, InitRb, InitSplitRb, Next, Update, SplitUpdate, Market, ForwardBefore, Handler, ForwardAfter,
    Complete, ForwardLast, Write, ForwardEnding, Fail, Done
  };
  // The strategy methods the driver calls.
  enum class Method : std::uint8_t {
    OnInit, InitializeRingbuffer, InitializeSplitRingbuffer, UpdateRingbuffer, UpdateSplitRingbuffer,
    OnCandleClosed, OnDatasourceInterval, OnOrderUpdate, OnBacktestComplete, Count
  };
  static constexpr const char* kMethodNames[] = {
      "on_init",           "initialize_ringbuffer",  "initialize_split_ringbuffer", "update_ringbuffer",
      "update_split_ringbuffer", "on_candle_closed", "on_datasource_interval",      "on_order_update",
      "on_backtest_complete",
  };
  static_assert(std::size(kMethodNames) == static_cast<std::size_t>(Method::Count));
  // What the task must await (a new reference), or null when the run goes
  // on without waiting.
  using Pending = PyObject*;
  struct Call {
    Method method;
    bool wants_bool = false;
    bool limited = false;
    const char* name() const { return kMethodNames[static_cast<std::size_t>(method)]; }
  };

  // Each is told where it is defined, in backtest_driver.cpp; the
  // attributes keep the candle's path inlined into step and its rare paths
  // out of it.
  [[noreturn]] static void raise(const std::string& message);

  // The objects handed to the handlers.
  PyObject* trader();
  [[gnu::noinline]] PyObject* new_trader();
  PyObject* symbol(std::uint32_t topic, const lx_core::domain::exchanges::entities::CurrencyPair& pair);
  [[gnu::noinline]] PyObject* new_symbol(std::uint32_t topic,
                                         const lx_core::domain::exchanges::entities::CurrencyPair& pair);
  static void assign_if_changed(std::string& to, const std::string& from);
  [[gnu::noinline]] static void assign_text(std::string& to, const std::string& from);
  static bool same_text(std::string_view a, std::string_view b);
  template <class Word>
  static bool same_words(const char* a, const char* b, std::size_t n);
  PyObject* name_object(Method method) const;
  PyObject* step_rows();
  [[gnu::noinline]] void take_key(std::uint32_t topic, const std::string& key);

  // Calling a handler and taking its outcome.
  void set_next(Phase next);
  template <std::size_t N>
  Pending call(const Call& c, PyObject* const (&args)[N]);
  template <std::size_t N>
  Pending invoke(const Call& c, PyObject* const (&args)[N], Phase next);
  [[gnu::noinline]] Pending suspend_awaitable(const Call& c, nanobind::object awaitable);
  [[gnu::noinline]] Pending suspend(const Call& c, nanobind::object awaitable, nanobind::object yielded, bool started);
  [[gnu::noinline]] void take_outcome(const Call& c, nanobind::handle outcome);
  void take_value(const Call& c, nanobind::handle value);
  bool overran() const;
  [[gnu::noinline]] void overrun(const Call& c);
  [[gnu::noinline]] void cancelled_in(const Call& c);

  // Failures, stops and the end.
  [[gnu::noinline]] Pending call_failure(const Call& c);
  [[gnu::noinline]] void handler_failure(const Call& c, nanobind::handle exception);
  [[gnu::noinline]] void stop_for_raised(const Call& c, nanobind::handle exception);
  void fail(const Call& c, const std::string& text, nanobind::handle exception);
  [[gnu::noinline]] void fail_run(std::string text);
  void shutdown_strategy();
  std::string interrupted_warning(std::string_view how) const;
  [[gnu::noinline]] void stop();
  [[gnu::noinline]] void stop_for_shutdown();
  [[gnu::noinline]] void finish_with_error(std::string text);
  [[gnu::noinline]] void end_interrupted();
  [[gnu::noinline]] void end_run(lx_core::Res<orvane::runtime::Performance> result);

  // The steps.
  [[gnu::noinline]] bool turn_is_over();
  [[gnu::noinline]] Pending initialize(const Call& c, Phase next);
  Pending forward(Phase next);
  [[gnu::noinline]] Pending forward_waiting(Phase next);
  [[gnu::noinline]] Pending prepare();
  Pending take_row();
  Pending update_ringbuffer();
  Pending update_split_ringbuffer();
  void enter_market();
  Pending call_handler();
  [[gnu::noinline]] Pending write();
  [[gnu::flatten]] Pending step();

  std::shared_ptr<RuntimeLock> lock_;
  std::shared_ptr<HandlerShared> handler_;
  std::shared_ptr<orvane::runtime::Runtime> core_;
  PyObject* strategy_;  // held by handler_
  LockGuard guard_;
  std::unique_ptr<orvane::runtime::Run> run_;
  std::unique_ptr<orvane::runtime::BacktestPlayback> pb_;
  std::shared_ptr<const RequestPort> port_;
  bridge::PyRef trader_;
  bridge::PyRef loop_;  // the loop the task runs on, from its first advance
  // By topic number (see BacktestPlayback::Step::topic): each topic's
  // Symbol and interned key text, made at its first row.
  std::vector<bridge::PyRef> symbols_;
  std::vector<bridge::PyRef> keys_;
  std::chrono::milliseconds limit_{60'000};  // a limited handler's time limit
  double limit_seconds_ = 60.0;             // the same, as Python is given it
  std::int64_t call_began_ = 0;  // when the limited handler called last began

  Phase phase_ = Phase::Init;
  std::optional<Call> pending_;
  static_assert(std::is_trivially_copyable_v<orvane::runtime::BacktestPlayback::Step>);
  orvane::runtime::BacktestPlayback::Step step_;  // the current step, once has_step_
  bool has_step_ = false;
  PyObject* key_ = nullptr;  // the current step's key, borrowed from keys_
  std::uint32_t topic_ = 0;  // the current step's topic number
  RowObjects rows_;
  std::array<bridge::PyRef, static_cast<std::size_t>(Method::Count)> names_;
  std::array<MethodLookup, static_cast<std::size_t>(Method::Count)> methods_;

  std::optional<std::string> error_;
  std::optional<std::string> ending_;  // the error the run ends with once its updates are told
  // After Ctrl-C: the handler of the row under way overran its time limit.
  std::optional<std::string> overran_;
  bool shutdown_interrupted_ = false;  // a second Ctrl-C interrupted on_shutdown
  bool complete_interrupted_ = false;  // a second Ctrl-C interrupted on_backtest_complete
  std::optional<orvane::runtime::Performance> performance_;
  bool stopped_ = false;
  bool stop_asked_ = false;  // Ctrl-C or a cancel came: read before every row
  bool interrupt_ = false;   // Ctrl-C came
  bridge::PyRef raised_;             // a handler's own KeyboardInterrupt or SystemExit
  int signum_ = SIGINT;      // the signal that came, SIGINT or SIGTERM
  bool cancel_ = false;      // a cancel came
  bool shutdown_sent_ = false;
  // The loop's turn: when the task last came back from waiting, when the
  // clock was last read, the rows played since, and the rows to play before
  // the next read.
  std::int64_t turn_began_ = 0;
  std::int64_t last_read_ = 0;
  std::uint32_t rows_since_read_ = 0;
  std::uint32_t rows_between_reads_ = 1;
};

}  // namespace orvane::bindings::runtime
