/*
 * Builds the orvane.models module object and publishes it. init_module takes a reference from
 * create_models, sets it as an attribute of the parent and enters it in sys.modules, so attribute
 * access and an import by full name reach the same object.
 */
#include "models/module.hpp"

#include "models/classes.hpp"
#include "models/record.hpp"
#ifdef ORVANE_TEST_HOOKS
#include "models/testing.hpp"
#endif

namespace nb = nanobind;

namespace orvane::bindings::models {

namespace {

// The module object, created once per process.
PyObject* create_models() {
  static PyObject* module = nullptr;
  if (module != nullptr) {
    Py_INCREF(module);
    return module;
  }
  PyObject* m = PyModule_New("orvane.models");
  if (m == nullptr) return nullptr;
  PyObject* doc = PyUnicode_FromString("");
  const bool ok = doc != nullptr && PyObject_SetAttrString(m, "__doc__", doc) == 0 && add_model_classes(m) &&
                  add_record_restore(m);
  Py_XDECREF(doc);
  if (!ok) {
    Py_DECREF(m);
    return nullptr;
  }
  // Stored only after every step succeeded, so a failed build leaves the static null. The static
  // keeps the first reference, and the added one goes to the caller.
  module = m;
  Py_INCREF(module);
  return m;
}

}  // namespace

void init_module(nb::module_& parent) {
  nb::object models = nb::steal(create_models());
  if (!models.is_valid()) throw nb::python_error();
  parent.attr("models") = models;
  nb::object modules = nb::module_::import_("sys").attr("modules");
  modules["orvane.models"] = models;

#ifdef ORVANE_TEST_HOOKS
  // The tests' hooks, in the development builds only.
  nb::module_ testing = nb::steal<nb::module_>(PyModule_New("orvane.models._testing"));
  if (!testing.is_valid()) throw nb::python_error();
  init_testing(testing);
  models.attr("_testing") = testing;
  modules["orvane.models._testing"] = testing;
#endif
}

}  // namespace orvane::bindings::models
