#pragma once
// One order as a strategy describes it, before an engine turns it into the
// unified order requests its trader places.

#include <optional>
#include <string>

#include "lx_core/domain/exchanges/entities/currency_pair.hpp"
#include "lx_core/domain/exchanges/entities/entity_debug.hpp"
#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/domain/exchanges/entities/order.hpp"
#include "lx_core/describe/describe.hpp"

namespace orvane::strategy {

namespace entities = lx_core::domain::exchanges::entities;

// The trigger of a stop order: the order fires when the price crosses
// `trigger_price` in `trigger_direction`.
struct StopParams {
  double trigger_price = 0.0;
  entities::Direction trigger_direction = entities::Direction::Up;

  friend bool operator==(const StopParams&, const StopParams&) = default;
};

struct OrderParams {
  entities::OrderSide side = entities::OrderSide::Buy;
  // In base units.
  double quantity = 0.0;
  // Absent for market and stop-market orders.
  std::optional<double> limit;
  // Present only for stop orders.
  std::optional<StopParams> stop;
  entities::TimeInForce time_in_force = entities::TimeInForce::GTC;
  // Reduce-only.
  bool reduce = false;
  entities::CurrencyPair symbol;
  entities::Exchange exchange = entities::Exchange::BybitLinear;
  // Absent: the trader generates one when it places the order.
  std::optional<std::string> client_order_id;
  bool is_post_only = false;
  // The account keeps long and short positions apart.
  bool is_hedge_mode = false;
  // Reference price of a market order.
  std::optional<double> market_price;

  friend bool operator==(const OrderParams&, const OrderParams&) = default;
};

// The opposite side: the side of a take-profit, stop-loss or closing order.
constexpr entities::OrderSide opposite(entities::OrderSide side) noexcept {
  return side == entities::OrderSide::Buy ? entities::OrderSide::Sell : entities::OrderSide::Buy;
}

}  // namespace orvane::strategy

// Text forms: "OrderParams { side: Buy, quantity: 1.0, limit: None, stop: Some(StopParams { .. }), .. }".
template <>
struct lx_core::serde::Describe<orvane::strategy::StopParams> {
  using T = orvane::strategy::StopParams;
  static constexpr std::string_view name = "StopParams";
  static constexpr auto fields =
      std::make_tuple(field<&T::trigger_price>("trigger_price"), field<&T::trigger_direction>("trigger_direction"));
};

template <>
struct lx_core::serde::Describe<orvane::strategy::OrderParams> {
  using T = orvane::strategy::OrderParams;
  static constexpr std::string_view name = "OrderParams";
  static constexpr auto fields = std::make_tuple(
      field<&T::side>("side"), field<&T::quantity>("quantity"), field<&T::limit>("limit"), field<&T::stop>("stop"),
      field<&T::time_in_force>("time_in_force"), field<&T::reduce>("reduce"), field<&T::symbol>("symbol"),
      field<&T::exchange>("exchange"), field<&T::client_order_id>("client_order_id"),
      field<&T::is_post_only>("is_post_only"), field<&T::is_hedge_mode>("is_hedge_mode"),
      field<&T::market_price>("market_price"));
};
