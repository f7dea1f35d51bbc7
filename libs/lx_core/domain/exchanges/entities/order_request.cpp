#include "lx_core/domain/exchanges/entities/order_request.hpp"

namespace lx_core::domain::exchanges::entities {

namespace debug_parts {

void pair(fmt::DebugWriter& w, const CurrencyPair& p) {
  w.struct_("CurrencyPair").field("base", p.base).field("quote", p.quote).finish();
}

// The identifiers and the order type lay out their own text, pretty or not;
// the writer indents its lines to the depth it is written at.
void client_order_id(fmt::DebugWriter& w, const ClientOrderId& id) { w.write(id.debug_string(w.pretty())); }
void exchange_order_id(fmt::DebugWriter& w, const ExchangeOrderId& id) { w.write(id.debug_string(w.pretty())); }
void order_id(fmt::DebugWriter& w, const OrderId& id) { w.write(id.debug_string(w.pretty())); }
void order_type(fmt::DebugWriter& w, const OrderType& t) { w.write(t.debug_string(w.pretty())); }

}  // namespace debug_parts

namespace {

using W = fmt::DebugWriter;

auto pair_of(const CurrencyPair& p) {
  return [&p](W& w) { debug_parts::pair(w, p); };
}
auto optional_client_id(const std::optional<ClientOrderId>& id) {
  return [&id](W& w) { debug_parts::optional(w, id, debug_parts::client_order_id); };
}

}  // namespace

void debug_fmt(W& w, const OrderRequest& r) {
  w.struct_("OrderRequest")
      .field_with("currency_pair", pair_of(r.currency_pair))
      .field("side", r.side)
      .field_with("order_type", [&](W& o) { debug_parts::order_type(o, r.order_type); })
      .field("time_in_force", r.time_in_force)
      .field("quantity", r.quantity)
      .field_with("client_order_id", optional_client_id(r.client_order_id))
      .field("price", r.price)
      .field("reduce_only", r.reduce_only)
      .field("post_only", r.post_only)
      .field("hedge_mode", r.hedge_mode)
      .field("extra_params", r.extra_params)
      .finish();
}

void debug_fmt(W& w, const ReplaceOrderRequest& r) {
  w.struct_("ReplaceOrderRequest")
      .field_with("currency_pair", pair_of(r.currency_pair))
      .field("side", r.side)
      .field("quantity", r.quantity)
      .field_with("order_id", [&](W& o) { debug_parts::order_id(o, r.order_id); })
      .field_with("client_order_id", optional_client_id(r.client_order_id))
      .field("price", r.price)
      .field("reduce_only", r.reduce_only)
      .field_with("order_type", [&](W& o) { debug_parts::optional(o, r.order_type, debug_parts::order_type); })
      .field("post_only", r.post_only)
      .field("time_in_force", r.time_in_force)
      .field("hedge_mode", r.hedge_mode)
      .field("extra_params", r.extra_params)
      .finish();
}

void debug_fmt(W& w, const CancelOrderRequest& r) {
  w.struct_("CancelOrderRequest")
      .field_with("currency_pair", [&](W& o) { debug_parts::optional(o, r.currency_pair, debug_parts::pair); })
      .field_with("order_id", [&](W& o) { debug_parts::order_id(o, r.order_id); })
      .field("extra_params", r.extra_params)
      .finish();
}

}  // namespace lx_core::domain::exchanges::entities
