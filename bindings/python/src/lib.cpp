#include <nanobind/nanobind.h>

#include "models/module.hpp"

namespace nb = nanobind;

NB_MODULE(orvane, m) {
  m.doc() = "orvane: algorithmic-trading engine";
  m.attr("__version__") = "0.1.0";
  orvane::bindings::models::init_module(m);
}
