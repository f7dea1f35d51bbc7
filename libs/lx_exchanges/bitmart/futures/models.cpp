/*
 * Converts Bitmart's contract list into the unified symbol map that order placement later looks
 * up. It works in one pass and gives all or nothing: the first contract whose size or price step
 * has no decimal form ends it with an error, and the records built so far are dropped.
 */
#include "lx_exchanges/bitmart/futures/models.hpp"

#include <limits>

#include "lx_exchanges/common/decimal_places.hpp"

namespace lx_exchanges::bitmart::futures::models {

using lx_core::domain::exchanges::entities::CurrencyPair;
using lx_core::domain::exchanges::entities::UnifiedSymbolInfo;

lx_core::Res<SymbolInfoMap> into_unified(const ContractList& contracts, Exchange exchange) {
  const bool inverse = exchange == Exchange::BitmartInverse;
  SymbolInfoMap out;
  for (const SymbolInfoResult& c : contracts.data.symbols) {
    auto qty_places = common::decimal_places(c.contract_size, "contract_size", c.symbol);
    if (!qty_places) return lx_core::Err<lx_core::Error>{std::move(qty_places).error()};
    auto price_places = common::decimal_places(c.price_precision, "price_precision", c.symbol);
    if (!price_places) return lx_core::Err<lx_core::Error>{std::move(price_places).error()};
    UnifiedSymbolInfo u;
    u.symbol = CurrencyPair(c.base_asset, c.quote_asset);
    u.quantity_precision = qty_places.value();
    u.price_precision = price_places.value();
    u.tick_size = c.price_precision;
    // For a contract size of 0.001 and a smallest volume of 1, the linear market accepts
    // quantities from 0.001, the inverse market from 1.
    u.max_qty = inverse ? c.max_volume : std::numeric_limits<double>::max();
    u.min_qty = inverse ? c.min_volume : c.contract_size;
    u.max_amount = c.max_volume;
    u.min_amount = c.min_volume;
    u.quanto_multiplier = c.contract_size;
    u.exchange = exchange;
    out.insert_or_assign(c.symbol, std::move(u));
  }
  return out;
}

}  // namespace lx_exchanges::bitmart::futures::models
