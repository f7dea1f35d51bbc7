#pragma once
// Exact decimal arithmetic, as the trader's quantities, prices and balances
// need it: inputs read as decimal texts give the decimal result.

#include "lx_core/utils/decimal.hpp"

namespace orvane::trader::decimal {

using lx_core::utils::decimal::difference;
using lx_core::utils::decimal::product;
using lx_core::utils::decimal::quotient;
using lx_core::utils::decimal::sub;
using lx_core::utils::decimal::sum;

// a + b of quantities on the decimals where `sub` can hold them (its range
// is wider than `sum`'s: a position adds up many orders' quantities), else
// the binary sum.
inline double quantity_sum(double a, double b) { return difference(a, -b); }

}  // namespace orvane::trader::decimal
