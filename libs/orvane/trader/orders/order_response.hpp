#pragma once
// The answer of an order placement or cancellation.

#include "lx_core/domain/exchanges/rest_caller.hpp"

namespace orvane::trader {
using OrderResponse = lx_core::domain::exchanges::OrderResponse;
}  // namespace orvane::trader
