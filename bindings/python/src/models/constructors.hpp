#pragma once
// The constructors of the model classes a strategy makes itself: each binds
// its arguments by the class's signature, converts them and checks them.
// Each returns a new object, or null with a Python error set.

#include <Python.h>

namespace orvane::bindings::models {

PyObject* new_exchange_config(PyTypeObject*, PyObject* args, PyObject* kwargs);
PyObject* new_order_book_subscription_params(PyTypeObject*, PyObject* args, PyObject* kwargs);
PyObject* new_symbol(PyTypeObject*, PyObject* args, PyObject* kwargs);
PyObject* new_position(PyTypeObject*, PyObject* args, PyObject* kwargs);
PyObject* new_position_data(PyTypeObject*, PyObject* args, PyObject* kwargs);
PyObject* new_order_size(PyTypeObject*, PyObject* args, PyObject* kwargs);
PyObject* new_stop_params(PyTypeObject*, PyObject* args, PyObject* kwargs);
PyObject* new_order_params(PyTypeObject*, PyObject* args, PyObject* kwargs);
PyObject* new_opened_trade(PyTypeObject*, PyObject* args, PyObject* kwargs);
PyObject* new_manager_runtime_config(PyTypeObject*, PyObject* args, PyObject* kwargs);
PyObject* new_runtime_config(PyTypeObject*, PyObject* args, PyObject* kwargs);

// An argument of the wrong type: the error names the type it takes and the
// argument.
void wrong_argument(PyObject* o, const char* target, const char* name);

}  // namespace orvane::bindings::models
