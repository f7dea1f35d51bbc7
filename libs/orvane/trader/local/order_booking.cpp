#include "orvane/trader/local/order_booking.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lx_core/log/log.hpp"
#include "orvane/trader/orders/decimal.hpp"
#include "orvane/trader/local/local_names.hpp"
#include "orvane/trader/local/fill_pass.hpp"
#include "orvane/trader/local/fill_rules.hpp"
#include "orvane/trader/local/local_books.hpp"

namespace orvane::trader::local_trader {

namespace {

// How much of `qty` on `side` would close the position `held`, and how much
// would open (or grow) one; a reduce-only order never opens.
struct FillSplit {
  double closing = 0.0;
  double opening = 0.0;
};
FillSplit split_fill(double held, OrderSide side, double qty, bool reduce_only) {
  FillSplit s;
  if (held != 0.0 && (held > 0.0) != (side == OrderSide::Buy)) s.closing = std::min(qty, std::fabs(held));
  if (!reduce_only) s.opening = std::max(0.0, decimal::difference(qty, s.closing));
  return s;
}

// Moves the position by one fill and settles the balance: a close credits
// the entry cost plus the profit (a loss beyond that cost takes the balance
// below zero: nothing lifts it), an opening part pays the fill price. What
// waiting orders reserve is settled apart (see settle_reserves). Returns the
// quantity that took effect: a reduce-only order takes no more than the
// position.
double apply_fill(TraderState& state, Trade& pos, OrderSide side, double qty, double price, std::int64_t time,
                  bool reduce_only) {
  double& balance = state.available_balances.back().value;
  const double q = pos.quantity;
  const bool buy = side == OrderSide::Buy;
  const auto [closing, opening] = split_fill(q, side, qty, reduce_only);

  double next = q;
  if (closing > 0.0) {
    const double cost = decimal::product(pos.entry_price, closing);
    const double proceeds = decimal::product(price, closing);
    const double profit = q > 0.0 ? decimal::sum(proceeds, -cost) : decimal::sum(cost, -proceeds);
    balance = decimal::sum(balance, decimal::sum(cost, profit));
    state.wallet_balance = decimal::sum(state.wallet_balance, profit);
    next = q > 0.0 ? decimal::difference(q, closing) : decimal::quantity_sum(q, closing);
  }
  if (opening > 0.0) {
    balance = decimal::sum(balance, -decimal::product(price, opening));
    const double held = std::fabs(next);
    pos.entry_price = held == 0.0 ? price
                                  : decimal::quotient(decimal::sum(decimal::product(pos.entry_price, held),
                                                                   decimal::product(price, opening)),
                                                      decimal::quantity_sum(held, opening));
    next = buy ? decimal::quantity_sum(next, opening) : decimal::difference(next, opening);
  }
  pos.quantity = next;
  if (next == 0.0) {
    pos.entry_price = 0.0;
    pos.side = OrderSide::Buy;
  } else {
    pos.side = next > 0.0 ? OrderSide::Buy : OrderSide::Sell;
  }
  pos.entry_time = time;
  // Summed on the decimals: a flip of 0.17 against a long of 0.02 took 0.17,
  // not the binary 0.02 + 0.15.
  return decimal::quantity_sum(closing, opening);
}

// The trades `s` holds, none for a state without trades.
std::vector<Trade>* trades_in(OrderState& s) noexcept {
  return std::visit(
      [](auto& v) -> std::vector<Trade>* {
        if constexpr (requires { v.trades; }) return &v.trades;
        else return nullptr;
      },
      s);
}

// Turns `entry` into a `To` of its own request and time, with `trades`
// (which may be the entry's own).
template <class To>
void become(OrderState& entry, std::vector<Trade>& trades) {
  std::visit(
      [&](auto& v) {
        OrderRequest req = std::move(v.associated_order_param);
        const auto created = v.created_at;
        std::vector<Trade> kept = std::move(trades);
        entry.emplace<To>(std::move(req), created, std::move(kept));
      },
      entry);
}

// Takes `id` off the list of `key`, and the key off the table when its list
// empties.
void remove_stop_entry(StopOrderMap& stops, StopOrderMap::iterator it, const std::string& id, PairBook* book) {
  auto& list = it->second;
  list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& e) { return e.first.str() == id; }),
             list.end());
  if (!list.empty()) return;
  if (book) book->remove_stop_key(it->first);
  stops.erase(it);
}

}  // namespace

