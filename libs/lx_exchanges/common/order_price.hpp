#pragma once
// The price an order update carries: one rule for every exchange's order
// records, pushed or queried.

#include <optional>

namespace lx_exchanges::common {

// The average price of the fills once something filled; before that the
// order's own price, and for an order without one (a stop-market, waiting
// or fired) its trigger price. An average with nothing filled is no price:
// exchanges write "0" or "" there. An order with none of these (a market
// order before its fill) reports 0.
constexpr double reported_price(const std::optional<double>& average, double filled, const std::optional<double>& own,
                                const std::optional<double>& trigger = std::nullopt) {
  const auto positive = [](const std::optional<double>& v) { return v && *v > 0.0; };
  if (filled > 0.0 && positive(average)) return *average;
  if (positive(own)) return *own;
  if (positive(trigger)) return *trigger;
  return 0.0;
}

}  // namespace lx_exchanges::common
