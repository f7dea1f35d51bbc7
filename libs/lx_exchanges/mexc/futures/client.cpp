#include "lx_exchanges/mexc/futures/client.hpp"

#include "lx_core/fmt/number.hpp"
#include "lx_core/precision/precision.hpp"
#include "lx_exchanges/common/query_futures_client_impl.hpp"

namespace lx_exchanges::mexc::futures {

Res<void> Contracts::add_amounts(const OrderRequest& order, Exchange exchange, const ClientParts& parts,
                                 common::Query& q) {
  using Kind = lx_core::domain::exchanges::entities::OrderType::Kind;
  const auto it = parts.symbol_info.find(order.currency_pair.symbol_by_exchange(exchange));
  if (it == parts.symbol_info.end())
    return lx_core::fail("This currency pair is invalid: " + order.currency_pair.debug_string());
  const models::SymbolInfoResult& contract = it->second;

  const double quantity = order.quantity;
  if (!(quantity >= contract.price_unit)) {
    return lx_core::fail("The quantity is invalid: " + lx_core::fmt::f64_debug(quantity) +
                         ", quantity must be within: " + lx_core::fmt::f64_debug(contract.price_unit));
  }
  auto places = lx_core::precision::get_decimal_place(contract.price_unit);
  if (!places) {
    return lx_core::fail("The quantity is invalid: " + lx_core::fmt::f64_debug(quantity) +
                         ", quantity must be within: " + lx_core::fmt::f64_debug(contract.price_unit));
  }
  auto cut = lx_core::precision::round_with_precision(quantity, places.value());
  if (!cut) return lx_core::Err<Error>{std::move(cut).error()};
  if (!(cut.value() * order.price >= contract.min_vol)) {
    return lx_core::fail("The order value is invalid: " + lx_core::fmt::f64_debug(order.price * quantity) +
                         ", order value must be greater than: " + lx_core::fmt::f64_debug(contract.min_vol));
  }

  switch (order.order_type.kind()) {
    case Kind::Market: q["quantity"] = lx_core::fmt::f64_display(cut.value()); break;
    case Kind::Limit:
      q["quantity"] = lx_core::fmt::f64_display(quantity);
      q["price"] = lx_core::fmt::f64_display(order.price);
      q["timeInForce"] =
          order.post_only ? "PostOnly" : lx_core::domain::exchanges::entities::to_string(order.time_in_force);
      break;
    case Kind::StopLimit:
      q["quantity"] = lx_core::fmt::f64_display(quantity);
      q["price"] = lx_core::fmt::f64_display(order.price);
      q["stopPrice"] = lx_core::fmt::f64_display(order.order_type.trigger_price());
      break;
    case Kind::StopMarket:
      q["closePosition"] = "true";
      q["stopPrice"] = lx_core::fmt::f64_display(order.order_type.trigger_price());
      break;
    default: break;
  }
  return {};
}

}  // namespace lx_exchanges::mexc::futures

LX_QUERY_FUTURES_CLIENT_INSTANTIATE(lx_exchanges::mexc::futures::Contracts)
