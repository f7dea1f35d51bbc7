#include "runtime/backtest_driver.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iterator>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nanobind/stl/string.h>

#include "bridge/future.hpp"
#include "bridge/gil.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/runtime/runtime.hpp"
#include "models/record.hpp"
#include "models/types.hpp"
#include "runtime/driver.hpp"
#include "runtime/failures.hpp"
#include "runtime/method_lookup.hpp"
#include "runtime/request_port.hpp"
#include "runtime/row_objects.hpp"
#include "runtime/strategy_trader.hpp"

namespace nb = nanobind;

namespace orvane::bindings::runtime {

namespace rt = orvane::runtime;
using bridge::PyRef;

namespace {

constexpr std::string_view kRuntimeTarget = "orvane::runtime";

// The longest the rows play in one go: handlers that never wait would
// otherwise keep the loop's other tasks (timers, a cancel, a wait_for's
// limit) waiting for the whole playback. Ctrl-C reaches the driver without
// the loop.
constexpr std::int64_t kTurnNs = 10'000'000;
// The clock is read about this often while rows play, every
// kMaxRowsBetweenReads rows at most: fast rows pay for a read over many of
// them, slow ones are checked one by one.
constexpr std::int64_t kReadEveryNs = 1'000'000;
constexpr std::uint32_t kMaxRowsBetweenReads = 256;

std::int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A handler's time, read twice per call: the coarse clock (to a few
// milliseconds, against a limit of seconds) costs a fraction of the precise
// one.
std::int64_t handler_clock_ns() {
#ifdef CLOCK_MONOTONIC_COARSE
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) == 0)
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
#endif
  return monotonic_ns();
}

// The exception of the pending Python error.
[[gnu::noinline, gnu::cold]] nb::object fetch_exception() {
  nb::python_error e;
  return bridge::exception_object(e);
}

}  // namespace

// Takes the runtime lock and starts the run; raises when the lock is held.
void BacktestDriver::begin() {
  LX_DEBUG(kRuntimeTarget, "Acquiring mutex lock on the runtime...");
  std::string refusal;
  guard_ = try_runtime_lock(lock_, "Runtime", "start", &refusal);
  if (!guard_) {
    // Nothing ran: start() may be called again.
    lock_->undo_start();
    raise(refusal);
  }
  LX_DEBUG(kRuntimeTarget, "Acquired mutex lock on the runtime successfully");
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (!names_[i]) names_[i] = PyRef::of(bridge::own(PyUnicode_InternFromString(kMethodNames[i])));
  }
  handler_->keep_raised();
  run_ = core_->begin_run();
  port_ = handler_->trader_port(core_->strategy_request_fn());
  limit_ = handler_timeout();
  limit_seconds_ = static_cast<double>(limit_.count()) / 1000.0;
}

// Flattened with step: the candle loop runs without a call per step.
[[gnu::flatten]] nb::object BacktestDriver::advance(nb::handle outcome) {
  // The task runs on one loop: the handlers' trader calls take it from here.
  if (!loop_) [[unlikely]]
    loop_ = PyRef::of(nb::module_::import_("asyncio").attr("get_running_loop")());
  const BacktestLoopScope on_loop(loop_.handle().ptr());
  // The loop had its turn while the task waited.
  turn_began_ = last_read_ = monotonic_ns();
  rows_since_read_ = 0;
  if (pending_) {
    const Call c = *pending_;
    pending_.reset();
    take_outcome(c, outcome);
  }
  while (phase_ != Phase::Done) {
    if (Pending p = step()) return nb::steal(p);
  }
  return nb::none();
}

nb::object BacktestDriver::result() {
  if (error_) raise_run_error("An error occurred while executing the runtime: " + *error_, handler_->failures());
  if (stopped_ || !performance_) return performance_to_py(rt::Performance{});
  return performance_to_py(*performance_);
}

// Ctrl-C or SIGTERM, `signum` (from a signal handler, between two
// bytecodes of whatever runs): the playback stops before its next row. The
// row under way is played out: the calls its handlers make are served as
// before.
void BacktestDriver::interrupt(int signum) {
  if (!run_) return;
  signum_ = signum;
  interrupt_ = true;
  stop_asked_ = true;
}

