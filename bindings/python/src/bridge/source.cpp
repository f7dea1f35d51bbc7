/*
 * Compiles and runs source text with one dict as both globals and locals, so its functions see its
 * top-level names.
 */
#include "bridge/source.hpp"

#include "bridge/gil.hpp"

namespace nb = nanobind;

namespace orvane::bindings::bridge {

// `given` is not copied: the caller's own dict gains whatever the source defines.
nb::dict run_source(const char* source, const char* filename, const char* module_name, nb::dict given) {
  nb::dict scope = std::move(given);
  scope["__builtins__"] = nb::module_::import_("builtins");
  scope["__name__"] = module_name;
  nb::object code = own(Py_CompileString(source, filename, Py_file_input));
  (void)own(PyEval_EvalCode(code.ptr(), scope.ptr(), scope.ptr()));
  return scope;
}

}  // namespace orvane::bindings::bridge
