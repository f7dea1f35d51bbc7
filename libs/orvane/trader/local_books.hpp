#pragma once
// The account side of a backtest: what the orders of the simulated account
// hold, the figures of its balance, and its waiting orders as open orders.
// The execution pass (local_trader) applies the fill rules; these read the
// books it leaves.

#include <cstdint>

#include "lx_core/domain/exchanges/entities/balance.hpp"
#include "lx_core/domain/exchanges/entities/currency_pair.hpp"
#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "orvane/strategy/order_state.hpp"
#include "orvane/trader/active_order.hpp"
#include "orvane/trader/order_pool.hpp"
#include "orvane/trader/trade.hpp"

namespace orvane::trader::local_trader {

// a - b and a + b on the decimals; plain float arithmetic when the decimal
// cannot hold them.
double exact_sub(double a, double b);
double exact_add(double a, double b);

// What an order has filled so far.
double filled_of(const orvane::strategy::OrderState& s);

// The notional still reserved by an opening order: its price times what is
// not yet filled. Closing orders reserve nothing.
double reserved_notional(const orvane::strategy::OrderState& s);

// The balance figures of the simulated account, summed over its pairs:
//  - available: the cash free for new orders (the trader's running balance);
//  - wallet: the available cash, plus what waiting orders reserve, plus the
//    open positions at their entry price;
//  - unrealised: the open positions marked at their pair's last close;
//  - equity and margin balance: wallet plus unrealised.
// The simulation has no margin model: the initial and maintenance margins
// are 0.
class AccountTally {
 public:
  explicit AccountTally(double available) : available_(available) {}

  void add_orders(const OrderPool& pool);
  // `position`: the signed quantity and average entry price of one pair on
  // one market; `mark`: that market's last close.
  void add_position(const Trade& position, double mark);

  lx_core::domain::exchanges::entities::UnifiedBalance balance(lx_core::domain::exchanges::entities::Exchange exchange) const;

 private:
  double available_ = 0.0;
  double reserved_ = 0.0;
  double held_ = 0.0;
  double unrealised_ = 0.0;
};

// The waiting order `it` of `pool` as an open order: created when it was
// placed, updated at its last change (a fill, a fired stop, legs set to
// work), both in backtest time.
ActiveOrder open_order(const lx_core::domain::exchanges::entities::CurrencyPair& symbol, const OrderPool& pool,
                       OrderPool::const_iterator it, lx_core::domain::exchanges::entities::Exchange exchange);

}  // namespace orvane::trader::local_trader
