/*
 * Turns the copy-trading instrument list into the symbol map the futures client looks up, and
 * writes the same list as JSON text for the cache; one record whose precision cannot be worked out
 * makes the whole conversion fail.
 */
#include "lx_exchanges/bybit/copy_trade/rest/models.hpp"

#include "lx_core/serde/write.hpp"

namespace lx_exchanges::bybit::copy_trade::models {

using bybit::models::decimal_places;
using bybit::models::kNoMaxAmount;
using bybit::models::kNoMinAmount;
using bybit::models::SymbolInfoMap;
using bybit::models::UnifiedSymbolInfo;
using lx_core::domain::exchanges::entities::CurrencyPair;
using lx_core::domain::exchanges::entities::Exchange;

std::string GetFuturesSymbolResult::to_cache_text() const { return lx_core::serde::to_json(*this); }

lx_core::Res<SymbolInfoMap> into_unified(const GetFuturesSymbolResult& result) {
  SymbolInfoMap out;
  out.reserve(result.list.size());
  for (const auto& s : result.list) {
    // The number of places comes from the smallest order size itself, so a minimum of 0.001 gives
    // three. The symbol goes along so that a failure names the record at fault.
    LX_TRY(const std::uint8_t qty_places,
           decimal_places(s.lot_size_filter.min_order_qty, "minimum order quantity", s.symbol));
    LX_TRY(const std::uint8_t price_places, decimal_places(s.price_filter.tick_size, "tick size", s.symbol));

    UnifiedSymbolInfo info;
    info.symbol = CurrencyPair(s.base_currency, s.quote_currency);
    info.quantity_precision = qty_places;
    info.price_precision = price_places;
    info.exchange = Exchange::BybitLinear;
    info.tick_size = s.price_filter.tick_size;
    info.max_qty = s.lot_size_filter.max_order_qty;
    info.min_qty = s.lot_size_filter.min_order_qty;
    info.max_amount = kNoMaxAmount;
    info.min_amount = kNoMinAmount;
    // Keyed by the exchange's own symbol text. A symbol listed twice keeps its later record.
    out.insert_or_assign(s.symbol, std::move(info));
  }
  return out;
}

}  // namespace lx_exchanges::bybit::copy_trade::models