void remove_from_stop_orders(StopOrderMap& stops, const std::string& id, PairBook* book) {
  if (book) {
    // The book knows the keys of the orders it saw placed: only those lists
    // are looked at.
    const auto [first, last] = book->stop_ids.equal_range(id);
    if (first != last) {
      for (auto at = first; at != last; ++at) {
        const auto it = stops.find(at->second);
        if (it != stops.end()) remove_stop_entry(stops, it, id, book);
      }
      book->stop_ids.erase(first, last);
      return;
    }
    // A book that knows every key of the table knows every stop order on
    // it: an order it does not list (a limit order) is on none.
    if (book->stop_keys == stops.size()) return;
  }
  for (auto it = stops.begin(); it != stops.end();) remove_stop_entry(stops, it++, id, book);
}

Res<PairTables> find_tables(const CurrencyPair& symbol, LocalTraderState& local, bool has_tx) {
  auto& st = local.state;
  const auto md = st.market.find(symbol);
  if (md == st.market.end())
    return lx_core::err(fail("[Runtime: OrderExecution] Unable to get market data due to unrecognized symbol"));
  if (!has_tx) return lx_core::err(fail("LocalTrader's handle_order_execution must have order_update_tx"));
  const auto pool = local.order_pools.find(symbol);
  if (pool == local.order_pools.end())
    return lx_core::err(
        fail("[Runtime: OrderExecution] Failed to retrieve order pool due to unrecognized symbol."));
  const auto stops = local.stop_orders.find(symbol);
  if (stops == local.stop_orders.end())
    return lx_core::err(fail("[Runtime: OrderExecution] Failed to retrieve stop orders due to unrecognized symbol"));
  const auto pos = st.position.find(symbol);
  if (pos == st.position.end()) return lx_core::err(fail("[LocalTrader] Failed to retrieve Position"));
  const auto trades = st.trades.find(symbol);
  return PairTables{&md->second,
                    &pool->second,
                    &stops->second,
                    &pos->second,
                    synced_book(local.books, symbol, pool->second, stops->second),
                    trades == st.trades.end() ? nullptr : &trades->second,
                    local.marketable ? &(*local.marketable)[symbol] : nullptr,
                    local.entry_legs ? &local.entry_legs->pairs[symbol] : nullptr};
}

Res<Unit> set_filled(UnifiedOrderUpdate& u, double filled, const std::string& id) {
  const auto remain = decimal::sub(u.size, filled);
  if (!remain) return lx_core::err(fail("Cannot compute the remaining quantity of order " + id));
  u.filled_size = filled;
  u.remain_size = *remain;
  u.status = *remain == 0.0 ? OrderStatus::Filled : (filled == 0.0 ? OrderStatus::Triggered : OrderStatus::PartiallyFilled);
  return Unit{};
}

Res<Unit> order_event(UnifiedOrderUpdate& u, const OrderRequest& req, const std::string& id,
                      const std::string& exchange_id, UtcDateTime order_time, UtcDateTime now, double filled,
                      Exchange exchange) {
  u.size = req.quantity;
  auto counted = set_filled(u, filled, id);
  if (!counted) return counted;
  u.symbol = req.currency_pair;
  u.exchange_order_id = exchange_id;
  u.client_order_id = id;
  u.order_type = req.order_type;
  u.price = req.price;
  u.order_time = order_time;
  u.updated_time = now;
  u.side = req.side;
  u.is_reduce_only = req.reduce_only;
  u.is_hedge_mode = req.hedge_mode;
  u.time_in_force = req.time_in_force;
  u.exchange = exchange;
  return Unit{};
}

Res<Unit> send_event(OrderUpdateSender& tx, UnifiedOrderUpdate&& u) {
  auto sent = tx.send(std::move(u));
  if (!sent) return lx_core::err(fail("Failed to send order update: " + sent.error().to_string()));
  return Unit{};
}

