/*
 * Converts between a caller's order ids and the texts Gate.io carries. order_text adds the prefix,
 * client_order_id_of removes it, and order_ref goes through order_text when an order is named by
 * its client id. So "abc" goes out as "t-abc" and comes back as "abc".
 */
#include "lx_exchanges/gateio/order_text.hpp"

#include "lx_core/fmt/debug.hpp"
#include "lx_exchanges/common/client_id_rule.hpp"
#include "lx_exchanges/gateio/client_id_rule.hpp"

namespace lx_exchanges::gateio {

using lx_core::domain::exchanges::entities::ClientOrderId;
using lx_core::domain::exchanges::entities::OrderId;

lx_core::Res<std::string> order_text(const ClientOrderId& id) {
  std::string_view text = id.str();
  if (!common::follows(kClientIdRule, text))
    return lx_core::fail("The client order id " + lx_core::fmt::debug_string(id.str()) +
                         " cannot be sent to Gate.io: it must be " + common::rule_text(kClientIdRule));
  // Gate.io's own text of the id: sent as it is, not prefixed twice.
  if (text.starts_with(kTextPrefix)) text.remove_prefix(kTextPrefix.size());
  std::string out(kTextPrefix);
  out += text;
  return out;
}

lx_core::Res<std::string> order_ref(const OrderId& id) {
  if (const ClientOrderId* client = id.client_order_id()) return order_text(*client);
  // An exchange id passes unchecked; a caller that builds a path checks it itself.
  return id.str();
}

ClientOrderId client_order_id_of(std::string_view text) {
  if (text.starts_with(kTextPrefix)) text.remove_prefix(kTextPrefix.size());
  return ClientOrderId(text);
}

}  // namespace lx_exchanges::gateio
