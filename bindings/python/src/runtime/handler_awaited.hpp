#pragma once
// The awaited handler call: the strategy's method called on the engine
// thread, its awaitable run on the run's loop, its outcome awaited without
// the interpreter lock and read back.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "lx_core/log/log.hpp"
#include "runtime/failures.hpp"
#include "runtime/handler_calls.hpp"

namespace orvane::bindings::runtime::handler_detail {

// What an awaited call leaves for its outcome: the engine's wait, the loop
// the handler runs on, and, for a handler of a run, what the guarded
// handler gives once it raised KeyboardInterrupt (`ended`) and the type of
// what it gives once it failed (`failure`, told on its loop).
struct AwaitedCall {
  boost::asio::awaitable<PyOutcome> wait;
  BindingPtr watched;
  PyObject* ended = nullptr;
  PyTypeObject* failure = nullptr;
};

// The loop a handler runs on: the captured one, or the one of the engine
// future Python awaits (else the running one).
inline BindingPtr awaited_loop(const HandlerShared& h, LoopKind kind) {
  BindingPtr current = h.current();
  if (kind == LoopKind::Captured) return bridge::resolve_loop(h.captured(), current);
  if (current && !bridge::loop_is_closed(*current)) return current;
  return bridge::capture_running_loop();
}

// With the lock held: looks the method up, calls it and schedules its
// awaitable on its loop, guarded by the run's gate where it is a run's.
// Raises what the call raises.
inline AwaitedCall begin_awaited(const std::shared_ptr<HandlerShared>& h, const std::string& name, LoopKind kind,
                                 const ArgsFn& make_args, const RunGate* gate) {
  nb::object args = make_args();
  nb::object method = h->strategy().attr(name.c_str());
  nb::object awaitable = bridge::own(PyObject_CallObject(method.ptr(), args.ptr()));
  require_awaitable(awaitable, name);
  PyObject* ended = nullptr;
  PyTypeObject* failure = nullptr;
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
  BindingPtr binding = awaited_loop(*h, kind);
  // A run that stops no longer waits for its handlers; one that fails
  // after is told all the same.
  auto wait = bridge::schedule_on_loop(
      *binding, awaitable, [h, name](PyOutcome late) { tell_late_failure(*h, name, std::move(late)); },
      gate != nullptr);
  return AwaitedCall{std::move(wait), std::move(binding), ended, failure};
}

// Its loop was closed under the handler (the wait found it so): what the
// loop held never runs, and the handler's end never comes. None where the
// loop is open.
template <class T>
std::optional<lx_core::Res<T>> closed_under(const HandlerShared& h, const std::string& name,
                                            const bridge::LoopBinding& watched) {
  GilGuard gil;
  if (!gil) return lx_core::Res<T>(lx_core::Err<lx_core::Error>{gone()});
  if (bridge::loop_is_closed(watched))
    return after_failure<T>(
        name, h.failures().report(name, "its event loop was closed while it ran, so it never ended", nb::handle()));
  return std::nullopt;
}

// The handler failed, which its loop has told already: the text it gave.
template <class T>
lx_core::Res<T> failed_on_loop(const std::string& name, PyOutcome& out) {
  std::string text;
  {
    GilGuard gil;
    if (!gil) return lx_core::Err<lx_core::Error>{gone()};
    text = RunGate::failure_text(out.object.handle());
    out = PyOutcome{};
  }
  return after_failure<T>(name, text);
}

// The outcome read back, lock held: the result, or the failure told.
template <class T>
lx_core::Res<T> read_outcome(const HandlerShared& h, const std::string& name, PyOutcome& out, const Reader<T>& read) {
  std::string text;
  {
    GilGuard gil;
    if (!gil) return lx_core::Err<lx_core::Error>{gone()};
    if (out.ok()) {
      lx_core::Res<T> value = read(out.object.handle());
      out = PyOutcome{};
      if (value) return value;
      text = h.failures().report(name, value.error().to_string(), nb::handle());
    } else {
      nb::object exception = out.exception();
      out = PyOutcome{};
      text = h.failures().report(name, bridge::exception_text(exception), exception);
    }
  }
  return after_failure<T>(name, text);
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
  std::optional<AwaitedCall> call;
  std::string call_error;
  const std::shared_ptr<const RunGate> gate = of_run ? h->gate() : nullptr;
  {
    GilGuard gil;
    if (!gil) co_return lx_core::Err<lx_core::Error>{gone()};
    // Checked and closed under the lock: a call either begins before the
    // gate closes or not at all.
    if (gate && !gate->open()) co_return lx_core::Err<lx_core::Error>{run_ended()};
    try {
      call.emplace(begin_awaited(h, name, kind, make_args, gate.get()));
    } catch (nb::python_error& e) {
      nb::object exception = bridge::exception_object(e);
      call_error = h->failures().report(name, bridge::exception_text(exception), exception);
    }
  }
  if (!call) co_return after_failure<T>(name, call_error);
  PyOutcome out = co_await std::move(call->wait);
  if (gate && !gate->open()) {
    tell_late_failure(*h, name, std::move(out));
    co_return lx_core::Err<lx_core::Error>{run_ended()};
  }
  if (out.kind == PyOutcome::Kind::Closed && gate) [[unlikely]] {
    const boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
    if (!stopped_waiting(state)) {
      if (std::optional<lx_core::Res<T>> closed = closed_under<T>(*h, name, *call->watched)) co_return std::move(*closed);
    }
  }
  // The handler asked the program to end: the run stops for it.
  if (out.ok() && call->ended != nullptr && out.object.handle().ptr() == call->ended) [[unlikely]]
    co_return lx_core::Err<lx_core::Error>{run_ended()};
  if (out.ok() && call->failure != nullptr && Py_TYPE(out.object.handle().ptr()) == call->failure) [[unlikely]]
    co_return failed_on_loop<T>(name, out);
  const boost::asio::cancellation_state waited = co_await boost::asio::this_coro::cancellation_state;
  if (out.kind == PyOutcome::Kind::Closed && stopped_waiting(waited)) {
    LX_INFO(kRuntimeTarget, "The run stopped while " + name + " ran; its end was not awaited");
    co_return lx_core::Err<lx_core::Error>{run_ended()};
  }
  // A success nobody reads needs no lock: the result's reference is queued
  // for release, and the next update does not wait for the loop's thread to
  // let go of the lock.
  if (out.ok() && !read) co_return T{};
  co_return read_outcome<T>(*h, name, out, read);
}

}  // namespace orvane::bindings::runtime::handler_detail
