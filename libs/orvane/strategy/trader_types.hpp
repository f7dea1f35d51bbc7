#pragma once
// The trader records the strategy interfaces and messages carry.

#include "orvane/trader/orders/performance.hpp"
#include "orvane/trader/orders/active_order.hpp"
#include "orvane/trader/orders/mod.hpp"
#include "orvane/trader/orders/order_response.hpp"
#include "orvane/trader/orders/trade.hpp"

namespace orvane::strategy {

using orvane::statistics::Performance;
using orvane::trader::ActiveOrder;
using orvane::trader::OrderResponse;
using orvane::trader::Position;

}  // namespace orvane::strategy
