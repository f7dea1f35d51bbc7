/*
 * Turns USD-M exchange information into unified records through unified_symbols, supplying this
 * market's amounts, and passes the filter codec on to binance_filters with no refused tag.
 */
#include "lx_exchanges/binance/futures/linear_models.hpp"

#include <limits>
#include <utility>

namespace lx_exchanges::binance::linear::rest::models {

lx_core::Res<SymbolInfoMap> into_unified(const SymbolInfoResult& info, Exchange exchange) {
  return unified_symbols(info, exchange, [](const SymbolData&, const FilterRules& rules) {
    // A MIN_NOTIONAL of 5 gives a minimum amount of 5.0. The maximum is the largest finite double,
    // so it limits no finite amount.
    return UnifiedExtras{rules.notional ? rules.notional->notional : 1.0, std::numeric_limits<double>::max(),
                         std::nullopt};
  });
}

}  // namespace lx_exchanges::binance::linear::rest::models

namespace lx_core::serde {

using lx_exchanges::binance::linear::rest::models::SymbolFilters;

bool Codec<SymbolFilters>::read(Reader& r, SymbolFilters& out) { return binance_filters::read(r, out); }

void Codec<SymbolFilters>::write(Writer& w, const SymbolFilters& v) { binance_filters::write(w, v); }

}  // namespace lx_core::serde
