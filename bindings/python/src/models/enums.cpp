#include "models/enums.hpp"

#include "bridge/at_import.hpp"
#include "bridge/source.hpp"
#include "models/text.hpp"

namespace nb = nanobind;

namespace orvane::bindings::models {

namespace {

// What a model enumeration adds to enum.Enum. `texts` are the members'
// texts, by value. A member equals its integer value, so it hashes as that
// integer does: a dict or set keyed by integers finds it.
constexpr const char* kSource = R"PY(
import operator


def finish(cls, texts):
    # Pickles name the class where it is imported from.
    cls.__module__ = "orvane.models"

    def __repr__(self):
        return f"<{type(self).__name__}.{self._name_}: {self._value_}>"

    def __str__(self):
        return texts[self._value_]

    def __format__(self, spec):
        return format(texts[self._value_], spec)

    def __int__(self):
        return self._value_

    def __eq__(self, other):
        if type(other) is type(self):
            return self is other
        try:
            value = operator.index(other)
        except TypeError:
            return NotImplemented
        return value == self._value_

    def __ne__(self, other):
        equal = __eq__(self, other)
        return equal if equal is NotImplemented else not equal

    def __hash__(self):
        return hash(self._value_)

    for method in (__repr__, __str__, __format__, __int__, __eq__, __ne__, __hash__):
        method.__qualname__ = cls.__qualname__ + "." + method.__name__
        setattr(cls, method.__name__, method)
)PY";

const bridge::MadeAtImport g_finish{[] {
  return nb::object(bridge::run_source(kSource, "<orvane enumerations>", "orvane.models")["finish"]).release().ptr();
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
  for (std::size_t i = 0; i < descr.count; ++i)
    if (descr.instances[i] == o) return static_cast<long>(i);
  return -1;
}

}  // namespace orvane::bindings::models
