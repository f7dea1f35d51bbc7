#pragma once
// The depth conversion of the markets whose depth snapshot has the Binance
// shape but carries no time of its own (MEXC, Bitmart): the snapshot's levels
// in reply order under the requested pair, stamped with the time of
// conversion.

#include "lx_core/domain/exchanges/entities/currency_pair.hpp"
#include "lx_core/domain/exchanges/entities/market.hpp"
#include "lx_core/domain/exchanges/entities/unified.hpp"
#include "lx_exchanges/common/depth_position.hpp"

namespace lx_exchanges::common {

lx_core::domain::exchanges::entities::UnifiedOrderBook snapshot_book(
    const depth_position::OrderBookSnapshot& snapshot, lx_core::domain::exchanges::entities::CurrencyPair pair,
    lx_core::domain::exchanges::entities::Exchange exchange);

}  // namespace lx_exchanges::common
