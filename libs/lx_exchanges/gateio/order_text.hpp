#pragma once
// Gate.io carries a client's order id in the order's "text": "t-" followed by
// an id of its rule (kClientIdRule: 1 to 28 of 0-9, A-Z, a-z, "_", "-", "."). Every Gate.io
// market sends a client id as "t-" + id and reads it back without the "t-",
// so a strategy sees the id it gave.

#include <cstddef>
#include <string>
#include <string_view>

#include "lx_core/domain/exchanges/entities/order_id.hpp"
#include "lx_core/utils/error.hpp"

namespace lx_exchanges::gateio {

inline constexpr std::string_view kTextPrefix = "t-";
// (The longest id is the rule's: gateio/client_id_rule.hpp.)

// "t-" + the id; an id that already is such a text (Gate.io's own, as a
// caller may pass it back) is kept as it is. An id that cannot follow the
// prefix (empty, longer than 28 characters, or holding another character) is
// refused, naming the rule.
lx_core::Res<std::string> order_text(const lx_core::domain::exchanges::entities::ClientOrderId& id);

// How an existing order is named in a path: an exchange id as it is, a
// client id as its "t-" text.
lx_core::Res<std::string> order_ref(const lx_core::domain::exchanges::entities::OrderId& id);

// The client id of an order's text: the text without its leading "t-"
// (texts Gate.io writes itself, such as "api" or "web", stay as they are).
lx_core::domain::exchanges::entities::ClientOrderId client_order_id_of(std::string_view text);

}  // namespace lx_exchanges::gateio
