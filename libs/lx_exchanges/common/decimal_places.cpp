/*
 * Wraps the precision library's count of decimal places so that a refusal names the value, its
 * role and its symbol.
 */
#include "lx_exchanges/common/decimal_places.hpp"

#include "lx_core/fmt/number.hpp"
#include "lx_core/precision/precision.hpp"

namespace lx_exchanges::common {

lx_core::Res<std::uint8_t> decimal_places(double value, const char* what, const std::string& symbol) {
  auto places = lx_core::precision::get_decimal_place(value);
  if (!places) {
    // With `what` "tick size" and symbol "BTCUSDT" this reads "cannot take the decimal places of
    // tick size <value> of symbol BTCUSDT".
    std::string msg = "cannot take the decimal places of ";
    msg += what;
    msg += " ";
    lx_core::fmt::append_f64_display(msg, value);
    msg += " of symbol ";
    msg += symbol;
    return lx_core::fail(std::move(msg));
  }
  // At most 28 decimals: always fits.
  return static_cast<std::uint8_t>(*places);
}

}  // namespace lx_exchanges::common
