/*
 * Builds the unified record of one futures symbol from the filter pointers that filter_rules
 * collected and the amounts its market supplies. Missing filters and unreadable decimals end the
 * work with an error before a record exists.
 */
#include "lx_exchanges/binance/futures/filters.hpp"

#include <utility>

#include "lx_exchanges/common/decimal_places.hpp"

namespace lx_exchanges::binance::futures_models {

using lx_core::domain::exchanges::entities::CurrencyPair;
using lx_core::domain::exchanges::entities::UnifiedSymbolInfo;

lx_core::Res<UnifiedSymbolInfo> unified_symbol(const std::string& symbol, const std::string& base,
                                               const std::string& quote, const FilterRules& rules,
                                               lx_core::domain::exchanges::entities::Exchange exchange,
                                               const UnifiedExtras& extras) {
  // Only price and lot are required. Checking them here lets the lines below dereference both
  // freely; market_lot may still be null.
  if (rules.lot == nullptr) return lx_core::fail("Unable to find 'minQty' in SymbolFilters");
  if (rules.price == nullptr) return lx_core::fail("Unable to find 'minPrice' in SymbolFilters");
  auto qty_places = common::decimal_places(rules.lot->min_qty, "minQty", symbol);
  if (!qty_places) return lx_core::Err<lx_core::Error>{std::move(qty_places).error()};
  // Prices step by the tick: the minimum price (556.80 on BTCUSDT, 1000 on
  // BTCUSD_PERP) says nothing of their decimals.
  auto price_places = common::decimal_places(rules.price->tick_size, "tickSize", symbol);
  if (!price_places) return lx_core::Err<lx_core::Error>{std::move(price_places).error()};
  UnifiedSymbolInfo u;
  u.symbol = CurrencyPair(base, quote);
  u.quantity_precision = qty_places.value();
  u.price_precision = price_places.value();
  u.exchange = exchange;
  u.tick_size = rules.price->tick_size;
  // With a market lot of 1 to 120 and a lot of 1 to 1000 the record says 1 to 120. Quantity
  // precision still comes from the lot's minQty.
  u.max_qty = rules.market_lot ? rules.market_lot->max_qty : rules.lot->max_qty;
  u.min_qty = rules.market_lot ? rules.market_lot->min_qty : rules.lot->min_qty;
  u.min_amount = extras.min_amount;
  u.max_amount = extras.max_amount;
  u.quanto_multiplier = extras.quanto_multiplier;
  return u;
}

}  // namespace lx_exchanges::binance::futures_models
