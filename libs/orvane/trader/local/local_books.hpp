#pragma once
// The account side of a backtest: what the orders of the simulated account
// hold, the checks an order must pass to be taken, the figures of its
// balance, and its waiting orders as open orders. The execution pass
// (local_trader) applies the fill rules; these keep and read the books it
// leaves.
//
// The account's money:
//  - the wallet is the capital plus the realised profit of every trade, and
//    may go below zero: no loss is lifted and nothing is liquidated;
//  - a position holds its entry cost (quantity x average entry price);
//  - a waiting order holds its reserve (see settle_reserves);
//  - the available balance (the trader's running balance) is the wallet
//    less what positions and waiting orders hold;
//  - what a new order can spend is the available balance less the
//    unrealised loss of each open position on its own: a position's profit
//    not yet taken pays for nothing, not even another position's loss; an
//    account whose equity is at or below zero can open nothing.

#include <functional>
#include <optional>

#include "lx_core/domain/exchanges/entities/balance.hpp"
#include "lx_core/domain/exchanges/entities/currency_pair.hpp"
#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/domain/exchanges/entities/order_request.hpp"
#include "lx_core/utils/error.hpp"
#include "orvane/trader/orders/order_state.hpp"
#include "orvane/trader/orders/active_order.hpp"
#include "orvane/trader/orders/order_pool.hpp"
#include "orvane/trader/orders/trade.hpp"

namespace orvane::trader::local_trader {

// What of the signed position `position` orders on `side` can close: the
// most a reduce-only order there fills.
double closable(double position, lx_core::domain::exchanges::entities::OrderSide side) noexcept;

// What an order has filled so far.
double filled_of(const orvane::strategy::OrderState& s);

// The average price of an order's fills, weighted by their quantities; none
// before its first fill.
std::optional<double> average_fill_price(const orvane::strategy::OrderState& s);

// Sets what each waiting order of one pair's pool reserves, given the
// pair's signed position, and returns the change of the pool's total (to be
// taken from the available balance). An order reserves its price (a stop
// market's trigger) times the part of its unfilled quantity that would open
// a position: beyond what the position leaves it to close once the orders
// on its side placed before it have taken their share. A reduce-only order
// reserves nothing but takes its share like any other.
//
// Run whenever the position or the pool changes, so that reserves follow
// the position (an order that would close a short since closed reserves
// what it would open). Its cost is that of what changed since its last run (orders
// placed, gone, or noted with OrderPool::touch, and the orders the
// position's change reaches), not that of the orders waiting.
double settle_reserves(OrderPool& pool, double position);

// What a new order on `side` of `quantity` would open, were it placed behind
// the waiting orders of `pool` (see settle_reserves); a market order
// (`at_once`) fills before any of them and closes what the position holds.
double opening_part(const OrderPool& pool, double position, lx_core::domain::exchanges::entities::OrderSide side,
                    double quantity, bool reduce_only, bool at_once);

// What new orders can spend: the available balance less the summed
// unrealised losses (each <= 0) of the positions that are losing.
inline double spendable(double available, double losses) noexcept { return available + losses; }

// The order-entry checks on the account, each the refusal of an order for
// `symbol` on `market` or nothing:
//  - a reduce-only order needs a position on the other side to reduce;
//  - what an order would open costs `price` x `opening`, to be paid from
//    what the account can spend (`can_pay`, see spendable).
std::optional<lx_core::Error> check_reduce_only(const lx_core::domain::exchanges::entities::CurrencyPair& symbol,
                                                lx_core::domain::exchanges::entities::Exchange market,
                                                lx_core::domain::exchanges::entities::OrderSide side,
                                                bool reduce_only, double position);
std::optional<lx_core::Error> check_cost(const lx_core::domain::exchanges::entities::CurrencyPair& symbol,
                                         lx_core::domain::exchanges::entities::Exchange market, double opening,
                                         double price, double can_pay);

// The account's side of a new order, in one step: check_reduce_only (not
// for the legs of an entry, which work once it fills), then check_cost of
// what the order would open behind the waiting orders of `pool` (see
// opening_part; a market order fills before them), at `price`. `can_pay`
// is asked only when the order would open something.
std::optional<lx_core::Error> check_entry(const lx_core::domain::exchanges::entities::CurrencyPair& symbol,
                                          lx_core::domain::exchanges::entities::Exchange market, const OrderPool& pool,
                                          double position,
                                          const lx_core::domain::exchanges::entities::OrderRequest& order,
                                          double price, bool legs, const std::function<double()>& can_pay);

// The balance figures of the simulated account, summed over its pairs:
//  - available: what new orders can spend (see spendable);
//  - wallet: the capital plus the realised profit, as the trader keeps it
//    (the available balance plus what waiting orders reserve plus the open
//    positions at entry, had that sum no rounding);
//  - unrealised: the open positions marked at their pair's last close;
//  - equity and margin balance: wallet plus unrealised.
// The simulation has no margin model: the initial and maintenance margins
// are 0.
class AccountTally {
 public:
  AccountTally(double available, double wallet) : available_(available), wallet_(wallet) {}

  // `position`: the signed quantity and average entry price of one pair on
  // one market; `mark`: that market's last close.
  void add_position(const Trade& position, double mark);

  lx_core::domain::exchanges::entities::UnifiedBalance balance(lx_core::domain::exchanges::entities::Exchange exchange) const;
  double unrealised() const noexcept { return unrealised_; }
  double can_pay() const noexcept { return spendable(available_, losses_); }

 private:
  double available_ = 0.0;
  double wallet_ = 0.0;
  double unrealised_ = 0.0;
  // The unrealised result of the losing positions only.
  double losses_ = 0.0;
};

// The waiting order `it` of `pool` as an open order: created when it was
// placed, updated at its last change (a fill, a fired stop, legs set to
// work), both in backtest time.
ActiveOrder open_order(const lx_core::domain::exchanges::entities::CurrencyPair& symbol, const OrderPool& pool,
                       OrderPool::const_iterator it, lx_core::domain::exchanges::entities::Exchange exchange);

}  // namespace orvane::trader::local_trader
