/*
 * Writes the debug texts of the place, amend and cancel requests, each as one chain of named
 * fields closed by finish(). The names are spelled out by hand in the order the structs declare
 * their members, so a member added to a struct stays out of the text until it is added here too.
 */
#include "lx_core/domain/exchanges/entities/order_request.hpp"

namespace lx_core::domain::exchanges::entities {

void debug_fmt(fmt::DebugWriter& w, const OrderRequest& r) {
  w.struct_("OrderRequest")
      .field("currency_pair", r.currency_pair)
      .field("side", r.side)
      .field("order_type", r.order_type)
      .field("time_in_force", r.time_in_force)
      .field("quantity", r.quantity)
      .field("client_order_id", r.client_order_id)
      .field("price", r.price)
      .field("reduce_only", r.reduce_only)
      .field("post_only", r.post_only)
      .field("hedge_mode", r.hedge_mode)
      .field("extra_params", r.extra_params)
      .finish();
}

// Unlike in OrderRequest, order_type, post_only and time_in_force are optional here, and the
// fields follow a different order.
void debug_fmt(fmt::DebugWriter& w, const ReplaceOrderRequest& r) {
  w.struct_("ReplaceOrderRequest")
      .field("currency_pair", r.currency_pair)
      .field("side", r.side)
      .field("quantity", r.quantity)
      .field("order_id", r.order_id)
      .field("client_order_id", r.client_order_id)
      .field("price", r.price)
      .field("reduce_only", r.reduce_only)
      .field("order_type", r.order_type)
      .field("post_only", r.post_only)
      .field("time_in_force", r.time_in_force)
      .field("hedge_mode", r.hedge_mode)
      .field("extra_params", r.extra_params)
      .finish();
}

void debug_fmt(fmt::DebugWriter& w, const CancelOrderRequest& r) {
  w.struct_("CancelOrderRequest")
      .field("currency_pair", r.currency_pair)
      .field("order_id", r.order_id)
      .field("extra_params", r.extra_params)
      .finish();
}

}  // namespace lx_core::domain::exchanges::entities
