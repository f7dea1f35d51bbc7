/*
 * Fills the quantity and price terms of a futures order into its query, and emits the single
 * instantiation of the shared client that the header declares extern. The quantity is checked
 * against the contract's unified record and then cut, and the query is touched only once both
 * steps succeed, so a refused order leaves it unchanged.
 */
#include "lx_exchanges/bitmart/futures/client.hpp"

#include "lx_core/fmt/number.hpp"
#include "lx_exchanges/common/quantity.hpp"
#include "lx_exchanges/common/query_futures_client_impl.hpp"

namespace lx_exchanges::bitmart::futures {

namespace {
constexpr const char* kMakerOnlyMode = "4";
}  // namespace

Res<void> Contracts::add_amounts(const OrderRequest& order, Exchange exchange, const ClientParts& parts,
                                 common::Query& q) {
  using Kind = lx_core::domain::exchanges::entities::OrderType::Kind;
  const std::string symbol = order.currency_pair.symbol_by_exchange(exchange);
  const auto it = parts.unified_symbol_info.find(symbol);
  // The loaded contract map decides which pairs exist here; an unlisted one fails before its
  // bounds are needed.
  if (it == parts.unified_symbol_info.end())
    return lx_core::fail("This currency pair is invalid: " + order.currency_pair.debug_string());
  auto fits = common::check_quantity_bounds(order.quantity, it->second.min_qty, it->second.max_qty);
  if (!fits) return lx_core::Err<Error>{std::move(fits).error()};
  // A smallest quantity of 0.001 leaves three decimal places.
  auto quantity = common::cut_to_places_of(order.quantity, it->second.min_qty);
  if (!quantity) return lx_core::Err<Error>{std::move(quantity).error()};

  q["quantity"] = lx_core::fmt::f64_display(quantity.value());
  // Other order kinds carry the quantity alone, without price, mode or time in force.
  if (order.order_type.kind() == Kind::Limit) {
    q["price"] = lx_core::fmt::f64_display(order.price);
    // Bitmart names a post-only order by its mode: 4, "Maker only".
    if (order.post_only || order.time_in_force == lx_core::domain::exchanges::entities::TimeInForce::PostOnly) {
      q["mode"] = kMakerOnlyMode;
    } else {
      q["timeInForce"] = lx_core::domain::exchanges::entities::to_string(order.time_in_force);
    }
  }
  return {};
}

}  // namespace lx_exchanges::bitmart::futures

LX_QUERY_FUTURES_CLIENT_INSTANTIATE(lx_exchanges::bitmart::futures::Contracts)
