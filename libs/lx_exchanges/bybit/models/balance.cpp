#include "lx_exchanges/bybit/models/balance.hpp"

namespace lx_exchanges::bybit::models {

namespace entities = lx_core::domain::exchanges::entities;

namespace {

// "availableToWithdraw" when Bybit sends it; otherwise the wallet balance less
// what is locked and what orders and positions hold, never below zero.
double available_of(const GetBalanceData& c) {
  if (c.availableToWithdraw) return *c.availableToWithdraw;
  const double free = c.walletBalance.value_or(0.0) - c.locked.value_or(0.0) - c.totalPositionIM.value_or(0.0) -
                      c.totalOrderIM.value_or(0.0);
  return free > 0.0 ? free : 0.0;
}

}  // namespace

lx_core::Res<std::vector<entities::UnifiedBalance>> into_unified(const GetBalanceResult& result,
                                                                 entities::Exchange exchange) {
  std::vector<entities::UnifiedBalance> out;
  for (const auto& account : result.list) {
    for (const auto& c : account.coin) {
      entities::UnifiedBalance b;
      b.coin = c.coin;
      b.wallet_balance = c.walletBalance.value_or(0.0);
      b.available_balance = available_of(c);
      b.initial_margin = c.totalPositionIM;
      // The wallet plus the unrealised profit: the account's margin balance
      // (a unified account's, valued in USD), else the coin's equity (a
      // classic account leaves the account's totals blank).
      b.margin_balance = account.totalMarginBalance ? account.totalMarginBalance : c.equity;
      b.maintenance_margin = c.totalPositionMM;
      b.unrealised_pnl = c.unrealisedPnl;
      b.equity = c.equity;
      b.exchange = exchange;
      out.push_back(std::move(b));
    }
  }
  return out;
}

}  // namespace lx_exchanges::bybit::models
