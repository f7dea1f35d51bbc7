#pragma once
// Bitget reply fixtures (tests/data/bitget).

#include <string>

#include "lx_exchanges/testing/fixtures.hpp"

namespace lx_exchanges::bitget::testing {

inline std::string load_fixture(const std::string& name) { return test::load_fixture("bitget", name); }

}  // namespace lx_exchanges::bitget::testing
