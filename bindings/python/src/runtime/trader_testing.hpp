#pragma once
// Test-only entry points of StrategyTrader, exposed as orvane._testing_trader:
// a trader over a scripted request port that records every request, and a
// trader over a core runtime in backtest mode.

#include <nanobind/nanobind.h>

namespace orvane::bindings::runtime {

void init_trader_testing(nanobind::module_& m);

}  // namespace orvane::bindings::runtime
