#include "bridge/at_import.hpp"

namespace nb = nanobind;

namespace orvane::bindings::bridge {

namespace {
// Every MadeAtImport, linked as they are constructed (while the library is
// loaded, before the import runs). Constant-initialised, so it is there
// whatever order the objects are constructed in.
MadeAtImport* g_first = nullptr;
}  // namespace

MadeAtImport::MadeAtImport(PyObject* (*make)()) noexcept : make_(make), next_(g_first) { g_first = this; }

void make_objects_at_import() {
  for (MadeAtImport* o = g_first; o != nullptr; o = o->next_) {
    if (o->object_ != nullptr) continue;  // a second import of the module
    o->object_ = o->make_();
    if (o->object_ == nullptr) throw nb::python_error();
  }
}

}  // namespace orvane::bindings::bridge
