#include "models/enums.hpp"

#include <string>
#include <vector>

#include "bridge/at_import.hpp"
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

// `str(OrderSide.Buy)` and `f"{side}"`: its text, "buy", as a record's JSON
// text holds it (there in quotes).
PyObject* enum_str(PyObject* self) { return PyUnicode_FromString(descr_of(self).members[value_of(self)].json); }

// `repr(OrderSide.Buy)`: "<OrderSide.Buy: 0>", as Python's enumerations.
PyObject* enum_repr(PyObject* self) {
  const EnumDescr& d = descr_of(self);
  return PyUnicode_FromFormat("<%s.%s: %ld>", d.name, d.members[value_of(self)].name, value_of(self));
}

PyObject* enum_int(PyObject* self) { return PyLong_FromLong(value_of(self)); }

Py_hash_t enum_hash(PyObject* self) {
  return static_cast<Py_hash_t>(enum_value_hash(value_of(self)));
}

// `member.name`: "Buy" for OrderSide.Buy.
PyObject* enum_name(PyObject* self, void*) { return PyUnicode_FromString(descr_of(self).members[value_of(self)].name); }

// Pickled (and copied) as the class attribute of its name.
PyObject* enum_reduce(PyObject* self, PyObject*) {
  PyObject* getattr = PyDict_GetItemString(PyEval_GetBuiltins(), "getattr");
  if (getattr == nullptr) return nullptr;
  return Py_BuildValue("(O(Os))", getattr, reinterpret_cast<PyObject*>(Py_TYPE(self)),
                       descr_of(self).members[value_of(self)].name);
}

PyGetSetDef enum_getset[] = {
    {"name", &enum_name, nullptr, "The member's name.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef enum_methods[] = {
    {"__reduce__", &enum_reduce, METH_NOARGS, "The member, pickled by its name."},
    {nullptr, nullptr, 0, nullptr},
};

// The enumerations' metaclass: iterating over a class gives its members in
// their order.
PyObject* enum_class_iter(PyObject* cls) {
  PyObject* members = PyObject_GetAttrString(cls, "_members");
  if (members == nullptr) return nullptr;
  PyObject* it = PyObject_GetIter(members);
  Py_DECREF(members);
  return it;
}

const bridge::MadeAtImport g_enum_metaclass{[] {
  PyType_Slot slots[] = {{Py_tp_iter, reinterpret_cast<void*>(&enum_class_iter)}, {0, nullptr}};
  PyType_Spec spec{"orvane.models._EnumType", 0, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
  PyObject* bases = PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyType_Type));
  PyObject* type = bases != nullptr ? PyType_FromSpecWithBases(&spec, bases) : nullptr;
  Py_XDECREF(bases);
  return type;
}};

PyTypeObject* enum_metaclass() { return reinterpret_cast<PyTypeObject*>(g_enum_metaclass.get().ptr()); }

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
  names.push_back(std::string("orvane.models.") + descr.name);
  PyTypeObject* meta = enum_metaclass();
  if (meta == nullptr) return nullptr;
  std::vector<PyType_Slot> slots{
      {Py_tp_dealloc, reinterpret_cast<void*>(&enum_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(&enum_repr)},
      {Py_tp_str, reinterpret_cast<void*>(&enum_str)},
      {Py_tp_richcompare, reinterpret_cast<void*>(&enum_richcompare)},
      {Py_nb_int, reinterpret_cast<void*>(&enum_int)},
      {Py_tp_new, reinterpret_cast<void*>(&no_constructor)},
      {Py_tp_doc, const_cast<char*>(descr.doc)},
      {Py_tp_hash, reinterpret_cast<void*>(&enum_hash)},
      {Py_tp_getset, enum_getset},
      {Py_tp_methods, enum_methods},
      {0, nullptr},
  };
  PyType_Spec spec{names.back().c_str(), static_cast<int>(sizeof(PyEnumObject)), 0,
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots.data()};
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) return nullptr;
  descr.type = reinterpret_cast<PyTypeObject*>(type);
  Py_INCREF(type);  // kept by the descriptor for the life of the process
  // The class's metaclass is the enumerations' own (same layout as type).
  Py_INCREF(meta);
  PyTypeObject* old = Py_TYPE(type);
  Py_SET_TYPE(type, meta);
  Py_DECREF(old);
  PyObject* dict = descr.type->tp_dict;
  PyObject* in_order = PyTuple_New(static_cast<Py_ssize_t>(descr.count));
  if (in_order == nullptr) {
    Py_DECREF(type);
    return nullptr;
  }
  for (std::size_t i = 0; i < descr.count; ++i) {
    PyObject* member = new_enum_member(descr, static_cast<long>(i));
    if (member == nullptr || PyDict_SetItemString(dict, descr.members[i].name, member) < 0) {
      Py_XDECREF(member);
      Py_DECREF(in_order);
      Py_DECREF(type);
      return nullptr;
    }
    PyTuple_SET_ITEM(in_order, static_cast<Py_ssize_t>(i), member);
  }
  const int stored = PyDict_SetItemString(dict, "_members", in_order);
  Py_DECREF(in_order);
  if (stored < 0) {
    Py_DECREF(type);
    return nullptr;
  }
  PyType_Modified(descr.type);
  return type;
}

}  // namespace orvane::bindings::models
