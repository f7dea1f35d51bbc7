#pragma once
// `orvane.models._testing`: test-only entry points that drive the engine
// record conversions and build records that Python cannot construct.

#include <nanobind/nanobind.h>

namespace orvane::bindings::models {

void init_testing(nanobind::module_& m);

}  // namespace orvane::bindings::models
