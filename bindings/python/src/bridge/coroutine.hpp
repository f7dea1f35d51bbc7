#pragma once
// Engine calls handed to Python as coroutines.
//
// A method such as Runtime.start returns a coroutine, as an `async def`
// method would: making it does nothing, and the call's work begins when the
// coroutine is first run (awaited, or run by asyncio.run,
// loop.run_until_complete, run_coroutine_threadsafe or a task), on the loop
// that runs it and in the context current there. The coroutine holds the
// method's object and arguments until it ends.
//
// `call(*args)` is made when the coroutine first runs and returns what it
// awaits: an awaitable, or a tuple (awaitable, over) where `over` is a future
// done once the call's engine work has ended. A cancel of the coroutine then
// cancels the awaitable and waits for `over` before the coroutine ends
// cancelled: a call given up is over when its cancel is delivered.
//
// A call `stopped_by_signals` ends so on Ctrl-C or SIGTERM too (through the
// process's one signal owner), and then raises KeyboardInterrupt.

#include <nanobind/nanobind.h>

namespace orvane::bindings::bridge {

// With the lock held: a new coroutine named `qualname` (for example
// "Runtime.start") in warnings and tracebacks, running `call(*args)` as above.
// The same `qualname` is always made with the same `stopped_by_signals`.
nanobind::object call_in_coroutine(const char* qualname, nanobind::handle call, nanobind::tuple args,
                                   bool stopped_by_signals = false);

}  // namespace orvane::bindings::bridge
