#pragma once
// Python objects the module makes while it is imported and keeps for the life
// of the process.
//
// Such an object is never made on first use behind a function-local static:
// making it runs Python code, in the middle of which the interpreter may hand
// its lock to another thread; that thread, reaching the same static, then
// waits on the static's guard while it holds the interpreter lock the first
// thread needs to finish, and both wait forever. Made on the importing thread
// before the module is handed out, the object is there before any other
// thread can ask for it, and reading it takes no lock.

#include <nanobind/nanobind.h>

namespace orvane::bindings::bridge {

// Declared at namespace scope: `static const MadeAtImport name{make};`.
class MadeAtImport {
 public:
  // `make` returns a new reference, or nullptr with a Python error set.
  explicit MadeAtImport(PyObject* (*make)()) noexcept;
  MadeAtImport(const MadeAtImport&) = delete;
  MadeAtImport& operator=(const MadeAtImport&) = delete;

  // The object, made when the module was imported.
  nanobind::handle get() const noexcept { return object_; }

 private:
  friend void make_objects_at_import();
  PyObject* (*make_)();
  PyObject* object_ = nullptr;
  MadeAtImport* next_;
};

// With the lock held, first thing in the module's import: makes every object
// declared as a MadeAtImport. Raises what making one raises.
void make_objects_at_import();

}  // namespace orvane::bindings::bridge
