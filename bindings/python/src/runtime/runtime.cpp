#include "runtime/runtime.hpp"

#include <atomic>
#include <cstdint>
#include <new>
#include <string>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "bridge/at_import.hpp"
#include "bridge/coroutine.hpp"
#include "bridge/future.hpp"
#include "bridge/signature.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/runtime/runtime.hpp"
#include "lx_core/sync/oneshot.hpp"
#include "models/record.hpp"
#include "models/text.hpp"
#include "models/types.hpp"
#include "orvane/datasource/topic.hpp"
#include "orvane/runtime/backtest/setup.hpp"
#include "runtime/driver.hpp"
#include "runtime/protocol.hpp"
#include "runtime/strategy_trader.hpp"

namespace nb = nanobind;

namespace orvane::bindings::runtime {

namespace rt = orvane::runtime;
using namespace boost::asio::experimental::awaitable_operators;
namespace entities = lx_core::domain::exchanges::entities;
namespace lxlog = lx_core::log;
using bridge::BindingPtr;
using bridge::GilGuard;
using bridge::PyRef;

namespace {

constexpr std::string_view kRuntimeTarget = "orvane::runtime";
constexpr std::string_view kUtilsTarget = "orvane::utils";

std::atomic<long long> g_handler_timeout_ms{60'000};
std::atomic<long long> g_resync_period_ms{3'600'000};
std::atomic<long long> g_request_timeout_ms{rt::kCallLimit.count()};

[[noreturn]] void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw nb::python_error();
}

// A failure that Python sees as `Exception(message)`: the exception is its
// report, so the log has it as a debug record only.
[[noreturn]] void raise_logged(const std::string& message) {
  LX_DEBUG(kUtilsTarget, "Exception: " + message);
  raise(PyExc_Exception, message);
}

[[noreturn]] void raise_keyboard_interrupt() {
  PyErr_SetNone(PyExc_KeyboardInterrupt);
  throw nb::python_error();
}

// Raises a handler's own KeyboardInterrupt or SystemExit, the very object
// with its traceback, when one was kept.
void raise_kept(const std::weak_ptr<HandlerShared>& weak) {
  auto h = weak.lock();
  if (!h) return;
  PyRef kept = h->take_raised();
  if (!kept) return;
  PyObject* exception = kept.handle().ptr();
  Py_INCREF(exception);
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exception))), exception,
                PyException_GetTraceback(exception));
  throw nb::python_error();
}

}  // namespace

// ------------------------------------------------------------------ lock

RuntimeLock::~RuntimeLock() { let_go(); }

void RuntimeLock::let_go() {
  if (handler_) handler_->cut_traders();
  if (core_) core_->let_go();
  std::shared_ptr<const rt::BacktestData> data;
  std::lock_guard lock(data_mutex_);
  data.swap(data_);
}

std::shared_ptr<const rt::BacktestData> RuntimeLock::data() const {
  std::lock_guard lock(data_mutex_);
  return data_;
}

void RuntimeLock::store_data(std::shared_ptr<const rt::BacktestData> data) {
  std::lock_guard lock(data_mutex_);
  if (!data_) data_ = std::move(data);
}

LockGuard try_runtime_lock(const std::shared_ptr<TryLock>& lock, const char* class_name, const char* method,
                           std::string* refusal) {
  if (lock->try_lock(method)) return LockGuard(lock);
  const std::string text = std::string(class_name) + "." + method + "() cannot run while " + class_name + "." +
                           lock->holder() + "() of the same " + class_name + " is running: await it first";
  LX_DEBUG(kUtilsTarget, "Exception: " + text);
  if (refusal != nullptr) *refusal = text;
  return LockGuard();
}

LockGuard take_runtime_lock(const std::shared_ptr<TryLock>& lock, const char* class_name, const char* method) {
  std::string refusal;
  LockGuard guard = try_runtime_lock(lock, class_name, method, &refusal);
  if (!guard) throw std::runtime_error(refusal);
  return guard;
}

void raise_exception(const std::string& message) { raise(PyExc_Exception, message); }

