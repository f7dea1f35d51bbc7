#pragma once
// The one owner of SIGINT and SIGTERM for every run of the process.
//
// Runs of any kind and number, on one loop or several, take the two signals
// through it: the first run to start takes them from the program (a handler
// the program set on its loop with loop.add_signal_handler included), each
// signal goes to every run going, and the program's handlers are put back
// once the last run has ended. Each run counts the signals it is given: a
// first one stops it, a second one cuts its stop short.

#include <nanobind/nanobind.h>

namespace orvane::bindings::bridge {

// The owner, a Python object (made when the module is imported) with:
//   add(loop, on_signal, future=None) -> token or None: `on_signal(signum,
//     frame)` is called for each signal until remove(token), on the main
//     thread between two bytecodes of whatever runs there for a run of the
//     main thread, on its loop's thread (frame None) for a run of another;
//     None when signals cannot be taken on the main thread (the system has
//     no signals). A run on another thread takes nothing: it is given the
//     signals while a run of the main thread has taken them, and until the
//     last run has ended. `loop` is the run's loop, watched for the
//     signals' wake-up; `future`, the run's, is done once the run has ended.
//   remove(token): the run has ended; the last to end puts the program's
//     handlers back (on the main thread, the next time it runs Python code,
//     when it ends on another).
//   stopping(loop, own) -> the futures of the other runs of `loop` a signal
//     stopped that are not done yet.
//   runner_takes_sigint() -> whether Ctrl-C now goes to asyncio.run's own
//     handler (which cancels its main task), no run having taken it.
// A KeyboardInterrupt raised by one run's on_signal is raised once every run
// was given the signal.
nanobind::handle signal_owner();

}  // namespace orvane::bindings::bridge
