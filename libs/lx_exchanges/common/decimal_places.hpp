#pragma once
// The decimal places of an instrument's tick size or quantity step.

#include <cstdint>
#include <string>

#include "lx_core/utils/error.hpp"

namespace lx_exchanges::common {

// The decimal places of `value`, naming the value (`what`) and the symbol in
// the error when it has no decimal form (infinite, not a number, too large).
lx_core::Res<std::uint8_t> decimal_places(double value, const char* what, const std::string& symbol);

}  // namespace lx_exchanges::common
