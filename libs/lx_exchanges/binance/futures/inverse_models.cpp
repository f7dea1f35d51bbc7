/*
 * Supplies the COIN-M amounts and contract size to unified_symbols, and binds the filter codec to
 * this market's refused tag.
 */
#include "lx_exchanges/binance/futures/inverse_models.hpp"

#include <array>
#include <utility>

namespace lx_exchanges::binance::inverse::rest::models {

lx_core::Res<SymbolInfoMap> into_unified(const SymbolInfoResult& info, Exchange exchange) {
  return unified_symbols(info, exchange, [](const SymbolData& s, const FilterRules& rules) {
    UnifiedExtras extras;
    // Same preference as the quantity bounds in unified_symbol, so amounts and quantities agree.
    // With neither filter both stay 0, and unified_symbol refuses the symbol for its missing
    // LOT_SIZE.
    if (rules.market_lot != nullptr) {
      extras.min_amount = rules.market_lot->min_qty;
      extras.max_amount = rules.market_lot->max_qty;
    } else if (rules.lot != nullptr) {
      extras.min_amount = rules.lot->min_qty;
      extras.max_amount = rules.lot->max_qty;
    }
    extras.quanto_multiplier = static_cast<double>(s.contract_size);
    return extras;
  });
}

}  // namespace lx_exchanges::binance::inverse::rest::models

namespace lx_core::serde {

using lx_exchanges::binance::inverse::rest::models::SymbolFilters;

namespace {
// A USD-M kind, not one this market lists.
constexpr std::array<std::string_view, 1> kRefused{"MIN_NOTIONAL"};
}  // namespace

// kRefused makes the read differ from USD-M; writing needs no such list.
bool Codec<SymbolFilters>::read(Reader& r, SymbolFilters& out) { return binance_filters::read(r, out, kRefused); }

void Codec<SymbolFilters>::write(Writer& w, const SymbolFilters& v) { binance_filters::write(w, v); }

}  // namespace lx_core::serde
