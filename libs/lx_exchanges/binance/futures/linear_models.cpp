#include "lx_exchanges/binance/futures/linear_models.hpp"

#include <limits>
#include <utility>

namespace lx_exchanges::binance::linear::rest::models {

lx_core::Res<SymbolInfoMap> into_unified(const SymbolInfoResult& info, Exchange exchange) {
  SymbolInfoMap out;
  for (const SymbolData& s : info.symbols) {
    const FilterRules rules = filter_rules(s.symbol_filters);
    UnifiedExtras extras{rules.notional ? rules.notional->notional : 1.0, std::numeric_limits<double>::max(),
                         std::nullopt};
    auto unified = unified_symbol(s.symbol, s.base_asset, s.quote_asset, rules, exchange, extras);
    if (!unified) return lx_core::Err<lx_core::Error>{std::move(unified).error()};
    out.insert_or_assign(s.symbol, std::move(unified).value());
  }
  return out;
}

}  // namespace lx_exchanges::binance::linear::rest::models

namespace lx_core::serde {

using lx_exchanges::binance::linear::rest::models::SymbolFilters;

bool Codec<SymbolFilters>::read(Reader& r, SymbolFilters& out) { return binance_filters::read(r, out); }

void Codec<SymbolFilters>::write(Writer& w, const SymbolFilters& v) { binance_filters::write(w, v); }

}  // namespace lx_core::serde
