/*
 * Flattens the balance view of a cross-margin account into one UnifiedBalance per currency, tagged
 * with the market the caller passes in.
 */
#include "lx_exchanges/gateio/cross_margin.hpp"

namespace lx_exchanges::gateio::cross_margin {

std::vector<lx_core::domain::exchanges::entities::UnifiedBalance> into_unified(
    const BalanceResultResponse& account, lx_core::domain::exchanges::entities::Exchange exchange) {
  std::vector<lx_core::domain::exchanges::entities::UnifiedBalance> out;
  out.reserve(account.balances.size());
  // The map is unordered, so callers must not rely on the order of the result; an account without
  // balances gives an empty vector.
  for (const auto& [coin, entry] : account.balances) {
    lx_core::domain::exchanges::entities::UnifiedBalance b;
    b.coin = coin;
    b.wallet_balance = entry.available + entry.freeze;
    b.available_balance = entry.available;
    b.initial_margin = account.total_initial_margin;
    b.margin_balance = account.total_available_margin;
    b.maintenance_margin = account.total_maintenance_margin;
    b.exchange = exchange;
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace lx_exchanges::gateio::cross_margin
