#pragma once
// The orders Gate's spot and BTC-settled futures order endpoints take (see
// common/order_kinds.hpp): triggers go to endpoints of their own.

#include "lx_exchanges/common/order_kinds.hpp"

namespace lx_exchanges::gateio {

inline constexpr common::OrderKinds kSpotOrderKinds{
    "Gate takes spot trigger orders only through /api/v4/spot/price_orders, which this engine does not have", {}};
inline constexpr common::OrderKinds kInverseOrderKinds{
    "Gate takes trigger orders on BTC-settled futures only through /api/v4/futures/btc/price_orders, which this "
    "engine does not have",
    {}};

}  // namespace lx_exchanges::gateio