void arm_legs(const PairTables& t, const PairLegs::Legs& legs, double quantity, UtcDateTime now) {
  for (const auto* leg : {&legs.take_profit, &legs.stop_loss}) {
    if (!*leg) continue;
    const std::string& id = **leg;
    t.legs->idle.erase(id);
    const auto it = t.pool->find(id);
    if (it == t.pool->end() || strategy::is_filled(it->second)) continue;
    OrderRequest* req = nullptr;
    std::visit(
        [&](auto& v) {
          v.created_at = now;
          req = &v.associated_order_param;
        },
        it->second);
    t.pool->restamp(id, now);
    if (req->quantity != quantity) {
      req->quantity = quantity;
      t.pool->touch(id);
      for (auto& [key, list] : *t.stops)
        for (auto& [cid, stored] : list)
          if (cid.str() == id) stored.quantity = quantity;
    }
    if (t.marketable && req->order_type.kind() == Kind::Limit && crosses(req->side, req->price, t.market->last_price))
      t.marketable->insert(id);
  }
}

namespace {

// What the end of order `id`, having traded `filled`, does to the legs of
// limit entries: a leg leaves its entry; an entry's legs end with it when it
// traded nothing, and work for what it traded otherwise.
Res<Unit> legs_after_end(LocalTraderState& local, const PairTables& t, const std::string& id, double filled,
                         OrderUpdateSender& tx, Exchange exchange) {
  PairLegs& legs = *t.legs;
  if (const auto leg = legs.idle.find(id); leg != legs.idle.end()) {
    if (const auto entry = legs.entries.find(leg->second); entry != legs.entries.end()) {
      auto& [take_profit, stop_loss] = entry->second;
      if (take_profit == id) take_profit.reset();
      if (stop_loss == id) stop_loss.reset();
    }
    legs.idle.erase(leg);
    return Unit{};
  }
  auto node = legs.entries.extract(id);
  if (node.empty()) return Unit{};
  if (filled > 0.0) {
    arm_legs(t, node.mapped(), filled, fill_rules::event_time(local.state, *t.market));
    return Unit{};
  }
  for (const auto* leg : {&node.mapped().take_profit, &node.mapped().stop_loss}) {
    if (!*leg) continue;
    legs.idle.erase(**leg);
    const auto at = t.pool->find(**leg);
    if (at == t.pool->end()) continue;
    auto ended = end_order(local, t, at, tx, exchange);
    if (!ended) return ended;
  }
  return Unit{};
}

}  // namespace

Res<Unit> end_order(LocalTraderState& local, const PairTables& t, OrderPool::iterator it, OrderUpdateSender& tx,
                    Exchange exchange, std::optional<UtcDateTime> order_time) {
  const std::string id = it->first;
  const double filled = filled_of(it->second);
  UnifiedOrderUpdate u;
  auto made = order_event(u, strategy::associated_order_param(it->second), id, t.pool->exchange_id(id),
                          order_time.value_or(strategy::created_at(it->second)),
                          fill_rules::event_time(local.state, *t.market), filled, exchange);
  if (!made) return made;
  u.status = filled > 0.0 ? OrderStatus::PartiallyFilledCancelled : OrderStatus::Cancelled;
  if (const auto average = average_fill_price(it->second)) u.price = *average;
  double& balance = local.state.available_balances.back().value;
  balance = decimal::sum(balance, t.pool->reserved(id));
  if (local.ended_orders) local.ended_orders->record(id, exchange, u.status);
  if (t.book) t.book->remove_order(id, strategy::associated_order_param(it->second));
  t.pool->erase(it);
  balance = decimal::sum(balance, -settle_reserves(*t.pool, t.position->quantity));
  remove_from_stop_orders(*t.stops, id, t.book);
  auto sent = send_event(tx, std::move(u));
  if (!sent || !t.legs || (t.legs->entries.empty() && t.legs->idle.empty())) return sent;
  return legs_after_end(local, t, id, filled, tx, exchange);
}

