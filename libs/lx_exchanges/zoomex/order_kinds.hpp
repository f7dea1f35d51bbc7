#pragma once
// The orders Zoomex's inverse order endpoint takes (see
// common/order_kinds.hpp): it carries no trigger.

#include "lx_exchanges/common/order_kinds.hpp"

namespace lx_exchanges::zoomex {

inline constexpr common::OrderKinds kInverseOrderKinds{
    "the inverse order endpoint this engine sends to (/private/v1/order/create/inverse) carries no trigger", {}};

}  // namespace lx_exchanges::zoomex
