#pragma once
// Binance reply fixtures (tests/data/binance) and small edits of them.

#include <string>

#include "lx_exchanges/testing/fixtures.hpp"

namespace lx_exchanges::binance::testing {

inline std::string load_fixture(const std::string& name) { return test::load_fixture("binance", name); }
using test::edit;

}  // namespace lx_exchanges::binance::testing
