/*
 * Checks order quantities against an instrument's bounds and converts between quantities and
 * contract counts. The conversions go through Decimal, so binary rounding of the doubles does not
 * shift a count.
 */
#include "lx_exchanges/common/quantity.hpp"

#include <cmath>

#include "lx_core/fmt/number.hpp"
#include "lx_core/precision/precision.hpp"

namespace lx_exchanges::common {

lx_core::Error invalid_quantity(double quantity, double min, double max) {
  return lx_core::Error("The quantity is invalid: " + lx_core::fmt::f64_debug(quantity) +
                        ", quantity must be within: " + lx_core::fmt::f64_debug(min) +
                        ", and: " + lx_core::fmt::f64_debug(max));
}

lx_core::Res<void> check_quantity_bounds(double quantity, double min, double max) {
  // Written as the accepting condition because comparisons with NaN are false, which sends NaN to
  // the error.
  if (quantity >= min && quantity <= max) return {};
  return lx_core::Err<lx_core::Error>{invalid_quantity(quantity, min, max)};
}

lx_core::Res<double> cut_to_places_of(double quantity, double min) {
  // A minimum of 0.001 gives three places, so 1.23456 becomes 1.234.
  auto places = lx_core::precision::get_decimal_place(min);
  if (!places) return lx_core::Err<lx_core::Error>{std::move(places).error()};
  return lx_core::precision::round_with_precision(quantity, places.value());
}

lx_core::Res<double> whole_contracts(double quantity, double multiplier) {
  using lx_core::precision::Decimal;
  LX_TRY(Decimal q, Decimal::from_double(quantity));
  LX_TRY(Decimal m, Decimal::from_double(multiplier));
  LX_TRY(Decimal contracts, q.div(m));
  // For example, 0.35 at a multiplier of 0.1 is 3.5, cut to 3 contracts.
  return contracts.trunc().to_double();
}

lx_core::Res<double> contracts_quantity(double contracts, double multiplier) {
  using lx_core::precision::Decimal;
  // The sign is dropped: -3 contracts of 0.1 give 0.3.
  LX_TRY(Decimal c, Decimal::from_double(std::fabs(contracts)));
  LX_TRY(Decimal m, Decimal::from_double(multiplier));
  LX_TRY(Decimal q, c.mul(m));
  return q.to_double();
}

}  // namespace lx_exchanges::common
