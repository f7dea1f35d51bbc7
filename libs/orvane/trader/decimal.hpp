#pragma once
// Exact decimal arithmetic, as the trader's quantities, prices and balances
// need it: inputs read as decimal texts give the decimal result.

#include "lx_core/utils/decimal.hpp"

namespace orvane::trader::decimal {

using lx_core::utils::decimal::product;
using lx_core::utils::decimal::quotient;
using lx_core::utils::decimal::sub;
using lx_core::utils::decimal::sum;

}  // namespace orvane::trader::decimal
