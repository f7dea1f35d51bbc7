#pragma once
// Exact decimal subtraction, as the trader's quantities need it.

#include "lx_core/utils/decimal.hpp"

namespace orvane::trader::decimal {

using lx_core::utils::decimal::sub;

}  // namespace orvane::trader::decimal
