#pragma once
// Registration of the model classes.

#include <nanobind/nanobind.h>

namespace orvane::bindings::models {

// Creates (once per process) the type objects of the 39 classes and adds
// them to `module` in their fixed order, each name appended to `__all__`.
// Returns false with a Python error set; classes after a failure are not
// added.
bool add_model_classes(PyObject* module);

}  // namespace orvane::bindings::models
