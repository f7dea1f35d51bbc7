#pragma once
// The client order id rule of every market: its exchange's (kClientIdRule in
// <exchange>/client_id_rule.hpp), checked with common::check_client_order_id.

#include <string_view>

#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_exchanges/common/client_id_rule.hpp"

namespace lx_exchanges {

const common::ClientIdRule& client_id_rule(lx_core::domain::exchanges::entities::Exchange exchange) noexcept;

// `id` held to the rule of `market`, refused in the market's name.
lx_core::Res<void> check_client_order_id(lx_core::domain::exchanges::entities::Exchange market, std::string_view id);

}  // namespace lx_exchanges
