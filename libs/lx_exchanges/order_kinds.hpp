#pragma once
// The orders every market takes: its exchange's table (<exchange>/order_kinds.hpp),
// checked with common::check_kind and common::check_attached.

#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_exchanges/common/order_kinds.hpp"

namespace lx_exchanges {

const common::OrderKinds& order_kinds(lx_core::domain::exchanges::entities::Exchange exchange) noexcept;

}  // namespace lx_exchanges
