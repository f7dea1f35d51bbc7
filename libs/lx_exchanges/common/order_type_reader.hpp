#pragma once
// Reading an order type whose record may carry texts of the exchange's own
// beside the shared ones.

#include <span>
#include <string_view>
#include <utility>

#include "lx_core/domain/exchanges/entities/order.hpp"
#include "lx_core/serde/reader.hpp"

namespace lx_exchanges::common {

// A text of `own` (quoted, as it stands in the reply: "\"STOP\"") gives its
// kind; every other value is read by the shared OrderType reader, with its
// errors.
bool read_order_type_with(
    lx_core::serde::Reader& r, lx_core::domain::exchanges::entities::OrderType& out,
    std::span<const std::pair<std::string_view, lx_core::domain::exchanges::entities::OrderType::Kind>> own);

}  // namespace lx_exchanges::common
