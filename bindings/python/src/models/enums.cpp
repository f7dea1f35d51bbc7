/*
 * Completes the enum classes nanobind makes and maps between a member's position and its Python
 * object. finish_enum_class must succeed first: it passes the JSON texts to the Python finish
 * function, then caches the members in value order in the EnumDescr. enum_member and enum_value
 * read that shared cache; until it is filled, the first sets a RuntimeError and the second returns
 * -1.
 */
#include "models/enums.hpp"

#include "bridge/at_import.hpp"
#include "models/text.hpp"

namespace nb = nanobind;

namespace orvane::bindings::models {

namespace {


// What a model enumeration adds to enum.Enum: orvane/_bridge/enums.py.
const bridge::MadeAtImport g_finish{[] {
  return nb::object(nb::module_::import_("orvane._bridge.enums").attr("finish")).release().ptr();
}};

}  // namespace

bool finish_enum_class(EnumDescr& descr, nb::handle cls) {
  try {
    nb::list texts;
    for (std::size_t i = 0; i < descr.count; ++i) texts.append(nb::str(descr.members[i].json));
    g_finish.get()(cls, nb::tuple(texts));
    auto** instances = new PyObject*[descr.count];  // kept for the life of the process
    for (std::size_t i = 0; i < descr.count; ++i)
      instances[i] = nb::object(cls.attr(descr.members[i].name)).release().ptr();
    // Set only after every member lookup has succeeded, so a class that failed halfway still reads
    // as not initialised.
    descr.instances = instances;
    descr.type = reinterpret_cast<PyTypeObject*>(nb::handle(cls).inc_ref().ptr());
    return true;
  } catch (nb::python_error& e) {
    e.restore();
    return false;
  }
}

PyObject* enum_member(const EnumDescr& descr, long value) {
  if (descr.instances == nullptr || value < 0 || static_cast<std::size_t>(value) >= descr.count) {
    PyErr_SetString(PyExc_RuntimeError, "orvane.models is not initialised");
    return nullptr;
  }
  PyObject* member = descr.instances[value];
  Py_INCREF(member);
  return member;
}

long enum_value(const EnumDescr& descr, PyObject* o) noexcept {
  if (descr.instances == nullptr) return -1;
  // Compares identity, not equality: the int 0 yields -1 even though it equals the member at
  // position 0.
  for (std::size_t i = 0; i < descr.count; ++i)
    if (descr.instances[i] == o) return static_cast<long>(i);
  return -1;
}

}  // namespace orvane::bindings::models
