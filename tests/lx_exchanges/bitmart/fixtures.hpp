#pragma once
// Bitmart reply fixtures (tests/data/bitmart).

#include <string>

#include "lx_exchanges/testing/fixtures.hpp"

namespace lx_exchanges::bitmart::testing {

inline std::string load_fixture(const std::string& name) { return test::load_fixture("bitmart", name); }

}  // namespace lx_exchanges::bitmart::testing
