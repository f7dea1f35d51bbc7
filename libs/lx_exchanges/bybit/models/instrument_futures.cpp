/*
 * Writes the futures list back as cache text, and converts it by mapping the category to an
 * exchange label and handing the entries to futures_symbol_info.
 */
#include "lx_exchanges/bybit/models/instrument_futures.hpp"

#include "lx_core/serde/write.hpp"
#include "lx_exchanges/bybit/models/futures_symbols.hpp"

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

  // The pair comes from the base and quote coins alone; the settlement coin and the delivery time
  // do not enter it.
  return futures_symbol_info(result.list, exchange,
                             [](const GetFuturesSymbolData& s) { return CurrencyPair(s.base_coin, s.quote_coin); });
}

}  // namespace lx_exchanges::bybit::models
