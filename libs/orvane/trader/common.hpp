#pragma once
// Operations shared by both traders.

#include "lx_core/domain/exchanges/entities/order_update.hpp"
#include "orvane/trader/mod.hpp"

namespace orvane::trader::common {

// Applies one candle to the trader's market data. A local trader ignores a
// pair it does not trade; an exchange trader creates what it lacks. A candle
// that does not parse is refused with "failed to update: " + the parse
// failure, and the pair keeps its previous market data.
Task<lx_core::Unit> update(StatefulTrader& trader, Exchange exchange, CandleData data, CurrencyPair symbol);

// Accepts the statuses the engines act on (Created, PartiallyFilled,
// PartiallyFilledCancelled, Filled, Cancelled, Triggered); refuses the others
// with "[VERIFY_ORDER_UPDATE] Received order update with status <Status>,
// which can't be handled locally" after a warning.
lx_core::Res<lx_core::Unit> verify_order_update_now(const entities::UnifiedOrderUpdate& update);
Task<lx_core::Unit> verify_order_update(entities::UnifiedOrderUpdate update);

// The local trader's part of `update`, without waiting.
lx_core::Res<lx_core::Unit> update_local(TraderState& state, const CandleData& data, const CurrencyPair& symbol);
// The same for the market record of one pair.
lx_core::Res<lx_core::Unit> update_market(MarketData& market, const CandleData& data);

}  // namespace orvane::trader::common
