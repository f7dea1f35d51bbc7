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
#include <string>

#include "lx_core/domain/exchanges/entities/unified.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/common/amount_bounds.hpp"
#include "lx_exchanges/common/decimal_places.hpp"
#include "lx_exchanges/common/serialize_as_string.hpp"

namespace lx_exchanges::bybit::models {

using lx_core::domain::exchanges::entities::SymbolInfoMap;
using lx_core::domain::exchanges::entities::UnifiedSymbolInfo;

using lx_exchanges::common::kNoMaxAmount;
using lx_exchanges::common::kNoMinAmount;
using lx_exchanges::common::upper_bound_of;
using lx_exchanges::common::decimal_places;

}  // namespace lx_exchanges::bybit::models
