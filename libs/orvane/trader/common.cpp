/*
 * Applies candles to a local trader's market records and filters order updates by status. The
 * coroutine update narrows down to update_local, which finds the pair, and then to update_market,
 * which stores the candle; the latter two can also be called directly without awaiting. Order
 * updates take a separate path that reads only their status and changes no trader state.
 */
#include "orvane/trader/common.hpp"

#include <string>
#include <utility>

#include "lx_core/log/log.hpp"

namespace orvane::trader::common {

namespace {
constexpr const char* kTarget = "orvane::trader::common";

// Works as an allow list: a status added to the enum later is refused until it is listed here.
bool handled(entities::OrderStatus s) noexcept {
  using S = entities::OrderStatus;
  switch (s) {
    case S::Created:
    case S::PartiallyFilled:
    case S::PartiallyFilledCancelled:
    case S::Filled:
    case S::Cancelled:
    case S::Triggered:
      return true;
    default:
      return false;
  }
}
}  // namespace

// Uses find rather than operator[], so an unknown pair adds no empty record to the map, and the
// caller sees the same success as for a stored candle.
lx_core::Res<lx_core::Unit> update_local(TraderState& state, const CandleData& data, const CurrencyPair& symbol) {
  const auto it = state.market.find(symbol);
  if (it == state.market.end()) return lx_core::Unit{};
  return update_market(it->second, data);
}

lx_core::Res<lx_core::Unit> update_market(MarketData& market, const CandleData& data) {
  auto stored = market.assign_update(data);
  if (!stored) return lx_core::err(lx_core::Error("failed to update: " + stored.error().to_string()));
  return lx_core::Unit{};
}

Task<lx_core::Unit> update(StatefulTrader& trader, Exchange exchange, CandleData data, CurrencyPair symbol) {
  (void)exchange;
  // The local states are asked for only after this check, and this branch never suspends.
  if (trader.is_local()) {
    auto local = trader.local_states();
    auto res = update_local(local.state, data, symbol);
    co_return res;
  }
  // The exchange trader keeps its states behind the live-state lock; it
  // brings its own update.
  co_return lx_core::err(lx_core::Error("Market data update of an exchange trader is not available"));
}

lx_core::Res<lx_core::Unit> verify_order_update_now(const entities::UnifiedOrderUpdate& update) {
  if (handled(update.status)) return lx_core::Unit{};
  const std::string name = entities::debug_string(update.status);
  LX_WARN(kTarget, "[VERIFY_EXECUTION_UPDATE] Received order update with status " + name +
                       ", which will not be handled locally");
  return lx_core::err(lx_core::Error("[VERIFY_ORDER_UPDATE] Received order update with status " + name +
                                     ", which can't be handled locally"));
}

// Takes the update by value so that the coroutine owns it even if the caller's copy is gone before
// it is awaited.
Task<lx_core::Unit> verify_order_update(entities::UnifiedOrderUpdate update) {
  auto res = verify_order_update_now(update);
  co_return res;
}

}  // namespace orvane::trader::common
