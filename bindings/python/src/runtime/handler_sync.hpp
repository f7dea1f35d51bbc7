#pragma once
// The plain handler call: the strategy's method called with the lock held on
// the run's loop, the engine thread waiting for it.

#include <optional>
#include <string>
#include <utility>

#include "lx_core/utils/time.hpp"
#include "runtime/failures.hpp"
#include "runtime/handler_calls.hpp"
#include "runtime/runtime.hpp"

namespace orvane::bindings::runtime::handler_detail {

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

}  // namespace orvane::bindings::runtime::handler_detail
