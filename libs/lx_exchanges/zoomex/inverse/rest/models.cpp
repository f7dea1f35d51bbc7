/*
 * Converts the exchange's contract list into the unified symbol map, working out decimal
 * precisions from the step sizes.
 */
#include "lx_exchanges/zoomex/inverse/rest/models.hpp"

#include "lx_core/domain/exchanges/entities/currency_pair.hpp"
#include "lx_exchanges/common/amount_bounds.hpp"
#include "lx_exchanges/common/decimal_places.hpp"

namespace lx_exchanges::zoomex::inverse::rest::models {

lx_core::Res<SymbolInfoMap> into_unified(const std::vector<SymbolInfoResult>& symbols, Exchange exchange) {
  SymbolInfoMap out;
  out.reserve(symbols.size());
  for (const auto& s : symbols) {
    auto tick = lx_core::utils::deserializer::parse_float_text(s.price_filter.tick_size);
    // One bad contract fails the whole conversion: the entries already built are dropped with
    // `out`. The same holds for the two precision steps below.
    if (!tick) return lx_core::fail("The tick size of " + s.name + " is no number: \"" + s.price_filter.tick_size + "\"");
    // A tick size of 0.5 gives one price decimal and one of 0.01 gives two; a minimum quantity of
    // 1 gives none.
    LX_TRY(const std::uint8_t price_places, common::decimal_places(tick.value(), "tick size", s.name));
    LX_TRY(const std::uint8_t qty_places,
           common::decimal_places(s.lot_size_filter.min_trading_quantity, "minimum order quantity", s.name));
    lx_core::domain::exchanges::entities::UnifiedSymbolInfo info;
    info.symbol = lx_core::domain::exchanges::entities::CurrencyPair(s.base_currency, s.quote_currency);
    info.quantity_precision = qty_places;
    info.price_precision = price_places;
    info.exchange = exchange;
    info.tick_size = tick.value();
    info.max_qty = common::upper_bound_of(s.lot_size_filter.max_trading_quantity);
    info.min_qty = s.lot_size_filter.min_trading_quantity;
    info.max_amount = common::kNoMaxAmount;
    info.min_amount = common::kNoMinAmount;
    // The key is the exchange's own contract name, which need not equal the two currencies joined.
    out.insert_or_assign(s.name, std::move(info));
  }
  return out;
}

}  // namespace lx_exchanges::zoomex::inverse::rest::models
