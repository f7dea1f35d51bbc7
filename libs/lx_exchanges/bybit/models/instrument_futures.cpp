#include "lx_exchanges/bybit/models/instrument_futures.hpp"

#include "lx_core/serde/write.hpp"

namespace lx_exchanges::bybit::models {

using lx_core::domain::exchanges::entities::CurrencyPair;
using lx_core::domain::exchanges::entities::Exchange;

std::string GetFuturesSymbolResult::to_cache_text() const { return lx_core::serde::to_json(*this); }

lx_core::Res<SymbolInfoMap> into_unified(const GetFuturesSymbolResult& result) {
  Exchange exchange;
  if (result.category == "linear") {
    exchange = Exchange::BybitLinear;
  } else if (result.category == "inverse") {
    exchange = Exchange::BybitInverse;
  } else {
    return lx_core::fail("Unknown category: " + result.category);
  }

  SymbolInfoMap out;
  out.reserve(result.list.size());
  for (const auto& s : result.list) {
    LX_TRY(const std::uint8_t qty_places,
           decimal_places(s.lot_size_filter.min_order_qty, "minimum order quantity", s.symbol));
    LX_TRY(const std::uint8_t price_places, decimal_places(s.price_filter.tick_size, "tick size", s.symbol));

    UnifiedSymbolInfo info;
    info.symbol = CurrencyPair(s.base_coin, s.quote_coin);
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
