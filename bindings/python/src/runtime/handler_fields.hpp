/*
 * Builds the callables that carry engine data to a strategy method through call_awaited. Each
 * field builder returns a lambda holding the shared handler state, which moves its arguments into
 * one shared_ptr so that copies of the argument function share them. Python objects are made only
 * later, when begin_awaited runs that function with the interpreter lock held.
 */
#pragma once
// The fields both handler records make the same way: the trader handed to a
// handler, and the data-series, candle and resync handlers.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/handler_awaited.hpp"
#include "runtime/handler_calls.hpp"
#include "runtime/request_port.hpp"

namespace orvane::bindings::runtime::handler_detail {

inline nb::object trader(const rt::StrategyRequestFn& fn, const HandlerShared& h) {
  return make_strategy_trader_over(h.trader_port(fn), h.placements());
}

using Fn = rt::StrategyRequestFn;

// Fields whose record types are the same in both records, on a given loop.
inline auto datasource_field(std::shared_ptr<HandlerShared> s, LoopKind kind) {
  return [s, kind](Fn fn, std::string topic, orvane::datasource::Rows rows) {
    auto data = std::make_shared<std::pair<std::string, orvane::datasource::Rows>>(std::move(topic), std::move(rows));
    return call_awaited<Unit>(
        s, "on_datasource_interval", kind,
        [s, fn, data] { return nb::make_tuple(trader(fn, *s), nb::str(data->first.c_str()), rows_to_py(data->second)); },
        ignore());
  };
}

// The pair stays an engine value until the call begins, when symbol_to_py makes the Python symbol
// under the lock.
inline auto candle_field(std::shared_ptr<HandlerShared> s, LoopKind kind) {
  return [s, kind](Fn fn, std::string topic, entities::CurrencyPair pair) {
    auto data = std::make_shared<std::pair<std::string, entities::CurrencyPair>>(std::move(topic), std::move(pair));
    return call_awaited<Unit>(
        s, "on_candle_closed", kind,
        [s, fn, data] { return nb::make_tuple(trader(fn, *s), nb::str(data->first.c_str()), symbol_to_py(data->second)); },
        ignore());
  };
}

// `name` is kept as a bare pointer, so it must outlive the returned callable, as a string literal
// does. The result is read with read_bool_list: a method returning None is told as a failure,
// "expected a sequence of bool, got 'NoneType'".
inline auto resync_field(std::shared_ptr<HandlerShared> s, const char* name, LoopKind kind) {
  return [s, name, kind](std::vector<std::string> topics, orvane::datasource::TopicMap map) {
    auto data = std::make_shared<std::pair<std::vector<std::string>, orvane::datasource::TopicMap>>(std::move(topics), std::move(map));
    return call_awaited<std::vector<bool>>(
        s, name, kind, [data] { return nb::make_tuple(strings_to_py(data->first), topic_map_to_py(data->second)); },
        &read_bool_list);
  };
}

}  // namespace orvane::bindings::runtime::handler_detail
