#pragma once
// The orders Bitget's futures order endpoint takes (see
// common/order_kinds.hpp): it reads no trigger, so a stop sent there would
// be placed at once; a take-profit and stop-loss attached to an entry, yes.

#include "lx_exchanges/common/order_kinds.hpp"

namespace lx_exchanges::bitget {

inline constexpr common::OrderKinds kLinearOrderKinds{
    "Bitget takes trigger orders only through its plan-order endpoint (/api/v2/mix/order/place-plan-order), which "
    "this engine does not have",
    {}};

}  // namespace lx_exchanges::bitget
