#pragma once
// Requests told in the strategy's words, for the failures and records that
// name them, and the engine's refusal of one.

#include <string>

#include "orvane/strategy/request.hpp"

namespace orvane::strategy {

// What a request asks for, in the strategy's words, naming the market and
// the order or pair: "order q1 on bybit_linear", "order for BTC/USDT on
// bybit_linear" (no client order id given), "cancel of order q1 on
// bybit_linear", "price query for BTC/USDT on bybit_linear", ...
std::string request_subject(const StrategyRequest& request);
// Whether the request places an order (Open, Order, Close).
bool is_placement(const StrategyRequest& request) noexcept;
// Whether serving the request may reach an exchange: what the strategy asks
// of a market (not a market or order update of the engine's own book, a
// resynchronisation or a shutdown).
bool reaches_exchange(const StrategyRequest& request) noexcept;

// The answer to `request` failing with `text`, as an engine's failure comes.
StrategyResponse refusal(const StrategyRequest& request, std::string text);

}  // namespace orvane::strategy
