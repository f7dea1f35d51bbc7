#pragma once
// One state of one order, in the exchange-neutral form every connector
// reports: built from each exchange's order messages and by the local trader
// for simulated fills, and read by the traders that keep order state.

#include <string>

#include "lx_core/domain/exchanges/entities/currency_pair.hpp"
#include "lx_core/domain/exchanges/entities/entity_debug.hpp"
#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/domain/exchanges/entities/order.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_core/utils/time.hpp"

namespace lx_core::domain::exchanges::entities {

// A plain value: copies are deep (the texts are owned). The identifiers are
// the texts the exchange and the engine gave the order.
struct UnifiedOrderUpdate {
  CurrencyPair symbol;
  OrderType order_type;
  OrderSide side = OrderSide::Buy;
  TimeInForce time_in_force = TimeInForce::GTC;
  std::string exchange_order_id;
  utils::time::UtcDateTime order_time{};
  utils::time::UtcDateTime updated_time{};
  // Quantities in units of the base currency (contract counts already
  // multiplied by the market's contract size).
  double size = 0.0;
  double filled_size = 0.0;
  // size - filled_size
  double remain_size = 0.0;
  double price = 0.0;
  std::string client_order_id;
  OrderStatus status = OrderStatus::Created;
  Exchange exchange = Exchange::BinanceSpot;
  bool is_reduce_only = false;
  // One side of a hedge-mode account (long and short positions kept apart).
  bool is_hedge_mode = false;
};

// "UnifiedOrderUpdate { symbol: CurrencyPair { .. }, order_type: Limit, .. }"
std::string debug_string(const UnifiedOrderUpdate& update, bool pretty = false);

}  // namespace lx_core::domain::exchanges::entities

template <>
struct lx_core::serde::Describe<lx_core::domain::exchanges::entities::UnifiedOrderUpdate> {
  using T = lx_core::domain::exchanges::entities::UnifiedOrderUpdate;
  static constexpr std::string_view name = "UnifiedOrderUpdate";
  static constexpr auto fields = std::make_tuple(
      field<&T::symbol>("symbol"), field<&T::order_type>("order_type"), field<&T::side>("side"),
      field<&T::time_in_force>("time_in_force"), field<&T::exchange_order_id>("exchange_order_id"),
      field<&T::order_time>("order_time"), field<&T::updated_time>("updated_time"), field<&T::size>("size"),
      field<&T::filled_size>("filled_size"), field<&T::remain_size>("remain_size"), field<&T::price>("price"),
      field<&T::client_order_id>("client_order_id"), field<&T::status>("status"),
      field<&T::exchange>("exchange"), field<&T::is_reduce_only>("is_reduce_only"),
      field<&T::is_hedge_mode>("is_hedge_mode"));
};
