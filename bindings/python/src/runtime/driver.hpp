#pragma once
// The runtime's glue to its Python (orvane/_runtime/driver.py): the
// backtest driver's class and task (the stepping is backtest_driver.hpp's),
// the one watch of the stop signals every kind of run uses, and the
// engine's shutdown sent without waiting.

#include <nanobind/nanobind.h>

#include <functional>
#include <memory>

#include "runtime/runtime.hpp"

namespace orvane::bindings::runtime {

// With the lock held: registers the driver class and compiles the task's
// coroutine. Called once by init_runtime_module.
void init_driver(nanobind::handle runtime_module);

// With the lock held: the asyncio task of a backtest run of `lock`'s core
// runtime on `loop` (the loop running in this thread), in `context`.
nanobind::object start_backtest_task(std::shared_ptr<RuntimeLock> lock, nanobind::handle loop,
                                     nanobind::handle context);

// Sends `core` its Shutdown from the engine's pool, without waiting for it.
void spawn_shutdown(std::shared_ptr<orvane::runtime::Runtime> core);

// With the lock held: while `future` is pending, SIGINT and SIGTERM run
// `on_signal(signum)` on the loop's thread with the lock held; the previous
// handlers are put back when it is done. Returns `future`.
nanobind::object watch_signals_while(nanobind::handle loop, nanobind::object future,
                                     std::function<void(int)> on_signal);

}  // namespace orvane::bindings::runtime
