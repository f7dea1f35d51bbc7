/*
 * Writes the copy-trading symbol list as cache text and converts it through the routine shared by
 * the futures lists.
 */
#include "lx_exchanges/bybit/models/copy_trade.hpp"

#include "lx_core/serde/write.hpp"
#include "lx_exchanges/bybit/models/futures_symbols.hpp"

namespace lx_exchanges::bybit::copy_trade::models {

using bybit::models::SymbolInfoMap;
using lx_core::domain::exchanges::entities::CurrencyPair;
using lx_core::domain::exchanges::entities::Exchange;

std::string GetFuturesSymbolResult::to_cache_text() const { return lx_core::serde::to_json(*this); }

lx_core::Res<SymbolInfoMap> into_unified(const GetFuturesSymbolResult& result) {
  // Listed orders of copy trading are linear orders.
  return bybit::models::futures_symbol_info(result.list, Exchange::BybitLinear, [](const GetFuturesSymbolData& s) {
    // The pair comes from the two currency members, not from splitting the symbol, which serves as
    // the map key.
    return CurrencyPair(s.base_currency, s.quote_currency);
  });
}

}  // namespace lx_exchanges::bybit::copy_trade::models
