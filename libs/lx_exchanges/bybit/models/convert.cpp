#include "lx_exchanges/bybit/models/convert.hpp"

#include <limits>

namespace lx_exchanges::bybit::models {

lx_core::Error missing_symbol_info(const std::string& symbol) {
  return lx_core::Error("cannot find symbol info for symbol: " + symbol);
}

lx_core::Res<lx_core::utils::time::UtcDateTime> datetime_from_millis(std::uint64_t millis) {
  if (millis > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return lx_core::fail("timestamp " + std::to_string(millis) +
                         " ms is outside the supported date range (years 0000 to 9999)");
  return lx_core::utils::time::get_datetime_from_millis(static_cast<std::int64_t>(millis));
}

}  // namespace lx_exchanges::bybit::models