// The KeyboardInterrupt or SystemExit a handler raised of its own, which
// start() raises once the run has stopped for it; None.
// on_shutdown's own, wherever it was called, is raised as well.
nb::object BacktestDriver::raised() {
  if (!raised_ && handler_) raised_ = handler_->take_raised();
  return raised_ ? raised_.object() : nb::none();
}

// A cancel of the task was asked for, maybe while rows are being played:
// the playback stops before its next row.
void BacktestDriver::cancel() {
  cancel_ = true;
  stop_asked_ = true;
}

// The task was cancelled: the run ends as one interrupted does, with
// on_shutdown. After Ctrl-C (a second one left the loop at once) the
// warning says how far the playback got.
void BacktestDriver::cancelled() {
  if (!run_) return;
  shutdown_strategy();
  if (interrupt_ && pb_ && !stopped_) LX_WARN(kRuntimeTarget, interrupted_warning({}));
}

void BacktestDriver::close() {
  if (!handler_) return;
  handler_->failures().flush();
  // The run is the runtime's only one: its end, however it came, lets go
  // of the engine and of the traders handed to the strategy.
  const bool ran = run_ != nullptr;
  for (auto& m : methods_) m.clear();
  raised_ = PyRef();  // start() has it from the task's result
  trader_ = PyRef();
  loop_ = PyRef();
  symbols_.clear();
  key_ = nullptr;
  keys_.clear();
  rows_.clear();
  has_step_ = false;
  pb_.reset();
  run_.reset();
  if (ran) lock_->let_go();
  guard_.release();
  // The Runtime alone holds its runtime and strategy again, though a
  // traceback may keep this driver.
  lock_.reset();
  handler_.reset();
  core_.reset();
  strategy_ = nullptr;
}

[[noreturn]] void BacktestDriver::raise(const std::string& message) {
  PyErr_SetString(PyExc_Exception, message.c_str());
  throw nb::python_error();
}

// A StrategyTrader for one call. Traders carry no state of their own (no
// attributes, no weak references), so one that nothing outside the driver
// holds any more cannot be told from a new one and is handed out again.
// Borrowed: the driver holds it until the next call asks again.
PyObject* BacktestDriver::trader() {
  if (trader_ && Py_REFCNT(trader_.handle().ptr()) == 1) return trader_.handle().ptr();
  return new_trader();
}

[[gnu::noinline]] PyObject* BacktestDriver::new_trader() {
  trader_ = PyRef::of(make_strategy_trader_over(port_));
  return trader_.handle().ptr();
}

// The Symbol of a candle's pair, on the same terms: the topic's Symbol that
// only the driver still holds is given the pair's values (a handler may
// have changed them) and handed out again. Borrowed, like the trader.
PyObject* BacktestDriver::symbol(std::uint32_t topic, const lx_core::domain::exchanges::entities::CurrencyPair& pair) {
  if (topic < symbols_.size()) {
    const PyRef& held = symbols_[topic];
    if (held && Py_REFCNT(held.handle().ptr()) == 1) {
      if (auto* value = models::value_of<models::Symbol>(held.handle().ptr())) {
        assign_if_changed(value->base, pair.base);
        assign_if_changed(value->quote, pair.quote);
        return held.handle().ptr();
      }
    }
  }
  return new_symbol(topic, pair);
}

[[gnu::noinline]] PyObject* BacktestDriver::new_symbol(std::uint32_t topic,
                                                       const lx_core::domain::exchanges::entities::CurrencyPair& pair) {
  if (symbols_.size() <= topic) symbols_.resize(topic + 1);
  symbols_[topic] = PyRef::of(symbol_to_py(pair));
  return symbols_[topic].handle().ptr();
}

void BacktestDriver::assign_if_changed(std::string& to, const std::string& from) {
  if (!same_text(to, from)) [[unlikely]] assign_text(to, from);
}

[[gnu::noinline]] void BacktestDriver::assign_text(std::string& to, const std::string& from) { to = from; }

// Symbol texts are a few letters: up to sixteen are compared with two
// overlapping word loads each, without a library call.
bool BacktestDriver::same_text(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (n >= 8 && n <= 16) return same_words<std::uint64_t>(a.data(), b.data(), n);
  if (n >= 4 && n < 8) return same_words<std::uint32_t>(a.data(), b.data(), n);
  if (n > 16) return a == b;
  // Up to three: the first, middle and last characters are all of them.
  return n == 0 || ((a[0] ^ b[0]) | (a[n / 2] ^ b[n / 2]) | (a[n - 1] ^ b[n - 1])) == 0;
}

