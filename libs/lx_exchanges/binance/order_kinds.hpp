#pragma once
// The orders each Binance market's order endpoint takes (see
// common/order_kinds.hpp). USD-M takes no conditional order there, attached
// or alone; the other markets take every kind the engine builds.

#include "lx_exchanges/binance/mod.hpp"
#include "lx_exchanges/common/order_kinds.hpp"

namespace lx_exchanges::binance {

inline constexpr common::OrderKinds kLinearOrderKinds{kLinearTriggerRefusal, kLinearTriggerRefusal};

}  // namespace lx_exchanges::binance
