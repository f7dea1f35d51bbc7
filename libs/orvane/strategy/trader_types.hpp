#pragma once
// The trader records the strategy interfaces and messages carry.

#include "orvane/trader/performance.hpp"
#include "orvane/trader/active_order.hpp"
#include "orvane/trader/mod.hpp"
#include "orvane/trader/order_response.hpp"
#include "orvane/trader/trade.hpp"

namespace orvane::strategy {

using orvane::statistics::Performance;
using orvane::trader::ActiveOrder;
using orvane::trader::OrderResponse;
using orvane::trader::Position;

}  // namespace orvane::strategy
