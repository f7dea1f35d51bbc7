#pragma once
// `orvane.runtime.StrategyTrader`: the object a running strategy trades and
// queries through. Every method turns its arguments into one StrategyRequest
// (fresh version-4 id) for the request function of the runtime that made the
// trader and returns an awaitable of the converted answer.

#include <Python.h>

#include <nanobind/nanobind.h>

#include "bridge/loop.hpp"
#include "runtime/placement_hold.hpp"
#include "orvane/runtime/runtime.hpp"

namespace orvane::bindings::runtime {

// With the lock held: a new StrategyTrader holding `request_fn`. Its calls
// always make their awaitables on the loop running in the calling thread (no
// loop: RuntimeError). Its placements (order, open, close) hold the order
// updates of `hold`, the strategy's, back until they are done. Raises when
// the type cannot be created.
nanobind::object make_strategy_trader(orvane::runtime::StrategyRequestFn request_fn,
                                      std::shared_ptr<PlacementHold> hold = nullptr);

// While a backtest's driver plays rows on this thread: `loop` (borrowed,
// held by the driver) is the loop its task runs on, and the calls of
// StrategyTraders made meanwhile take it as the running loop.
class BacktestLoopScope {
 public:
  explicit BacktestLoopScope(PyObject* loop) noexcept;
  ~BacktestLoopScope();
  BacktestLoopScope(const BacktestLoopScope&) = delete;
  BacktestLoopScope& operator=(const BacktestLoopScope&) = delete;

 private:
  PyObject* before_;
  PyObject* kwargs_before_;
};

// With the lock held: creates the StrategyTrader class and adds it to
// `runtime_module`. Raises on failure.
void init_strategy_trader(PyObject* runtime_module);

}  // namespace orvane::bindings::runtime
