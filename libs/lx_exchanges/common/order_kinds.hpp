#pragma once
// Which orders a market's order endpoint takes. Each exchange states it in
// its table (<exchange>/order_kinds.hpp) and the engine refuses the rest
// before anything is sent, with the market's own reason: the client that
// places the order, the live run's checks and a backtest's read the same
// table, so what a backtest takes is what the market takes.
//
//   inline constexpr common::OrderKinds kLinearOrderKinds{"Bitget takes ...", {}};
//   auto ok = common::check_kind(Exchange::BitgetLinear, kLinearOrderKinds, order.order_type);
//   // "BitgetLinear takes no stop orders: Bitget takes ..."

#include <string_view>

#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/domain/exchanges/entities/order.hpp"
#include "lx_core/utils/error.hpp"

namespace lx_exchanges::common {

struct OrderKinds {
  // Why the market takes no trigger orders (the stop and take-profit kinds);
  // empty: it takes them.
  std::string_view no_triggers;
  // Why it takes no take-profit or stop-loss attached to an entry order;
  // empty: it takes them.
  std::string_view no_attached;
};

// A market that takes every kind the engine builds.
inline constexpr OrderKinds kEveryKind{};

// Nothing when `market` takes orders of `type`; else "<Market> takes no stop
// orders: <why>" (or "take-profit" for the take-profit kinds).
lx_core::Res<void> check_kind(lx_core::domain::exchanges::entities::Exchange market, const OrderKinds& kinds,
                              const lx_core::domain::exchanges::entities::OrderType& type);

// Nothing when `market` takes the take-profit and stop-loss an entry order
// carries (none, either or both); else "<Market> takes no stop orders: <why>"
// for a stop-loss, "... no take-profit orders: ..." for a take-profit alone.
lx_core::Res<void> check_attached(lx_core::domain::exchanges::entities::Exchange market, const OrderKinds& kinds,
                                  bool take_profit, bool stop_loss);

}  // namespace lx_exchanges::common
