#pragma once
// Helpers shared by the conversions of Bybit records into unified records.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>

#include "lx_core/domain/exchanges/entities/currency_pair.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_core/utils/time.hpp"

namespace lx_exchanges::bybit::models {

using lx_core::domain::exchanges::entities::CurrencyPair;

// A market client's symbol information keyed by Bybit's symbol text: any map
// whose `find(symbol)` yields an entry with a `symbol` currency pair.
template <class SymbolMap>
concept SymbolInfoLookup = requires(const SymbolMap& m, const std::string& s) {
  m.find(s) == m.end();
  { m.find(s)->second.symbol } -> std::convertible_to<const CurrencyPair&>;
};

// "cannot find symbol info for symbol: <symbol>"
lx_core::Error missing_symbol_info(const std::string& symbol);

// The currency pair of `symbol`, looked up by exact text, or nullptr.
template <SymbolInfoLookup SymbolMap>
const CurrencyPair* find_symbol_pair(const SymbolMap& symbols, const std::string& symbol) {
  const auto it = symbols.find(symbol);
  if (it == symbols.end()) return nullptr;
  return &it->second.symbol;
}

// The UTC date-time of unsigned milliseconds since the epoch; times beyond
// the supported date range are refused (never wrapped into negative ones).
lx_core::Res<lx_core::utils::time::UtcDateTime> datetime_from_millis(std::uint64_t millis);

// The price an order is reported at: the average of its fills, as its
// private stream reports it; its own price while it has none (a market
// order's own price is 0).
inline double reported_order_price(const std::optional<double>& average, double price) {
  return average && *average > 0.0 ? *average : price;
}

}  // namespace lx_exchanges::bybit::models
