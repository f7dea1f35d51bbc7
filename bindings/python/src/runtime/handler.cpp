#include "runtime/handler.hpp"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include <nanobind/stl/string.h>

#include <boost/asio/this_coro.hpp>

#include "bridge/at_import.hpp"
#include "bridge/future.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/utils/time.hpp"
#include "models/convert.hpp"
#include "models/record.hpp"
#include "models/types.hpp"
#include "runtime/request_port.hpp"
#include "runtime/runtime.hpp"
#include "runtime/strategy_trader.hpp"

namespace nb = nanobind;

namespace orvane::bindings::runtime {

namespace rt = orvane::runtime;
namespace entities = lx_core::domain::exchanges::entities;
using bridge::BindingPtr;
using bridge::GilGuard;
using bridge::PyOutcome;
using bridge::PyRef;
using lx_core::Unit;

namespace {

constexpr std::string_view kRuntimeTarget = "orvane::runtime";

lx_core::Error gone() { return lx_core::Error("The Python interpreter is shutting down"); }

// A handler of a run whose start() is done: not called.
lx_core::Error run_ended() { return rt::run_ended_error(); }

// Whether the engine's wait was cancelled: its run stopped (Ctrl-C, a
// cancel) while the handler's outcome was awaited. No outcome came, which is
// no failure of the handler's. (Read in the waiting coroutine itself: a
// cancelled coroutine cannot await another.)
bool stopped_waiting(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}


std::string py_type_name(nb::handle value) { return nb::cast<std::string>(value.type().attr("__qualname__")); }

}  // namespace

// ------------------------------------------------------------------ shared

namespace {


// The namespace of the run's gate: a coroutine handler's wrapper, the
// hand-over of the order updates, and the future start() hands out.
const bridge::MadeAtImport g_gate_scope{[] {
  return nb::object(nb::module_::import_("orvane._runtime.handler").attr("__dict__")).release().ptr();
}};

nb::handle gate_scope() { return g_gate_scope.get(); }

}  // namespace

RunGate::RunGate()
    : open_(std::make_shared<std::atomic<bool>>(true)), updates_open_(std::make_shared<std::atomic<bool>>(true)) {
  is_open_ = PyRef::of(nb::cpp_function([open = open_]() { return open->load(std::memory_order_acquire); }));
}

nb::object RunGate::guard(nb::object awaitable, nb::handle raised, nb::handle failed) const {
  if (!PyCoro_CheckExact(awaitable.ptr())) return awaitable;
  return nb::borrow<nb::dict>(gate_scope())["begin_while_open"](is_open_.handle(), awaitable, raised, failed);
}

PyTypeObject* RunGate::failure() {
  return reinterpret_cast<PyTypeObject*>(PyDict_GetItemString(gate_scope().ptr(), "Failed"));
}

std::string RunGate::failure_text(nb::handle failed) { return nb::cast<std::string>(failed.attr("text")); }

PyObject* RunGate::ended() { return PyDict_GetItemString(gate_scope().ptr(), "ENDED"); }

nb::handle HandlerShared::raised_hook() const {
  if (!raised_hook_) {
    raised_hook_ = PyRef::of(nb::cpp_function([raised = raised_](nb::handle exception) {
      std::function<void()> stop;
      {
        std::lock_guard lock(raised->mutex);
        stop = raised->stop;
      }
      if (!stop) return false;
      if (!raised->exception) raised->exception = PyRef::borrow(exception);
      stop();
      return true;
    }));
  }
  return raised_hook_.handle();
}

void HandlerShared::set_stop(std::function<void()> stop) {
  std::lock_guard lock(raised_->mutex);
  raised_->stop = std::move(stop);
}

nb::object RunGate::future_of(nb::handle engine_future, std::function<void()> on_cancel,
                              std::function<void()> stop_engine, std::function<void()> on_end) const {
  nb::object close = nb::cpp_function([open = open_, updates = updates_open_]() {
    open->store(false, std::memory_order_release);
    updates->store(false, std::memory_order_release);
  });
  nb::object handlers = nb::cpp_function([open = open_]() { open->store(false, std::memory_order_release); });
  nb::object cancelled = on_cancel ? nb::object(nb::cpp_function(std::move(on_cancel))) : nb::none();
  nb::object stop = stop_engine ? nb::object(nb::cpp_function(std::move(stop_engine))) : nb::none();
  nb::object ended = on_end ? nb::object(nb::cpp_function(std::move(on_end))) : nb::none();
  return nb::borrow<nb::dict>(gate_scope())["RunFuture"](engine_future, close, cancelled, stop, handlers, ended);
}

std::shared_ptr<const RunGate> HandlerShared::gate() const {
  std::lock_guard lock(mutex_);
  return gate_;
}

void HandlerShared::set_gate(std::shared_ptr<const RunGate> gate) {
  {
    std::lock_guard lock(mutex_);
    gate_ = std::move(gate);
  }
  placements_->restart();
}

BindingPtr HandlerShared::captured() const {
  std::lock_guard lock(mutex_);
  return captured_;
}

void HandlerShared::set_context(nb::handle context, nb::handle start_loop) {
  auto binding = std::make_shared<bridge::LoopBinding>();
  BindingPtr before = captured();
  if (before) binding->loop = PyRef::of(before->loop.object());
  if (before && !before->loop.handle().is(start_loop) && !bridge::loop_is_closed(*before) &&
      !nb::cast<bool>(before->loop.handle().attr("is_running")())) {
    LX_INFO(kRuntimeTarget,
            "connect() ran on another event loop, which runs no more; the run moves to the loop awaiting start()");
    binding->loop = PyRef::borrow(start_loop);
  }
  binding->context = PyRef::borrow(context);
  BindingPtr gone = binding;
  std::lock_guard lock(mutex_);
  captured_.swap(gone);  // `gone` is let go after the mutex
}

BindingPtr HandlerShared::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

std::shared_ptr<const RequestPort> HandlerShared::trader_port(const rt::StrategyRequestFn& fn) const {
  std::lock_guard lock(mutex_);
  if (!port_attached_) {
    port_attached_ = true;
    port_->attach(fn);
  }
  return port_;
}

void HandlerShared::cut_traders() const {
  std::lock_guard lock(mutex_);
  port_attached_ = true;  // nothing is attached once cut
  port_->cut();
}

void HandlerShared::set_current(BindingPtr binding) {
  std::lock_guard lock(mutex_);
  current_ = std::move(binding);
}

// ------------------------------------------------------------------ conversions

PyObject* text_to_py(std::string_view text) {
  const auto n = static_cast<Py_ssize_t>(text.size());
  bool ascii = true;
  for (const char c : text) ascii &= static_cast<unsigned char>(c) < 0x80;
  if (!ascii) return PyUnicode_DecodeUTF8(text.data(), n, "replace");
  PyObject* s = PyUnicode_New(n, 127);
  if (s != nullptr && n > 0) std::memcpy(PyUnicode_DATA(s), text.data(), text.size());
  return s;
}

nb::object row_to_py(const orvane::datasource::Row& row, FieldNames* names) {
  nb::object dict = bridge::own(PyDict_New());
  for (const auto& [k, v] : row) {
    nb::object key;
    if (names != nullptr) {
      const std::size_t at = static_cast<std::size_t>(PyDict_GET_SIZE(dict.ptr()));
      if (at >= names->size() || (*names)[at].first != k) {
        nb::object made = bridge::own(text_to_py(k));
        if (at >= names->size()) names->resize(at + 1);
        (*names)[at] = {k, PyRef::of(std::move(made))};
      }
      key = (*names)[at].second.object();
    } else {
      key = bridge::own(text_to_py(k));
    }
    nb::object value = bridge::own(text_to_py(v));
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) != 0) throw nb::python_error();
  }
  return dict;
}

