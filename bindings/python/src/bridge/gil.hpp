#pragma once
// Taking the interpreter lock from engine threads, and holding Python
// references on them.
//
// Engine threads may outlive the interpreter: once it starts shutting down
// they must neither take the lock (the interpreter would end the thread in the
// middle of C++ frames) nor touch reference counts. `GilGuard` refuses to take
// the lock from then on, and `PyRef` leaks what it holds instead of releasing
// it. A reference dropped on a thread that does not hold the lock is queued
// and released the next time some thread takes it.

#include <Python.h>

#include <nanobind/nanobind.h>

#include <cxxabi.h>

#include <cstddef>
#include <utility>

namespace orvane::bindings::bridge {

// Called once at import, with the lock held: registers the exit hook that
// closes the gate before the interpreter tears itself down.
void install_interpreter_gate();

// False once the interpreter has started shutting down.
bool interpreter_alive() noexcept;

// Takes the interpreter lock on any thread (creating a thread state for
// threads Python has never seen), unless the interpreter is shutting down.
// Test with `operator bool` before using Python.
class GilGuard {
 public:
  GilGuard() noexcept;
  ~GilGuard();
  GilGuard(const GilGuard&) = delete;
  GilGuard& operator=(const GilGuard&) = delete;

  explicit operator bool() const noexcept { return held_; }

 private:
  bool held_ = false;
  PyGILState_STATE state_{};
};

// Releases a strong reference: at once when this thread holds the lock,
// queued otherwise, never once the interpreter is shutting down.
void release(PyObject* object) noexcept;

// Takes ownership of the new reference a Python C API call returned; raises
// the pending Python error when the call failed (returned null).
inline nanobind::object own(PyObject* object) {
  if (object == nullptr) throw nanobind::python_error();
  return nanobind::steal(object);
}

// References queued for release and not yet released.
std::size_t pending_releases() noexcept;

// References queued for release since the start, released or not.
std::size_t releases_queued() noexcept;

// An owning reference that may be moved to, and destroyed on, any thread.
// Creating one and reading it need the lock; destroying it does not.
class PyRef {
 public:
  PyRef() = default;
  static PyRef steal(PyObject* object) noexcept {
    PyRef r;
    r.object_ = object;
    return r;
  }
  static PyRef borrow(nanobind::handle object) noexcept {
    object.inc_ref();
    return steal(object.ptr());
  }
  static PyRef of(nanobind::object object) noexcept { return steal(object.release().ptr()); }

  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      release(object_);
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { release(object_); }

  explicit operator bool() const noexcept { return object_ != nullptr; }
  nanobind::handle handle() const noexcept { return object_; }
  // A new reference; needs the lock.
  nanobind::object object() const { return nanobind::borrow(object_); }

 private:
  PyObject* object_ = nullptr;
};

// A thread of the program's that is still running Python as the
// interpreter finalizes (a daemon thread) is ended by it when it next takes
// the interpreter lock, by unwinding its stack: through the module's C++
// frames, whose bindings take any exception for one to translate, which an
// unwinding that must go on cannot be. `call` is run so that such a thread
// stops there for good instead, as the process is ending: the main thread
// exits it. Anything else `call` raises passes as it is.
[[noreturn]] void park_ending_thread() noexcept;

template <class Call>
decltype(auto) parked_if_ending(Call&& call) {
  try {
    return std::forward<Call>(call)();
  } catch (abi::__forced_unwind&) {
    park_ending_thread();
  }
}

}  // namespace orvane::bindings::bridge
