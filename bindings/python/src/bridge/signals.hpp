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
//   add(loop, on_signal) -> token or None: `on_signal(signum, frame)` is
//     called on the main thread, between two bytecodes of whatever runs there,
//     for each signal until remove(token); None when signals cannot be taken
//     (the first run does not start on the main thread, or the system has
//     no signals). `loop` is the run's loop, watched for the signals' wake-up.
//   remove(token): the run has ended.
// A KeyboardInterrupt raised by one run's on_signal is raised once every run
// was given the signal.
nanobind::handle signal_owner();

}  // namespace orvane::bindings::bridge