nb::object rows_to_py(const orvane::datasource::Rows& rows, FieldNames* names) {
  nb::object list = bridge::own(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  for (std::size_t i = 0; i < rows.size(); ++i)
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), row_to_py(rows[i], names).release().ptr());
  return list;
}

nb::object topic_map_to_py(const orvane::datasource::TopicMap& map) {
  nb::object dict = bridge::own(PyDict_New());
  for (const auto& [topic, rows] : map) {
    nb::object key = bridge::own(PyUnicode_DecodeUTF8(topic.data(), static_cast<Py_ssize_t>(topic.size()), "replace"));
    nb::object value = rows_to_py(rows);
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) != 0) throw nb::python_error();
  }
  return dict;
}

nb::object strings_to_py(const std::vector<std::string>& texts) {
  nb::object list = bridge::own(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto& t = texts[i];
    PyObject* s = PyUnicode_DecodeUTF8(t.data(), static_cast<Py_ssize_t>(t.size()), "replace");
    if (s == nullptr) throw nb::python_error();
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), s);
  }
  return list;
}

nb::object symbol_to_py(const entities::CurrencyPair& pair) {
  return bridge::own(models::to_python(models::Symbol{pair.base, pair.quote}));
}

nb::object order_update_to_py(const entities::UnifiedOrderUpdate& u) { return order_update_to_py(entities::UnifiedOrderUpdate(u)); }

nb::object order_update_to_py(entities::UnifiedOrderUpdate&& u) {
  auto converted = models::order_update_from_engine(std::move(u));
  if (!converted) {
    PyErr_SetString(PyExc_ValueError, converted.error().to_string().c_str());
    throw nb::python_error();
  }
  return bridge::own(models::to_python(std::move(converted).value()));
}

nb::object active_orders_to_py(const std::vector<orvane::trader::ActiveOrder>& orders) {
  std::vector<models::ActiveOrder> out;
  out.reserve(orders.size());
  for (const auto& o : orders) {
    auto converted = models::active_order_from_engine(o);
    if (!converted) {
      // A market outside the Python Exchange enumeration.
      PyErr_SetString(PyExc_ValueError, ("Cannot hand an active order to Python: " + converted.error().to_string()).c_str());
      throw nb::python_error();
    }
    out.push_back(std::move(converted).value());
  }
  return bridge::own(models::list_to_python(std::move(out)));
}

nb::object performance_to_py(const orvane::statistics::Performance& performance) {
  return bridge::own(models::to_python(models::performance_from_engine(performance)));
}

lx_core::Res<bool> read_bool(nb::handle value) {
  if (PyBool_Check(value.ptr())) return value.ptr() == Py_True;
  if (py_type_name(value) == "bool_" &&
      nb::cast<std::string>(value.type().attr("__module__")) == "numpy") {
    const int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) {
      PyErr_Clear();
      return lx_core::fail("expected a bool, got a numpy.bool_ without a truth value");
    }
    return truth == 1;
  }
  return lx_core::fail("expected a bool, got '" + py_type_name(value) + "'");
}

lx_core::Res<std::vector<bool>> read_bool_list(nb::handle value) {
  if (PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr()))
    return lx_core::fail("expected a sequence of bool, got '" + py_type_name(value) + "'");
  std::vector<bool> out;
  nb::object iter = nb::steal(PyObject_GetIter(value.ptr()));
  if (!iter.is_valid()) {
    PyErr_Clear();
    return lx_core::fail("expected a sequence of bool, got '" + py_type_name(value) + "'");
  }
  while (PyObject* raw = PyIter_Next(iter.ptr())) {
    nb::object item = nb::steal(raw);
    auto b = read_bool(item);
    if (!b) return lx_core::fail("item " + std::to_string(out.size()) + ": " + b.error().to_string());
    out.push_back(*b);
  }
  if (PyErr_Occurred()) {
    nb::python_error e;
    return lx_core::fail(bridge::exception_text(bridge::exception_object(e)));
  }
  return out;
}

