#pragma once
// The unified symbol information of a futures-shaped instrument list (the
// linear and inverse instruments, the copy-trading symbols): quantity
// precision from the minimum order quantity, price precision from the tick
// size, order amounts unbounded; the later of two entries with one symbol
// wins. Fails only for a minimum or tick size with no decimal form.

#include <cstdint>
#include <utility>

#include "lx_core/domain/exchanges/entities/currency_pair.hpp"
#include "lx_exchanges/bybit/models/instrument.hpp"

namespace lx_exchanges::bybit::models {

// `pair_of(record)` gives the record's currency pair.
template <class Records, class PairOf>
lx_core::Res<SymbolInfoMap> futures_symbol_info(const Records& records,
                                                lx_core::domain::exchanges::entities::Exchange exchange,
                                                PairOf pair_of) {
  SymbolInfoMap out;
  out.reserve(records.size());
  for (const auto& s : records) {
    LX_TRY(const std::uint8_t qty_places,
           decimal_places(s.lot_size_filter.min_order_qty, "minimum order quantity", s.symbol));
    LX_TRY(const std::uint8_t price_places, decimal_places(s.price_filter.tick_size, "tick size", s.symbol));

    UnifiedSymbolInfo info;
    info.symbol = pair_of(s);
    info.quantity_precision = qty_places;
    info.price_precision = price_places;
    info.exchange = exchange;
    info.tick_size = s.price_filter.tick_size;
    info.max_qty = upper_bound_of(s.lot_size_filter.max_order_qty);
    info.min_qty = s.lot_size_filter.min_order_qty;
    info.max_amount = kNoMaxAmount;
    info.min_amount = kNoMinAmount;
    out.insert_or_assign(s.symbol, std::move(info));
  }
  return out;
}

}  // namespace lx_exchanges::bybit::models
