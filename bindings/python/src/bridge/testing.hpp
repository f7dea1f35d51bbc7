#pragma once
// Test-only entry points of the bridge, exposed as orvane._testing_bridge.

#include <nanobind/nanobind.h>

namespace orvane::bindings::bridge {

void init_testing(nanobind::module_& m);

}  // namespace orvane::bindings::bridge
