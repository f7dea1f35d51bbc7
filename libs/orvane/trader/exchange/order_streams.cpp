// The order streams as the runs see them: a run's stop and the next run's
// restart, and what the kept-orders store learns once an update has reached
// the strategy.

#include "orvane/trader/exchange/exchange_trader.hpp"

#include <mutex>
#include <optional>

#include "orvane/trader/exchange/exchange_shared.hpp"

namespace orvane::trader::exchange_trader {

using lx_core::Unit;

lx_core::sync::OneShotReceiver<Unit> OrderStreams::stop() const {
  const auto inner = inner_.lock();
  if (!inner) return {};
  return stop_subscription(inner->h);
}

void OrderStreams::restart() const {
  const auto inner = inner_.lock();
  if (!inner) return;
  {
    // A new run takes over what was opened on the account meanwhile.
    std::lock_guard g(inner->h.taken_over->mu);
    inner->h.taken_over->markets.clear();
    inner->h.taken_over->pairs.clear();
    inner->h.taken_over->tried.clear();
  }
  start_subscription(inner->h, inner->stop_rx, std::nullopt);
  // What the last run kept for the next because it had not seen it end (a
  // placement of unknown outcome, an order still open) and this trader
  // still holds is this run's again: in the file as this process's while
  // it goes on, and kept again at its stop; an order another trader has
  // taken meanwhile stays that trader's.
  if (inner->h.kept_orders) inner->h.kept_orders->mark_run(kept_owner(inner->h));
}

void OrderStreams::told(const entities::UnifiedOrderUpdate& update) const {
  if (update.client_order_id.empty() || !over(update.status)) return;
  const auto inner = inner_.lock();
  if (!inner || !inner->h.kept_orders) return;
  const Handles& h = inner->h;
  const OrderKey key{update.exchange, update.client_order_id};
  // Still asked for: the fill told is kept with it, and a larger one found
  // later is its correction.
  if (h.unconfirmed->contains(key) || h.questions->contains(key))
    h.kept_orders->told_end(key.exchange, key.id, update.filled_size);
  else
    h.kept_orders->settle(key.exchange, key.id);
}

bool OrderStreams::tells_end(entities::OrderStatus status) noexcept { return over(status); }

}  // namespace orvane::trader::exchange_trader
