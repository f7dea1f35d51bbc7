#pragma once
// `orvane.manager_runtime.ManagerRuntime`: connects a Python handler object
// to a core manager runtime built from an exchange-keys file, passes it
// parameters, hands out its StrategyTrader and performs the run.

#include <nanobind/nanobind.h>

namespace orvane::bindings::manager_runtime {

// With the lock held: adds ManagerRuntime to `module`.
void init_manager_runtime_module(nanobind::handle module);

}  // namespace orvane::bindings::manager_runtime
