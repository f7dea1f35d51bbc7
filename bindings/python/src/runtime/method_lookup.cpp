#include "runtime/method_lookup.hpp"

namespace orvane::bindings::runtime {

#if ORVANE_METHOD_LOOKUP

void MethodLookup::learn(PyObject* self, PyObject* name) {
  clear();
  PyTypeObject* tp = Py_TYPE(self);
  constexpr unsigned long kNeeded = Py_TPFLAGS_HEAPTYPE | Py_TPFLAGS_MANAGED_DICT;
  if ((tp->tp_flags & kNeeded) != kNeeded || tp->tp_getattro != PyObject_GenericGetAttr ||
      !PyUnicode_CheckExact(name))
    return;
  if (values_of(self) == nullptr) return;
  PyDictKeysObject* keys = reinterpret_cast<PyHeapTypeObject*>(tp)->ht_cached_keys;
  if (keys == nullptr || keys->dk_kind != DICT_KEYS_SPLIT) return;
  // Borrowed; the lookup gives the type a valid version tag when it can.
  // Private (no public call looks a name up along the type's bases alone),
  // compiled only where this layout is (3.11), and checked on it.
  PyObject* found = _PyType_Lookup(tp, name);
  if ((tp->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) == 0 || tp->tp_version_tag == 0) return;
  type_ = bridge::PyRef::borrow(reinterpret_cast<PyObject*>(tp));
  version_ = tp->tp_version_tag;
  keys_ = keys;
  entries_ = keys->dk_nentries;
  // Only a plain function (or another method descriptor) is called unbound;
  // anything else takes the interpreter's lookup while this state lasts.
  if (found == nullptr || !PyType_HasFeature(Py_TYPE(found), Py_TPFLAGS_METHOD_DESCRIPTOR)) return;
  // A name among the instance keys may be an attribute of the instance, now
  // or later, without the table changing.
  const PyDictUnicodeEntry* entry = DK_UNICODE_ENTRIES(keys);
  for (Py_ssize_t i = 0; i < entries_; ++i) {
    PyObject* key = entry[i].me_key;
    if (key == name || (key != nullptr && PyUnicode_Compare(key, name) == 0)) return;
  }
  function_ = bridge::PyRef::borrow(found);
}

#endif

}  // namespace orvane::bindings::runtime
