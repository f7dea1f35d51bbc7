#include "bridge/coroutine.hpp"
#include "bridge/at_import.hpp"
#include "bridge/gil.hpp"
#include "bridge/signals.hpp"

#include <map>
#include <string>

namespace nb = nanobind;

namespace orvane::bindings::bridge {

namespace {


// One coroutine function per name, made by `coroutine_function`.
const MadeAtImport g_make{[] {
  return nb::object(nb::module_::import_("orvane._bridge.coroutine").attr("coroutine_function")).release().ptr();
}};

PyObject* function_for(const char* qualname, bool stopped_by_signals) {
  static std::map<std::string, PyObject*, std::less<>> made;  // kept for the life of the process
  if (auto it = made.find(qualname); it != made.end()) return it->second;
  nb::object fn = g_make.get()(qualname, stopped_by_signals ? signal_owner() : nb::none());
  // Another thread may have made one while this one ran Python: the first
  // one made is kept.
  auto [it, added] = made.try_emplace(qualname, fn.ptr());
  if (added) (void)fn.release();
  return it->second;
}

}  // namespace

nb::object call_in_coroutine(const char* qualname, nb::handle call, nb::tuple args, bool stopped_by_signals) {
  nb::object all = bridge::own(PyTuple_New(PyTuple_GET_SIZE(args.ptr()) + 1));
  PyTuple_SET_ITEM(all.ptr(), 0, call.inc_ref().ptr());
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args.ptr()); ++i)
    PyTuple_SET_ITEM(all.ptr(), i + 1, nb::handle(PyTuple_GET_ITEM(args.ptr(), i)).inc_ref().ptr());
  return bridge::own(PyObject_CallObject(function_for(qualname, stopped_by_signals), all.ptr()));
}

}  // namespace orvane::bindings::bridge
