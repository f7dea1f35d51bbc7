#include "lx_exchanges/bybit/models/balance.hpp"

namespace lx_exchanges::bybit::models {

namespace entities = lx_core::domain::exchanges::entities;

lx_core::Res<std::vector<entities::UnifiedBalance>> into_unified(const GetBalanceResult& result,
                                                                 entities::Exchange exchange) {
  std::vector<entities::UnifiedBalance> out;
  for (const auto& account : result.list) {
    for (const auto& c : account.coin) {
      entities::UnifiedBalance b;
      b.coin = c.coin;
      b.wallet_balance = c.walletBalance.value_or(0.0);
      b.available_balance = c.availableToWithdraw.value_or(0.0);
      b.initial_margin = c.totalPositionIM;
      b.margin_balance = 0.0;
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
