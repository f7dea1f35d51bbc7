/*
 * Converts one Bybit position into the unified form. Side and margin mode are decoded first and
 * the looked-up pair is checked next, so a bad position fails before any output is built; absent
 * amounts then get neutral defaults.
 */
#include "lx_exchanges/bybit/models/position.hpp"

namespace lx_exchanges::bybit::models {

namespace entities = lx_core::domain::exchanges::entities;

namespace {

lx_core::Res<entities::PositionMargin> position_margin(const PositionInfo& p) {
  if (p.tradeMode == 0) return entities::PositionMargin::Cross;
  if (p.tradeMode == 1) return entities::PositionMargin::Isolated;
  return lx_core::fail("invalid trade mode: " + std::to_string(p.tradeMode));
}

}  // namespace

// A closed position returns before the index is looked at, so "None" with index 7 is still Closed.
// In hedge mode the direction comes from the text alone: "Sell" gives HedgeShort at index 1 as
// well as 2.
lx_core::Res<entities::PositionSide> position_side(std::string_view side, std::uint64_t position_index) {
  if (side.empty() || side == "None") return entities::PositionSide::Closed;
  const bool buy = side == "Buy";
  const bool sell = side == "Sell";
  if (position_index == 0) {
    if (buy) return entities::PositionSide::OneWayLong;
    if (sell) return entities::PositionSide::OneWayShort;
  } else if (position_index == 1 || position_index == 2) {
    if (buy) return entities::PositionSide::HedgeLong;
    if (sell) return entities::PositionSide::HedgeShort;
  }
  return lx_core::fail("invalid position index: " + std::to_string(position_index));
}

lx_core::Res<entities::UnifiedPosition> position_into_unified(const PositionInfo& p, const CurrencyPair* pair,
                                                              entities::Exchange exchange) {
  LX_TRY(const entities::PositionSide side, position_side(p.side, p.positionIndex));
  LX_TRY(const entities::PositionMargin margin, position_margin(p));
  if (pair == nullptr) return lx_core::err(missing_symbol_info(p.symbol));

  entities::UnifiedPosition out;
  out.symbol = *pair;
  out.quantity = p.size;
  out.value = p.positionValue.value_or(0.0);
  out.entry_price = p.averageEntryPrice.value_or(0.0);
  out.unrealized_pnl = p.unrealisedPnl.value_or(0.0);
  out.liquidation_price = p.liquidationPrice.value_or(0.0);
  // An absent leverage counts as 1, which makes the initial margin below the full entry value.
  out.leverage = p.leverage.value_or(1.0);
  // Computed from the entry price, not taken from positionIm: size 2 at 30000 with leverage 10
  // gives 6000.
  out.initial_margin = out.quantity * out.entry_price / out.leverage;
  out.cumulative_realized_pnl = p.cumRealisedPnl;
  // An absent time is accepted, but one that does not convert fails the whole position.
  if (p.updatedTime) {
    LX_TRY(out.updated_time, datetime_from_millis(*p.updatedTime));
  }
  out.margin = margin;
  out.position_side = side;
  out.exchange = exchange;
  return out;
}

}  // namespace lx_exchanges::bybit::models
