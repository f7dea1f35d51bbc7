#pragma once
// The quantity rule of instruments that give a minimum and a maximum order
// size: the quantity must lie within both (ends included), and is cut toward
// zero to the decimal places of the minimum.

#include "lx_core/utils/error.hpp"

namespace lx_exchanges::common {

// "The quantity is invalid: <q>, quantity must be within: <min>, and: <max>"
// (numbers in debug form).
lx_core::Error invalid_quantity(double quantity, double min, double max);

// invalid_quantity for a quantity outside the bounds or not a number.
lx_core::Res<void> check_quantity_bounds(double quantity, double min, double max);

// The quantity truncated to the decimal places of `min`.
lx_core::Res<double> cut_to_places_of(double quantity, double min);

// Contract markets. Both work on the decimals the doubles stand for, so 0.3
// at a multiplier of 0.1 is 3 contracts and 3 contracts of 0.1 are 0.3.
// The whole contracts in `quantity`, cut toward zero; refused for a zero or
// non-finite multiplier and a non-finite quantity.
lx_core::Res<double> whole_contracts(double quantity, double multiplier);
// The quantity of |contracts| contracts of `multiplier` each.
lx_core::Res<double> contracts_quantity(double contracts, double multiplier);

}  // namespace lx_exchanges::common