template <class Word>
bool BacktestDriver::same_words(const char* a, const char* b, std::size_t n) {
  Word a0, a1, b0, b1;
  std::memcpy(&a0, a, sizeof(Word));
  std::memcpy(&a1, a + n - sizeof(Word), sizeof(Word));
  std::memcpy(&b0, b, sizeof(Word));
  std::memcpy(&b1, b + n - sizeof(Word), sizeof(Word));
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

// The interned method name (made by begin).
PyObject* BacktestDriver::name_object(Method method) const {
  return names_[static_cast<std::size_t>(method)].handle().ptr();
}

// The row list of the current step for one handler (borrowed).
PyObject* BacktestDriver::step_rows() { return rows_.rows(*step_.row, step_.index); }

void BacktestDriver::set_next(Phase next) { phase_ = next; }

// Calls one handler with borrowed arguments; a result is what the task
// must await.
template <std::size_t N>
BacktestDriver::Pending BacktestDriver::call(const Call& c, PyObject* const (&args)[N]) {
  // The method resolves on every call as a fresh lookup would (a strategy
  // may replace it), without making a bound method.
  PyObject* raw[N + 1];
  raw[0] = strategy_;
  for (std::size_t i = 0; i < N; ++i) raw[i + 1] = args[i];
  PyObject* const name = name_object(c.method);
  PyObject* result;
  // A limited handler's time runs from its call to its end, whether it
  // awaits or not.
  if (c.limited) call_began_ = handler_clock_ns();
  if (PyObject* function = methods_[static_cast<std::size_t>(c.method)].find(strategy_, name)) {
    Py_INCREF(function);
    // A Python function is entered through its own vectorcall: its result
    // and the error indicator always agree, which the general call would
    // check again.
    // The strategy's code runs here and below, on whatever thread plays: a
    // thread the interpreter's end stops in it stops here (see
    // parked_if_ending), before any of this call's objects is let go.
    result = bridge::parked_if_ending([&] {
      return Py_IS_TYPE(function, &PyFunction_Type)
                 ? reinterpret_cast<PyFunctionObject*>(function)->vectorcall(function, raw, N + 1, nullptr)
                 : PyObject_Vectorcall(function, raw, N + 1, nullptr);
    });
    Py_DECREF(function);
  } else {
    result = bridge::parked_if_ending(
        [&] { return PyObject_VectorcallMethod(name, raw, (N + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr); });
  }
  if (result == nullptr) return call_failure(c);
  nb::object awaitable = nb::steal(result);
  if (PyCoro_CheckExact(result)) {
    PyObject* yielded = nullptr;
    // A coroutine is stepped as PyIter_Send would, through its own send.
    const PySendResult r =
        bridge::parked_if_ending([&] { return PyCoro_Type.tp_as_async->am_send(result, Py_None, &yielded); });
    if (r == PYGEN_RETURN) {
      take_value(c, nb::steal(yielded));
      return nullptr;
    }
    if (r == PYGEN_NEXT) return suspend(c, std::move(awaitable), nb::steal(yielded), true);
    handler_failure(c, fetch_exception());
    return nullptr;
  }
  return suspend_awaitable(c, std::move(awaitable));
}

// Any awaitable but a coroutine: awaited by the task, once it is known to
// be one.
[[gnu::noinline]] BacktestDriver::Pending BacktestDriver::suspend_awaitable(const Call& c, nb::object awaitable) {
  try {
    require_awaitable(awaitable, c.name());
  } catch (nb::python_error& e) {
    e.restore();
    return call_failure(c);
  }
  return suspend(c, std::move(awaitable), nb::none(), false);
}

[[gnu::noinline]] BacktestDriver::Pending BacktestDriver::suspend(const Call& c, nb::object awaitable,
                                                                 nb::object yielded, bool started) {
  pending_ = c;
  // What is left of the limit once the first step has run.
  nb::object limit =
      c.limited ? nb::object(nb::float_(std::max(
                      0.0, limit_seconds_ - static_cast<double>(handler_clock_ns() - call_began_) / 1e9)))
                : nb::object(nb::none());
  nb::object whole = c.limited ? nb::object(nb::float_(limit_seconds_)) : nb::object(nb::none());
  return nb::make_tuple(std::move(awaitable), std::move(yielded), nb::bool_(started), std::move(limit),
                        std::move(whole))
      .release()
      .ptr();
}

[[gnu::noinline]] void BacktestDriver::take_outcome(const Call& c, nb::handle outcome) {
  nb::tuple t = nb::borrow<nb::tuple>(outcome);
  const int kind = nb::cast<int>(t[0]);
  if (kind == 0) {
    take_value(c, t[1]);
  } else if (kind == 1) {
    handler_failure(c, t[1]);
  } else if (kind == 2) {
    cancelled_in(c);
  } else {
    overrun(c);
  }
}

// The handler ended with the cancel of start() (asked already: the run
// stops before its next row). A row's handler leaves the row to be played
// out, its calls served and the updates of what it placed told, as Ctrl-C
// does; past the rows, or before them, the run stops here.
[[gnu::noinline]] void BacktestDriver::cancelled_in(const Call&) {
  switch (phase_) {
    case Phase::SplitUpdate:
    case Phase::Market:
    case Phase::ForwardBefore:
    case Phase::ForwardAfter:
      return;
    default:
      stop();
  }
}

// Whether the limited handler called last took longer than its limit.
bool BacktestDriver::overran() const {
  return handler_clock_ns() - call_began_ > std::chrono::duration_cast<std::chrono::nanoseconds>(limit_).count();
}

// A backtest never goes on without its handler: what it did later would
// land on whichever row the machine's speed made it meet. The handler has
// ended (cancelled, if it was still running); the updates of what it
// placed are told, then the run ends. After Ctrl-C (it came while the row
// was played) the run ends as Ctrl-C ends it: the limit only cut the row
// short, and the warning says so.
[[gnu::noinline]] void BacktestDriver::overrun(const Call& c) {
  if (interrupt_) {
    overran_ = rt::BacktestPlayback::overran_note(c.name(), limit_);
    phase_ = Phase::ForwardAfter;
    return;
  }
  ending_ = pb_->overrun_text(c.name(), limit_);
  phase_ = Phase::ForwardEnding;
}

void BacktestDriver::take_value(const Call& c, nb::handle value) {
  if (c.limited && overran()) [[unlikely]] {
    overrun(c);
    return;
  }
  if (!c.wants_bool || PyBool_Check(value.ptr())) return;
  auto b = read_bool(value);
  if (!b) fail(c, b.error().to_string(), nb::handle());
}

// The method could not be looked up or called, or gave what cannot be
// awaited (the pending Python error).
[[gnu::noinline]] BacktestDriver::Pending BacktestDriver::call_failure(const Call& c) {
  handler_failure(c, fetch_exception());
  return nullptr;
}

[[gnu::noinline]] void BacktestDriver::handler_failure(const Call& c, nb::handle exception) {
  // A second Ctrl-C raises KeyboardInterrupt in the handler that runs: the
  // row's other handlers are left out, the updates of what it placed are
  // told, and the playback stops.
  if (interrupt_ && PyErr_GivenExceptionMatches(exception.ptr(), PyExc_KeyboardInterrupt)) [[unlikely]] {
    if (phase_ == Phase::ForwardLast || phase_ == Phase::ForwardEnding) {
      // Past the rows, or ending: the run ends as it was ending.
      if (c.method == Method::OnBacktestComplete) complete_interrupted_ = true;
    } else if (pb_) {
      phase_ = Phase::ForwardAfter;
    } else {
      stop_for_shutdown();
    }
    return;
  }
  if (ends_program(exception)) [[unlikely]] {
    stop_for_raised(c, exception);
    return;
  }
  if (c.limited && overran()) {
    overrun(c);
    return;
  }
  fail(c, bridge::exception_text(exception), exception);
}

// A handler raised KeyboardInterrupt or SystemExit of its own: the run
// stops as on Ctrl-C (before its next row, the row under way played out,
// on_shutdown once), and start() raises that exception.
[[gnu::noinline]] void BacktestDriver::stop_for_raised(const Call& c, nb::handle exception) {
  if (!raised_) raised_ = PyRef::borrow(exception);
  if (c.method == Method::OnBacktestComplete) complete_interrupted_ = true;
  stop_asked_ = true;
}

// A failure, told by the handlers' rule; the run ends where the handler's
// failure ends it, and goes on otherwise.
void BacktestDriver::fail(const Call& c, const std::string& text, nb::handle exception) {
  const std::string told = handler_->failures().report(c.name(), text, exception);
  if (!failure_ends_run(c.name())) return;
  fail_run(handler_message(c.name()) + told);
}

// The run had begun and fails: the strategy is told with on_shutdown,
// once, and start() raises `text`.
[[gnu::noinline]] void BacktestDriver::fail_run(std::string text) {
  shutdown_strategy();
  finish_with_error(std::move(text));
}

// on_shutdown, once. A second Ctrl-C raises KeyboardInterrupt in it as in
// any handler: that is no failure of the strategy, and the warning of the
// interrupted run says it. The run is over for the strategy by then: its
// traders' calls fail at once, as a kept trader's do, rather than place an
// order that no update and no result would ever tell.
void BacktestDriver::shutdown_strategy() {
  handler_->cut_traders();
  if (handler_->shutdown_once(&interrupt_) == HandlerShared::ShutdownEnd::Interrupted) shutdown_interrupted_ = true;
}

// The warning of a run Ctrl-C stopped, `how` saying where it came (once
// on_shutdown has run: a second Ctrl-C may have cut it short).
std::string BacktestDriver::interrupted_warning(std::string_view how) const {
  std::string text = pb_->interrupted_text(how);
  if (overran_) text += "; " + *overran_;
  if (shutdown_interrupted_) text += "; on_shutdown was interrupted";
  return text;
}

[[gnu::noinline]] void BacktestDriver::take_key(std::uint32_t topic, const std::string& key) {
  if (keys_.size() <= topic) keys_.resize(topic + 1);
  if (!keys_[topic]) {
    PyObject* text = nb::str(key.c_str()).release().ptr();
    PyUnicode_InternInPlace(&text);
    keys_[topic] = PyRef::steal(text);
  }
  key_ = keys_[topic].handle().ptr();
  topic_ = topic;
}

// Before the next row: a cancel ends the task (which tells on_shutdown),
// Ctrl-C or the runtime's shutdown ends the run here.
[[gnu::noinline]] void BacktestDriver::stop() {
  if (cancel_ && !interrupt_ && !raised_) {
    stopped_ = true;
    phase_ = Phase::Done;
    return;
  }
  stop_for_shutdown();
}

[[gnu::noinline]] void BacktestDriver::stop_for_shutdown() {
  if (interrupt_) LX_INFO(kRuntimeTarget, rt::received_signal_line(signum_));
  if (interrupt_ || raised_) shutdown_strategy();
  if (pb_) LX_WARN(kRuntimeTarget, interrupted_warning({}));
  LX_INFO(kRuntimeTarget, "Shutting down runtime...");
  stopped_ = true;
  phase_ = Phase::Done;
}

[[gnu::noinline]] void BacktestDriver::finish_with_error(std::string text) {
  error_ = std::move(text);
  phase_ = Phase::Done;
}

// Ctrl-C came once the rows were played, in on_backtest_complete (which
// ran to its end, or was interrupted by a second one) or in what it
// placed: no result is made, and start() raises KeyboardInterrupt.
[[gnu::noinline]] void BacktestDriver::end_interrupted() {
  if (interrupt_) LX_INFO(kRuntimeTarget, rt::received_signal_line(signum_));
  stopped_ = true;
  end_run(rt::Performance{});
  LX_WARN(kRuntimeTarget, interrupted_warning(complete_interrupted_
                                                  ? "on_backtest_complete was interrupted"
                                                  : "it was interrupted in on_backtest_complete, which ran to its "
                                                    "end"));
  LX_INFO(kRuntimeTarget, "Shutting down runtime...");
}

// The end of a played run: the shutdown request, on_shutdown, the result.
[[gnu::noinline]] void BacktestDriver::end_run(lx_core::Res<rt::Performance> result) {
  const bool interrupted_before = interrupt_;
  shutdown_sent_ = true;
  spawn_shutdown(core_);
  shutdown_strategy();
  if (interrupt_ && !interrupted_before && pb_) {
    // Ctrl-C in on_shutdown: it ran to its end, unless a second one cut it
    // short.
    LX_INFO(kRuntimeTarget, rt::received_signal_line(signum_));
    LX_WARN(kRuntimeTarget, pb_->interrupted_text(shutdown_interrupted_ ? "on_shutdown was interrupted"
                                                                        : "it was interrupted in on_shutdown"));
    LX_INFO(kRuntimeTarget, "Shutting down runtime...");
    stopped_ = true;
  }
  if (result) {
    performance_ = std::move(result).value();
    phase_ = Phase::Done;
  } else {
    finish_with_error(result.error().to_string());
  }
}

// Whether the rows played since the task last waited took the loop's
// turn; sets how many rows pass before the clock is read again, from how
// long the last ones took.
[[gnu::noinline]] bool BacktestDriver::turn_is_over() {
  const std::int64_t now = monotonic_ns();
  const std::int64_t took = now - last_read_;
  const std::uint64_t rows = rows_since_read_;
  last_read_ = now;
  rows_since_read_ = 0;
  const std::uint64_t next = took > 0 ? rows * static_cast<std::uint64_t>(kReadEveryNs) /
                                            static_cast<std::uint64_t>(took)
                                      : kMaxRowsBetweenReads;
  rows_between_reads_ = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(next, 1, kMaxRowsBetweenReads));
  return now - turn_began_ >= kTurnNs;
}

// The arguments are borrowed: their holders outlive the call.
template <std::size_t N>
BacktestDriver::Pending BacktestDriver::invoke(const Call& c, PyObject* const (&args)[N], Phase next) {
  set_next(next);
  return call(c, args);
}

// The warm-up handlers: topics, data count and the warm-up rows.
[[gnu::noinline]] BacktestDriver::Pending BacktestDriver::initialize(const Call& c, Phase next) {
  nb::object topics = strings_to_py(pb_->topics());
  nb::object count = nb::int_(pb_->data_count());
  nb::object rows = topic_map_to_py(rt::to_topic_map(pb_->datacount()));
  return invoke(c, {topics.ptr(), count.ptr(), rows.ptr()}, next);
}

// Hands the next waiting order update to on_order_update; moves to `next`
// when none is waiting.
BacktestDriver::Pending BacktestDriver::forward(Phase next) {
  if (!pb_->order_update_waiting()) {
    phase_ = next;
    return nullptr;
  }
  return forward_waiting(next);
}

// The rarer half of forward, out of the candle's way: an update (or the
// channel's failure) is waiting.
[[gnu::noinline]] BacktestDriver::Pending BacktestDriver::forward_waiting(Phase next) {
  auto update = pb_->next_order_update();
  if (!update) {
    fail_run(std::move(update).error());
    return nullptr;
  }
  if (!update->has_value()) {
    phase_ = next;
    return nullptr;
  }
  const Phase here = phase_;
  PyObject* trader_object = trader();
  nb::object update_object = order_update_to_py(std::move(**update));
  return invoke(Call{Method::OnOrderUpdate}, {trader_object, update_object.ptr()}, here);
}

// The playback, once on_init has run; a run it cannot be made for fails.
[[gnu::noinline]] BacktestDriver::Pending BacktestDriver::prepare() {
  auto prepared = core_->prepare_backtest(lock_->data());
  if (!prepared) {
    fail_run(prepared.error().to_string());
    return nullptr;
  }
  pb_ = std::move(prepared).value();
  phase_ = Phase::InitRb;
  return nullptr;
}

// The next row, on to Update; Complete after the last one. Gives the loop
// its turn first when the turn is over (Ellipsis), and stops instead when
// a stop was asked.
BacktestDriver::Pending BacktestDriver::take_row() {
  // Checked before the row is counted: after a pause the row it held
  // back is played at once.
  if (rows_since_read_ >= rows_between_reads_) [[unlikely]] {
    if (turn_is_over()) return Py_NewRef(Py_Ellipsis);
  }
  ++rows_since_read_;
  if (stop_asked_ || run_->shutdown_requested()) [[unlikely]] {
    stop();
    return nullptr;
  }
  auto next = pb_->next();
  if (!next) {
    end_run(lx_core::Err<lx_core::Error>{next.error()});
    return nullptr;
  }
  if (!next->has_value()) {
    phase_ = Phase::Complete;
    return nullptr;
  }
  // Topic texts are immutable: one object serves the rows of a topic
  // in a row. Interned, a handler comparing it with its own constant
  // finds the same object.
  if (!has_step_ || (**next).key != step_.key) [[unlikely]]
    take_key(pb_->topic(), *(**next).key);
  // Copied whole, padding included: the record was just written in
  // whole words, and a copy of its own size would read and write it
  // in overlapping pieces the processor cannot pass on from store to
  // load.
  std::memcpy(&step_, &**next, sizeof(step_));
  has_step_ = true;
  phase_ = Phase::Update;
  return nullptr;
}

BacktestDriver::Pending BacktestDriver::update_ringbuffer() {
  return invoke(Call{Method::UpdateRingbuffer}, {key_, step_rows()}, Phase::SplitUpdate);
}

BacktestDriver::Pending BacktestDriver::update_split_ringbuffer() {
  return invoke(Call{Method::UpdateSplitRingbuffer, true}, {key_, step_rows()}, Phase::Market);
}

// Every row of this moment (of any pair) is in the market state, and what
// it filled is told, before the handler.
void BacktestDriver::enter_market() {
  pb_->market_update(step_);
  phase_ = Phase::ForwardBefore;
}

// The row's own handler, under its time limit: on_candle_closed for a
// candle, on_datasource_interval for a series row.
BacktestDriver::Pending BacktestDriver::call_handler() {
  PyObject* trader_object = trader();
  return step_.candle ? invoke(Call{Method::OnCandleClosed, false, true},
                               {trader_object, key_, symbol(topic_, *step_.pair)}, Phase::ForwardAfter)
                      : invoke(Call{Method::OnDatasourceInterval, false, true},
                               {trader_object, key_, step_rows()}, Phase::ForwardAfter);
}

// The backtest's result once every row and update is told; an interrupted
// run ends without one.
[[gnu::noinline]] BacktestDriver::Pending BacktestDriver::write() {
  if (interrupt_ || raised_) [[unlikely]] {
    end_interrupted();
    return nullptr;
  }
  end_run(pb_->write_backtest_result());
  return nullptr;
}

// Flattened: the steps of a candle run without a call per helper. The run's
// rare paths (set-up, failures, the end) stay out of line. A step that
// finished at once leads straight on to the next one, unless it moved the
// run elsewhere (a failure, a stop, the last row).
[[gnu::flatten]] BacktestDriver::Pending BacktestDriver::step() {
  switch (phase_) {
    case Phase::Init:
      return invoke(Call{Method::OnInit}, {trader()}, Phase::Prepare);
    case Phase::Prepare:
      return prepare();
    case Phase::InitRb:
      return initialize(Call{Method::InitializeRingbuffer}, Phase::InitSplitRb);
    case Phase::InitSplitRb:
      return initialize(Call{Method::InitializeSplitRingbuffer}, Phase::Next);
    case Phase::Next:
      if (Pending p = take_row(); p || phase_ != Phase::Update) return p;
      [[fallthrough]];
    case Phase::Update:
      if (Pending p = update_ringbuffer(); p || phase_ != Phase::SplitUpdate) return p;
      [[fallthrough]];
    case Phase::SplitUpdate:
      if (Pending p = update_split_ringbuffer(); p || phase_ != Phase::Market) return p;
      [[fallthrough]];
    case Phase::Market:
      enter_market();
      [[fallthrough]];
    case Phase::ForwardBefore:
      // Straight on to the handler once no update is waiting.
      if (Pending p = forward(Phase::Handler); p || phase_ != Phase::Handler) return p;
      [[fallthrough]];
    case Phase::Handler:
      if (Pending p = call_handler(); p || phase_ != Phase::ForwardAfter) return p;
      [[fallthrough]];
    case Phase::ForwardAfter:
      return forward(Phase::Next);
    case Phase::Complete:
      return invoke(Call{Method::OnBacktestComplete}, {trader()}, Phase::ForwardLast);
    case Phase::ForwardLast:
      return forward(Phase::Write);
    case Phase::Write:
      return write();
    case Phase::ForwardEnding:
      return forward(Phase::Fail);
    case Phase::Fail:
      fail_run(std::move(*ending_));
      return nullptr;
    case Phase::Done:
      return nullptr;
  }
  return nullptr;
}

}  // namespace orvane::bindings::runtime
