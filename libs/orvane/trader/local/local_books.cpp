/*
 * Works out what waiting orders tie up of a simulated account's money and whether a new order can
 * be paid for. settle_reserves keeps a ledger per side inside the OrderPool: how much of the
 * position the earliest orders close, and the sequence number, the edge, where that ends.
 * opening_part reads that ledger while it is current and walks the pool otherwise, and check_entry
 * turns its answer into a cost to hold against the spendable balance. AccountTally sums open
 * positions into balance figures, and open_order renders one pool entry as an ActiveOrder.
 */
#include "orvane/trader/local/local_books.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <variant>
#include <vector>

#include "lx_core/fmt/number.hpp"
#include "orvane/trader/orders/decimal.hpp"

namespace orvane::trader::local_trader {

namespace {
// No unit is converted here: the result is in whatever tick UtcDateTime counts.
std::int64_t millis(lx_core::utils::time::UtcDateTime t) noexcept {
  return static_cast<std::int64_t>(t.time_since_epoch().count());
}

// Finds the fills of whichever alternative the state holds, or null for one without a `trades`
// member, which is decided per alternative at compile time. The pointer reaches into `s`, so it
// must not outlive it or a change of its state.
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

// Zero both for a state that keeps no trades and for one whose list is still empty.
double filled_of(const orvane::strategy::OrderState& s) {
  double sum = 0.0;
  if (const auto* trades = trades_in(s))
    for (const auto& t : *trades) sum = decimal::quantity_sum(sum, t.quantity);
  return sum;
}

std::optional<double> average_fill_price(const orvane::strategy::OrderState& s) {
  const auto* trades = trades_in(s);
  if (!trades || trades->empty()) return std::nullopt;
  // A single fill gives its price back untouched, without the rounding of a product and a
  // quotient.
  if (trades->size() == 1) return trades->front().entry_price;
  double quantity = 0.0;
  double value = 0.0;
  for (const auto& t : *trades) {
    quantity = decimal::quantity_sum(quantity, t.quantity);
    // Fills of 1 at 100 and 3 at 104 sum to a value of 412 over a quantity of 4, an average of
    // 103.
    value = decimal::sum(value, decimal::product(t.quantity, t.entry_price));
  }
  // Keeps a zero total out of the division below; the negated test also catches NaN.
  if (!(quantity > 0.0)) return std::nullopt;
  return decimal::quotient(value, quantity);
}

namespace {
using lx_core::domain::exchanges::entities::OrderRequest;
using lx_core::domain::exchanges::entities::OrderSide;
}  // namespace

// With a position of -3 a buy can close 3 and a sell nothing; a flat position gives 0 on both
// sides.
double closable(double position, OrderSide side) noexcept {
  if (side == OrderSide::Buy) return position < 0.0 ? -position : 0.0;
  return position > 0.0 ? position : 0.0;
}

namespace {

// The index into the pool's `sides_`; every reader of the ledger must go through the same mapping.
int side_index(OrderSide side) noexcept { return side == OrderSide::Buy ? 0 : 1; }

// What an order reserves: its price times the part of its unfilled quantity
// `unfilled` beyond `left`, what the position leaves it to close.
double reserve_of(const OrderRequest& req, double unfilled, double left) {
  if (req.reduce_only) return 0.0;
  // With 4 unfilled at a price of 10 and 2 left to close, 2 would open and 20 is reserved. The min
  // keeps the difference from going below zero when more is left than the order needs.
  return decimal::product(req.price, decimal::difference(unfilled, std::min(unfilled, left)));
}

}  // namespace

// The reserves are settled from what changed since the last settle: the
// orders noted changed, placed or gone, and the orders the position's reach
// into each side (see OrderPool::SideLedger) crossed. An order the position
// closes in full reserves nothing, one beyond its reach its whole unfilled
// part, whatever else waits: only the order where the reach ends depends on
// the others. The changes are summed in placement order, as a pass over the
// whole pool would.
double settle_reserves(OrderPool& pool, double position) {
  using Slot = OrderPool::Slot;
  std::vector<Slot*>& touched = pool.touched_;
  touched.clear();
  for (const auto& gone : pool.removed_) {
    auto& side = pool.sides_[gone.side];
    // Only orders before the edge were counted in `covered`, so only those are taken out of it.
    if (gone.sequence < side.edge) side.covered = decimal::difference(side.covered, gone.unfilled);
  }
  pool.removed_.clear();
  for (Slot* slot : pool.dirty_) {
    slot->dirty = false;
    touched.push_back(slot);
    const auto& s = slot->at->second;
    const bool filled = strategy::is_filled(s);
    const auto& req = strategy::associated_order_param(s);
    const double unfilled = filled ? 0.0 : decimal::difference(req.quantity, filled_of(s));
    if (slot->live) {
      auto& side = pool.sides_[slot->side];
      // Swaps the old unfilled part for the new one. `slot->unfilled` must still hold the old
      // figure here, which is why it is overwritten only at the end of the loop body.
      if (slot->sequence < side.edge) side.covered = decimal::quantity_sum(decimal::difference(side.covered, slot->unfilled), unfilled);
      // A filled order leaves the ledger but stays in `touched`, so the last loop finds it no
      // longer live and releases its reserve.
      if (filled) {
        side.live.erase(slot->sequence);
        slot->live = false;
      }
    } else if (!filled) {
      slot->side = side_index(req.side);
      auto& side = pool.sides_[slot->side];
      side.live.emplace(slot->sequence, slot);
      slot->live = true;
      // An order entering at a sequence the edge has already passed counts as covered at once; the
      // loops below move the edge back if that is too much.
      if (slot->sequence < side.edge) side.covered = decimal::quantity_sum(side.covered, unfilled);
    }
    slot->unfilled = unfilled;
  }
  pool.dirty_.clear();

  for (const OrderSide s : {OrderSide::Buy, OrderSide::Sell}) {
    auto& side = pool.sides_[side_index(s)];
    const double reach = closable(position, s);
    side.closable = reach;
    auto& live = side.live;
    // The order at the old edge may have been closed in part, a share that changes with the reach
    // even if the edge stays, so it is revalued before anything moves. The same is done for the
    // order at the new edge after both loops.
    if (const auto at = live.lower_bound(side.edge); at != live.end()) touched.push_back(at->second);
    // Back while the orders before the edge would close more than the reach.
    while (side.covered > reach) {
      auto before = live.lower_bound(side.edge);
      // With no order left before the edge, whatever `covered` still holds belongs to none of
      // them, so the ledger starts again from zero.
      if (before == live.begin()) {
        side.covered = 0.0;
        side.edge = 0;
        break;
      }
      --before;
      side.covered = decimal::difference(side.covered, before->second->unfilled);
      side.edge = before->first;
      touched.push_back(before->second);
    }
    // On while the next order fits in what the reach leaves.
    for (auto next = live.lower_bound(side.edge); next != live.end(); ++next) {
      // An exact fit passes. With a long position of 5 and sells of 3, 4 and 2, the first is
      // covered, the second does not fit in the remaining 2 and the edge stops there, although the
      // third would fit: orders are served strictly by placement.
      if (!(next->second->unfilled <= decimal::difference(reach, side.covered))) break;
      side.covered = decimal::quantity_sum(side.covered, next->second->unfilled);
      // The edge is exclusive: orders with a lower sequence are closed in full, and the first live
      // one at or after it takes the remainder.
      side.edge = next->first + 1;
      touched.push_back(next->second);
    }
    if (const auto at = live.lower_bound(side.edge); at != live.end()) touched.push_back(at->second);
  }

  // An order can be noted several times above. Sorting brings the repeats together for `unique`
  // and fixes the order of the sums, on which their rounding depends.
  std::sort(touched.begin(), touched.end(), [](const Slot* a, const Slot* b) { return a->sequence < b->sequence; });
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  double change = 0.0;
  for (Slot* slot : touched) {
    double reserve = 0.0;
    if (slot->live) {
      const auto& req = strategy::associated_order_param(slot->at->second);
      const auto& side = pool.sides_[slot->side];
      double left = 0.0;
      if (slot->sequence < side.edge) left = slot->unfilled;
      else if (side.live.lower_bound(side.edge)->first == slot->sequence) left = decimal::difference(side.closable, side.covered);
      reserve = reserve_of(req, slot->unfilled, left);
    }
    // Only differences enter the sum, so an order touched without effect adds nothing, and
    // `reserved` stays equal to what was last reported for it.
    if (reserve != slot->reserved) {
      change = decimal::sum(change, decimal::sum(reserve, -slot->reserved));
      slot->reserved = reserve;
    }
  }
  return change;
}

std::optional<double> ledger_opening_room(const OrderPool& pool, double position, OrderSide s) {
  // The ledger answers only while it is current: pending changes, or a position whose reach
  // differs from the settled one, give no value and send the caller to the pool itself.
  if (!pool.dirty_.empty() || !pool.removed_.empty()) return std::nullopt;
  const auto& side = pool.sides_[side_index(s)];
  if (side.closable != closable(position, s)) return std::nullopt;
  // A live order at or beyond the edge did not fit in the remainder and so uses it up, leaving a
  // newcomer nothing to close.
  if (side.live.lower_bound(side.edge) != side.live.end()) return 0.0;
  return std::max(0.0, decimal::difference(side.closable, side.covered));
}

double opening_part(const OrderPool& pool, double position, OrderSide side, double quantity, bool reduce_only,
                    bool at_once) {
  if (reduce_only) return 0.0;
  double left = closable(position, side);
  // A market order skips the queue, and with nothing to close there is no share to work out.
  if (!at_once && left > 0.0) {
    if (const auto room = ledger_opening_room(pool, position, side)) {
      left = *room;
    } else {
      // Orders changed since the reserves were settled: a pass over them.
      for (auto it = pool.begin(); left > 0.0 && it != pool.end(); ++it) {
        const auto& s = it->second;
        if (strategy::is_filled(s)) continue;
        const auto& req = strategy::associated_order_param(s);
        if (req.side != side) continue;
        // Each earlier order on the side, reduce-only ones included, takes its unfilled part; the
        // floor of zero stops a larger order from leaving a negative share.
        left = std::max(0.0, decimal::difference(left, decimal::difference(req.quantity, filled_of(s))));
      }
    }
  }
  // Long 5 with a sell of 3 waiting, a new limit sell of 4 has 2 left to close and opens 2; as a
  // market order it has all 5 and opens nothing.
  return std::max(0.0, decimal::difference(quantity, std::min(quantity, left)));
}

namespace {
// `v` at the 15 significant digits a double holds, without the noise of
// binary arithmetic: 40041.8 x 100 is 4004180.0000000005 as a double and
// reads 4004180.
std::string readable(double v) {
  if (!std::isfinite(v)) return lx_core::fmt::f64_display(v);
  char text[32];
  // One digit before the point and 14 after it make the 15 significant digits.
  const auto written = std::to_chars(text, text + sizeof text, v, std::chars_format::scientific, 14);
  // Starting from `v` matters at the top of the range: the largest double rounds up to a text no
  // double can hold, and from_chars then leaves `shown` as it was.
  double shown = v;
  std::from_chars(text, written.ptr, shown);
  return lx_core::fmt::f64_display(shown);
}

std::string order_subject(const lx_core::domain::exchanges::entities::CurrencyPair& symbol,
                          lx_core::domain::exchanges::entities::Exchange market) {
  return symbol.to_string() + " on " + std::string(lx_core::domain::exchanges::entities::to_string(market));
}
}  // namespace

std::optional<lx_core::Error> check_reduce_only(const lx_core::domain::exchanges::entities::CurrencyPair& symbol,
                                                lx_core::domain::exchanges::entities::Exchange market,
                                                OrderSide side, bool reduce_only, double position) {
  if (!reduce_only || closable(position, side) > 0.0) return std::nullopt;
  const bool buy = side == OrderSide::Buy;
  return lx_core::Error("The order for " + order_subject(symbol, market) + " was not sent: a reduce-only " +
                        (buy ? "buy" : "sell") + " needs a " + (buy ? "short" : "long") +
                        " position to reduce, and there is none");
}

// The amounts as a person reads them; where the two read the same at that
// many digits (the cost exceeds what can be paid by the noise of the
// product), they are given in full.
std::optional<lx_core::Error> check_cost(const lx_core::domain::exchanges::entities::CurrencyPair& symbol,
                                         lx_core::domain::exchanges::entities::Exchange market, double opening,
                                         double price, double can_pay) {
  const double cost = decimal::product(price, opening);
  // A cost equal to what can be paid is accepted; only a greater one is refused.
  if (opening <= 0.0 || !(cost > can_pay)) return std::nullopt;
  std::string cost_text = readable(cost);
  std::string can_pay_text = readable(can_pay);
  if (cost_text == can_pay_text) {
    cost_text = lx_core::fmt::f64_display(cost);
    can_pay_text = lx_core::fmt::f64_display(can_pay);
  }
  return lx_core::Error("Insufficient balance for " + order_subject(symbol, market) + ": opening " +
                        readable(opening) + " at " + readable(price) + " costs " + cost_text +
                        ", the available balance is " + can_pay_text);
}

std::optional<lx_core::Error> check_entry(const lx_core::domain::exchanges::entities::CurrencyPair& symbol,
                                          lx_core::domain::exchanges::entities::Exchange market, const OrderPool& pool,
                                          double position,
                                          const lx_core::domain::exchanges::entities::OrderRequest& order,
                                          double price, bool legs, const std::function<double()>& can_pay) {
  if (!legs)
    if (auto refused = check_reduce_only(symbol, market, order.side, order.reduce_only, position)) return refused;
  // Only a plain market order counts as filling at once; a stop market is measured behind the
  // waiting orders like a limit.
  const bool at_once = order.order_type.kind() == lx_core::domain::exchanges::entities::OrderType::Kind::Market;
  const double opening = opening_part(pool, position, order.side, order.quantity, order.reduce_only, at_once);
  if (opening > 0.0) return check_cost(symbol, market, opening, price, can_pay());
  return std::nullopt;
}

void AccountTally::add_position(const Trade& position, double mark) {
  const double q = position.quantity;
  // A flat pair is left out before its mark is used, so a mark that is not finite cannot turn the
  // sums into NaN.
  if (q == 0.0) return;
  // The signed quantity serves both directions: -2 entered at 100 and marked at 90 gives -2 x -10
  // = 20.
  const double result = q * (mark - position.entry_price);
  unrealised_ += result;
  // Results of 20 and -5 leave `unrealised_` at 15 but `losses_` at -5, so the profit does not
  // offset the loss in can_pay.
  if (result < 0.0) losses_ += result;
}

// Reflects the positions added so far, so add_position must have run for each of them first. With
// 700 available, a wallet of 1000 and results of 20 and -5, it gives 695 available and an equity
// of 1015.
lx_core::domain::exchanges::entities::UnifiedBalance AccountTally::balance(
    lx_core::domain::exchanges::entities::Exchange exchange) const {
  lx_core::domain::exchanges::entities::UnifiedBalance b;
  b.coin = "USDT";
  b.available_balance = can_pay();
  b.wallet_balance = wallet_;
  b.unrealised_pnl = unrealised_;
  b.equity = b.wallet_balance + unrealised_;
  b.margin_balance = b.equity;
  b.initial_margin = 0.0;
  b.maintenance_margin = 0.0;
  b.exchange = exchange;
  return b;
}

// `it` must point at an entry of `pool`, since it is dereferenced at once and its id is looked up
// there again.
ActiveOrder open_order(const lx_core::domain::exchanges::entities::CurrencyPair& symbol, const OrderPool& pool,
                       OrderPool::const_iterator it, lx_core::domain::exchanges::entities::Exchange exchange) {
  const auto& [id, s] = *it;
  const auto& req = strategy::associated_order_param(s);
  ActiveOrder o;
  // The quantity is the full one requested, not what is still unfilled.
  o.params = ActiveOrderParams{req.quantity, std::nullopt, std::nullopt, req.side, req.reduce_only, req.price};
  o.symbol = symbol;
  o.client_order_id = id;
  o.exchange_order_id = std::string(pool.exchange_id(id));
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
