#pragma once
// The constructors of the model classes a strategy makes itself: each binds
// its arguments by the class's signature, converts them and checks them.
// Each returns a new object, or null with a Python error set.

#include <Python.h>

#include <cstddef>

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

// The vectorcall forms of the constructors a strategy calls per order
// (`Symbol(...)`, `OrderParams(...)`): the same binding, checks and texts,
// without the argument tuple and keyword dict of a tp_new call.
PyObject* call_symbol(PyObject* type, PyObject* const* args, std::size_t nargsf, PyObject* kwnames);
PyObject* call_order_params(PyObject* type, PyObject* const* args, std::size_t nargsf, PyObject* kwnames);

// An argument of the wrong type: the error names the type it takes and the
// argument.
void wrong_argument(PyObject* o, const char* target, const char* name);

}  // namespace orvane::bindings::models
