/*
 * Converts the spot list entry by entry into unified symbol information keyed by the exchange's
 * symbol, and writes the list back as cache text.
 */
#include "lx_exchanges/bybit/models/instrument_spot.hpp"

#include "lx_core/serde/write.hpp"

namespace lx_exchanges::bybit::models {

using lx_core::domain::exchanges::entities::CurrencyPair;
using lx_core::domain::exchanges::entities::Exchange;

std::string GetSpotSymbolResult::to_cache_text() const { return lx_core::serde::to_json(*this); }

lx_core::Res<SymbolInfoMap> into_unified(const GetSpotSymbolResult& result) {
  SymbolInfoMap out;
  out.reserve(result.list.size());
  for (const auto& s : result.list) {
    // Both precisions are worked out before the record is filled; a base precision of 0.001, for
    // example, stands for 3 decimals.
    LX_TRY(const std::uint8_t qty_places, decimal_places(s.lot_size_filter.base_precision, "base precision", s.symbol));
    LX_TRY(const std::uint8_t price_places, decimal_places(s.price_filter.tick_size, "tick size", s.symbol));

    UnifiedSymbolInfo info;
    info.symbol = CurrencyPair(s.base_coin, s.quote_coin);
    info.quantity_precision = qty_places;
    info.price_precision = price_places;
    info.exchange = Exchange::BybitSpot;
    info.tick_size = s.price_filter.tick_size;
    info.min_qty = s.lot_size_filter.min_order_qty;
    info.max_qty = upper_bound_of(s.lot_size_filter.max_order_qty);
    // Spot entries carry their own order amount limits, so these are taken from the filter, where
    // the option conversion uses the fixed kNoMinAmount and kNoMaxAmount.
    info.min_amount = s.lot_size_filter.min_order_amt;
    info.max_amount = upper_bound_of(s.lot_size_filter.max_order_amt);
    out.insert_or_assign(s.symbol, std::move(info));
  }
  return out;
}

}  // namespace lx_exchanges::bybit::models
