#pragma once
// MEXC reply fixtures (tests/data/mexc).

#include <string>

#include "lx_exchanges/testing/fixtures.hpp"

namespace lx_exchanges::mexc::testing {

inline std::string load_fixture(const std::string& name) { return test::load_fixture("mexc", name); }

}  // namespace lx_exchanges::mexc::testing
