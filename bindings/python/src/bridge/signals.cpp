#include "bridge/signals.hpp"

#include "bridge/at_import.hpp"

namespace nb = nanobind;

namespace orvane::bindings::bridge {

namespace {


// Runs `fn` on the main thread, the next time it runs Python code (the
// interpreter's pending calls run there only).
int call_pending(void* fn) {
  PyObject* callable = static_cast<PyObject*>(fn);
  PyObject* result = PyObject_CallNoArgs(callable);
  if (result == nullptr) PyErr_WriteUnraisable(callable);
  Py_XDECREF(result);
  Py_DECREF(callable);
  return 0;
}

bool call_on_main(nb::handle fn) {
  PyObject* held = Py_NewRef(fn.ptr());
  if (Py_AddPendingCall(&call_pending, held) == 0) return true;
  Py_DECREF(held);
  return false;
}

const MadeAtImport g_owner{[] {
  nb::module_ signals = nb::module_::import_("orvane._bridge.signals");
  signals.attr("_call_on_main") = nb::cpp_function(&call_on_main);
  return nb::object(signals.attr("owner")).release().ptr();
}};

}  // namespace

nb::handle signal_owner() { return g_owner.get(); }

}  // namespace orvane::bindings::bridge
