#include "models/enums.hpp"

#include <string>
#include <vector>

#include "models/text.hpp"

namespace orvane::bindings::models {

namespace {

const EnumDescr& descr_of(PyObject* self) { return *reinterpret_cast<PyEnumObject*>(self)->descr; }
long value_of(PyObject* self) { return reinterpret_cast<PyEnumObject*>(self)->value; }

void enum_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyObject* enum_repr(PyObject* self) {
  const EnumDescr& d = descr_of(self);
  std::string text = "\"";
  text += d.members[value_of(self)].json;
  text += '"';
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* enum_int(PyObject* self) { return PyLong_FromLong(value_of(self)); }

Py_hash_t enum_hash(PyObject* self) {
  return static_cast<Py_hash_t>(enum_value_hash(value_of(self)));
}

// == and != against integers (through __index__) and members of the same
// enumeration; everything else is left to Python (identity).
PyObject* enum_richcompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  bool equal = false;
  if (PyObject* index = PyNumber_Index(other)) {
    const long long v = PyLong_AsLongLong(index);
    Py_DECREF(index);
    if (v == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      Py_RETURN_NOTIMPLEMENTED;
    }
    equal = v == value_of(self);
  } else {
    PyErr_Clear();
    if (Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
    equal = value_of(other) == value_of(self);
  }
  return PyBool_FromLong((op == Py_EQ) == equal ? 1 : 0);
}

PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined");
  return nullptr;
}

}  // namespace

PyObject* new_enum_member(const EnumDescr& descr, long value) {
  if (descr.type == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "orvane.models is not initialised");
    return nullptr;
  }
  PyObject* obj = descr.type->tp_alloc(descr.type, 0);
  if (obj == nullptr) return nullptr;
  auto* member = reinterpret_cast<PyEnumObject*>(obj);
  member->descr = &descr;
  member->value = value;
  return obj;
}

PyObject* create_enum_type(EnumDescr& descr) {
  static std::vector<std::string> names;  // type names must outlive the types
  names.push_back(std::string("builtins.") + descr.name);
  std::vector<PyType_Slot> slots{
      {Py_tp_dealloc, reinterpret_cast<void*>(&enum_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(&enum_repr)},
      {Py_tp_richcompare, reinterpret_cast<void*>(&enum_richcompare)},
      {Py_nb_int, reinterpret_cast<void*>(&enum_int)},
      {Py_tp_new, reinterpret_cast<void*>(&no_constructor)},
      {Py_tp_doc, const_cast<char*>(descr.doc)},
      {Py_tp_hash, descr.hashable ? reinterpret_cast<void*>(&enum_hash)
                                  : reinterpret_cast<void*>(&PyObject_HashNotImplemented)},
      {0, nullptr},
  };
  PyType_Spec spec{names.back().c_str(), static_cast<int>(sizeof(PyEnumObject)), 0,
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots.data()};
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) return nullptr;
  descr.type = reinterpret_cast<PyTypeObject*>(type);
  Py_INCREF(type);  // kept by the descriptor for the life of the process
  PyObject* dict = descr.type->tp_dict;
  for (std::size_t i = 0; i < descr.count; ++i) {
    PyObject* member = new_enum_member(descr, static_cast<long>(i));
    if (member == nullptr || PyDict_SetItemString(dict, descr.members[i].name, member) < 0) {
      Py_XDECREF(member);
      Py_DECREF(type);
      return nullptr;
    }
    Py_DECREF(member);
  }
  PyType_Modified(descr.type);
  return type;
}

}  // namespace orvane::bindings::models
