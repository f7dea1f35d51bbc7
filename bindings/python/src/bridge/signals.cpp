#include "bridge/signals.hpp"

#include <dlfcn.h>

#include <atomic>
#include <csignal>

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

// The interpreter's own signal handler, as read right after the signal
// module set a Python handler; null until then.
std::atomic<void*> g_interpreters{nullptr};

void* handler_of(const struct sigaction& action) {
  if ((action.sa_flags & SA_SIGINFO) != 0) return reinterpret_cast<void*>(action.sa_sigaction);
  return reinterpret_cast<void*>(action.sa_handler);
}

// Whether `fn` lies in the interpreter's own code (the executable or the
// library that holds the signal module's functions), for a handler read
// before the interpreter's is known.
bool in_interpreter(void* fn) {
  Dl_info of_fn{};
  Dl_info of_python{};
  if (dladdr(fn, &of_fn) == 0) return false;
  if (dladdr(reinterpret_cast<void*>(&PyOS_getsig), &of_python) == 0) return false;
  return of_fn.dli_fbase == of_python.dli_fbase;
}

// What the system does with `signum` now, whatever the signal module's own
// table says: 0 its default action, 1 nothing (ignored), 2 the interpreter's
// handler, 3 a handler set outside the interpreter (by C code with
// sigaction).
int real_disposition(int signum) {
  struct sigaction now {};
  if (sigaction(signum, nullptr, &now) != 0) return 3;
  if ((now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_DFL) return 0;
  if ((now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_IGN) return 1;
  void* fn = handler_of(now);
  if (void* known = g_interpreters.load(std::memory_order_relaxed); known != nullptr) return fn == known ? 2 : 3;
  return in_interpreter(fn) ? 2 : 3;
}

// Called right after signal.signal(signum, a Python function): the handler
// the system holds for `signum` now is the interpreter's.
void python_handler_set(int signum) {
  struct sigaction now {};
  if (sigaction(signum, nullptr, &now) != 0) return;
  if ((now.sa_flags & SA_SIGINFO) == 0 && (now.sa_handler == SIG_DFL || now.sa_handler == SIG_IGN)) return;
  g_interpreters.store(handler_of(now), std::memory_order_relaxed);
}

const MadeAtImport g_owner{[] {
  nb::module_ signals = nb::module_::import_("orvane._bridge.signals");
  signals.attr("_call_on_main") = nb::cpp_function(&call_on_main);
  signals.attr("_real_disposition") = nb::cpp_function(&real_disposition);
  signals.attr("_python_handler_set") = nb::cpp_function(&python_handler_set);
  return nb::object(signals.attr("owner")).release().ptr();
}};

}  // namespace

nb::handle signal_owner() { return g_owner.get(); }

}  // namespace orvane::bindings::bridge
