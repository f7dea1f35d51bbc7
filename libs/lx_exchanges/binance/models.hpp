#pragma once
// Binance's names for the depth snapshot and the position-risk entry, which
// the markets of its interface shape read too (common/depth_position.hpp).

#include "lx_exchanges/common/depth_position.hpp"

namespace lx_exchanges::binance::models {

using common::depth_position::EventPositionSide;
using common::depth_position::Exchange;
using common::depth_position::into_unified;
using common::depth_position::lenient_optional_number;
using common::depth_position::Level;
using common::depth_position::OrderBookSnapshot;
using common::depth_position::PositionRisk;
using common::depth_position::SymbolInfoMap;
using common::depth_position::UnifiedOrderBook;
using common::depth_position::UnifiedPosition;

}  // namespace lx_exchanges::binance::models
