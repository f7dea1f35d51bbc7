/*
 * Derives the simulated account's figures from order states, pools and positions without changing
 * them. An AccountTally starts from the available cash, gathers pools and positions in any order,
 * and is read through balance; it does not notice repeats, so a pool or position added twice
 * counts twice.
 */
#include "orvane/trader/local_books.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <variant>
#include <vector>

#include "orvane/trader/decimal.hpp"

namespace orvane::trader::local_trader {

namespace {
// Returns the raw tick count, so the result is in milliseconds only while UtcDateTime itself ticks
// in them.
std::int64_t millis(lx_core::utils::time::UtcDateTime t) noexcept {
  return static_cast<std::int64_t>(t.time_since_epoch().count());
}

// States without a `trades` member give null. The pointer leads into `s` and must not outlive it.
const std::vector<Trade>* trades_in(const orvane::strategy::OrderState& s) noexcept {
  const std::vector<Trade>* trades = nullptr;
  std::visit(
      [&](const auto& v) {
        if constexpr (requires { v.trades; }) trades = &v.trades;
      },
      s);
  return trades;
}
}  // namespace

// On decimals 0.3 - 0.1 is 0.2, where plain doubles give 0.19999999999999998.
double exact_sub(double a, double b) { return decimal::sub(a, b).value_or(a - b); }
double exact_add(double a, double b) { return decimal::sub(a, -b).value_or(a + b); }

double filled_of(const orvane::strategy::OrderState& s) {
  double sum = 0.0;
  if (const auto* trades = trades_in(s))
    for (const auto& t : *trades) sum = exact_add(sum, t.quantity);
  return sum;
}

double reserved_notional(const orvane::strategy::OrderState& s) {
  if (!strategy::is_open(s) || strategy::is_filled(s)) return 0.0;
  const auto& req = strategy::associated_order_param(s);
  // An order for 10 at a price of 50 with 4 filled still reserves 50 * 6 = 300.
  return req.price * exact_sub(req.quantity, filled_of(s));
}

void AccountTally::add_orders(const OrderPool& pool) {
  for (const auto& [id, s] : pool) reserved_ += reserved_notional(s);
}

void AccountTally::add_position(const Trade& position, double mark) {
  const double q = position.quantity;
  if (q == 0.0) return;
  held_ += std::fabs(q) * position.entry_price;
  // The sign of the quantity makes shorts come out right: -2 entered at 100 and marked at 90 gives
  // -2 * -10 = +20, while `held_` grows by 200.
  unrealised_ += q * (mark - position.entry_price);
}

lx_core::domain::exchanges::entities::UnifiedBalance AccountTally::balance(
    lx_core::domain::exchanges::entities::Exchange exchange) const {
  lx_core::domain::exchanges::entities::UnifiedBalance b;
  b.coin = "USDT";
  b.available_balance = available_;
  b.wallet_balance = available_ + reserved_ + held_;
  b.unrealised_pnl = unrealised_;
  b.equity = b.wallet_balance + unrealised_;
  b.margin_balance = b.equity;
  b.initial_margin = 0.0;
  b.maintenance_margin = 0.0;
  b.exchange = exchange;
  return b;
}

// `it` is dereferenced at once, so it must not be the pool's end.
ActiveOrder open_order(const lx_core::domain::exchanges::entities::CurrencyPair& symbol, const OrderPool& pool,
                       OrderPool::const_iterator it, lx_core::domain::exchanges::entities::Exchange exchange) {
  const auto& [id, s] = *it;
  const auto& req = strategy::associated_order_param(s);
  ActiveOrder o;
  o.params = ActiveOrderParams{req.quantity, std::nullopt, std::nullopt, req.side, req.reduce_only, req.price};
  o.symbol = symbol;
  o.client_order_id = id;
  o.created_time = millis(pool.placed_at(id));
  // A fired stop-limit and a leg set to work are stamped anew; a fill
  // leaves its trade's time.
  std::int64_t updated = std::max(o.created_time, millis(strategy::created_at(s)));
  if (const auto* trades = trades_in(s))
    for (const auto& t : *trades) updated = std::max(updated, t.entry_time);
  o.updated_time = updated;
  o.exchange = exchange;
  return o;
}

}  // namespace orvane::trader::local_trader
