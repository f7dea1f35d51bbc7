#pragma once
// Helpers shared by the conversions of Bybit records into unified records.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lx_core/domain/exchanges/entities/currency_pair.hpp"
#include "lx_core/domain/exchanges/entities/order.hpp"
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

// An order the exchange made to close a position when its take-profit or
// stop-loss fired: Bybit reports it with the stopOrderType "TakeProfit" or
// "PartialTakeProfit", "StopLoss" or "PartialStopLoss".
struct ClosingKind {
  bool take_profit = false;
  bool stop_loss = false;
};
ClosingKind closing_kind(std::string_view stop_order_type) noexcept;

// The kind an order is reported as. A take-profit's closing order is a
// TakeProfitMarket (TakeProfit with a limit) order, a stop-loss's a
// StopMarket (StopLimit) order on its trigger: the trigger price and the
// trigger direction (1 rises to it, 2 falls to it; without one, the way
// the price moves against a position the side closes). Every other order is
// the kind of its orderType.
lx_core::domain::exchanges::entities::OrderType reported_order_type(
    lx_core::domain::exchanges::entities::OrderType order_type, std::string_view stop_order_type,
    const std::optional<double>& trigger_price, std::uint64_t trigger_direction,
    lx_core::domain::exchanges::entities::OrderSide side);

// The kind an order query's record is reported as: as reported_order_type,
// but a conditional order (stopOrderType "Stop" with a trigger price) is a
// StopMarket (StopLimit with a limit) on its trigger. Bybit keeps both in the
// record once the order has fired, while its orderStatus then tells only
// what the order became (New, Filled, ...): the kind is what tells a stop
// found fired or ended from a plain order.
lx_core::domain::exchanges::entities::OrderType queried_order_type(
    lx_core::domain::exchanges::entities::OrderType order_type, std::string_view stop_order_type,
    const std::optional<double>& trigger_price, std::uint64_t trigger_direction,
    lx_core::domain::exchanges::entities::OrderSide side);

}  // namespace lx_exchanges::bybit::models
