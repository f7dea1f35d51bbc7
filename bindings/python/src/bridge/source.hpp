#pragma once
// Python code the module carries as source text.

#include <nanobind/nanobind.h>

namespace orvane::bindings::bridge {

// With the lock held: runs `source` as a module body in a new namespace whose
// `__name__` is `module_name` and returns that namespace. `filename` names the
// code in tracebacks. Raises what the code raises. `given`: names the code
// finds defined already.
nanobind::dict run_source(const char* source, const char* filename, const char* module_name,
                          nanobind::dict given = nanobind::dict());

}  // namespace orvane::bindings::bridge
