#pragma once
// The depth conversion of the MEXC markets: the snapshot's levels in reply
// order under the requested pair, stamped with the time of conversion (the
// snapshot carries no time of its own).

#include "lx_core/domain/exchanges/entities/currency_pair.hpp"
#include "lx_core/domain/exchanges/entities/market.hpp"
#include "lx_core/domain/exchanges/entities/unified.hpp"
#include "lx_exchanges/binance/models.hpp"

namespace lx_exchanges::mexc::models {

lx_core::domain::exchanges::entities::UnifiedOrderBook into_unified(
    const binance::models::OrderBookSnapshot& snapshot, lx_core::domain::exchanges::entities::CurrencyPair pair,
    lx_core::domain::exchanges::entities::Exchange exchange);

}  // namespace lx_exchanges::mexc::models
