#pragma once
// Conversions of the engine's answers to StrategyTrader calls into Python
// values. Each returns a new reference, or nullptr with a Python error set;
// an engine value that has no Python counterpart (a market outside
// `Exchange`, an order type or status the model lacks) raises ValueError
// naming it. Call with the interpreter lock held.

#include <Python.h>

#include <vector>

#include <boost/json/value.hpp>

#include "lx_core/domain/exchanges/entities/balance.hpp"
#include "lx_core/domain/exchanges/entities/market.hpp"
#include "lx_core/domain/exchanges/entities/order_update.hpp"
#include "lx_core/domain/exchanges/entities/unified.hpp"
#include "models/types.hpp"
#include "orvane/strategy/order_params.hpp"
#include "orvane/strategy/trader_types.hpp"

namespace orvane::bindings::runtime {

namespace entities = lx_core::domain::exchanges::entities;

PyObject* order_response_to_python(const strategy::OrderResponse& response);
PyObject* order_update_to_python(entities::UnifiedOrderUpdate update);
PyObject* balance_to_python(entities::UnifiedBalance balance);
PyObject* active_orders_to_python(std::vector<strategy::ActiveOrder> orders);
PyObject* order_book_to_python(entities::UnifiedOrderBook book);
PyObject* position_to_python(strategy::Position position);
PyObject* positions_to_python(std::vector<strategy::Position> positions);
PyObject* symbol_info_to_python(entities::UnifiedSymbolInfo info);

// A JSON value as plain Python objects, as json.loads reads it: bool, int
// (every integer the reader keeps exact, up to 64 bits), float (the other
// numbers), str, list, dict, and None for null.
PyObject* json_to_python(const boost::json::value& value);

// The engine's order parameters of a Python OrderParams.
strategy::OrderParams order_params_to_engine(models::OrderParams&& params);
strategy::OrderParams order_params_to_engine(const models::OrderParams& params);

}  // namespace orvane::bindings::runtime
