#pragma once
// Engine awaitables handed to Python as coroutines.
//
// The awaitables the engine makes are asyncio futures and tasks: `await`
// takes them, but asyncio.create_task wants a coroutine. `as_coroutine`
// wraps one in a coroutine that awaits it and returns its outcome. The work
// behind the future has started already, so nothing changes for `await`:
// errors raised by the call itself are still raised by the call, and
// cancelling the coroutine (or its task) cancels the future it awaits.

#include <nanobind/nanobind.h>

namespace orvane::bindings::bridge {

// With the lock held: a new coroutine awaiting `awaitable`, named
// `qualname` (for example "Runtime.start") in warnings and tracebacks.
nanobind::object as_coroutine(nanobind::object awaitable, const char* qualname);

}  // namespace orvane::bindings::bridge