namespace {

// Takes the filled entry `it` out of the pool; its id moves into `ended`,
// under `market`.
void remember_filled(OrderPool& pool, OrderPool::iterator it, EndedOrders* ended, Exchange market) {
  std::string id = pool.take(it);
  if (ended) ended->record(std::move(id), market, OrderStatus::Filled);
}

}  // namespace

void forget_filled(OrderPool& pool, EndedOrders* ended, PairBook* book, Exchange market) {
  if (book) {
    const std::uint64_t unbooked = g_fills_without_book.load(std::memory_order_relaxed);
    if (book->swept_at == unbooked) {
      for (std::size_t i = 0; i < book->filled_count; ++i) {
        const std::string& id = book->filled[i];
        const auto it = pool.find(id);
        if (it == pool.end() || !strategy::is_filled(it->second)) continue;
        book->remove_order(it->first, strategy::associated_order_param(it->second));
        remember_filled(pool, it, ended, market);
      }
      book->filled_count = 0;
      return;
    }
    book->swept_at = unbooked;
    book->filled_count = 0;
  }
  for (auto it = pool.begin(); it != pool.end();) {
    if (!strategy::is_filled(it->second)) {
      ++it;
      continue;
    }
    if (book) book->remove_order(it->first, strategy::associated_order_param(it->second));
    remember_filled(pool, it++, ended, market);
  }
}

namespace {

// The records of the pair an update is booked on.
struct Booking {
  MarketData* market = nullptr;
  Trade* position = nullptr;
  std::vector<Trade>* history = nullptr;
  UtcDateTime time{};  // when it happens
};

Res<Booking> booking_of(TraderState& state, const UnifiedOrderUpdate& update, const PairTables* tables) {
  Booking b;
  if (tables && tables->trades) {
    // The caller found the pair's tables already.
    b = Booking{tables->market, tables->position, tables->trades};
  } else {
    const auto md = state.market.find(update.symbol);
    if (md == state.market.end())
      return lx_core::err(fail("[Runtime: OrderExecution] Failed to retrieve market data due to unrecognized symbol"));
    const auto pos = state.position.find(update.symbol);
    const auto trades = state.trades.find(update.symbol);
    if (pos == state.position.end() || trades == state.trades.end())
      return lx_core::err(fail("[Runtime: OrderExecution] Failed to retrieve trades due to unrecognized symbol"));
    b = Booking{&md->second, &pos->second, &trades->second};
  }
  b.time = fill_rules::event_time(state, *b.market);
  return b;
}

// Registers a new order: an opening order (one that is not reduce-only and
// trades away from the position or from flat) as such, the others as
// closing. A market-priced order without a price takes the last price.
void book_new_order(TraderState& state, OrderPool& pool, PairBook* book, const UnifiedOrderUpdate& update,
                    const Booking& at) {
  const Kind k = update.order_type.kind();
  double unit = update.price;
  if ((k == Kind::Market || k == Kind::StopMarket) && unit <= 0.0) unit = at.market->last_price;
  const double q = at.position->quantity;
  const bool opening = !update.is_reduce_only && ((update.side == OrderSide::Buy && q >= 0.0) ||
                                                  (update.side == OrderSide::Sell && q <= 0.0));
  OrderRequest req;
  req.currency_pair = update.symbol;
  req.client_order_id = ClientOrderId(update.client_order_id);
  req.order_type = update.order_type;
  req.quantity = update.size;
  req.price = unit;
  req.side = update.side;
  req.reduce_only = opening ? false : update.is_reduce_only;
  req.post_only = false;
  req.hedge_mode = update.is_hedge_mode;
  req.time_in_force = update.time_in_force;
  // Placed now, after the candle the pair's passes read began: that candle
  // fills none of it.
  if (book) book->add_order(update.client_order_id, req, at.time);
  pool.emplace(update.client_order_id,
               opening ? OrderState(std::in_place_type<os::OpenCreated>, std::move(req), at.time)
                       : OrderState(std::in_place_type<os::CloseCreated>, std::move(req), at.time),
               update.exchange_order_id);
  double& available = state.available_balances.back().value;
  available = decimal::sum(available, -settle_reserves(pool, at.position->quantity));
}

// Books what an update of the waiting order `entry` says it filled beyond
// what it had: the position and the balance move, the trade is recorded,
// and the entry becomes filled (or partly filled). What a reduce-only order
// cannot take is not filled: it stays as far as it traded, for its caller
// to end.
Booked book_fill(TraderState& state, OrderPool& pool, PairBook* book, const UnifiedOrderUpdate& update,
                 OrderState& entry, const Booking& at) {
  const bool opening_entry = strategy::is_open(entry);
  const OrderRequest& req = strategy::associated_order_param(entry);
  // A trade joins the entry's own list in place; a state without one
  // gathers them apart until it changes.
  std::vector<Trade> gathered;
  std::vector<Trade>* held = trades_in(entry);
  std::vector<Trade>& own = held ? *held : gathered;
  const double newly = decimal::difference(update.filled_size, filled_of(entry));
  bool complete = update.remain_size == 0.0;
  Booked booked;
  if (newly > 0.0) {
    const double took =
        apply_fill(state, *at.position, req.side, newly, update.price, millis(at.time), req.reduce_only);
    booked.took = took;
    if (took < newly) {
      booked.cut_short = true;
      complete = false;
    }
    if (took > 0.0) {
      Trade t{took, req.side, update.price, millis(at.time), opening_entry ? TradeType::Open : TradeType::Close};
      at.history->push_back(t);
      own.push_back(t);
      LX_DEBUG(kTarget, "[ORDER_POOL] Updated TradeHistory -> " + lx_core::fmt::debug_string(t, true));
    }
  }
  if (complete) {
    if (book) book->note_filled(update.client_order_id);
    else g_fills_without_book.fetch_add(1, std::memory_order_relaxed);
    if (opening_entry) become<os::OpenFilled>(entry, own);
    else become<os::CloseFilled>(entry, own);
  } else if (!held && !own.empty()) {
    if (opening_entry) become<os::OpenPartiallyFilled>(entry, own);
    else become<os::ClosePartiallyFilled>(entry, own);
  }
  pool.touch(update.client_order_id);
  // The position moved: the reserves of the pair's orders follow it.
  if (newly > 0.0) {
    double& available = state.available_balances.back().value;
    available = decimal::sum(available, -settle_reserves(pool, at.position->quantity));
  }
  return booked;
}

}  // namespace

