/*
 * Builds open-order records and rewrites their quantity as updates arrive; handle_order_update
 * passes the update's remaining size here, so the stored quantity shrinks to what is still open.
 */
#include "orvane/trader/orders/active_order.hpp"

#include <string>
#include <utility>

#include "lx_core/utils/time.hpp"
#include "orvane/trader/orders/decimal.hpp"

namespace orvane::trader {

// Constant-initialised, so records built during static initialisation are already counted
// correctly.
std::atomic<std::size_t> UnknownState::count_{0};

ActiveOrder ActiveOrder::new_(lx_core::domain::exchanges::entities::CurrencyPair symbol,
                              lx_core::domain::exchanges::entities::Exchange exchange,
                              lx_core::domain::exchanges::entities::OrderSide side, double quantity, double price,
                              std::optional<double> take_profit, std::optional<double> stop_loss, bool reduce_only,
                              std::string_view client_order_id, std::string_view exchange_order_id) {
  ActiveOrder o;
  // Positional, in the field order of ActiveOrderParams, which differs from this function's
  // parameter order; reordering the fields could silently swap quantity and price.
  o.params = ActiveOrderParams{quantity, take_profit, stop_loss, side, reduce_only, price};
  o.symbol = std::move(symbol);
  o.client_order_id = std::string(client_order_id);
  o.exchange_order_id = std::string(exchange_order_id);
  o.created_time = static_cast<std::int64_t>(lx_core::utils::time::get_current_milliseconds());
  o.updated_time = static_cast<std::int64_t>(lx_core::utils::time::get_current_milliseconds());
  o.exchange = exchange;
  return o;
}

lx_core::Res<lx_core::Unit> ActiveOrder::update_filled_quantity(double filled_quantity) {
  // Returns before any subtraction, so zero succeeds even when the current quantity is one the
  // decimals would refuse.
  if (filled_quantity == 0.0) {
    params.quantity = 0.0;
    return lx_core::Unit{};
  }
  const auto remaining = decimal::sub(params.quantity, filled_quantity);
  // With quantity 10 and argument 4, remaining is 6 and filled is 10 - 6 = 4; a failure in either
  // subtraction leaves filled empty.
  const auto filled = remaining ? decimal::sub(params.quantity, *remaining) : std::nullopt;
  if (!filled) {
    return lx_core::err(lx_core::Error("Cannot apply filled quantity " + std::to_string(filled_quantity) +
                                       " to quantity " + std::to_string(params.quantity)));
  }
  params.quantity = *filled;
  return lx_core::Unit{};
}

}  // namespace orvane::trader