void fail_logged(const std::string& message) {
  LX_DEBUG(kUtilsTarget, "Exception: " + message);
  throw std::runtime_error(message);
}

void check_str(nb::handle value, const char* name) {
  if (!PyUnicode_Check(value.ptr())) {
    models::set_wrong_type(value.ptr(), "str");
    models::add_argument_name(name);
    throw nb::python_error();
  }
}

std::chrono::milliseconds handler_timeout() { return std::chrono::milliseconds(g_handler_timeout_ms.load()); }
std::chrono::milliseconds request_timeout() { return std::chrono::milliseconds(g_request_timeout_ms.load()); }

// ------------------------------------------------------------------ the class

namespace {

// The default label of a run: one number per runtime made in the process.
std::string next_run_label() {
  static std::atomic<std::uint64_t> made{0};
  return "runtime-" + std::to_string(made.fetch_add(1, std::memory_order_relaxed) + 1);
}

using Slot = RuntimeSlot<RuntimeLock>;

struct PyRuntime {
  std::shared_ptr<Slot> slot = std::make_shared<Slot>("Runtime");
  // What the records of its run carry as `orvane_run`.
  std::shared_ptr<const std::string> label;
};

lx_core::utils::time::UtcDateTime utc_of(const models::DateTime& t) {
  return lx_core::utils::time::UtcDateTime(std::chrono::milliseconds(t.secs * 1000 + t.nanos / 1'000'000));
}

std::string mode_text(models::RuntimeMode mode) {
  return std::string(rt::mode_name(static_cast<rt::RuntimeMode>(static_cast<std::uint8_t>(mode))));
}

// The core configuration, or the text of the first failed check.
lx_core::Result<rt::RuntimeConfig, std::string> convert_config(const models::RuntimeConfig& c) {
  // Required in every mode; the text names the mode of the run.
  const std::string data_count_required =
      "`data_count` is required when `mode` is RuntimeMode." + mode_text(c.mode) + " (it is required in every mode)";
  // Assigned lists skip the constructor's checks: a topic not of its form
  // would find no market or no series later, a repeated one be played twice.
  for (const std::string& topic : c.candle_topics)
    if (auto refused = models::refused_candle_topic(topic)) return lx_core::err(std::move(*refused));
  for (const std::string& topic : c.datasource_topics)
    if (auto refused = models::refused_datasource_topic(topic)) return lx_core::err(std::move(*refused));
  if (const auto twice = models::repeated_topic(c.candle_topics))
    return lx_core::err("candle topic " + twice.listed_twice() + " in `candle_topics`; each topic is given once");
  if (const auto twice =
          models::repeated_topic(c.datasource_topics, &orvane::datasource::DatasourceTopicHijacker::canonical_topic))
    return lx_core::err("datasource topic " + twice.listed_twice() +
                        " in `datasource_topics` (its paging parameters aside, its parameters in any order, its "
                        "empty parameters dropped); each topic is given once");
  if (c.mode == models::RuntimeMode::Backtest) {
    if (!c.start_time) return lx_core::err(std::string("`start_time` is required when `mode` is RuntimeMode.Backtest"));
    if (!c.end_time) return lx_core::err(std::string("`end_time` is required when `mode` is RuntimeMode.Backtest"));
    if (!c.data_count) return lx_core::err(data_count_required);
    orvane::strategy::BacktestStrategyParams p;
    p.datasource_topics = c.datasource_topics;
    p.candle_topics = c.candle_topics;
    p.start_date = utc_of(*c.start_time);
    p.end_date = utc_of(*c.end_time);
    p.initial_capital = c.initial_capital;
    p.data_count = *c.data_count;
    p.active_order_interval = c.active_order_interval;
    p.api_key = c.api_key;
    p.api_secret = c.api_secret;
    p.permutation_id = c.permutation_id;
    p.cache_path = c.cache_path;
    return rt::RuntimeConfig::backtest(std::move(p));
  }
  if (!c.data_count) return lx_core::err(data_count_required);
  // Without keys a live run could place no order and follow none of its own.
  if (!c.exchange_keys && (c.mode == models::RuntimeMode::Live || c.mode == models::RuntimeMode::LiveTestnet))
    return lx_core::err("`exchange_keys` is required when `mode` is RuntimeMode." + mode_text(c.mode) +
                        ": it names the exchange-keys file whose API keys the run signs its orders with");
  orvane::strategy::LiveStrategyParams p;
  p.datasource_topics = c.datasource_topics;
  p.candle_topics = c.candle_topics;
  p.data_count = *c.data_count;
  p.active_order_interval = c.active_order_interval;
  p.exchange_keys_path = c.exchange_keys;
  p.periodic_resync = c.periodic_resync;
  p.api_key = c.api_key;
  p.api_secret = c.api_secret;
  switch (c.mode) {
    case models::RuntimeMode::Paper:
      return rt::RuntimeConfig::paper(std::move(p));
    case models::RuntimeMode::Live:
      return rt::RuntimeConfig::live(std::move(p));
    default:
      return rt::RuntimeConfig::live_testnet(std::move(p));
  }
}

// Refuses, with a TypeError naming every fault, a strategy that lacks a
// handler the run calls or has one of the wrong kind.
void check_strategy(nb::handle strategy, const models::RuntimeConfig& config) {
  const bool live = config.mode != models::RuntimeMode::Backtest;
  std::uint8_t run = live ? kLiveRun : kBacktestRun;
  std::string text = live ? "a live run" : "a backtest";
  const char* protocol = live ? "orvane.runtime.LiveStrategy" : "orvane.runtime.BacktestStrategy";
  std::vector<const char*> options;
  if (!config.datasource_topics.empty()) {
    run |= kDataSeriesRun;
    options.push_back("datasource_topics");
  }
  if (live && config.periodic_resync) {
    run |= kPeriodicResyncRun;
    options.push_back("periodic_resync");
  }
  for (std::size_t i = 0; i < options.size(); ++i) text += std::string(i == 0 ? " with " : " and ") + options[i];
  const std::string fault = check_handler_object(strategy, strategy_handlers(), run, text, protocol);
  if (!fault.empty()) raise(PyExc_TypeError, fault);
}

boost::asio::awaitable<void> connect_body(rt::RuntimeConfig config, rt::RuntimeHandler handler,
                                          std::shared_ptr<HandlerShared> shared, std::shared_ptr<Slot> slot) {
  // A failed or cancelled connect leaves the slot for a later connect.
  Slot::ConnectEnd ended{*slot, nullptr};
  rt::RuntimeOptions options;
  options.watch_stop_signals = false;  // watched through the event loop
  options.limits.handler_timeout = handler_timeout();
  options.limits.resync_period = std::chrono::milliseconds(g_resync_period_ms.load());
  options.limits.request_timeout = request_timeout();
  auto made = co_await rt::Runtime::create(std::move(config), std::move(handler), std::move(options));
  if (!made) fail_logged("Failed to create a runtime: " + made.error().to_string());
  ended.made = std::make_shared<RuntimeLock>(std::move(made).value(), std::move(shared));
}

nb::object connect(PyRuntime& self, nb::handle config, nb::handle py_strategy) {
  auto* cls = models::RecordSlot<models::RuntimeConfig>::cls;
  if (cls == nullptr || cls->type == nullptr || !PyObject_TypeCheck(config.ptr(), cls->type)) {
    models::set_wrong_type(config.ptr(), "RuntimeConfig");
    models::add_argument_name("config");
    throw nb::python_error();
  }
  models::RuntimeConfig copy = reinterpret_cast<models::PyRecord<models::RuntimeConfig>*>(config.ptr())->value;
  lxlog::RunScope scope(self.label);
  LX_INFO(kRuntimeTarget, "Connecting to runtime with mode " + mode_text(copy.mode) + "...");
  auto converted = convert_config(copy);
  if (!converted) raise_logged("Failed to parse config: " + converted.error());
  // An assigned Paper mode skips the constructor's check: the runtime
  // refuses it, whatever handlers the strategy has.
  if (copy.mode != models::RuntimeMode::Paper) check_strategy(py_strategy, copy);
  BindingPtr captured = bridge::capture_running_loop();
  self.slot->begin_connect();
  auto shared = std::make_shared<HandlerShared>(PyRef::borrow(py_strategy), captured, self.label);
  rt::RuntimeHandler handler = make_runtime_handler(shared);
  LX_DEBUG(kRuntimeTarget, "Hooked the Python strategy to the runtime handler");
  auto body = std::make_shared<boost::asio::awaitable<void>>(
      connect_body(std::move(converted).value(), std::move(handler), std::move(shared), self.slot));
  nb::object over;
  nb::object future = bridge::spawn_for_python([body](const BindingPtr&) { return std::move(*body); },
                                               [](auto&&...) { return nb::none(); }, &over);
  return nb::make_tuple(future, over);
}

boost::asio::awaitable<void> set_param_body(std::shared_ptr<RuntimeLock> lock, BindingPtr binding, std::string identifier,
                                            std::string value) {
  LX_DEBUG(kRuntimeTarget, "Acquiring mutex lock on the runtime...");
  LockGuard guard = take_runtime_lock(lock, "Runtime", "set_param");
  LX_DEBUG(kRuntimeTarget, "Acquired mutex lock on the runtime successfully");
  lock->handler()->set_current(binding);
  // A failure of the strategy's method is told by the call.
  (void)co_await call_set_param(lock->handler(), std::move(identifier), std::move(value));
}

nb::object set_param(PyRuntime& self, nb::handle identifier, nb::handle value) {
  check_str(identifier, "identifier");
  check_str(value, "value");
  auto lock = self.slot->require("set_param");
  lxlog::RunScope scope(self.label);
  std::string id = nb::cast<std::string>(nb::str(identifier));
  std::string val = nb::cast<std::string>(nb::str(value));
  nb::object over;
  nb::object future = bridge::spawn_for_python(
      [lock, id, val](const BindingPtr& binding) { return set_param_body(lock, binding, id, val); },
      [](auto&&...) { return nb::none(); }, &over);
  return nb::make_tuple(future, over);
}

boost::asio::awaitable<bool> setup_backtest_body(std::shared_ptr<RuntimeLock> lock) {
  LockGuard guard = take_runtime_lock(lock, "Runtime", "setup_backtest");
  // Symbol information from Bybit's linear market, the options' default.
  auto data = co_await rt::setup_backtest(std::shared_ptr<const rt::Runtime>(lock->core()), rt::BacktestSetupOptions{});
  if (!data) throw std::runtime_error("Failed to setup backtest data: " + data.error().to_string());
  lock->store_data(std::make_shared<const rt::BacktestData>(std::move(data).value()));
  co_return true;
}

nb::object setup_backtest(PyRuntime& self) {
  auto lock = self.slot->require("setup_backtest");
  lxlog::RunScope scope(self.label);
  if (lock->core()->config().mode() != rt::RuntimeMode::Backtest)
    raise(PyExc_Exception, "Failed to setup backtest data: this Runtime was connected with mode RuntimeMode." +
                               std::string(rt::mode_name(lock->core()->config().mode())) +
                               ", and only a backtest loads data ahead; start() it directly");
  // Loaded already (and let go by the run, once it is over).
  if (lock->data() || lock->started()) {
    return bridge::spawn_for_python([]() -> boost::asio::awaitable<bool> { co_return false; }());
  }
  nb::object over;
  nb::object future = bridge::spawn_for_python([lock](const BindingPtr&) { return setup_backtest_body(lock); },
                                               [](bool loaded) { return nb::bool_(loaded); }, &over);
  return nb::make_tuple(future, over);
}

// Completes when `stop` is sent; never when its sender goes unsent.
boost::asio::awaitable<void> until_stopped(lx_core::sync::OneShotReceiver<lx_core::Unit> stop) {
  auto got = co_await stop.recv();
  if (got) co_return;
  boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                  std::chrono::steady_clock::time_point::max());
  (void)co_await never.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace

RunStop make_run_stop() {
  auto [tx, rx] = lx_core::sync::oneshot<lx_core::Unit>();
  auto stop = std::make_shared<lx_core::sync::OneShotSender<lx_core::Unit>>(std::move(tx));
  return RunStop{std::move(rx), [stop]() { (void)stop->send(lx_core::Unit{}); }};
}

boost::asio::awaitable<RunOutcome> run_until_stopped(rt::Async<rt::Performance> run,
                                                     lx_core::sync::OneShotReceiver<lx_core::Unit> stopped) {
  // Built apart from the co_await: GCC 12 mishandles temporaries inside a
  // co_await expression.
  auto until = until_stopped(std::move(stopped));
  auto race = std::move(run) || std::move(until);
  auto raced = co_await std::move(race);
  if (raced.index() == 1) throw std::runtime_error("The run was cancelled");
  auto& r = std::get<0>(raced);
  RunOutcome out;
  if (!r)
    out.error = "An error occurred while executing the runtime: " + r.error().to_string();
  else
    out.performance.emplace(std::move(r).value());
  co_return out;
}

nb::object run_outcome_to_py(RunOutcome outcome, const std::weak_ptr<HandlerShared>& handler) {
  if (outcome.performance) return performance_to_py(*outcome.performance);
  if (auto h = handler.lock()) raise_run_error(outcome.error, h->failures());
  HandlerFailures none;
  raise_run_error(outcome.error, none);
}

namespace {

boost::asio::awaitable<RunOutcome> start_body(std::shared_ptr<RuntimeLock> lock, BindingPtr binding,
                                                   std::shared_ptr<const RunGate> gate,
                                                   lx_core::sync::OneShotReceiver<lx_core::Unit> stop,
                                                   std::shared_ptr<std::atomic<bool>> begun) {
  std::optional<RunEnd> end;
  LX_DEBUG(kRuntimeTarget, "Acquiring mutex lock on the runtime...");
  std::string refusal;
  LockGuard guard = try_runtime_lock(lock, "Runtime", "start", &refusal);
  if (!guard) {
    // Nothing ran: start() may be called again.
    lock->undo_start();
    throw std::runtime_error(refusal);
  }
  // However the run ends (returned, failed, cancelled), the runtime runs
  // no more: it lets go of everything the run used.
  struct LetGo {
    std::shared_ptr<RuntimeLock> lock;
    ~LetGo() { lock->let_go(); }
  } let_go{lock};
  end.emplace(lock->handler());
  begun->store(true);
  LX_DEBUG(kRuntimeTarget, "Acquired mutex lock on the runtime successfully");
  lock->handler()->set_current(binding);
  lock->handler()->set_gate(std::move(gate));
  // A cancel stops the run and waits for its end (the runtime's start()
  // winds the run up however it ends); start() is cancelled after that.
  // Built apart from the co_await: GCC 12 mishandles temporaries inside a
  // co_await expression.
  auto run = run_until_stopped(lock->core()->start(lock->data()), std::move(stop));
  RunOutcome outcome = co_await std::move(run);
  co_return outcome;
}

// A handler's own KeyboardInterrupt or SystemExit stops the run as Ctrl-C
// does (its calls answered, its waiting updates handed over, on_shutdown),
// and start() raises it.
void stop_on_raised(HandlerShared& shared, const std::shared_ptr<rt::Runtime>& core, bool playback) {
  std::weak_ptr<rt::Runtime> stopped = core;
  shared.set_stop([stopped, playback]() {
    auto c = stopped.lock();
    if (!c) return;
    if (playback)
      c->stop_playback();
    else
      spawn_shutdown(std::move(c));
  });
}

// Ctrl-C (or SIGTERM) stops a backtest played on the engine's threads
// before its next row: the row under way is played out, its calls served,
// and the playback's end tells on_shutdown. A second one of either ends the
// run at once. `interrupted` is set by either.
nb::object watch_backtest_signals(nb::handle loop, nb::object run_future, std::weak_ptr<rt::Runtime> core,
                                  std::shared_ptr<std::atomic<bool>> interrupted) {
  auto signals = std::make_shared<int>(0);  // counted on the loop's thread
  return watch_signals_while(loop, std::move(run_future), [core, interrupted, signals](int signum) {
    auto c = core.lock();
    if (!c) return;
    interrupted->store(true);
    if (++*signals == 1) {
      LX_INFO(kRuntimeTarget, rt::received_signal_line(signum));
      c->stop_playback();
      return;
    }
    spawn_shutdown(std::move(c));
  });
}

// A live run's Ctrl-C or SIGTERM stops the run as a cancel does (the calls
// under way are answered, the order updates that waited are handed over,
// what stays unknown is kept for the next run), and start() returns its
// outcome; on_shutdown follows as the engine's run ends. The run's interrupt
// logs the signal, as a manager run's does. Before the run has begun there
// is only the engine to stop, and the signal is logged here. A later signal
// is not logged again: the stop it would tell is under way already.
nb::object watch_live_signals(nb::handle loop, nb::object run_future, std::weak_ptr<rt::Runtime> live) {
  auto signals = std::make_shared<int>(0);  // counted on the loop's thread
  return watch_signals_while(loop, std::move(run_future), [live, signals](int signum) {
    auto c = live.lock();
    const bool first = ++*signals == 1;
    if (!c || c->interrupt(signum)) return;
    if (first) LX_INFO(kRuntimeTarget, rt::received_signal_line(signum));
    spawn_shutdown(std::move(c));
  });
}

// start() of a run on the engine's threads: a live run, or a backtest whose
// strategy belongs to another loop still running.
nb::object start_on_engine(const std::shared_ptr<RuntimeLock>& lock, nb::handle loop) {
  const auto& shared = lock->handler();
  const bool backtest = lock->core()->config().mode() == rt::RuntimeMode::Backtest;
  // No handler of the run begins once start() is done.
  auto gate = std::make_shared<RunGate>();
  RunStop stop = make_run_stop();
  // Set when Ctrl-C ended a backtest before its end: start() then raises
  // KeyboardInterrupt, so that the program cannot take it for a finished one.
  auto interrupted = std::make_shared<std::atomic<bool>>(false);
  // Set once the run has begun (start() was not refused).
  auto begun = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<HandlerShared> weak = shared;
  stop_on_raised(*shared, lock->core(), backtest);
  nb::object future = bridge::spawn_for_python(
      [lock, gate, stopped = std::move(stop.stopped), begun](const BindingPtr& binding) {
        return start_body(lock, binding, gate, stopped, begun);
      },
      [interrupted, weak](RunOutcome outcome) {
        raise_kept(weak);
        if (outcome.performance && interrupted->load()) raise_keyboard_interrupt();
        return run_outcome_to_py(std::move(outcome), weak);
      });
  // A run ended by a cancel or by Ctrl-C is told with on_shutdown, once, as
  // one that ends by itself is (the strategy's one guard sees to "once").
  // A backtest whose on_shutdown came from Ctrl-C did not reach its end. A
  // live run tells it as its engine's run ends, once the order updates that
  // waited as it stopped have reached the strategy.
  std::function<void()> on_cancel;
  std::function<void()> on_end;
  if (backtest) {
    on_cancel = [weak]() {
      if (auto h = weak.lock()) (void)h->shutdown_once();
    };
  } else {
    on_end = [weak, begun]() {
      auto h = weak.lock();
      if (h && begun->load()) (void)h->shutdown_once();
    };
  }
  // A cancelled start() is done once the run has ended.
  nb::object run_future = gate->future_of(future, on_cancel, std::move(stop.stop_engine), std::move(on_end));
  if (backtest) return watch_backtest_signals(loop, std::move(run_future), lock->core(), std::move(interrupted));
  return watch_live_signals(loop, std::move(run_future), lock->core());
}

nb::object start(PyRuntime& self) {
  auto lock = self.slot->require("start");
  lxlog::RunScope scope(self.label);
  nb::object loop = nb::module_::import_("asyncio").attr("get_running_loop")();
  if (lock->core()->config().mode() == rt::RuntimeMode::Backtest && !lock->data()) {
    // A run over has let its data go: the refusal is the lifecycle's.
    if (lock->started()) (void)self.slot->begin_start();
    raise(PyExc_Exception,
          "An error occurred while executing the runtime: Attempted to start backtest without requested data: "
          "await runtime.setup_backtest() before runtime.start()");
  }
  (void)self.slot->begin_start();
  const auto& shared = lock->handler();
  // The handlers run in the context of the code awaiting start(), as an
  // awaited coroutine would.
  nb::object context = nb::module_::import_("contextvars").attr("copy_context")();
  shared->set_context(context, loop);
  if (lock->core()->config().mode() == rt::RuntimeMode::Backtest) {
    // The backtest runs on this loop when the strategy's loop is this one
    // (or is closed, then this loop takes its place).
    const BindingPtr captured = shared->captured();
    const bool same = captured && captured->loop.handle().is(loop);
    const bool closed = captured && !same && bridge::loop_is_closed(*captured);
    if (same || closed) {
      if (closed) (void)bridge::resolve_loop(captured, nullptr);  // the one warning
      return start_backtest_task(lock, loop, context);
    }
  }
  return start_on_engine(lock, loop);
}

void set_handler_timeout(double seconds) {
  if (!(seconds > 0)) raise(PyExc_ValueError, "the handler time limit must be positive");
  g_handler_timeout_ms.store(static_cast<long long>(seconds * 1000.0));
}

void set_request_timeout(double seconds) {
  if (!(seconds > 0)) raise(PyExc_ValueError, "the request time limit must be positive");
  g_request_timeout_ms.store(static_cast<long long>(seconds * 1000.0));
}

void set_resync_period(double seconds) {
  if (!(seconds > 0)) raise(PyExc_ValueError, "the resynchronisation period must be positive");
  g_resync_period_ms.store(static_cast<long long>(seconds * 1000.0));
}

// The work of each method, run by its coroutine when it first runs.
const bridge::MadeAtImport g_connect{[] {
  return nb::cpp_function([](PyRuntime& self, nb::handle config, nb::handle strategy) {
           return connect(self, config, strategy);
         }).release().ptr();
}};
const bridge::MadeAtImport g_start_run{
    [] { return nb::cpp_function([](PyRuntime& self) { return start(self); }).release().ptr(); }};
const bridge::MadeAtImport g_setup_backtest{
    [] { return nb::cpp_function([](PyRuntime& self) { return setup_backtest(self); }).release().ptr(); }};
const bridge::MadeAtImport g_set_param{[] {
  return nb::cpp_function([](PyRuntime& self, nb::handle identifier, nb::handle value) {
           return set_param(self, identifier, value);
         }).release().ptr();
}};

}  // namespace

void init_runtime_module(nb::handle runtime_module) {
  // Each method returns a coroutine whose work begins when it first runs.
  nb::class_<PyRuntime>(runtime_module, "Runtime",
                        "Runs a Python strategy on the engine: connect, then setup_backtest (backtests), then start.",
                        nb::type_slots(runtime_gc_slots<PyRuntime>), nb::is_weak_referenceable())
      .def(
          "__init__",
          [](PyRuntime* self, std::optional<std::string> label) {
            new (self) PyRuntime{};
            self->label = std::make_shared<const std::string>(label ? std::move(*label) : next_run_label());
          },
          nb::arg("label") = nb::none(),
          nb::sig("def __init__(self, label: str | None = None) -> None"),
          "An unconnected runtime. `label` names its run in the log: every record the engine writes for the run "
          "carries it as `orvane_run` (by default \"runtime-1\", \"runtime-2\", ... in the order they are made).")
      .def_prop_ro(
          "label", [](const PyRuntime& self) { return *self.label; },
          nb::sig("def label(self) -> str"),
          "The name its run's records carry as `orvane_run`.")
      .def(
          "connect",
          [](PyRuntime& self, nb::handle config, nb::handle py_strategy) {
            return bridge::call_in_coroutine("Runtime.connect", g_connect.get(),
                                             nb::make_tuple(nb::find(&self), config, py_strategy), true);
          },
          nb::arg("config"), nb::arg("py_strategy"),
          nb::sig("def connect(self, config: orvane.models.RuntimeConfig, py_strategy: Strategy) -> "
                  "collections.abc.Coroutine[typing.Any, typing.Any, None]"),
          "Builds the engine runtime of `config` for the strategy object, once: a second connect() raises an error "
          "naming the rule (connect once, start once per connect); create a new Runtime for another run.")
      .def(
          "start",
          [](PyRuntime& self) {
            return bridge::call_in_coroutine("Runtime.start", g_start_run.get(), nb::make_tuple(nb::find(&self)));
          },
          nb::sig("def start(self) -> collections.abc.Coroutine[typing.Any, typing.Any, orvane.models.Performance]"),
          "Performs the run and returns its Performance (a backtest's trades; a live run's holds none). A cancel, "
          "Ctrl-C or SIGTERM ends the run with on_shutdown, once; after either signal a live run's start() returns its "
          "Performance, and a backtest's raises KeyboardInterrupt, whenever it came (in on_backtest_complete or on_shutdown too). "
          "A failure of on_init, initialize_ringbuffer or initialize_split_ringbuffer ends the run with on_shutdown, "
          "once, and start() raises it, with the handler's traceback.")
      .def(
          "setup_backtest",
          [](PyRuntime& self) {
            return bridge::call_in_coroutine("Runtime.setup_backtest", g_setup_backtest.get(),
                                             nb::make_tuple(nb::find(&self)), true);
          },
          nb::sig("def setup_backtest(self) -> collections.abc.Coroutine[typing.Any, typing.Any, bool]"),
          "Loads a backtest's market information and rows (candles and data series, from the cache or the data "
          "service); returns True once they are loaded, and raises \"Failed to setup backtest data: ...\" when they cannot be.")
      .def(
          "set_param",
          [](PyRuntime& self, nb::handle identifier, nb::handle value) {
            return bridge::call_in_coroutine("Runtime.set_param", g_set_param.get(),
                                             nb::make_tuple(nb::find(&self), identifier, value));
          },
          nb::arg("identifier"), nb::arg("value"),
          nb::sig("def set_param(self, identifier: str, value: str) -> "
                  "collections.abc.Coroutine[typing.Any, typing.Any, None]"),
          "Passes a parameter to the strategy's set_param method; fails while start() runs (one call at a time "
          "holds the runtime).");
  runtime_module.attr("Runtime").attr("__module__") = "orvane.runtime";
  static constexpr ProtocolClass kProtocols[] = {
      {"Strategy", nullptr, kBacktestRun | kLiveRun,
       "The handlers every run calls on a Runtime's strategy by name, with positional arguments (see also "
       "BacktestStrategy and LiveStrategy; on_datasource_interval with datasource_topics, on_periodic_resync with "
       "periodic_resync; the optional set_param, replace_data_map_topic and replace_split_data_map_topic)."},
      {"BacktestStrategy", "Strategy", kBacktestRun, "A strategy a backtest runs: Strategy and on_backtest_complete."},
      {"LiveStrategy", "Strategy", kLiveRun, "A strategy a live run runs: Strategy and the handlers of a live run."},
  };
  add_protocols(runtime_module, "orvane.runtime", strategy_handlers(), kProtocols);
  bridge::give_signatures(runtime_module.attr("Runtime"));
  nb::module_ m = nb::borrow<nb::module_>(runtime_module);
  m.def("_set_handler_timeout", &set_handler_timeout, nb::arg("seconds"),
        "Sets the time limit of the data loop's handlers (the row handlers, on_periodic_resync, resync_split_ringbuffer, retrieve_data_map) for runtimes connected later (tests).");
  m.def("_set_request_timeout", &set_request_timeout, nb::arg("seconds"),
        "Sets the time limit of a trader call (its wait for its turn; once begun, as long again for its answer) for "
        "runtimes and manager runtimes connected later (tests).");
  m.def("_set_resync_period", &set_resync_period, nb::arg("seconds"),
        "Sets the period of periodic_resync for runtimes connected later (tests).");
  m.def(
      "_advance_failure_clock",
      [](double seconds) {
        HandlerFailures::advance_clock(std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0)));
      },
      nb::arg("seconds"), "Moves the clock of the handlers' failure counts on (tests).");
  init_driver(runtime_module);
}

}  // namespace orvane::bindings::runtime