lx_core::Res<orvane::datasource::TopicMap> read_topic_map(nb::handle value) {
  if (!PyDict_Check(value.ptr())) return lx_core::fail("expected a dict, got '" + py_type_name(value) + "'");
  orvane::datasource::TopicMap map;
  PyObject* key = nullptr;
  PyObject* rows = nullptr;
  Py_ssize_t pos = 0;
  auto text_of = [](PyObject* o, std::string& out) {
    if (!PyUnicode_Check(o)) return false;
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (s == nullptr) {
      PyErr_Clear();
      return false;
    }
    out.assign(s, static_cast<std::size_t>(n));
    return true;
  };
  while (PyDict_Next(value.ptr(), &pos, &key, &rows)) {
    std::string topic;
    if (!text_of(key, topic)) return lx_core::fail("expected str topic keys, got '" + py_type_name(key) + "'");
    if (PyUnicode_Check(rows) || !PySequence_Check(rows))
      return lx_core::fail("topic '" + topic + "': expected a list of rows, got '" + py_type_name(rows) + "'");
    nb::object seq = nb::steal(PySequence_Fast(rows, "expected a list of rows"));
    if (!seq.is_valid()) {
      PyErr_Clear();
      return lx_core::fail("topic '" + topic + "': expected a list of rows");
    }
    orvane::datasource::Rows out;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* row = PySequence_Fast_GET_ITEM(seq.ptr(), i);
      if (!PyDict_Check(row))
        return lx_core::fail("topic '" + topic + "': expected rows of dict, got '" + py_type_name(row) + "'");
      orvane::datasource::Row r;
      PyObject* k = nullptr;
      PyObject* v = nullptr;
      Py_ssize_t p = 0;
      while (PyDict_Next(row, &p, &k, &v)) {
        std::string ks;
        std::string vs;
        if (!text_of(k, ks) || !text_of(v, vs))
          return lx_core::fail("topic '" + topic + "': expected rows of str to str");
        r.emplace(std::move(ks), std::move(vs));
      }
      out.push_back(std::move(r));
    }
    map[topic] = std::move(out);
  }
  return map;
}

// ------------------------------------------------------------------ the fields

