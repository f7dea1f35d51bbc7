/*
 * Rounds an order's quantity and prices to a given number of decimals. round_prices works in two
 * phases: it computes the limit price, the trigger price and any attached take-profit or stop-loss
 * into locals, returning on the first failure, and then writes them all back. A refused order
 * therefore keeps its values as they were. The quantity has its own function, and round_prices
 * leaves it alone.
 */
#include "orvane/trader/market_rounding.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lx_core/fmt/number.hpp"
#include "lx_core/utils/deserializer.hpp"
#include "lx_core/utils/precision.hpp"

namespace orvane::trader::market_rounding {

namespace {

namespace entities = lx_core::domain::exchanges::entities;
using entities::OrderSide;
using entities::OrderType;
namespace precision = lx_core::utils::precision;

// The keys a take-profit and a stop-loss travel under on an entry order
// (Bybit's and Zoomex's, OKX's, Bitget's): each market reads them as
// triggers of the order that closes the position.
constexpr std::string_view kTakeProfitKeys[] = {"takeProfit", "takeProfitPrice", "presetStopSurplusPrice"};
constexpr std::string_view kStopLossKeys[] = {"stopLoss", "stopLossPrice", "presetStopLossPrice"};

bool one_of(std::string_view key, const auto& keys) {
  for (const std::string_view k : keys)
    if (k == key) return true;
  return false;
}

OrderSide other_side(OrderSide side) noexcept { return side == OrderSide::Buy ? OrderSide::Sell : OrderSide::Buy; }

}  // namespace

lx_core::Res<double> quantity(double value, std::uint32_t precision) {
  return precision::round_with_precision(value, precision);
}

// A buy takes the plain rounding and a sell the rounding up. The side passed must be that of the
// order placed at this price, which for an attached take-profit is the opposite of the entry's.
lx_core::Res<double> limit_price(double value, OrderSide side, std::uint32_t precision) {
  return side == OrderSide::Buy ? precision::round_with_precision(value, precision)
                                : precision::round_up_with_precision(value, precision);
}

lx_core::Res<double> trigger_price(double value, std::uint32_t precision) {
  return precision::round_with_precision(value, precision);
}

lx_core::Res<lx_core::Unit> round_prices(entities::OrderRequest& order, std::uint32_t precision) {
  LX_TRY(const double price, limit_price(order.price, order.side, precision));
  // A price the market reads that the tick leaves at 0: the exchange would
  // be sent a price the strategy never set.
  const auto nothing_left = [precision](std::string_view what, double asked, double rounded) {
    // An asked price of 0 or below passes without a fault. Asking 0.004 at 2 decimals and getting
    // 0.0 back yields one; the negated comparison also catches a NaN result.
    return asked > 0.0 && !(rounded > 0.0)
               ? std::optional<std::string>(std::string(what) + " " + lx_core::fmt::f64_display(asked) +
                                            " rounds to 0 at the market's " + std::to_string(precision) +
                                            " price decimals")
               : std::nullopt;
  };
  const auto kind = order.order_type.kind();
  // Other kinds, such as a market order, may carry a price that rounds to 0 without being refused
  // for it.
  if (kind == OrderType::Kind::Limit || kind == OrderType::Kind::StopLimit || kind == OrderType::Kind::LimitMaker)
    if (auto fault = nothing_left("the limit price", order.price, price)) return lx_core::fail(std::move(*fault));
  std::optional<OrderType> type;
  if (order.order_type.has_trigger()) {
    LX_TRY(const double trigger, trigger_price(order.order_type.trigger_price(), precision));
    if (auto fault = nothing_left("the trigger price", order.order_type.trigger_price(), trigger))
      return lx_core::fail(std::move(*fault));
    const auto direction = order.order_type.trigger_direction();
    // The direction carries over with the rounded trigger; a kind with a trigger other than
    // StopMarket is rebuilt as a stop-limit.
    type = order.order_type.kind() == OrderType::Kind::StopMarket ? OrderType::stop_market(direction, trigger)
                                                                   : OrderType::stop_limit(direction, trigger);
  }
  std::vector<std::pair<std::string*, double>> attached;
  if (order.extra_params) {
    for (auto& [key, text] : *order.extra_params) {
      const bool take_profit = one_of(key, kTakeProfitKeys);
      if (!take_profit && !one_of(key, kStopLossKeys)) continue;
      const auto value = lx_core::utils::deserializer::parse_float_text(text);
      // A text that is not a finite number stays in the order as it was given and is no failure.
      if (!value || !std::isfinite(*value)) continue;
      LX_TRY(const double rounded, take_profit ? limit_price(*value, other_side(order.side), precision)
                                               : trigger_price(*value, precision));
      if (auto fault = nothing_left(take_profit ? "the take-profit" : "the stop-loss", *value, rounded))
        return lx_core::fail(std::move(*fault));
      // The pointer refers to the string held in extra_params; it stays valid until the write-back
      // because nothing is inserted or erased in between.
      attached.emplace_back(&text, rounded);
    }
  }
  order.price = price;
  if (type) order.order_type = *type;
  for (auto& [text, rounded] : attached) *text = lx_core::fmt::f64_display(rounded);
  return lx_core::Unit{};
}

}  // namespace orvane::trader::market_rounding
