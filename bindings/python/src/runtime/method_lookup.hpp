#pragma once
// The function a method call on one object resolves to, remembered between
// calls while nothing that decides it has changed.
//
// `obj.name(...)` finds `name` on the type (its method resolution order),
// then in the instance's own attributes, which win over a plain function of
// the type. The interpreter's answer for a plain function found on the type
// and absent from the instance stays the same while
// - the object's type is the same and carries the same version tag (every
//   change to the type, its bases or their attributes gives it a new one),
// - the instance keeps its attributes inline (no dict of its own was made),
//   in the type's shared key table, and that table has as many keys as when
//   the name was found absent: a key once added is never removed from it,
//   and an attribute of a new name adds one.
// Anything else, or an interpreter whose layout is not known here, takes the
// interpreter's own lookup on every call.

#include <Python.h>

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
#define ORVANE_METHOD_LOOKUP 1
#define Py_BUILD_CORE 1
// The interpreter's own header, written in C.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#include <internal/pycore_dict.h>
#pragma GCC diagnostic pop
#undef Py_BUILD_CORE
#else
#define ORVANE_METHOD_LOOKUP 0
#endif

#include "bridge/gil.hpp"

namespace orvane::bindings::runtime {

class MethodLookup {
 public:
  MethodLookup() = default;
  MethodLookup(const MethodLookup&) = delete;
  MethodLookup& operator=(const MethodLookup&) = delete;

  // The function `name` resolves to on `self`, to be called with `self` as
  // its first argument (borrowed: held here until the next `find` or
  // `clear`); null when the interpreter's own lookup must answer. Needs the
  // interpreter lock.
  PyObject* find(PyObject* self, PyObject* name) {
#if ORVANE_METHOD_LOOKUP
    if (!same_state(self)) learn(self, name);
    return function_.handle().ptr();
#else
    (void)self;
    (void)name;
    return nullptr;
#endif
  }

  // Drops what is held. Needs the interpreter lock.
  void clear() {
    function_ = bridge::PyRef();
    type_ = bridge::PyRef();
    keys_ = nullptr;
  }

 private:
#if ORVANE_METHOD_LOOKUP
  static PyDictValues* values_of(PyObject* self) {
    // Objects of types with a managed dict keep their inline values four
    // words before the object header.
    return reinterpret_cast<PyDictValues**>(self)[-4];
  }

  // True when what decided the last answer still holds for `self`.
  bool same_state(PyObject* self) const {
    PyTypeObject* tp = Py_TYPE(self);
    // A type whose tag is no longer valid has the tag 0, which is never one
    // noted here. Its attribute slots (checked when the answer was worked
    // out) change only with a new tag.
    if (reinterpret_cast<PyObject*>(tp) != type_.handle().ptr() || tp->tp_version_tag != version_) return false;
    if (values_of(self) == nullptr) return false;
    const PyDictKeysObject* keys = reinterpret_cast<PyHeapTypeObject*>(tp)->ht_cached_keys;
    return keys == keys_ && keys->dk_nentries == entries_;
  }

  // Works out the answer for `self` afresh and notes what it depends on.
  void learn(PyObject* self, PyObject* name);
#endif

  bridge::PyRef type_;
  bridge::PyRef function_;  // empty when the interpreter's lookup must answer
  unsigned int version_ = 0;
  const void* keys_ = nullptr;    // the type's shared key table
  Py_ssize_t entries_ = 0;
};

}  // namespace orvane::bindings::runtime