Res<Booked> book_order_update(TraderState& state, OrderPool& pool, PairBook* book, const UnifiedOrderUpdate& update,
                              const PairTables* tables) {
  if (state.available_balances.empty())
    return lx_core::err(fail("Available balance should exist before executing limit orders"));
  auto at = booking_of(state, update, tables);
  if (!at) return lx_core::err(std::move(at).error());
  if (!simulated_type(update.order_type))
    return lx_core::err(fail("Order type " + update.order_type.to_string() + " is not simulated"));
  if (!std::isfinite(update.size) || update.size <= 0.0 || !std::isfinite(update.filled_size) ||
      update.filled_size < 0.0 || !std::isfinite(update.remain_size) || !std::isfinite(update.price))
    return lx_core::err(fail("Order update " + update.client_order_id + " carries invalid quantities or price"));
  const auto it = pool.find(update.client_order_id);
  if (it == pool.end()) {
    book_new_order(state, pool, book, update, *at);
    return Booked{};
  }
  if (strategy::is_filled(it->second))
    return lx_core::err(fail("Order with " + client_id_debug(update.client_order_id) + " has already been filled"));
  return book_fill(state, pool, book, update, it->second, *at);
}

Res<Unit> handle_order_pool_update(TraderState& state, OrderPool& pool, UnifiedOrderUpdate update) {
  auto booked = book_order_update(state, pool, nullptr, update);
  if (!booked) return lx_core::err(std::move(booked).error());
  return Unit{};
}

