#pragma once
// Shared pieces of the Bybit instrument lists (GET /v5/market/instruments-info).
//
// The spot, futures and option results are read from the exchange's reply and
// written back, compactly and under the exchange's own camelCase keys, as the
// text of the symbol-information cache; the same readers read both. Numbers
// that the readers take leniently are written as JSON strings in plain
// decimal ("0.00000001", "100", "inf"), so a written result reads back into an
// equal record.

#include <cstdint>
#include <limits>
#include <string>

#include "lx_core/domain/exchanges/entities/unified.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/common/decimal_places.hpp"
#include "lx_exchanges/common/serialize_as_string.hpp"

namespace lx_exchanges::bybit::models {

using lx_core::domain::exchanges::entities::SymbolInfoMap;
using lx_core::domain::exchanges::entities::UnifiedSymbolInfo;

// The order amount bounds of markets whose replies carry none.
inline constexpr double kNoMaxAmount = std::numeric_limits<double>::max();
inline constexpr double kNoMinAmount = 1.0;

// An upper bound for the unified record: "INF" (no bound) becomes the largest
// finite double, the unified form of "no maximum", which its JSON text can hold.
inline double upper_bound_of(double v) { return v > kNoMaxAmount ? kNoMaxAmount : v; }

using lx_exchanges::common::decimal_places;

}  // namespace lx_exchanges::bybit::models
