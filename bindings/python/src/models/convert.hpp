#pragma once
// Conversions from the engine's records into the model records.
//
// The converters take the engine's records by value and never fail on data:
// a value that has no counterpart in the model (a market outside `Exchange`,
// an order type, time in force or status the model does not know) is
// returned as an error naming that value, so the caller can raise it or skip
// the record.

#include <Python.h>

#include "lx_core/domain/exchanges/entities/currency_pair.hpp"
#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/domain/exchanges/entities/order.hpp"
#include "lx_core/domain/exchanges/entities/order_update.hpp"
#include "lx_core/domain/exchanges/rest_caller.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_core/utils/time.hpp"
#include "models/types.hpp"
#include "orvane/statistics/performance.hpp"
#include "orvane/trader/orders/active_order.hpp"
#include "orvane/trader/orders/trade.hpp"

namespace orvane::bindings::models {

// The engine's records under short names; the model's own records of the
// same names live one namespace up.
namespace engine {
using lx_core::domain::exchanges::OrderResponse;
using lx_core::domain::exchanges::entities::CurrencyPair;
using lx_core::domain::exchanges::entities::Direction;
using lx_core::domain::exchanges::entities::Exchange;
using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderStatus;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::TimeInForce;
using lx_core::domain::exchanges::entities::UnifiedOrderUpdate;
using orvane::statistics::Performance;
using orvane::trader::ActiveOrder;
using orvane::trader::Position;
using orvane::trader::Trade;
using orvane::trader::TradeType;
}  // namespace engine

// Market conversions. The engine's 24 markets outside the model's 18 have
// no member: the error names the market.
lx_core::Res<Exchange> exchange_from_engine(engine::Exchange e);
engine::Exchange exchange_to_engine(Exchange e) noexcept;

Symbol symbol_from_pair(engine::CurrencyPair pair);
engine::CurrencyPair pair_from_symbol(const Symbol& symbol);

// A millisecond instant of the engine's records.
DateTime datetime_from_engine(lx_core::utils::time::UtcDateTime t) noexcept;

lx_core::Res<OrderResponse> order_response_from_engine(const engine::OrderResponse& response);
lx_core::Res<OrderUpdate> order_update_from_engine(engine::UnifiedOrderUpdate update);
// The same straight into a new Python object, or null with a ValueError of
// the error's text set; the update's texts are taken.
PyObject* order_update_object(engine::UnifiedOrderUpdate& update);
PyObject* order_response_object(const engine::OrderResponse& response);
lx_core::Res<ActiveOrder> active_order_from_engine(engine::ActiveOrder order);
Position position_from_engine(engine::Position position);

// Keys are base and quote joined ("BTCUSDT"). The engine's pairs are taken
// in their own order (base, then quote), so the outcome does not depend on
// the engine map's iteration order. When two pairs join to the same key the
// later list replaces the earlier one and a warning is logged under
// "orvane::models".
Performance performance_from_engine(engine::Performance performance);

}  // namespace orvane::bindings::models
