#include "lx_exchanges/gateio/order_text.hpp"

#include <algorithm>

#include "lx_core/fmt/debug.hpp"

namespace lx_exchanges::gateio {

using lx_core::domain::exchanges::entities::ClientOrderId;
using lx_core::domain::exchanges::entities::OrderId;

namespace {

bool allowed(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-' ||
         c == '.';
}

}  // namespace

lx_core::Res<std::string> order_text(const ClientOrderId& id) {
  std::string_view text = id.str();
  // Gate.io's own text of the id: sent as it is, not prefixed twice.
  if (text.starts_with(kTextPrefix)) text.remove_prefix(kTextPrefix.size());
  if (text.empty() || text.size() > kMaxTextIdLength || !std::all_of(text.begin(), text.end(), allowed)) {
    return lx_core::fail("The client order id " + lx_core::fmt::debug_string(id.str()) +
                         " cannot be sent to Gate.io: it must be 1 to 28 characters of 0-9, A-Z, a-z, _, - and .");
  }
  std::string out(kTextPrefix);
  out += text;
  return out;
}

lx_core::Res<std::string> order_ref(const OrderId& id) {
  if (const ClientOrderId* client = id.client_order_id()) return order_text(*client);
  return id.str();
}

ClientOrderId client_order_id_of(std::string_view text) {
  if (text.starts_with(kTextPrefix)) text.remove_prefix(kTextPrefix.size());
  return ClientOrderId(text);
}

}  // namespace lx_exchanges::gateio
