/*
 * Hands each class to a Python function fetched through a MadeAtImport holder and drops its
 * result; a Python error there propagates as nb::python_error.
 */
#include "bridge/signature.hpp"

#include "bridge/at_import.hpp"

namespace nb = nanobind;

namespace orvane::bindings::bridge {

namespace {


// orvane/_bridge/signatures.py
const MadeAtImport g_give{[] {
  return nb::object(nb::module_::import_("orvane._bridge.signatures").attr("give_signatures")).release().ptr();
}};

}  // namespace

void give_signatures(nb::handle cls) { (void)g_give.get()(cls); }

}  // namespace orvane::bindings::bridge