namespace {

// A new limit order placed at or through the last price takes the market
// (see PairTables::marketable).
void note_marketable(const UnifiedOrderUpdate& fresh, std::set<std::string>* marketable, const MarketData& market) {
  if (!marketable) return;
  if (fresh.order_type.kind() == Kind::Limit && crosses(fresh.side, fresh.price, market.last_price))
    marketable->insert(fresh.client_order_id);
  else if (!marketable->empty())
    marketable->erase(fresh.client_order_id);
}

// The legs of the limit entry `id` when it has just filled, with the
// quantity it traded, taken off the waiting entries; none otherwise.
std::optional<std::pair<PairLegs::Legs, double>> filled_entry_legs(PairLegs* legs, const OrderPool& pool,
                                                                   const std::string& id) {
  if (!legs || legs->entries.empty()) return std::nullopt;
  const auto entry = pool.find(id);
  const auto waiting = legs->entries.find(id);
  if (entry == pool.end() || !strategy::is_filled(entry->second) || waiting == legs->entries.end())
    return std::nullopt;
  std::pair<PairLegs::Legs, double> out{std::move(waiting->second), filled_of(entry->second)};
  legs->entries.erase(waiting);
  return out;
}

}  // namespace

Res<Unit> apply_order_update(UnifiedOrderUpdate&& update, const CurrencyPair& symbol, LocalTraderState& local,
                             OrderPool& pool, const std::shared_ptr<OrderUpdateSender>& order_update_tx,
                             const PairTables* tables, Exchange exchange) {
  PairBook* book = tables ? tables->book : local.books ? &local.books->pairs[symbol] : nullptr;
  // The pair's tables, found when the caller has none at hand.
  std::optional<PairTables> found;
  auto tables_at_hand = [&]() -> Res<const PairTables*> {
    if (tables) return tables;
    if (!found) {
      auto t = find_tables(symbol, local, order_update_tx != nullptr);
      if (!t) return lx_core::err(std::move(t).error());
      found = *t;
    }
    return &*found;
  };
  // Takes the entry `id` off the book as a cancel does.
  auto end_entry = [&](const std::string& id) -> Res<Unit> {
    const auto entry = pool.find(id);
    if (entry == pool.end()) return Unit{};
    auto t = tables_at_hand();
    if (!t) return lx_core::err(std::move(t).error());
    return end_order(local, **t, entry, *order_update_tx, exchange);
  };
  if (update.status == OrderStatus::Cancelled || update.status == OrderStatus::PartiallyFilledCancelled) {
    // An order's end never registers an order: it ends one that is waiting.
    if (!pool.contains(update.client_order_id))
      return lx_core::err(fail("Failed to find order with " + client_id_debug(update.client_order_id) +
                               " in the order pool"));
    return end_entry(update.client_order_id);
  }
  const bool fresh = !pool.contains(update.client_order_id);
  auto booked = book_order_update(local.state, pool, book, update, tables);
  if (!booked) return lx_core::err(std::move(booked).error());
  if (fresh)
    note_marketable(update, tables ? tables->marketable : local.marketable ? &(*local.marketable)[symbol] : nullptr,
                    tables ? *tables->market : local.state.market.at(symbol));
  // The id outlives the update only when the rest of the order ends here.
  const std::string cut_id = booked->cut_short ? update.client_order_id : std::string();
  // A limit entry the update filled sets its legs working.
  const auto armed =
      booked->cut_short
          ? std::nullopt
          : filled_entry_legs(tables ? tables->legs : local.entry_legs ? &local.entry_legs->pairs[symbol] : nullptr,
                              pool, update.client_order_id);
  auto sent = send_event(*order_update_tx, std::move(update));
  if (!sent) return sent;
  if (booked->cut_short) {
    // It reported more than the order could take: the rest ends here.
    auto ended = end_entry(cut_id);
    if (!ended) return ended;
  }
  if (armed) {
    auto t = tables_at_hand();
    if (!t) return lx_core::err(std::move(t).error());
    arm_legs(**t, armed->first, armed->second, fill_rules::event_time(local.state, *(*t)->market));
  }
  auto executed = tables ? run_fill_pass(symbol, local, order_update_tx, exchange, *tables)
                         : run_fill_pass(symbol, local, order_update_tx, exchange);
  if (!executed) return executed;
  forget_filled(pool, local.ended_orders, book, exchange);
  LX_DEBUG(kTarget, "[ORDER_POOL] " + lx_core::fmt::debug_string(local.order_pools));
  return Unit{};
}

}  // namespace orvane::trader::local_trader
