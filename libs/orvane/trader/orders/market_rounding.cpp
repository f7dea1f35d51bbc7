#include "orvane/trader/orders/market_rounding.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lx_core/fmt/number.hpp"
#include "lx_core/serde/deserializer.hpp"
#include "lx_core/precision/precision.hpp"
#include "lx_exchanges/client_id_rules.hpp"
#include "lx_exchanges/order_kinds.hpp"
#include "orvane/trader/orders/common.hpp"

namespace orvane::trader::market_rounding {

namespace {

namespace entities = lx_core::domain::exchanges::entities;
using entities::OrderSide;
using entities::OrderType;
namespace precision = lx_core::precision;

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

// Whether the order carries a take-profit and a stop-loss for its market.
std::pair<bool, bool> attached(const entities::OrderRequest& order) {
  std::pair<bool, bool> out{false, false};
  if (!order.extra_params) return out;
  for (const auto& [key, text] : *order.extra_params) {
    if (one_of(key, kTakeProfitKeys)) out.first = true;
    if (one_of(key, kStopLossKeys)) out.second = true;
  }
  return out;
}

[[gnu::noinline, gnu::cold]] lx_core::Error fault(std::string text) { return lx_core::Error(std::move(text)); }

}  // namespace

lx_core::Res<double> quantity(double value, std::uint32_t precision) {
  // A strategy tends to order the same quantity again and again: the last
  // cut is kept (a pure function of its inputs; a refusal is not kept).
  struct Last {
    std::uint64_t bits = 0;
    std::uint32_t precision = 0;
    bool set = false;
    double cut = 0.0;
  };
  thread_local Last last;
  const auto bits = std::bit_cast<std::uint64_t>(value);
  if (last.set && last.bits == bits && last.precision == precision) return last.cut;
  auto cut = precision::round_with_precision(value, precision);
  if (cut) last = Last{bits, precision, true, *cut};
  return cut;
}

lx_core::Res<double> limit_price(double value, OrderSide side, std::uint32_t precision) {
  return side == OrderSide::Buy ? precision::round_with_precision(value, precision)
                                : precision::round_up_with_precision(value, precision);
}

lx_core::Res<double> trigger_price(double value, std::uint32_t precision) {
  return precision::round_with_precision(value, precision);
}

namespace {

// Whether a price of magnitude below 2^95 / 10^precision, which the decimal
// type surely holds at `precision` decimals (its scaled value stays below
// 2^96 even rounded up), is what `value` is.
bool surely_held(double value, std::uint32_t precision) {
  if (precision > precision::kMaxPrecision || !std::isfinite(value)) return false;
  return std::fabs(value) < std::ldexp(1.0, 95) / std::pow(10.0, static_cast<double>(precision));
}

lx_core::Res<lx_core::Unit> round_prices_of(entities::OrderRequest& order, std::uint32_t precision,
                                            bool market_price_set_apart) {
  // A price the decimal type cannot hold (1e30, not a number) is refused
  // naming which price it is (in its short form: such a value has no
  // readable positional one).
  const auto held = [precision](std::string_view what, double asked,
                                lx_core::Res<double> rounded) -> lx_core::Res<double> {
    if (rounded) return rounded;
    return lx_core::fail(std::string(what) + " " + lx_core::fmt::f64_debug(asked) + " cannot be held at the market's " +
                         std::to_string(precision) + " price decimals: " + rounded.error().to_string());
  };
  const auto kind = order.order_type.kind();
  const bool limited =
      kind == OrderType::Kind::Limit || kind == OrderType::Kind::StopLimit || kind == OrderType::Kind::LimitMaker;
  // A market order whose price its caller sets anew needs only to know the
  // price could be held: its rounding would be thrown away.
  const bool kept = market_price_set_apart &&
                    (kind == OrderType::Kind::Market || kind == OrderType::Kind::StopMarket) &&
                    surely_held(order.price, precision);
  LX_TRY(const double price, kept ? lx_core::Res<double>(order.price)
                                  : held(limited ? "the limit price" : "the price", order.price,
                                         limit_price(order.price, order.side, precision)));
  // A price the market reads that the tick leaves at 0: the exchange would
  // be sent a price the strategy never set.
  const auto nothing_left = [precision](std::string_view what, double asked, double rounded) {
    return asked > 0.0 && !(rounded > 0.0)
               ? std::optional<std::string>(std::string(what) + " " + lx_core::fmt::f64_display(asked) +
                                            " rounds to 0 at the market's " + std::to_string(precision) +
                                            " price decimals")
               : std::nullopt;
  };
  if (limited)
    if (auto fault = nothing_left("the limit price", order.price, price)) return lx_core::fail(std::move(*fault));
  std::optional<OrderType> type;
  if (order.order_type.has_trigger()) {
    LX_TRY(const double trigger, held("the trigger price", order.order_type.trigger_price(),
                                      trigger_price(order.order_type.trigger_price(), precision)));
    if (auto fault = nothing_left("the trigger price", order.order_type.trigger_price(), trigger))
      return lx_core::fail(std::move(*fault));
    const auto direction = order.order_type.trigger_direction();
    type = order.order_type.kind() == OrderType::Kind::StopMarket ? OrderType::stop_market(direction, trigger)
                                                                   : OrderType::stop_limit(direction, trigger);
  }
  std::vector<std::pair<std::string*, double>> attached;
  if (order.extra_params) {
    for (auto& [key, text] : *order.extra_params) {
      const bool take_profit = one_of(key, kTakeProfitKeys);
      if (!take_profit && !one_of(key, kStopLossKeys)) continue;
      const auto value = lx_core::utils::deserializer::parse_float_text(text);
      if (!value || !std::isfinite(*value)) continue;
      LX_TRY(const double rounded, held(take_profit ? "the take-profit" : "the stop-loss", *value,
                                        take_profit ? limit_price(*value, other_side(order.side), precision)
                                                    : trigger_price(*value, precision)));
      if (auto fault = nothing_left(take_profit ? "the take-profit" : "the stop-loss", *value, rounded))
        return lx_core::fail(std::move(*fault));
      attached.emplace_back(&text, rounded);
    }
  }
  order.price = price;
  if (type) order.order_type = *type;
  for (auto& [text, rounded] : attached) *text = lx_core::fmt::f64_display(rounded);
  return lx_core::Unit{};
}

}  // namespace

lx_core::Res<lx_core::Unit> round_prices(entities::OrderRequest& order, std::uint32_t precision) {
  return round_prices_of(order, precision, false);
}

namespace {

// The cuts of check_order, in its words.
lx_core::Res<lx_core::Unit> cut(std::string_view market_name, const entities::UnifiedSymbolInfo& info,
                                entities::OrderRequest& order, bool market_price_set_apart = false) {
  // A quantity that is no positive amount is left for the caller to refuse.
  double cut = order.quantity;
  if (std::isfinite(cut) && cut > 0.0) {
    const auto refused = [&](const std::string& asked, const std::string& why) {
      return lx_core::err(fault("The quantity is invalid: " + asked + " " + order.currency_pair.to_string() + " on " +
                                std::string(market_name) + " " + why));
    };
    // Too large for the decimal type (shown in its short form).
    auto held = quantity(order.quantity, info.quantity_precision);
    if (!held)
      return refused(lx_core::fmt::f64_debug(order.quantity),
                     "cannot be held at the market's " + std::to_string(unsigned{info.quantity_precision}) +
                         " decimals: " + held.error().to_string());
    cut = *held;
    // Sent as it is, the exchange would refuse the rounded 0 and never say
    // what was asked.
    if (cut <= 0.0) return refused(lx_core::fmt::f64_display(order.quantity), common::rounds_to_nothing_text(info));
  }
  // No price goes past the one the strategy set.
  if (auto rounded = round_prices_of(order, info.price_precision, market_price_set_apart); !rounded)
    return lx_core::err(fault("The price is invalid for " + order.currency_pair.to_string() + " on " +
                              std::string(market_name) + ": " + rounded.error().to_string()));
  order.quantity = cut;
  return lx_core::Unit{};
}

std::string subject(const entities::OrderRequest& order, std::string_view market_name) {
  return order.currency_pair.to_string() + " on " + std::string(market_name);
}

// A stop the last price has already passed in its direction fires the
// moment it is placed: the exchange refuses it.
lx_core::Res<lx_core::Unit> check_trigger(const entities::OrderRequest& order, std::string_view market_name,
                                          double last) {
  const double trigger = order.order_type.trigger_price();
  const bool up = order.order_type.trigger_direction() == entities::Direction::Up;
  if (up ? trigger > last : trigger < last) return lx_core::Unit{};
  return lx_core::err(fault("The stop order for " + subject(order, market_name) +
                            " would trigger immediately: it fires when the price " + (up ? "rises" : "falls") +
                            " to " + lx_core::fmt::f64_display(trigger) + " (Direction." + (up ? "Up" : "Down") +
                            "), and the last price " + lx_core::fmt::f64_display(last) + " is at or " +
                            (up ? "above" : "below") + " it"));
}

// The take-profit and stop-loss of an entry at `entry` lie beyond it on
// either side: a buy's profit above, its loss below; a sell's the reverse.
lx_core::Res<lx_core::Unit> check_legs(const entities::OrderRequest& order, std::string_view market_name,
                                       double entry) {
  if (!order.extra_params) return lx_core::Unit{};
  const bool buy = order.side == OrderSide::Buy;
  for (const auto& [key, text] : *order.extra_params) {
    const bool take_profit = one_of(key, kTakeProfitKeys);
    if (!take_profit && !one_of(key, kStopLossKeys)) continue;
    const auto value = lx_core::utils::deserializer::parse_float_text(text);
    if (!value || !std::isfinite(*value)) continue;  // the market's client refuses it
    // A buy's take-profit and a sell's stop-loss lie above the entry.
    const bool above = take_profit == buy;
    if (above ? *value > entry : *value < entry) continue;
    const std::string at = lx_core::fmt::f64_display(entry);
    return lx_core::err(fault(std::string("The ") + (take_profit ? "take-profit" : "stop-loss") + " of the order for " +
                              subject(order, market_name) + " is on the wrong side: a " +
                              (buy ? "buy" : "sell") + " entered at " + at + " " +
                              (take_profit ? "takes its profit " : "stops its loss ") + (above ? "above " : "below ") +
                              at + ", not at " + lx_core::fmt::f64_display(*value)));
  }
  return lx_core::Unit{};
}

// A post-only order can only make: it rests at its limit or is cancelled.
// Without a limit it has no price to rest at, and would take at once.
lx_core::Res<lx_core::Unit> check_post_only(const entities::OrderRequest& order, std::string_view market_name) {
  if (!order.post_only && order.time_in_force != entities::TimeInForce::PostOnly) return lx_core::Unit{};
  switch (order.order_type.kind()) {
    case OrderType::Kind::Market:
    case OrderType::Kind::StopMarket:
    case OrderType::Kind::TakeProfitMarket:
    case OrderType::Kind::BinanceStopMarket:
      return lx_core::err(fault("The post-only order for " + subject(order, market_name) +
                                " was not sent: it has no limit price, and a post-only order can only make, "
                                "resting at its limit, never take"));
    default:
      return lx_core::Unit{};
  }
}

}  // namespace

lx_core::Res<lx_core::Unit> check_order(entities::Exchange market, const entities::UnifiedSymbolInfo& info,
                                        entities::OrderRequest& order, std::optional<double> last_price,
                                        bool market_price_set_apart) {
  const auto& kinds = lx_exchanges::order_kinds(market);
  LX_TRY_VOID(lx_exchanges::common::check_kind(market, kinds, order.order_type));
  LX_TRY_VOID(check_post_only(order, entities::to_string(market)));
  if (!kinds.no_attached.empty()) {
    const auto [take_profit, stop_loss] = attached(order);
    LX_TRY_VOID(lx_exchanges::common::check_attached(market, kinds, take_profit, stop_loss));
  }
  const std::string_view market_name = entities::to_string(market);
  if (order.client_order_id)
    LX_TRY_VOID(lx_exchanges::check_client_order_id(market, order.client_order_id->str()));
  LX_TRY_VOID(cut(market_name, info, order, market_price_set_apart));
  // The last price is no price when it is not a positive number; a trigger
  // that is none (a stop given its trigger apart) is left to the caller.
  const double last = last_price.value_or(0.0);
  const bool known = std::isfinite(last) && last > 0.0;
  const auto kind = order.order_type.kind();
  const double trigger = order.order_type.trigger_price();
  if (known && order.order_type.has_trigger() && std::isfinite(trigger) && trigger > 0.0)
    LX_TRY_VOID(check_trigger(order, market_name, last));
  if (kind == OrderType::Kind::Limit) LX_TRY_VOID(check_legs(order, market_name, order.price));
  if (kind == OrderType::Kind::Market && known) LX_TRY_VOID(check_legs(order, market_name, last));
  return lx_core::Unit{};
}

lx_core::Res<lx_core::Unit> cut_order(entities::Exchange market, const entities::UnifiedSymbolInfo& info,
                                      entities::OrderRequest& order) {
  return cut(entities::to_string(market), info, order);
}

}  // namespace orvane::trader::market_rounding
