#pragma once
// Forwards the engine's log records to Python's `logging`: a record with the
// target "orvane::runtime" goes to the logger "orvane.runtime". Records of the
// engine's own trees ("orvane", "lx_core", "lx_exchanges", "exchanges_ws") at
// info level and above pass, and debug and trace records of a target whose
// Python logger takes them (the engine follows each change of Python's
// logging levels); nothing else does.

#include <Python.h>

namespace orvane::bindings {

// With the lock held, while it lives: the record this thread writes is
// handed to Python with `exception` as its exc_info (its message stays one
// line; logging's formatter adds the traceback). Not for records held back
// (lx_core::log::HoldRecords), which are written later.
class RecordException {
 public:
  explicit RecordException(PyObject* exception) noexcept;
  ~RecordException();
  RecordException(const RecordException&) = delete;
  RecordException& operator=(const RecordException&) = delete;

 private:
  PyObject* before_;
};

// Called at import with the interpreter lock held. Raises ImportError when the
// process already has a log sink, or the error of importing `logging`.
void install_logging_bridge();

// Python's number for an engine level: error 40, warn 30, info 20, debug 10,
// trace 5.
int python_level(int engine_level) noexcept;

}  // namespace orvane::bindings
