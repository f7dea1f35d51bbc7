#pragma once
// What the units of the backtest trader (the order entry, the booking of
// order updates, the execution pass) share: their log target, the names of
// the entities they handle and a few small readers.

#include <cstdint>
#include <string>
#include <utility>

#include "lx_core/domain/exchanges/entities/order_request.hpp"
#include "lx_core/domain/exchanges/entities/order_update.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_core/utils/time.hpp"
#include "orvane/trader/orders/order_state.hpp"
#include "orvane/trader/orders/market.hpp"
#include "orvane/trader/orders/mod.hpp"

namespace orvane::trader::local_trader {

inline constexpr const char* kTarget = "orvane::trader::local_trader";

// The exchange the simulated account stands for: its market where a pair's
// candle topics name none, and the one its generated client order ids name.
inline constexpr Exchange kSimulatedExchange = Exchange::BybitLinear;

namespace os = orvane::strategy::order_state;
using orvane::strategy::Order;
using orvane::strategy::OrderState;
using entities::ClientOrderId;
using entities::Direction;
using entities::OrderRequest;
using entities::OrderSide;
using entities::OrderStatus;
using entities::OrderType;
using entities::TimeInForce;
using entities::UnifiedOrderUpdate;
using Kind = entities::OrderType::Kind;
using Price = CandleRecord::Price;
using lx_core::Error;
using lx_core::Res;
using lx_core::Unit;
using lx_core::utils::time::UtcDateTime;

inline Error fail(std::string text) { return Error(std::move(text)); }

inline std::int64_t millis(UtcDateTime t) noexcept { return static_cast<std::int64_t>(t.time_since_epoch().count()); }

// The order types the simulation fills.
inline bool simulated_type(const OrderType& t) noexcept {
  const Kind k = t.kind();
  return k == Kind::Market || k == Kind::Limit || k == Kind::StopMarket || k == Kind::StopLimit;
}

inline std::string pair_text(const CurrencyPair& p) { return p.to_string(); }

inline std::string client_id_debug(const std::string& id) { return ClientOrderId(id).debug_string(); }

// Whether a limit order on `side` at `limit` takes what the market offers at
// `price`: a buy at or above it, a sell at or below it.
inline bool crosses(OrderSide side, double limit, double price) noexcept {
  return side == OrderSide::Buy ? limit >= price : limit <= price;
}

// A reduce-only order that the position cannot take: the position is flat
// or on the order's own side.
inline bool nothing_to_reduce(const OrderRequest& req, double position) noexcept {
  if (!req.reduce_only) return false;
  return position == 0.0 || (position > 0.0) == (req.side == OrderSide::Buy);
}

}  // namespace orvane::trader::local_trader
