#pragma once
// The orders KuCoin's spot and margin order endpoints take (see
// common/order_kinds.hpp): a stop would go out there as an immediate order.

#include "lx_exchanges/common/order_kinds.hpp"

namespace lx_exchanges::kucoin {

inline constexpr common::OrderKinds kSpotOrderKinds{
    "KuCoin takes spot stop orders only through its stop-order endpoint (/api/v1/stop-order), which this engine does "
    "not have",
    {}};

}  // namespace lx_exchanges::kucoin
