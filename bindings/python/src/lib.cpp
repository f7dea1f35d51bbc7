#include <nanobind/nanobind.h>

#include "bridge/at_import.hpp"
#include "bridge/gil.hpp"
#include "bridge/logging.hpp"
#include "manager_runtime/manager_runtime.hpp"
#include "models/module.hpp"
#include "runtime/runtime.hpp"
#include "runtime/strategy_trader.hpp"
#include "orvane/trader/kept_orders/kept_orders.hpp"

#ifdef ORVANE_TEST_HOOKS
#include "bridge/testing.hpp"
#include "runtime/trader_testing.hpp"
#endif

namespace nb = nanobind;

#ifdef ORVANE_TEST_HOOKS
namespace orvane::bindings {
// markets.cpp: orvane._markets and orvane._probe_market.
void init_markets(nb::module_& m);
}  // namespace orvane::bindings
#endif

namespace {

// An empty submodule registered as "orvane.<name>", created once per process.
void add_submodule(nb::module_& parent, const char* name, const char* doc) {
  static PyObject* made[2] = {nullptr, nullptr};
  PyObject*& slot = made[std::string_view(name) == "runtime" ? 0 : 1];
  if (slot == nullptr) {
    nb::object sub = nb::steal(PyModule_New((std::string("orvane.") + name).c_str()));
    if (!sub.is_valid()) throw nb::python_error();
    sub.attr("__doc__") = doc;
    slot = sub.release().ptr();
  }
  nb::object sub = nb::borrow(slot);
  parent.attr(name) = sub;
  nb::module_::import_("sys").attr("modules")[(std::string("orvane.") + name).c_str()] = parent.attr(name);
}

// Each submodule's names, and its spec: the one the import system finds for
// it in the package folder (the file that hands the submodule out, written
// beside its stub), so that importlib.reload finds it again; one without a
// loader where the folder lacks it.
void finish_submodules(nb::module_& m) {
  nb::object machinery = nb::module_::import_("importlib.machinery");
  nb::object path = nb::getattr(m, "__path__", nb::none());
  for (const char* name : {"models", "runtime", "manager_runtime"}) {
    const nb::str dotted((std::string("orvane.") + name).c_str());
    nb::object sub = m.attr(name);
    if (!nb::hasattr(sub, "__all__")) {
      nb::list all;
      for (auto [key, value] : nb::borrow<nb::dict>(sub.attr("__dict__"))) {
        const nb::str text(key);
        if (text.c_str()[0] != '\0' && text.c_str()[0] != '_') all.append(key);
      }
      sub.attr("__all__") = all;
    }
    nb::object spec = path.is_none() ? nb::none() : machinery.attr("PathFinder").attr("find_spec")(dotted, path);
    if (spec.is_none()) spec = machinery.attr("ModuleSpec")(dotted, nb::none());
    sub.attr("__spec__") = spec;
  }
}

// The live traders' kept orders are written as the interpreter begins to
// end (an exit step registered after the interpreter gate's runs before
// it): what cannot be written is then still told through Python's logging,
// which is gone by the time the process's static objects go.
void close_kept_orders_stores() {
  nb::gil_scoped_release unlocked;
  orvane::trader::exchange_trader::KeptOrders::close_all();
}

}  // namespace

NB_MODULE(orvane, m) {
  // Before any engine thread, or a run's, can be inside SQLite.
  orvane::trader::exchange_trader::KeptOrders::bound_sqlite_calls();
  orvane::bindings::install_logging_bridge();
  orvane::bindings::bridge::install_interpreter_gate();
  orvane::bindings::bridge::make_objects_at_import();
  nb::module_::import_("atexit").attr("register")(nb::cpp_function(&close_kept_orders_stores));

  m.doc() = "The main orvane module exported to Python.";
  m.attr("__version__") = "0.1.0";
  orvane::bindings::models::init_module(m);
  add_submodule(m, "runtime", "Runs a Python strategy on the engine: Runtime and StrategyTrader.");
  orvane::bindings::runtime::init_strategy_trader(m.attr("runtime").ptr());
  orvane::bindings::runtime::init_runtime_module(m.attr("runtime"));
  add_submodule(m, "manager_runtime", "Runs the manager strategy over live exchange accounts: ManagerRuntime.");
  orvane::bindings::manager_runtime::init_manager_runtime_module(m.attr("manager_runtime"));
  nb::list all;
  for (const char* name : {"models", "runtime", "manager_runtime"}) all.append(name);
  m.attr("__all__") = all;
  finish_submodules(m);

#ifdef ORVANE_TEST_HOOKS
  // The tests' hooks, in the development builds only.
  orvane::bindings::init_markets(m);

  nb::module_ testing = nb::steal<nb::module_>(PyModule_New("orvane._testing_bridge"));
  if (!testing.is_valid()) throw nb::python_error();
  orvane::bindings::bridge::init_testing(testing);
  m.attr("_testing_bridge") = testing;
  nb::module_::import_("sys").attr("modules")["orvane._testing_bridge"] = testing;

  nb::module_ trader_testing = nb::steal<nb::module_>(PyModule_New("orvane._testing_trader"));
  if (!trader_testing.is_valid()) throw nb::python_error();
  orvane::bindings::runtime::init_trader_testing(trader_testing);
  m.attr("_testing_trader") = trader_testing;
  nb::module_::import_("sys").attr("modules")["orvane._testing_trader"] = trader_testing;
#endif
}
