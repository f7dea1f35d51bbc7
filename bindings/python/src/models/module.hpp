#pragma once
// The `orvane.models` submodule.

#include <nanobind/nanobind.h>

namespace orvane::bindings::models {

// Creates the `models` module with its classes, adds it to `parent` and
// registers it in sys.modules as "orvane.models". Raises on failure.
void init_module(nanobind::module_& parent);

}  // namespace orvane::bindings::models
