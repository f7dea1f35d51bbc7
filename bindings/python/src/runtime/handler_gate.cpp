// The run's gate: whether a run's handlers may begin, the wrapper of a
// coroutine handler that begins only while it is open, and the future
// start() hands out, which closes it.

#include "bridge/at_import.hpp"
#include "bridge/future.hpp"
#include "runtime/handler_calls.hpp"

namespace orvane::bindings::runtime {

namespace handler_detail {

namespace {

// The namespace of the run's gate: a coroutine handler's wrapper, the
// hand-over of the order updates, and the future start() hands out.
const bridge::MadeAtImport g_gate_scope{[] {
  return nb::object(nb::module_::import_("orvane._runtime.handler").attr("__dict__")).release().ptr();
}};

}  // namespace

nb::handle gate_scope() { return g_gate_scope.get(); }

}  // namespace handler_detail

using handler_detail::gate_scope;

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
  nb::object future =
      nb::borrow<nb::dict>(gate_scope())["RunFuture"](engine_future, close, cancelled, stop, handlers, ended);
  // Settled from the engine's future only: never, once the interpreter exits.
  bridge::drop_callbacks_at_exit(future);
  return future;
}

}  // namespace orvane::bindings::runtime
