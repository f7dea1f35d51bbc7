/*
 * Turns exchange information that has already been read into the unified symbol map. For each
 * symbol, into_unified has order_rules pick the wanted filters out of the symbol's list, derives
 * the precisions from two of their minimums and copies the bounds. The first symbol that cannot be
 * converted ends the call with an error, so no partial map gets out. The codec members at the end
 * pass the reading and writing of a filter on to binance_filters.
 */
#include "lx_exchanges/binance/spot/exchange_info.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "lx_core/fmt/debug.hpp"
#include "lx_core/fmt/number.hpp"
#include "lx_exchanges/common/decimal_places.hpp"

namespace lx_exchanges::binance::spot::models {

using lx_core::domain::exchanges::entities::CurrencyPair;
using lx_core::domain::exchanges::entities::UnifiedSymbolInfo;

OrderRules order_rules(const std::vector<SymbolFilters>& filters) {
  OrderRules rules;
  for (const SymbolFilters& f : filters) {
    if (const auto* p = std::get_if<PriceFilter>(&f)) rules.price = p;
    else if (const auto* l = std::get_if<LotSize>(&f)) rules.lot = l;
    else if (const auto* m = std::get_if<MarketLotSize>(&f)) rules.market_lot = m;
    else if (const auto* n = std::get_if<Notional>(&f)) rules.notional = n;
  }
  return rules;
}

lx_core::Res<SymbolInfoMap> into_unified(const SymbolInfoResult& info, Exchange exchange) {
  SymbolInfoMap out;
  for (const SymbolData& s : info.symbols) {
    const OrderRules rules = order_rules(s.symbol_filters);
    // Tested before the price filter, so a symbol lacking both reports 'minQty'.
    if (rules.lot == nullptr) return lx_core::fail("Unable to find 'minQty' in SymbolFilters");
    if (rules.price == nullptr) return lx_core::fail("Unable to find 'minPrice' in SymbolFilters");
    auto qty_places = common::decimal_places(rules.lot->min_qty, "minQty", s.symbol);
    if (!qty_places) return lx_core::Err<lx_core::Error>{std::move(qty_places).error()};
    auto price_places = common::decimal_places(rules.price->min_price, "minPrice", s.symbol);
    if (!price_places) return lx_core::Err<lx_core::Error>{std::move(price_places).error()};
    UnifiedSymbolInfo u;
    u.symbol = CurrencyPair(s.base_asset, s.quote_asset);
    u.quantity_precision = qty_places.value();
    u.price_precision = price_places.value();
    u.exchange = exchange;
    u.tick_size = rules.price->tick_size;
    // The lot size bounds every order; the market lot size only adds to them
    // for market orders, and Binance sends its minimum as 0 for most symbols.
    u.max_qty = rules.lot->max_qty;
    u.min_qty = rules.lot->min_qty;
    u.max_amount = rules.notional ? rules.notional->max_notional : std::numeric_limits<double>::max();
    u.min_amount = rules.notional ? rules.notional->min_notional : 1.0;
    // A repeated symbol text replaces the earlier entry.
    out.insert_or_assign(s.symbol, std::move(u));
  }
  return out;
}

}  // namespace lx_exchanges::binance::spot::models

namespace lx_core::serde {

using lx_exchanges::binance::spot::models::SymbolFilters;

// A member of a full specialization is an ordinary function, so it is defined once here and takes
// no template prefix.
bool Codec<SymbolFilters>::read(Reader& r, SymbolFilters& out) { return binance_filters::read(r, out); }

void Codec<SymbolFilters>::write(Writer& w, const SymbolFilters& v) { binance_filters::write(w, v); }

}  // namespace lx_core::serde
