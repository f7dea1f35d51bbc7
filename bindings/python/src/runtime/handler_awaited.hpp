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

}  // namespace orvane::bindings::runtime::handler_detail
