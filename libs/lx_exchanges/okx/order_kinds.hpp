#pragma once
// The orders every OKX market's order endpoint takes (see
// common/order_kinds.hpp): no trigger order of its own; a take-profit and
// stop-loss attached to an entry, yes.

#include "lx_exchanges/common/order_kinds.hpp"
#include "lx_exchanges/okx/mod.hpp"

namespace lx_exchanges::okx {

inline constexpr common::OrderKinds kOrderKinds{kTriggerRefusal, {}};

}  // namespace lx_exchanges::okx
