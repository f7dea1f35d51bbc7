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

}  // namespace lx_exchanges::common
