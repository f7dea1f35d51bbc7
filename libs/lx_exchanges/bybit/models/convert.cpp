/*
 * Works out the unified order type from Bybit's stop order type, trigger and side, and guards the
 * conversion of timestamps. Queried orders are first checked for a plain conditional stop, then
 * fall back to the rules for reported orders; both paths build stops through on_trigger.
 */
#include "lx_exchanges/bybit/models/convert.hpp"

#include <limits>

namespace lx_exchanges::bybit::models {

lx_core::Error missing_symbol_info(const std::string& symbol) {
  return lx_core::Error("cannot find symbol info for symbol: " + symbol);
}

lx_core::Res<lx_core::utils::time::UtcDateTime> datetime_from_millis(std::uint64_t millis) {
  // The cast below would turn larger values negative: 2^64 - 1 would become -1, a moment before
  // 1970.
  if (millis > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return lx_core::fail("timestamp " + std::to_string(millis) +
                         " ms is outside the supported date range (years 0000 to 9999)");
  return lx_core::utils::time::get_datetime_from_millis(static_cast<std::int64_t>(millis));
}

// Matches exact, case-sensitive text; any other text, including an empty one, leaves both flags
// false.
ClosingKind closing_kind(std::string_view stop_order_type) noexcept {
  return ClosingKind{stop_order_type == "TakeProfit" || stop_order_type == "PartialTakeProfit",
                     stop_order_type == "StopLoss" || stop_order_type == "PartialStopLoss"};
}

namespace {

// A stop order on `trigger`: the trigger direction 1 rises to it, 2 falls to
// it; without one, the way the price moves against a position the side
// closes.
lx_core::domain::exchanges::entities::OrderType on_trigger(bool limit, double trigger,
                                                           std::uint64_t trigger_direction,
                                                           lx_core::domain::exchanges::entities::OrderSide side) {
  using lx_core::domain::exchanges::entities::Direction;
  using lx_core::domain::exchanges::entities::OrderSide;
  using lx_core::domain::exchanges::entities::OrderType;
  // A sell closes a long, which a falling price hurts; a buy closes a short. So a sell with
  // trigger 100 and direction 0 stops on the way down to 100, while direction 1 overrides that to
  // up.
  Direction direction = side == OrderSide::Sell ? Direction::Down : Direction::Up;
  if (trigger_direction == 1) direction = Direction::Up;
  if (trigger_direction == 2) direction = Direction::Down;
  return limit ? OrderType::stop_limit(direction, trigger) : OrderType::stop_market(direction, trigger);
}

}  // namespace

lx_core::domain::exchanges::entities::OrderType reported_order_type(
    lx_core::domain::exchanges::entities::OrderType order_type, std::string_view stop_order_type,
    const std::optional<double>& trigger_price, std::uint64_t trigger_direction,
    lx_core::domain::exchanges::entities::OrderSide side) {
  using Kind = lx_core::domain::exchanges::entities::OrderType::Kind;
  const ClosingKind closing = closing_kind(stop_order_type);
  const bool limit = order_type.kind() == Kind::Limit;
  // Only the kind is returned here, so the trigger price and direction are not passed on for a
  // take-profit.
  if (closing.take_profit) return limit ? Kind::TakeProfit : Kind::TakeProfitMarket;
  if (!closing.stop_loss) return order_type;
  // An absent trigger price becomes 0 rather than an error.
  return on_trigger(limit, trigger_price.value_or(0.0), trigger_direction, side);
}

lx_core::domain::exchanges::entities::OrderType queried_order_type(
    lx_core::domain::exchanges::entities::OrderType order_type, std::string_view stop_order_type,
    const std::optional<double>& trigger_price, std::uint64_t trigger_direction,
    lx_core::domain::exchanges::entities::OrderSide side) {
  using Kind = lx_core::domain::exchanges::entities::OrderType::Kind;
  const double trigger = trigger_price.value_or(0.0);
  const bool plain = order_type.kind() == Kind::Market || order_type.kind() == Kind::Limit;
  // closing_kind does not know "Stop", so without this branch such an order would keep its plain
  // type. A Limit order with trigger 0 or none does keep it.
  if (stop_order_type == "Stop" && trigger > 0.0 && plain)
    return on_trigger(order_type.kind() == Kind::Limit, trigger, trigger_direction, side);
  return reported_order_type(order_type, stop_order_type, trigger_price, trigger_direction, side);
}

}  // namespace lx_exchanges::bybit::models
