#pragma once
// `orvane.runtime.StrategyTrader`: the object a running strategy trades and
// queries through. Every method turns its arguments into one StrategyRequest
// (fresh version-4 id) for the request function of the runtime that made the
// trader and returns an awaitable of the converted answer.

#include <Python.h>

#include <nanobind/nanobind.h>

#include "bridge/loop.hpp"
#include "orvane/runtime/runtime.hpp"

namespace orvane::bindings::runtime {

// With the lock held: a new StrategyTrader holding `request_fn`. `captured`
// (optional) is the loop binding of the run that hands the trader out; it is
// the fallback loop for awaitables made where no loop is running in the
// calling thread. Raises when the class is not registered yet.
nanobind::object make_strategy_trader(orvane::runtime::StrategyRequestFn request_fn,
                                      bridge::BindingPtr captured = nullptr);

// With the lock held: creates the StrategyTrader class and adds it to
// `runtime_module`. Raises on failure.
void init_strategy_trader(PyObject* runtime_module);

}  // namespace orvane::bindings::runtime
