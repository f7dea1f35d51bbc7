// The strategy's on_shutdown, called once however its run ends, and the
// telling of a run's failures left untold as the run ends; both on the run's
// loop, as every handler.

#include <optional>

#include "bridge/gil.hpp"
#include "runtime/failures.hpp"
#include "runtime/handler_calls.hpp"
#include "runtime/runtime.hpp"

namespace orvane::bindings::runtime {

using handler_detail::call_on_loop;
using handler_detail::on_this_thread;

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
    // The strategy's code, on the thread of its loop (see parked_if_ending).
    (void)bridge::own(bridge::parked_if_ending([&] { return PyObject_CallNoArgs(method.ptr()); }));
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
