#pragma once
// The answer of an order placement or cancellation.
//
// The unified REST layer defines `OrderResponse`; until its header exists the
// trader uses a record of the same shape in the same namespace.

#if __has_include("lx_core/domain/exchanges/rest_caller.hpp")
#include "lx_core/domain/exchanges/rest_caller.hpp"
#else
#include <boost/json/value.hpp>

#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/domain/exchanges/entities/order_id.hpp"

namespace lx_core::domain::exchanges::rest_caller {

struct OrderResponse {
  entities::Exchange exchange = entities::Exchange::BybitLinear;
  entities::ExchangeOrderId exchange_order_id;
  entities::ClientOrderId client_order_id;
  boost::json::value orig;  // the exchange's own reply record; null when there is none
};

}  // namespace lx_core::domain::exchanges::rest_caller
#endif

namespace orvane::trader {
using OrderResponse = lx_core::domain::exchanges::rest_caller::OrderResponse;
}  // namespace orvane::trader