namespace {

enum class LoopKind { Captured, Current };

using ArgsFn = std::function<nb::object()>;  // the positional tuple, lock held

// Reads the method's result back, lock held. An empty reader: the result is
// not read and a success gives T{}.
template <class T>
using Reader = std::function<lx_core::Res<T>(nb::handle)>;

// Without the lock: tells the failure of a handler whose outcome came once
// its run had stopped (with the run's count of its failures, or on its own
// once that was told); a handler the stop cancelled did not fail.
void tell_late_failure(const HandlerShared& h, const std::string& name, PyOutcome out) {
  if (out.kind != PyOutcome::Kind::Error) return;
  GilGuard gil;
  if (!gil) return;
  try {
    nb::object exception = out.exception();
    out = PyOutcome{};
    if (!PyErr_GivenExceptionMatches(exception.ptr(), nb::module_::import_("asyncio").attr("CancelledError").ptr()))
      (void)h.failures().report(name, bridge::exception_text(exception), exception);
  } catch (nb::python_error&) {
    // Nothing to tell it with.
  }
}

// With the lock held: whether `binding`'s loop is the one running on this
// thread.
bool on_this_thread(const bridge::LoopBinding& binding) {
  PyObject* running = PyObject_CallNoArgs(nb::module_::import_("asyncio").attr("_get_running_loop").ptr());
  const bool here = running == binding.loop.handle().ptr();
  Py_XDECREF(running);
  if (running == nullptr) PyErr_Clear();
  return here;
}

// With the lock held: hands `call` to `binding`'s loop, to run there in the
// binding's context with the lock held, and waits for its end without the
// lock; `limit` bounds the wait for it to begin. False when the loop did
// not take it in time: it never begins then. Raises when the loop cannot
// be handed it (closed).
bool call_on_loop(const bridge::LoopBinding& binding, const std::function<void()>& call,
                  std::chrono::milliseconds limit) {
  enum class State : std::uint8_t { Waiting, Running, Done, GivenUp };
  struct Handed {
    std::mutex mutex;
    std::condition_variable changed;
    State state = State::Waiting;
  };
  auto handed = std::make_shared<Handed>();
  // Borrowed by the loop's call: this thread waits for it to end, unless it
  // gave up before it began (then nothing of it is used).
  const std::function<void()>* borrowed = &call;
  nb::object on_loop = nb::cpp_function([handed, borrowed]() {
    {
      std::lock_guard lock(handed->mutex);
      if (handed->state != State::Waiting) return;
      handed->state = State::Running;
    }
    (*borrowed)();
    {
      std::lock_guard lock(handed->mutex);
      handed->state = State::Done;
    }
    handed->changed.notify_all();
  });
  nb::dict kwargs;
  kwargs["context"] = binding.context.handle();
  binding.loop.handle().attr("call_soon_threadsafe")(*nb::make_tuple(on_loop), **kwargs);
  // A loop that stops running or is closed meanwhile never takes it: the
  // wait looks every so often, and gives up then.
  constexpr std::chrono::milliseconds kLook{100};
  const auto until = std::chrono::steady_clock::now() + limit;
  nb::gil_scoped_release unlocked;
  std::unique_lock lock(handed->mutex);
  for (;;) {
    if (handed->changed.wait_for(lock, kLook, [&] { return handed->state != State::Waiting; })) {
      handed->changed.wait(lock, [&] { return handed->state == State::Done; });
      return true;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    lock.unlock();
    bool runs = false;
    {
      nb::gil_scoped_acquire locked;
      try {
        runs = !bridge::loop_is_closed(binding) && nb::cast<bool>(binding.loop.handle().attr("is_running")());
      } catch (nb::python_error&) {
        runs = false;
      }
    }
    lock.lock();
    if (!runs && handed->state == State::Waiting) break;
  }
  if (handed->state != State::Waiting) {
    handed->changed.wait(lock, [&] { return handed->state == State::Done; });
    return true;
  }
  handed->state = State::GivenUp;
  return false;
}

// Looks the method up, calls it and schedules its awaitable; then waits for
// the outcome without the lock and reads it back. A failure is told by the
// handlers' rule and answered with after_failure. A handler of a run
// (`of_run`) whose start() is done is not called, and once it is done the
// outcome of one called before is not read: both fail quietly with "the run
// has ended".
template <class T>
rt::Async<T> call_awaited(std::shared_ptr<HandlerShared> h, std::string name, LoopKind kind, ArgsFn make_args,
                          Reader<T> read, bool of_run = true) {
  std::optional<boost::asio::awaitable<PyOutcome>> wait;
  BindingPtr watched;  // the loop it runs on
  std::string call_error;
  const std::shared_ptr<const RunGate> gate = of_run ? h->gate() : nullptr;
  PyObject* ended = nullptr;  // what the guarded handler gives once it raised KeyboardInterrupt
  PyTypeObject* failure = nullptr;  // the type of what it gives once it failed (told on its loop)
  {
    GilGuard gil;
    if (!gil) co_return lx_core::Err<lx_core::Error>{gone()};
    // Checked and closed under the lock: a call either begins before the
    // gate closes or not at all.
    if (gate && !gate->open()) co_return lx_core::Err<lx_core::Error>{run_ended()};
    try {
      nb::object args = make_args();
      nb::object method = h->strategy().attr(name.c_str());
      nb::object awaitable = bridge::own(PyObject_CallObject(method.ptr(), args.ptr()));
      require_awaitable(awaitable, name);
      if (gate) {
        // The handler's failure is told where it ran: on the loop's thread,
        // in the context of the code awaiting start(), as its own records.
        nb::object failed = nb::cpp_function([weak = std::weak_ptr<HandlerShared>(h), name](nb::handle exception) {
          const std::string text = bridge::exception_text(exception);
          auto shared = weak.lock();
          return shared ? shared->failures().report(name, text, exception) : text;
        });
        awaitable = gate->guard(std::move(awaitable), h->raised_hook(), failed);
        ended = RunGate::ended();
        failure = RunGate::failure();
      }
      BindingPtr current = h->current();
      BindingPtr binding;
      if (kind == LoopKind::Captured) {
        binding = bridge::resolve_loop(h->captured(), current);
      } else if (current && !bridge::loop_is_closed(*current)) {
        binding = current;
      } else {
        binding = bridge::capture_running_loop();
      }
      watched = binding;
      // A run that stops no longer waits for its handlers; one that fails
      // after is told all the same.
      wait.emplace(bridge::schedule_on_loop(
          *binding, awaitable, [h, name](PyOutcome late) { tell_late_failure(*h, name, std::move(late)); },
          gate != nullptr));
    } catch (nb::python_error& e) {
      nb::object exception = bridge::exception_object(e);
      call_error = h->failures().report(name, bridge::exception_text(exception), exception);
    }
  }
  if (!wait) co_return after_failure<T>(name, call_error);
  PyOutcome out = co_await std::move(*wait);
  if (gate && !gate->open()) {
    tell_late_failure(*h, name, std::move(out));
    co_return lx_core::Err<lx_core::Error>{run_ended()};
  }
  // Its loop was closed under it (the wait found it so): what the loop held
  // never runs, and the handler's end never comes.
  if (out.kind == PyOutcome::Kind::Closed && gate) [[unlikely]] {
    const boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
    if (!stopped_waiting(state)) {
      GilGuard gil;
      if (!gil) co_return lx_core::Err<lx_core::Error>{gone()};
      if (bridge::loop_is_closed(*watched))
        co_return after_failure<T>(name, h->failures().report(
                                             name, "its event loop was closed while it ran, so it never ended",
                                             nb::handle()));
    }
  }
  // The handler asked the program to end: the run stops for it.
  if (out.ok() && ended != nullptr && out.object.handle().ptr() == ended) [[unlikely]]
    co_return lx_core::Err<lx_core::Error>{run_ended()};
  // The handler failed, which its loop has told already.
  if (out.ok() && failure != nullptr && Py_TYPE(out.object.handle().ptr()) == failure) [[unlikely]] {
    std::string text;
    {
      GilGuard gil;
      if (!gil) co_return lx_core::Err<lx_core::Error>{gone()};
      text = RunGate::failure_text(out.object.handle());
      out = PyOutcome{};
    }
    co_return after_failure<T>(name, text);
  }
  const boost::asio::cancellation_state waited = co_await boost::asio::this_coro::cancellation_state;
  if (out.kind == PyOutcome::Kind::Closed && stopped_waiting(waited)) {
    LX_INFO(kRuntimeTarget, "The run stopped while " + name + " ran; its end was not awaited");
    co_return lx_core::Err<lx_core::Error>{run_ended()};
  }
  // A success nobody reads needs no lock: the result's reference is queued
  // for release, and the next update does not wait for the loop's thread to
  // let go of the lock.
  if (out.ok() && !read) co_return T{};
  std::string text;
  {
    GilGuard gil;
    if (!gil) co_return lx_core::Err<lx_core::Error>{gone()};
    if (out.ok()) {
      lx_core::Res<T> value = read(out.object.handle());
      out = PyOutcome{};
      if (value) co_return value;
      text = h->failures().report(name, value.error().to_string(), nb::handle());
    } else {
      nb::object exception = out.exception();
      out = PyOutcome{};
      text = h->failures().report(name, bridge::exception_text(exception), exception);
    }
  }
  co_return after_failure<T>(name, text);
}

// The plain call of a method, with the lock held: its result read back, or
// its failure told by the handlers' rule.
template <class T>
lx_core::Res<T> call_plain(const HandlerShared& h, const char* name, const ArgsFn& make_args, const Reader<T>& read) {
  std::string text;
  try {
    nb::object args = make_args();
    nb::object method = h.strategy().attr(name);
    nb::object value = bridge::own(PyObject_CallObject(method.ptr(), args.ptr()));
    lx_core::Res<T> result = read ? read(value) : lx_core::Res<T>(T{});
    if (result) return result;
    text = h.failures().report(name, result.error().to_string(), nb::handle());
  } catch (nb::python_error& e) {
    nb::object exception = bridge::exception_object(e);
    text = h.failures().report(name, bridge::exception_text(exception), exception);
  }
  return after_failure<T>(name, text);
}

// Calls a plain method as every handler is called: on the run's loop, in
// the context of the code awaiting start(), never at the same time as
// another handler; the engine thread waits for it (the handlers' time limit
// for it to begin). On the loop's own thread (a backtest played there) it
// is called at once. Not once the run's start() is done.
template <class T>
lx_core::Res<T> call_sync(const HandlerShared& h, const char* name, const ArgsFn& make_args, const Reader<T>& read) {
  const std::shared_ptr<const RunGate> gate = h.gate();
  GilGuard gil;
  if (!gil) return lx_core::Err<lx_core::Error>{gone()};
  if (gate && !gate->open()) return lx_core::Err<lx_core::Error>{run_ended()};
  BindingPtr binding;
  try {
    binding = bridge::resolve_loop(h.captured(), h.current());
  } catch (nb::python_error& e) {
    nb::object exception = bridge::exception_object(e);
    return after_failure<T>(name, h.failures().report(name, bridge::exception_text(exception), exception));
  }
  if (on_this_thread(*binding)) return call_plain<T>(h, name, make_args, read);
  std::optional<lx_core::Res<T>> result;
  const std::chrono::milliseconds limit = handler_timeout();
  try {
    if (call_on_loop(*binding, [&] { result.emplace(call_plain<T>(h, name, make_args, read)); }, limit))
      return std::move(*result);
  } catch (nb::python_error& e) {
    nb::object exception = bridge::exception_object(e);
    return after_failure<T>(name, h.failures().report(name, bridge::exception_text(exception), exception));
  }
  const std::string text = "the event loop did not take the call within the time limit of " +
                           lx_core::utils::time::seconds_text(limit) + ", so it was not made";
  return after_failure<T>(name, h.failures().report(name, text, nb::handle()));
}

Reader<Unit> ignore() { return {}; }

// The arguments of one on_order_update call, lock held; the update is the
// engine's no more (it has taken it), and may be moved from.
using UpdateArgsFn = std::function<nb::object(entities::UnifiedOrderUpdate&)>;

// How long, and for how many updates, a hand-over of order updates goes on
// without giving the loop's other tasks a turn when the handlers never wait:
// a turn for every update would cost more than a handler that does not wait.
constexpr std::chrono::microseconds kUpdateTurnEvery{1000};
constexpr std::size_t kUpdatesPerTurn = 16;

// Where a hand-over of several order updates stopped, and why. Written on
// the loop's thread, read by the engine once the hand-over is done.
struct UpdatePass {
  bool run_ended = false;
  std::size_t next = 0;  // the update whose handler begins next
  std::size_t handled = 0;  // handlers awaited since the loop last gave others a turn
  // The placements the updates taken together wait for (PlacementHold::held):
  // those begun when the hand-over first looked at them, by which time they
  // had all come.
  std::uint64_t horizon = 0;
  // The engine no longer waits for the hand-over (it is done, or its task
  // went with the run): a loop waiting for updates lets them go.
  std::atomic<bool> engine_gone{false};
  // When the loop's other tasks last had a turn.
  std::chrono::steady_clock::time_point turned = std::chrono::steady_clock::now();
  // The order and status of the update whose handler is being awaited
  // (none: no order id), for the line that tells a stop cut it short; the
  // line itself is made only then.
  std::mutex busy_mu;
  std::string busy_order;
  entities::OrderStatus busy_status{};
  void set_busy(const entities::UnifiedOrderUpdate& update) {
    std::lock_guard lock(busy_mu);
    busy_order.assign(update.client_order_id);
    busy_status = update.status;
  }
  void set_idle() {
    std::lock_guard lock(busy_mu);
    busy_order.clear();
  }
  std::string busy_now() {
    std::lock_guard lock(busy_mu);
    if (busy_order.empty()) return {};
    return busy_order + " (" + std::string(entities::debug_string(busy_status)) + ")";
  }
};

// Calls on_order_update for the updates of `run` from `from` on, all in one
// task of the captured loop: one hand-over to the loop and back for all of
// them, not one per update. Each call begins only once the engine has taken
// its update and only while the run goes on, and is awaited before the
// next; a failing call is told by the handlers' rule and the next update
// goes on. Once they are handled the task goes on with the updates that
// came meanwhile and, where none came, waits for the next one on the loop
// (OrderUpdateRun::refill): the thread that brings it wakes the loop
// directly, and nothing goes through the engine's threads. While a
// placement of the strategy is in flight no call begins (PlacementHold):
// the waiting updates follow once its answer has reached the strategy.
rt::Async<std::size_t> call_order_updates(std::shared_ptr<HandlerShared> h, UpdateArgsFn make_args,
                                          std::shared_ptr<rt::OrderUpdateRun> run, std::size_t from) {
  std::optional<boost::asio::awaitable<PyOutcome>> wait;
  std::string call_error;
  const std::shared_ptr<const RunGate> gate = h->gate();
  auto pass = std::make_shared<UpdatePass>();
  pass->next = from;
  const std::shared_ptr<bridge::LoopWakeup> wakeup = run->refill ? bridge::LoopWakeup::make() : nullptr;
  struct LetGo {
    std::shared_ptr<UpdatePass> pass;
    std::shared_ptr<bridge::LoopWakeup> wakeup;
    ~LetGo() {
      pass->engine_gone.store(true, std::memory_order_release);
      if (wakeup) wakeup->wake();
    }
  } let_go{pass, wakeup};
  {
    GilGuard gil;
    if (!gil) co_return lx_core::Err<lx_core::Error>{gone()};
    if (gate && !gate->updates_open()) co_return lx_core::Err<lx_core::Error>{run_ended()};
    try {
      nb::dict scope = nb::borrow<nb::dict>(gate_scope());
      // What wakes the loop when a placement is done, and when updates
      // come (made once here rather than at each look). Updates that come
      // while a placement is in flight would only wait for it: the loop is
      // woken once, as it ends, rather than for them and again then.
      std::function<void()> wake;
      std::function<void()> arrived;
      if (wakeup) {
        wake = [wakeup] { wakeup->wake(); };
        arrived = [wake, hold = h->placements()] {
          if (!hold->wake_when_done(wake)) wake();
        };
        // A stopped run's last hand-over looks again as it begins.
        if (run->drain) run->drain->set_wake(wake);
      }
      // On the loop's thread, lock held: the awaitable of the next call,
      // SKIP, STOP, WAIT once the updates waiting are handled and
      // `can_wait`, or YIELD before the next call behind an awaited one.
      auto begin = [h, make_args, run, gate, pass, wakeup, wake = std::move(wake), arrived = std::move(arrived),
                    hold = h->placements(),
                    stop = PyRef::of(scope["STOP"]),
                    skip = PyRef::of(scope["SKIP"]), idle = PyRef::of(scope["WAIT"]),
                    turn = PyRef::of(scope["YIELD"])](bool can_wait) -> nb::object {
        pass->set_idle();
        if (pass->engine_gone.load(std::memory_order_acquire)) return stop.object();
        while (pass->next >= run->updates.size()) {
          if (!can_wait || !wakeup) return stop.object();
          rt::OrderUpdateRun::Refill got{};
          {
            // The engine's part may log, and logging takes this lock.
            nb::gil_scoped_release unlocked;
            got = run->refill(arrived);
          }
          if (got == rt::OrderUpdateRun::Refill::Armed) {
            pass->handled = 0;  // the loop turns while it waits
            pass->turned = std::chrono::steady_clock::now();
            return idle.object();
          }
          if (got == rt::OrderUpdateRun::Refill::Ended) return stop.object();
          pass->next = 0;
          pass->horizon = 0;
        }
        // The loop's other tasks get a turn once the handlers have kept it
        // for a while or for a few updates.
        if (pass->handled != 0) {
          const auto now = std::chrono::steady_clock::now();
          if (pass->handled >= kUpdatesPerTurn || now - pass->turned >= kUpdateTurnEvery) {
            pass->handled = 0;
            pass->turned = now;
            return turn.object();
          }
        }
        // A placement of the strategy is in flight: its answer reaches the
        // strategy first (the exchange pushes before it answers), and the
        // hand-over looks again once it has.
        // The placement's answer will not come where the run stopped
        // without it: the updates no longer wait for it.
        const bool released = run->drain && run->drain->released.load(std::memory_order_acquire);
        const auto behind_placement = [&run](bool behind) {
          if (run->drain && run->drain->behind_placement.load(std::memory_order_relaxed) != behind)
            run->drain->behind_placement.store(behind, std::memory_order_relaxed);
        };
        if (!released) {
          if (can_wait && wakeup) {
            if (hold->held(pass->horizon, wake)) {
              behind_placement(true);
              return idle.object();
            }
          } else if (hold->held(pass->horizon, {})) {
            behind_placement(true);
            return turn.object();  // looks again on the loop's next turn
          }
        }
        behind_placement(false);
        const std::size_t i = pass->next;
        bool taken = true;
        if (run->ready) {
          // The engine's part may log, and logging takes this lock.
          nb::gil_scoped_release unlocked;
          taken = run->ready(i);
        }
        if (!taken) return stop.object();
        if (gate && !gate->updates_open()) {
          pass->run_ended = true;
          return stop.object();
        }
        try {
          pass->set_busy(run->updates[i]);
          nb::object args = make_args(run->updates[i]);
          nb::object method = h->strategy().attr("on_order_update");
          nb::object awaitable = bridge::own(PyObject_CallObject(method.ptr(), args.ptr()));
          require_awaitable(awaitable, "on_order_update");
          pass->next = i + 1;
          ++pass->handled;
          return awaitable;
        } catch (nb::python_error& e) {
          pass->set_idle();
          nb::object exception = bridge::exception_object(e);
          h->failures().report("on_order_update", bridge::exception_text(exception), exception);
          pass->next = i + 1;
          ++pass->handled;
          return skip.object();
        }
      };
      auto failed = [h](nb::handle exception) {
        h->failures().report("on_order_update", bridge::exception_text(exception), exception);
      };
      nb::object each = scope["each_order_update"](nb::cpp_function(std::move(begin)), wakeup ? wakeup->fd() : -1,
                                                   nb::cpp_function(std::move(failed)), h->raised_hook());
      BindingPtr binding = bridge::resolve_loop(h->captured(), h->current());
      wait.emplace(bridge::schedule_on_loop(*binding, each));
    } catch (nb::python_error& e) {
      call_error = bridge::exception_text(bridge::exception_object(e));
    }
  }
  // The hand-over itself could not be scheduled or did not finish (the loop
  // is gone or cancelled it): the updates left cannot reach the strategy.
  if (!wait) co_return lx_core::fail(handler_message("on_order_update") + call_error);
  PyOutcome out = co_await std::move(*wait);
  if (gate && !gate->updates_open()) co_return lx_core::Err<lx_core::Error>{run_ended()};
  const boost::asio::cancellation_state waited = co_await boost::asio::this_coro::cancellation_state;
  if (out.kind == PyOutcome::Kind::Closed && stopped_waiting(waited)) {
    // The run stopped during the hand-over: every update handed over was
    // the strategy's; one whose handler was still running is told, once.
    if (const std::string busy = pass->busy_now(); !busy.empty())
      LX_INFO(kRuntimeTarget, "The run stopped while on_order_update handled the update of order " + busy +
                                  "; its end was not awaited");
    co_return lx_core::Err<lx_core::Error>{run_ended()};
  }
  if (out.ok()) {
    if (pass->run_ended) co_return lx_core::Err<lx_core::Error>{run_ended()};
    co_return pass->next;
  }
  // The hand-over itself was cancelled while the run stopped (the program
  // lets its loop's tasks go, as asyncio.run does on leaving): the run's
  // end, not a fault.
  if (gate && !gate->open()) {
    if (const std::string busy = pass->busy_now(); !busy.empty())
      LX_INFO(kRuntimeTarget, "The run stopped while on_order_update handled the update of order " + busy +
                                  "; its end was not awaited");
    co_return lx_core::Err<lx_core::Error>{run_ended()};
  }
  GilGuard gil;
  if (!gil) co_return lx_core::Err<lx_core::Error>{gone()};
  std::string text = out.error_text();
  out = PyOutcome{};
  co_return lx_core::fail(handler_message("on_order_update") + text);
}

nb::object trader(const rt::StrategyRequestFn& fn, const HandlerShared& h) {
  return make_strategy_trader_over(h.trader_port(fn), h.placements());
}

using Fn = rt::StrategyRequestFn;

// Fields whose record types are the same in both records, on a given loop.
auto datasource_field(std::shared_ptr<HandlerShared> s, LoopKind kind) {
  return [s, kind](Fn fn, std::string topic, orvane::datasource::Rows rows) {
    auto data = std::make_shared<std::pair<std::string, orvane::datasource::Rows>>(std::move(topic), std::move(rows));
    return call_awaited<Unit>(
        s, "on_datasource_interval", kind,
        [s, fn, data] { return nb::make_tuple(trader(fn, *s), nb::str(data->first.c_str()), rows_to_py(data->second)); },
        ignore());
  };
}

auto candle_field(std::shared_ptr<HandlerShared> s, LoopKind kind) {
  return [s, kind](Fn fn, std::string topic, entities::CurrencyPair pair) {
    auto data = std::make_shared<std::pair<std::string, entities::CurrencyPair>>(std::move(topic), std::move(pair));
    return call_awaited<Unit>(
        s, "on_candle_closed", kind,
        [s, fn, data] { return nb::make_tuple(trader(fn, *s), nb::str(data->first.c_str()), symbol_to_py(data->second)); },
        ignore());
  };
}

auto resync_field(std::shared_ptr<HandlerShared> s, const char* name, LoopKind kind) {
  return [s, name, kind](std::vector<std::string> topics, orvane::datasource::TopicMap map) {
    auto data = std::make_shared<std::pair<std::vector<std::string>, orvane::datasource::TopicMap>>(std::move(topics), std::move(map));
    return call_awaited<std::vector<bool>>(
        s, name, kind, [data] { return nb::make_tuple(strings_to_py(data->first), topic_map_to_py(data->second)); },
        &read_bool_list);
  };
}

}  // namespace

rt::Async<Unit> call_set_param(std::shared_ptr<HandlerShared> s, std::string identifier, std::string value) {
  auto data = std::make_shared<std::pair<std::string, std::string>>(std::move(identifier), std::move(value));
  return call_awaited<Unit>(
      std::move(s), "set_param", LoopKind::Current,
      [data] { return nb::make_tuple(nb::str(data->first.c_str()), nb::str(data->second.c_str())); }, ignore(),
      false);
}

orvane::manager_runtime::ManagerRuntimeHandler make_manager_handler(std::shared_ptr<HandlerShared> shared) {
  using LK = LoopKind;
  // The fields the two records share are the core record's own.
  const rt::RuntimeHandler core = make_runtime_handler(shared);
  orvane::manager_runtime::ManagerRuntimeHandler h;
  auto s = shared;
  h.on_init = [s]() { return call_awaited<Unit>(s, "on_init", LK::Captured, [] { return nb::make_tuple(); }, ignore()); };
  h.on_order_update = [s](entities::UnifiedOrderUpdate u) {
    auto update = std::make_shared<entities::UnifiedOrderUpdate>(std::move(u));
    return call_awaited<Unit>(s, "on_order_update", LK::Captured,
                              [update] { return nb::make_tuple(order_update_to_py(*update)); }, ignore());
  };
  h.on_order_updates = [s](std::shared_ptr<rt::OrderUpdateRun> run, std::size_t from) {
    return call_order_updates(
        s, [](entities::UnifiedOrderUpdate& u) { return nb::make_tuple(order_update_to_py(std::move(u))); },
        std::move(run), from);
  };
  h.on_backtest_complete = core.on_backtest_complete;
  h.on_active_order_interval = [s](std::vector<orvane::trader::ActiveOrder> orders) {
    auto list = std::make_shared<std::vector<orvane::trader::ActiveOrder>>(std::move(orders));
    return call_awaited<Unit>(s, "on_active_order_interval", LK::Captured,
                              [list] { return nb::make_tuple(active_orders_to_py(*list)); }, ignore());
  };
  h.on_datasource_interval = datasource_field(s, LK::Captured);
  h.on_candle_closed = candle_field(s, LK::Captured);
  h.set_param = [s](std::string identifier, std::string value) {
    return call_set_param(s, std::move(identifier), std::move(value));
  };
  h.initialize_ringbuffer = core.initialize_ringbuffer;
  h.initialize_split_ringbuffer = core.initialize_split_ringbuffer;
  h.update_ringbuffer = core.update_ringbuffer;
  h.update_split_ringbuffer = [s](std::string topic, orvane::datasource::Rows rows) {
    auto data = std::make_shared<std::pair<std::string, orvane::datasource::Rows>>(std::move(topic), std::move(rows));
    return call_awaited<Unit>(
        s, "update_split_ringbuffer", LK::Captured,
        [data] { return nb::make_tuple(nb::str(data->first.c_str()), rows_to_py(data->second)); }, ignore());
  };
  h.resync_ringbuffer = core.resync_ringbuffer;
  h.resync_split_ringbuffer = resync_field(s, "resync_split_ringbuffer", LK::Captured);
  h.on_shutdown = core.on_shutdown;
  return h;
}

rt::RuntimeHandler make_runtime_handler(std::shared_ptr<HandlerShared> shared) {
  using Fn = rt::StrategyRequestFn;
  using LK = LoopKind;
  rt::RuntimeHandler h;
  auto s = shared;

  h.on_init = [s](Fn fn) {
    return call_awaited<Unit>(s, "on_init", LK::Captured, [s, fn] { return nb::make_tuple(trader(fn, *s)); }, ignore());
  };
  h.on_order_update = [s](Fn fn, entities::UnifiedOrderUpdate u) {
    auto update = std::make_shared<entities::UnifiedOrderUpdate>(std::move(u));
    return call_awaited<Unit>(s, "on_order_update", LK::Captured,
                              [s, fn, update] { return nb::make_tuple(trader(fn, *s), order_update_to_py(*update)); },
                              ignore());
  };
  h.on_order_updates = [s](Fn fn, std::shared_ptr<rt::OrderUpdateRun> run, std::size_t from) {
    // The updates of one hand-over share one trader: they share its requests.
    auto shared_trader = std::make_shared<PyRef>();
    return call_order_updates(
        s,
        [s, fn, shared_trader](entities::UnifiedOrderUpdate& u) {
          if (!*shared_trader) *shared_trader = PyRef::of(trader(fn, *s));
          return nb::make_tuple(shared_trader->object(), order_update_to_py(std::move(u)));
        },
        std::move(run), from);
  };
  h.on_backtest_complete = [s](Fn fn) {
    return call_awaited<Unit>(s, "on_backtest_complete", LK::Captured,
                              [s, fn] { return nb::make_tuple(trader(fn, *s)); }, ignore());
  };
  h.on_active_order_interval = [s](Fn fn, std::vector<orvane::trader::ActiveOrder> orders) {
    auto list = std::make_shared<std::vector<orvane::trader::ActiveOrder>>(std::move(orders));
    return call_awaited<Unit>(s, "on_active_order_interval", LK::Captured,
                              [s, fn, list] { return nb::make_tuple(trader(fn, *s), active_orders_to_py(*list)); },
                              ignore());
  };
  h.on_datasource_interval = datasource_field(s, LK::Captured);
  h.on_candle_closed = candle_field(s, LK::Captured);
  auto init_rb = [s](const char* name) {
    return [s, name](std::vector<std::string> topics, std::uint16_t count, orvane::datasource::TopicMap map) {
      auto data = std::make_shared<std::pair<std::vector<std::string>, orvane::datasource::TopicMap>>(std::move(topics), std::move(map));
      return call_awaited<Unit>(
          s, name, LK::Captured,
          [data, count] { return nb::make_tuple(strings_to_py(data->first), nb::int_(count), topic_map_to_py(data->second)); },
          ignore());
    };
  };
  h.initialize_ringbuffer = init_rb("initialize_ringbuffer");
  h.initialize_split_ringbuffer = init_rb("initialize_split_ringbuffer");
  h.update_ringbuffer = [s](std::string topic, orvane::datasource::Rows rows) {
    auto data = std::make_shared<std::pair<std::string, orvane::datasource::Rows>>(std::move(topic), std::move(rows));
    return call_awaited<Unit>(
        s, "update_ringbuffer", LK::Captured,
        [data] { return nb::make_tuple(nb::str(data->first.c_str()), rows_to_py(data->second)); }, ignore());
  };
  h.update_split_ringbuffer = [s](std::string topic, orvane::datasource::Rows rows) {
    auto data = std::make_shared<std::pair<std::string, orvane::datasource::Rows>>(std::move(topic), std::move(rows));
    return call_awaited<bool>(
        s, "update_split_ringbuffer", LK::Captured,
        [data] { return nb::make_tuple(nb::str(data->first.c_str()), rows_to_py(data->second)); }, &read_bool);
  };
  h.resync_ringbuffer = resync_field(s, "resync_ringbuffer", LK::Captured);
  h.resync_split_ringbuffer = resync_field(s, "resync_split_ringbuffer", LK::Captured);
  h.on_shutdown = [s]() -> lx_core::Res<Unit> {
    (void)s->shutdown_once();
    return Unit{};
  };
  h.retrieve_data_map = [s]() {
    return call_sync<orvane::datasource::TopicMap>(*s, "retrieve_data_map", [] { return nb::make_tuple(); }, &read_topic_map);
  };
  h.replace_data_map = [s](orvane::datasource::TopicMap map) {
    return call_sync<Unit>(*s, "replace_data_map", [&map] { return nb::make_tuple(topic_map_to_py(map)); }, ignore());
  };
  h.on_periodic_resync = [s](Fn fn) {
    return call_awaited<Unit>(s, "on_periodic_resync", LK::Captured, [s, fn] { return nb::make_tuple(trader(fn, *s)); },
                              ignore());
  };
  auto replace_topic = [s](const char* name) {
    return [s, name](orvane::datasource::TopicMap map, std::string topic) {
      return call_sync<Unit>(
          *s, name, [&map, &topic] { return nb::make_tuple(topic_map_to_py(map), nb::str(topic.c_str())); }, ignore());
    };
  };
  h.replace_data_map_topic = replace_topic("replace_data_map_topic");
  h.replace_split_data_map_topic = replace_topic("replace_split_data_map_topic");
  return h;
}

void HandlerShared::tell_untold_failures() const {
  {
    GilGuard gil;
    BindingPtr binding = gil ? captured() : nullptr;
    if (binding && !bridge::loop_is_closed(*binding) && !on_this_thread(*binding) &&
        nb::cast<bool>(binding->loop.handle().attr("is_running")())) {
      try {
        if (call_on_loop(*binding, [this] { failures().flush(); }, handler_timeout())) return;
      } catch (nb::python_error&) {
        // The loop closed meanwhile: they are told here.
      }
    }
  }
  failures().flush();
}

HandlerShared::ShutdownEnd HandlerShared::shutdown_once(const bool* ctrl_c) const {
  if (shutdown_called_.exchange(true, std::memory_order_acq_rel)) return ShutdownEnd::CalledBefore;
  GilGuard gil;
  if (!gil) return ShutdownEnd::Failed;
  // On the run's loop, as every handler of the run: from another thread
  // (the engine's, or a loop awaiting start() beside it) it is handed there
  // and waited for.
  BindingPtr binding = captured();
  if (binding && !bridge::loop_is_closed(*binding) && !on_this_thread(*binding) &&
      nb::cast<bool>(binding->loop.handle().attr("is_running")())) {
    std::optional<ShutdownEnd> end;
    try {
      if (call_on_loop(*binding, [&] { end = call_shutdown(ctrl_c); }, handler_timeout())) return *end;
    } catch (nb::python_error&) {
      // The loop closed meanwhile: it is called here.
    }
    if (!end) return call_shutdown(ctrl_c);
  }
  return call_shutdown(ctrl_c);
}

HandlerShared::ShutdownEnd HandlerShared::call_shutdown(const bool* ctrl_c) const {
  try {
    nb::object method = strategy().attr("on_shutdown");
    (void)bridge::own(PyObject_CallNoArgs(method.ptr()));
    return ShutdownEnd::Returned;
  } catch (nb::python_error& e) {
    if (ctrl_c != nullptr && *ctrl_c && e.matches(PyExc_KeyboardInterrupt)) return ShutdownEnd::Interrupted;
    nb::object exception = bridge::exception_object(e);
    const bool ends_python = ends_program(exception);
    if (keeps_raised_ && ends_python) {
      if (!raised_->exception) raised_->exception = PyRef::of(std::move(exception));
      return ShutdownEnd::Returned;
    }
    (void)failures().report("on_shutdown", bridge::exception_text(exception), exception);
    return ShutdownEnd::Failed;
  }
}

}  // namespace orvane::bindings::runtime
