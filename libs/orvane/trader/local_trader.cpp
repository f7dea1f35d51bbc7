#include "orvane/trader/local_trader.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "lx_core/log/log.hpp"
#include "lx_core/utils/deserializer.hpp"
#include "orvane/datasource/topic.hpp"
#include "orvane/trader/common.hpp"
#include "orvane/trader/decimal.hpp"
#include "orvane/trader/fill_rules.hpp"
#include "orvane/trader/local_books.hpp"
#include "orvane/trader/market_rounding.hpp"

namespace orvane::trader::local_trader {

namespace {

constexpr const char* kTarget = "orvane::trader::local_trader";
constexpr Exchange kSimulatedExchange = Exchange::BybitLinear;

namespace os = orvane::strategy::order_state;
using orvane::strategy::Order;
using orvane::strategy::OrderState;
using entities::ClientOrderId;
using entities::Direction;
using entities::OrderRequest;
using entities::OrderSide;
using entities::OrderStatus;
using entities::OrderType;
using entities::TimeInForce;
using entities::UnifiedOrderUpdate;
using Kind = entities::OrderType::Kind;
using lx_core::Error;
using lx_core::Res;
using lx_core::Unit;
using lx_core::utils::time::UtcDateTime;

Error fail(std::string text) { return Error(std::move(text)); }

std::int64_t millis(UtcDateTime t) noexcept { return static_cast<std::int64_t>(t.time_since_epoch().count()); }

bool simulated_type(const OrderType& t) noexcept {
  const Kind k = t.kind();
  return k == Kind::Market || k == Kind::Limit || k == Kind::StopMarket || k == Kind::StopLimit;
}

std::string pair_text(const CurrencyPair& p) { return p.to_string(); }

std::string client_id_debug(const std::string& id) { return ClientOrderId(id).debug_string(); }

// One candle value as a float. Missing: `missing`; unparsable: the parser's
// text, or `unparsable` when given.
using Price = CandleRecord::Price;
Res<double> candle_value(CandleRecord& candle, Price key, const char* missing, const char* unparsable = nullptr) {
  if (!candle.has(key)) return lx_core::err(fail(missing));
  auto v = candle.price(key);
  if (!v) return lx_core::err(fail(unparsable ? unparsable : v.error()));
  return *v;
}

// How much of `qty` on `side` would close the position `held`, and how much
// would open (or grow) one; a reduce-only order never opens.
struct FillSplit {
  double closing = 0.0;
  double opening = 0.0;
};
FillSplit split_fill(double held, OrderSide side, double qty, bool reduce_only) {
  FillSplit s;
  if (held != 0.0 && (held > 0.0) != (side == OrderSide::Buy)) s.closing = std::min(qty, std::fabs(held));
  if (!reduce_only) s.opening = std::max(0.0, exact_sub(qty, s.closing));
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
    const double cost = pos.entry_price * closing;
    const double proceeds = price * closing;
    const double profit = q > 0.0 ? proceeds - cost : cost - proceeds;
    balance += cost + profit;
    next = q > 0.0 ? exact_sub(q, closing) : exact_add(q, closing);
  }
  if (opening > 0.0) {
    balance -= price * opening;
    const double held = std::fabs(next);
    pos.entry_price = held == 0.0 ? price : (pos.entry_price * held + price * opening) / (held + opening);
    next = buy ? exact_add(next, opening) : exact_sub(next, opening);
  }
  pos.quantity = next;
  if (next == 0.0) {
    pos.entry_price = 0.0;
    pos.side = OrderSide::Buy;
  } else {
    pos.side = next > 0.0 ? OrderSide::Buy : OrderSide::Sell;
  }
  pos.entry_time = time;
  return closing + opening;
}

template <class To, class From>
To with_trades(From&& from, std::vector<Trade> trades) {
  return To{std::move(from.associated_order_param), from.created_at, std::move(trades)};
}

std::vector<Trade> trades_of(const OrderState& s) {
  std::vector<Trade> out;
  std::visit(
      [&](const auto& v) {
        if constexpr (requires { v.trades; }) out = v.trades;
      },
      s);
  return out;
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
  }
  for (auto it = stops.begin(); it != stops.end();) remove_stop_entry(stops, it++, id, book);
}

// A reduce-only order that the position cannot take: the position is flat
// or on the order's own side.
bool nothing_to_reduce(const OrderRequest& req, double position) noexcept {
  if (!req.reduce_only) return false;
  return position == 0.0 || (position > 0.0) == (req.side == OrderSide::Buy);
}

// The ways a stop key fires: `below` when the market falls to its trigger
// (a candle's low reaches it), `above` when it rises to it (the high). A key
// with a direction fires that way only; one without fires towards the
// trigger from its entry price (both ways when the two are equal). A NaN
// trigger never fires.
struct StopSides {
  bool below = false;
  bool above = false;
};
StopSides sides_of(const StopKey& k) noexcept {
  if (std::isnan(k.trigger_price)) return {};
  if (k.direction) return {*k.direction == Direction::Down, *k.direction == Direction::Up};
  return {k.trigger_price <= k.entry_price, k.trigger_price >= k.entry_price};
}

// Whether a limit order on `side` at `limit` takes what the market offers at
// `price`: a buy at or above it, a sell at or below it.
bool crosses(OrderSide side, double limit, double price) noexcept {
  return side == OrderSide::Buy ? limit >= price : limit <= price;
}

struct Pending {
  std::string id;
  Order order;
  double filled = 0.0;
  bool alive = true;  // false once removed during the pass
};

void debug_pending(lx_core::fmt::DebugWriter& w, const Pending& p) {
  w.tuple("").field(p.id).field(p.order).field(p.filled).finish();
}

std::string pending_debug(const std::vector<Pending>& pending) {
  lx_core::fmt::DebugWriter w;
  auto l = w.list();
  for (const auto& p : pending) {
    if (p.alive) l.entry_with([&](lx_core::fmt::DebugWriter& d) { debug_pending(d, p); });
  }
  l.finish();
  return w.take();
}

// The event of order `id` at `now`, having filled `filled` of its quantity,
// written into the fresh update `u`:
// Filled when nothing remains, PartiallyFilled when some of it filled,
// Triggered when none did.
// Sets the filled and remaining quantities of `u` (of size `u.size`) and the
// status they give.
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

// The limit entry whose legs are `legs` has traded `quantity` and trades no
// more at `now`: its legs work from the next candle on, for that quantity,
// as orders placed then (a take-profit the market has already passed takes
// the next candle's open, as any marketable limit order).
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
    if (req->quantity != quantity) {
      req->quantity = quantity;
      for (auto& [key, list] : *t.stops)
        for (auto& [cid, stored] : list)
          if (cid.str() == id) stored.quantity = quantity;
    }
    if (t.marketable && req->order_type.kind() == Kind::Limit && crosses(req->side, req->price, t.market->last_price))
      t.marketable->insert(id);
  }
}

Res<Unit> end_order(LocalTraderState& local, const PairTables& t, OrderPool::iterator it, OrderUpdateSender& tx,
                    Exchange exchange);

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

// Takes an order that will not (fully) trade off the book: gives back what
// it reserves (the reserves of the pair's other orders follow), removes its
// stop, remembers how it ended and announces Cancelled, or
// PartiallyFilledCancelled with what it traded, at the average price of its
// fills (unfilled, at its own price). A limit entry's legs follow (see
// legs_after_end).
Res<Unit> end_order(LocalTraderState& local, const PairTables& t, OrderPool::iterator it, OrderUpdateSender& tx,
                    Exchange exchange) {
  const std::string id = it->first;
  const double filled = filled_of(it->second);
  UnifiedOrderUpdate u;
  auto made = order_event(u, strategy::associated_order_param(it->second), id, t.pool->exchange_id(id),
                          strategy::created_at(it->second), fill_rules::event_time(local.state, *t.market), filled,
                          exchange);
  if (!made) return made;
  u.status = filled > 0.0 ? OrderStatus::PartiallyFilledCancelled : OrderStatus::Cancelled;
  if (const auto average = average_fill_price(it->second)) u.price = *average;
  double& balance = local.state.available_balances.back().value;
  balance += t.pool->reserved(id);
  if (local.ended_orders) local.ended_orders->record(id, u.status);
  if (t.book) t.book->remove_order(id, strategy::associated_order_param(it->second));
  t.pool->erase(it);
  balance -= settle_reserves(*t.pool, t.position->quantity);
  remove_from_stop_orders(*t.stops, id, t.book);
  auto sent = send_event(tx, std::move(u));
  if (!sent || !t.legs || (t.legs->entries.empty() && t.legs->idle.empty())) return sent;
  return legs_after_end(local, t, id, filled, tx, exchange);
}

// Fills booked on a pool without its book, process-wide.
std::atomic<std::uint64_t> g_fills_without_book{0};

// Takes the filled entry `it` out of the pool; its id moves into `ended`.
void remember_filled(OrderPool& pool, OrderPool::iterator it, EndedOrders* ended) {
  std::string id = pool.take(it);
  if (ended) ended->record(std::move(id), OrderStatus::Filled);
}

// Drops the filled entries of a pool, remembering them as filled. With a
// book that knows every fill only the listed orders are looked at.
void forget_filled(OrderPool& pool, EndedOrders* ended, PairBook* book) {
  if (book) {
    const std::uint64_t unbooked = g_fills_without_book.load(std::memory_order_relaxed);
    if (book->swept_at == unbooked) {
      for (std::size_t i = 0; i < book->filled_count; ++i) {
        const std::string& id = book->filled[i];
        const auto it = pool.find(id);
        if (it == pool.end() || !strategy::is_filled(it->second)) continue;
        book->remove_order(it->first, strategy::associated_order_param(it->second));
        remember_filled(pool, it, ended);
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
    remember_filled(pool, it++, ended);
  }
}

// What booking one update did: the quantity that took effect, and whether
// the order could not take all of the fill it was given (a reduce-only
// order beyond its position).
struct Booked {
  double took = 0.0;
  bool cut_short = false;
};

Res<Booked> book_order_update(TraderState& state, OrderPool& pool, PairBook* book, const UnifiedOrderUpdate& update,
                              const PairTables* tables = nullptr);

// The book of `symbol` in `books`, brought in line with its tables.
PairBook* synced_book(RestingBooks* books, const CurrencyPair& symbol, const OrderPool& pool,
                      const StopOrderMap& stops) {
  if (!books) return nullptr;
  PairBook& book = books->pairs[symbol];
  if (!book.in_sync(pool, stops)) book.rebuild(pool, stops);
  return &book;
}


// What an execution pass over a pair with an empty pool and stop table
// does: it writes the log lines of a full pass and forgets the fills listed
// since the last clean-up and the marketable orders (none of them can still
// be in the empty pool).
void quiet_pass(const StopOrders& stops, const OrderPools& pools, PairBook* book,
                std::set<std::string>* marketable) {
  if (marketable && !marketable->empty()) marketable->clear();
  if (lx_core::log::enabled(lx_core::log::Level::Debug, kTarget)) {
    LX_DEBUG(kTarget, "[STOP_ORDERS] " + lx_core::fmt::debug_string(stops));
    LX_DEBUG(kTarget, "[PENDING_ORDERS] " + pending_debug({}));
    LX_DEBUG(kTarget, "[ORDER_POOL] " + lx_core::fmt::debug_string(pools));
  }
  if (book) {
    book->swept_at = g_fills_without_book.load(std::memory_order_relaxed);
    book->filled_count = 0;
  }
}

// The execution pass over one pair.
class Pass {
 public:
  Pass(const CurrencyPair& symbol, LocalTraderState& local, const std::shared_ptr<OrderUpdateSender>& tx,
       Exchange exchange)
      : symbol_(symbol), local_(local), tx_(tx), exchange_(exchange) {}

  // The pair's tables, or the error naming the first one missing.
  static Res<PairTables> find_tables(const CurrencyPair& symbol, LocalTraderState& local, bool has_tx) {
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

  Res<Unit> run() {
    auto tables = find_tables(symbol_, local_, tx_ != nullptr);
    if (!tables) return lx_core::err(std::move(tables).error());
    return run(*tables);
  }

  Res<Unit> run(const PairTables& tables) {
    auto& st = local_.state;
    market_ = tables.market;
    pool_ = tables.pool;
    stops_ = tables.stops;
    position_ = tables.position;
    book_ = tables.book;
    marketable_ = tables.marketable;
    legs_ = tables.legs;
    tables_ = &tables;
    if (book_ && !book_->in_sync(*pool_, *stops_)) book_->rebuild(*pool_, *stops_);
    if (st.available_balances.empty())
      return lx_core::err(fail("Available balance should exist before executing limit orders"));
    now_ = fill_rules::event_time(st, *market_);
    // Nothing waits (the usual candle of a backtest): no stop can fire and
    // no order can execute, so only the logging and the clean-up remain.
    if (pool_->empty() && stops_->empty()) {
      quiet_pass(local_.stop_orders, local_.order_pools, book_, marketable_);
      return Unit{};
    }
    if (marketable_ && !marketable_->empty() && market_->candle) take_first_candle();

    LX_DEBUG(kTarget, "[STOP_ORDERS] " + lx_core::fmt::debug_string(local_.stop_orders));

    // Which keys the candle reached depends on the keys alone; firing
    // changes the map, so the reached keys are collected first. Fired stops
    // queue their replacement orders behind the resting orders.
    // With a book and a readable range only the entries the range may reach
    // are tested; the others would not execute. The range is read only when
    // a stop or a limit order waits.
    const bool ranged = book_ && (!stops_->empty() || !book_->buys.empty() || !book_->sells.empty());
    const auto bounds = ranged ? reach_bounds() : std::nullopt;
    const bool use_book = book_ && (!ranged || bounds);
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const auto [low, high] = bounds.value_or(std::pair{kInf, -kInf});  // no range: markets only
    std::vector<std::pair<StopKey, double>> fired;  // with the fill price
    auto test_stop = [&](const StopKey& key) -> Res<Unit> {
      auto reached = stop_fill_price(key);
      if (!reached) return lx_core::err(std::move(reached).error());
      if (*reached) fired.emplace_back(key, **reached);
      return Unit{};
    };
    if (use_book) {
      for (const auto& key : book_->reachable_stops(low, high)) {
        auto tested = test_stop(key);
        if (!tested) return tested;
      }
    } else {
      for (const auto& [key, list] : *stops_) {
        auto tested = test_stop(key);
        if (!tested) return tested;
      }
    }
    // The orders of every reached key fire together, in the order they were
    // placed.
    std::vector<Firing> firing;
    for (const auto& [key, price] : fired) take_fired(key, price, firing);
    if (firing.size() > 1)
      std::stable_sort(firing.begin(), firing.end(),
                       [](const Firing& a, const Firing& b) { return a.rank < b.rank; });
    for (auto& f : firing) {
      auto res = fire(f);
      if (!res) return res;
    }

    LX_DEBUG(kTarget, "[PENDING_ORDERS] " + pending_debug(pending_orders()));
    LX_DEBUG(kTarget, "[ORDER_POOL] " + lx_core::fmt::debug_string(local_.order_pools));
    // Nothing waits: the candle has nothing to reach.
    if (pool_->empty() && stops_->empty()) {
      forget_filled(*pool_, local_.ended_orders, book_);
      return Unit{};
    }

    // The resting orders the candle reached, in pool order. Testing reads
    // the pool in place; the ids are held in the book's scratch space (or in
    // `candidates`), which does not move while `reached` points into it
    // (executions may end pool entries).
    std::vector<std::string> candidates;
    std::vector<const std::string*> own_reached;
    std::vector<const std::string*>& reached = book_ ? book_->reached_scratch : own_reached;
    reached.clear();
    auto test_order = [&](const std::string& id, const OrderState& s) -> Res<bool> {
      if (strategy::is_filled(s)) return false;
      return executable(id, strategy::associated_order_param(s), strategy::created_at(s));
    };
    if (use_book) {
      for (const auto& id : book_->reachable_orders(low, high, *pool_)) {
        const auto entry = pool_->find(id);
        if (entry == pool_->end()) continue;
        auto ready = test_order(id, entry->second);
        if (!ready) return lx_core::err(std::move(ready).error());
        if (*ready) reached.push_back(&id);
      }
    } else {
      candidates.reserve(pool_->size());
      for (const auto& [id, s] : *pool_) {
        auto ready = test_order(id, s);
        if (!ready) return lx_core::err(std::move(ready).error());
        if (!*ready) continue;
        candidates.push_back(id);
        reached.push_back(&candidates.back());
      }
    }
    for (const std::string* reached_id : reached) {
      const std::string& id = *reached_id;
      // An earlier execution may have removed it (a one-cancels-other partner).
      const auto entry = pool_->find(id);
      if (entry == pool_->end() || strategy::is_filled(entry->second)) continue;
      if (!ending_.empty() && ends_later(id)) continue;
      const OrderRequest& req = strategy::associated_order_param(entry->second);
      auto at_open = open_fill(id, req);
      if (!at_open) return lx_core::err(std::move(at_open).error());
      std::optional<OrderRequest> priced;
      if (*at_open) {
        priced = req;
        priced->price = **at_open;
      }
      auto res = execute_pending_order(id, priced ? *priced : req, strategy::created_at(entry->second),
                                       filled_of(entry->second), entry);
      if (!res) return res;
    }
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      if (!pending_[i].alive) continue;
      const auto entry = pool_->find(pending_[i].id);
      if (entry == pool_->end()) continue;
      auto ready = executable(pending_[i].id, pending_[i].order.params, pending_[i].order.created_at);
      if (!ready) return lx_core::err(std::move(ready).error());
      if (!*ready) continue;
      const Pending p = pending_[i];
      pending_[i].alive = false;
      auto res = execute_pending_order(p.id, p.order.params, p.order.created_at, p.filled, entry);
      if (res && !ending_.empty()) res = end_take_profits(&p.id);
      if (!res) return res;
    }
    if (!ending_.empty()) {
      auto ended = end_take_profits(nullptr);
      if (!ended) return ended;
    }

    forget_filled(*pool_, local_.ended_orders, book_);
    return Unit{};
  }

 private:
  // The prices the candle spans, (low, high), or the last price when there
  // is no candle. None when the candle's range cannot be read or is not a
  // number: the pass then tests every entry, as the errors it reports
  // depend on which entries it reads the range for.
  std::optional<std::pair<double, double>> reach_bounds() const {
    if (!market_->candle) {
      const double last = market_->last_price;
      if (std::isnan(last)) return std::nullopt;
      return std::pair{last, last};
    }
    auto& c = market_->candle;
    auto low = candle_value(c, Price::Low, "");
    auto high = candle_value(c, Price::High, "");
    if (!low || !high || std::isnan(*low) || std::isnan(*high)) return std::nullopt;
    return std::pair{*low, *high};
  }

  // The orders this pass may execute: the pool's unfilled orders, then the
  // replacements of fired stops.
  std::vector<Pending> pending_orders() const {
    std::vector<Pending> out;
    for (const auto& [id, s] : *pool_) {
      if (strategy::is_filled(s)) continue;
      out.push_back(Pending{id, Order{strategy::associated_order_param(s), strategy::created_at(s)}, filled_of(s)});
    }
    for (const auto& p : pending_)
      if (p.alive) out.push_back(p);
    return out;
  }

  void drop_pending(const std::string& id) {
    for (auto& p : pending_)
      if (p.id == id) p.alive = false;
  }

  // The candle's open, read once per pass; none when the candle has none.
  Res<std::optional<double>> candle_open() {
    if (!open_) {
      auto& c = market_->candle;
      if (!c.has(Price::Open)) {
        open_.emplace();
      } else {
        auto v = candle_value(c, Price::Open, "");
        if (!v) return lx_core::err(std::move(v).error());
        open_.emplace(*v);
      }
    }
    return *open_;
  }

  // Whether the candle reached the trigger of the key, and the price a fired
  // stop-market order fills at. A stop that fires below (see sides_of) fires
  // when the low reaches the trigger, one that fires above when the high
  // does. A candle that opens beyond the trigger (the market gapped past it)
  // fills at its open, the first price offered; otherwise the fill is at the
  // trigger. Without a candle the last price is held against the trigger.
  Res<std::optional<double>> stop_fill_price(const StopKey& key) {
    const double trigger = key.trigger_price;
    const StopSides sides = sides_of(key);
    if (market_->candle) {
      auto& c = market_->candle;
      if (sides.below) {
        auto low = candle_value(c, Price::Low, "failed to retrieve data from candle data");
        if (!low) return lx_core::err(std::move(low).error());
        if (*low <= trigger) {
          auto o = candle_open();
          if (!o) return lx_core::err(std::move(o).error());
          return std::optional<double>(*o && **o < trigger ? **o : trigger);
        }
      }
      if (sides.above) {
        auto high = candle_value(c, Price::High, "failed to retrieve data from candle data");
        if (!high) return lx_core::err(std::move(high).error());
        if (*high >= trigger) {
          auto o = candle_open();
          if (!o) return lx_core::err(std::move(o).error());
          return std::optional<double>(*o && **o > trigger ? **o : trigger);
        }
      }
      return std::optional<double>();
    }
    const double last = market_->last_price;
    if ((sides.above && last >= trigger) || (sides.below && last <= trigger)) return std::optional<double>(trigger);
    return std::optional<double>();
  }

  // Moves the marketable limit orders placed before this candle (see
  // PairTables::marketable) to the ones this pass tests at the open; from
  // the next candle on they rest like any limit order.
  void take_first_candle() {
    for (auto it = marketable_->begin(); it != marketable_->end();) {
      const auto entry = pool_->find(*it);
      if (entry != pool_->end() && !tests(strategy::created_at(entry->second))) {
        ++it;
        continue;
      }
      if (entry != pool_->end()) first_candle_.insert(*it);
      it = marketable_->erase(it);
    }
  }

  // The open of the candle, when order `id` is a marketable limit order on
  // its first candle and the open is within its limit: what it fills at.
  Res<std::optional<double>> open_fill(const std::string& id, const OrderRequest& req) {
    if (first_candle_.empty() || req.order_type.kind() != Kind::Limit || !first_candle_.contains(id))
      return std::optional<double>();
    auto o = candle_open();
    if (!o) return lx_core::err(std::move(o).error());
    if (*o && crosses(req.side, req.price, **o)) return *o;
    return std::optional<double>();
  }

  // Whether the candle of this pass may fill, fire or price an order placed
  // at `placed` (see fill_rules); the candle's span is read once per pass.
  bool tests(UtcDateTime placed) {
    if (!span_) span_ = fill_rules::span_of(*market_);
    return fill_rules::tests(placed, *span_);
  }

  // Ends order `id` unfilled (or partly filled), if it is still in the pool.
  Res<Unit> end(const std::string& id) {
    drop_pending(id);
    const auto it = pool_->find(id);
    if (it == pool_->end()) return Unit{};
    return end_order(local_, *tables_, it, *tx_, exchange_);
  }

  // A stop order that fires on this candle, at `price`.
  struct Firing {
    std::uint64_t rank = 0;  // placement order
    ClientOrderId cid;
    OrderRequest stored;
    double price = 0.0;
  };

  // Takes the orders of a reached stop key that were placed before this
  // candle off the key, into `out`; later ones keep waiting, cancelled ones
  // are dropped.
  void take_fired(const StopKey& key, double price, std::vector<Firing>& out) {
    const auto it = stops_->find(key);
    if (it == stops_->end()) return;
    StopOrderList waiting;
    bool any = false;
    for (auto& e : it->second) {
      const auto entry = pool_->find(e.first.str());
      if (entry != pool_->end() &&
          (!tests(strategy::created_at(entry->second)) || (legs_ && legs_->is_idle(entry->first)))) {
        waiting.push_back(std::move(e));
        continue;
      }
      if (book_) book_->forget_stop_entry(e.first.str(), key);
      if (entry == pool_->end()) continue;  // cancelled or removed
      any = true;
      out.push_back(Firing{pool_->sequence(entry->first), std::move(e.first), std::move(e.second), price});
    }
    if (waiting.empty()) {
      if (book_) book_->remove_stop_key(key);
      stops_->erase(it);
    } else {
      it->second = std::move(waiting);
    }
    if (any)
      LX_DEBUG(kTarget, "[COMPLETE_STOP_ORDER] Completed stop orders at entry price " +
                            lx_core::fmt::debug_string(key.entry_price) + " and trigger price " +
                            lx_core::fmt::debug_string(key.trigger_price));
  }

  // Fires one order: it reports Triggered; a stop-market order then fills at
  // the price it fired at, a stop-limit order rests as a limit order.
  Res<Unit> fire(Firing& f) {
    const std::string id = f.cid.str();
    const auto entry = pool_->find(id);
    if (entry == pool_->end()) return Unit{};  // removed by an earlier firing
    OrderRequest request = std::move(f.stored);
    request.client_order_id = std::move(f.cid);
    LX_DEBUG(kTarget, "[STOP_ORDER_EXECUTION] Executing stop order " + lx_core::fmt::debug_string(request));

    // The one-cancels-other partner (take-profit) of this stop goes once the
    // stop has been reported: after its end, its Triggered as a limit, or the
    // fill of its market order later in the pass.
    const auto tp = partner_of(id, false);

    // A reduce-only stop whose position is gone has nothing to close: it
    // fired all the same, and reports so before it ends.
    if (nothing_to_reduce(strategy::associated_order_param(entry->second), position_->quantity)) {
      UnifiedOrderUpdate u;
      auto made = order_event(u, strategy::associated_order_param(entry->second), id, pool_->exchange_id(id),
                              now_, now_, filled_of(entry->second), exchange_);
      if (!made) return made;
      if (request.order_type.kind() == Kind::StopMarket) {
        u.order_type = OrderType(Kind::Market);
        u.price = f.price;
      } else {
        u.order_type = OrderType(Kind::Limit);
      }
      auto ended = send_event(*tx_, std::move(u));
      if (ended) ended = end(id);
      if (ended && tp) ended = end(*tp);
      return ended;
    }

    if (request.order_type.kind() == Kind::StopLimit) {
      // From now on it rests as a limit order at its own price.
      if (book_) book_->remove_order(id, strategy::associated_order_param(entry->second));
      std::visit(
          [&](auto& v) {
            v.associated_order_param.order_type = OrderType(Kind::Limit);
            v.created_at = now_;
          },
          entry->second);
      if (book_) book_->add_order(id, strategy::associated_order_param(entry->second));
      // Its limit already crossed by the price it fired at: it takes what
      // the next candle offers first.
      if (marketable_ && crosses(request.side, request.price, f.price)) marketable_->insert(id);
      drop_pending(id);
      // Announced Triggered as the limit it now is; booking it fills nothing,
      // and its fill comes from a later candle.
      auto res = emit_fill_update(strategy::associated_order_param(entry->second), now_, filled_of(entry->second));
      if (res && tp) res = end(*tp);
      return res;
    }
    Order replacement{request, now_};
    replacement.params.order_type = OrderType(Kind::Market);
    replacement.params.price = f.price;
    const double filled = filled_of(entry->second);
    auto res = emit_fill_update(replacement.params, replacement.created_at, filled);
    if (!res) return res;
    drop_pending(id);
    pending_.push_back(Pending{id, std::move(replacement), filled});
    if (tp) ending_.emplace_back(id, *tp);
    return Unit{};
  }

  // Ends the take-profits whose stop-loss `stop_loss` fired on this candle
  // (all of them when none is named).
  Res<Unit> end_take_profits(const std::string* stop_loss) {
    for (std::size_t i = 0; i < ending_.size();) {
      if (stop_loss && ending_[i].first != *stop_loss) {
        ++i;
        continue;
      }
      const std::string tp = std::move(ending_[i].second);
      ending_.erase(ending_.begin() + static_cast<std::ptrdiff_t>(i));
      auto ended = end(tp);
      if (!ended) return ended;
    }
    return Unit{};
  }

  // Whether `id` is a take-profit whose stop-loss fired on this candle: it
  // fills nothing and ends after that stop-loss's fill.
  bool ends_later(const std::string& id) const {
    return std::any_of(ending_.begin(), ending_.end(), [&](const auto& e) { return e.second == id; });
  }

  Res<bool> executable(const std::string& id, const OrderRequest& req, UtcDateTime created_at) {
    if (legs_ && legs_->is_idle(id)) return false;
    switch (req.order_type.kind()) {
      case Kind::Market:
        return true;
      case Kind::Limit: {
        const double price = req.price;
        if (!market_->candle) return price == market_->last_price;
        // Only the prices that came after the order.
        if (!tests(created_at)) return false;
        auto at_open = open_fill(id, req);
        if (!at_open) return lx_core::err(std::move(at_open).error());
        if (*at_open) return true;
        // The candle's range is read once per pass.
        if (!range_) {
          auto& c = market_->candle;
          auto low =
              candle_value(c, Price::Low, "failed to retrieve data from candle data", "Received unparseable data");
          if (!low) return lx_core::err(std::move(low).error());
          auto high =
              candle_value(c, Price::High, "failed to retrieve data from candle data", "Received unparseable data");
          if (!high) return lx_core::err(std::move(high).error());
          range_ = std::pair{*low, *high};
        }
        return req.side == OrderSide::Buy ? range_->first <= price : range_->second >= price;
      }
      default:
        return false;
    }
  }

  // Executes order `id` (its pool entry `entry`) as `order`, placed at
  // `created_at`, of which `filled` has filled. `order` may be the entry's
  // own request.
  Res<Unit> execute_pending_order(const std::string& id, const OrderRequest& order, UtcDateTime created_at,
                                  double filled, OrderPool::iterator entry) {
    const double remaining = exact_sub(order.quantity, filled);
    LX_DEBUG(kTarget, "[EXECUTION] remaining_qty: " + lx_core::fmt::debug_string(remaining));
    LX_DEBUG(kTarget, "[EXECUTION] quantitied: " + lx_core::fmt::debug_string(remaining));

    if (strategy::is_open(entry->second)) return emit_fill_update(order, created_at, exact_add(filled, remaining));

    const auto& req = strategy::associated_order_param(entry->second);
    // A take-profit that executes takes its stop-loss with it.
    const auto sl = req.reduce_only && req.order_type.kind() == Kind::Limit ? partner_of(id, true)
                                                                           : std::optional<std::string>();
    // Nothing left to close: the order ends without a fill and nothing is
    // credited. The pair's other orders stay.
    auto res = nothing_to_reduce(req, position_->quantity)
                   ? end(id)
                   : emit_fill_update(order, created_at, exact_add(filled, remaining));
    if (!res || !sl) return res;
    return end(*sl);
  }

  // The other order of the take-profit / stop-loss pair `id` belongs to;
  // `id` is the take-profit when `of_take_profit`, else the stop-loss.
  std::optional<std::string> partner_of(const std::string& id, bool of_take_profit) const {
    for (const auto& [tp, sl] : local_.associated_orders) {
      const auto& self = of_take_profit ? tp : sl;
      if (!self || self->str() != id) continue;
      const auto& other = of_take_profit ? sl : tp;
      return other ? std::optional<std::string>(other->str()) : std::nullopt;
    }
    return std::nullopt;
  }

  // Books a fill that brings the order's filled quantity to `filled` and
  // reports it. An order that could not take all of it reports what it did
  // trade, then its end.
  Res<Unit> emit_fill_update(const OrderRequest& req, UtcDateTime created_at, double filled) {
    if (!req.client_order_id) return lx_core::err(fail("An order will always have a ClientOrderId"));
    UnifiedOrderUpdate u;
    auto made = order_event(u, req, req.client_order_id->str(), pool_->exchange_id(req.client_order_id->str()),
                            created_at, now_, filled, exchange_);
    if (!made) return made;
    // `req` may be the pool entry's own request, which booking replaces: from
    // here on the update's copies serve.
    auto booked = book_order_update(local_.state, *pool_, book_, u, tables_);
    if (!booked) return lx_core::err(std::move(booked).error());
    if (!booked->cut_short) {
      if (!legs_ || legs_->entries.empty() || u.status != OrderStatus::Filled) return send_event(*tx_, std::move(u));
      // A limit entry that filled sets its legs working.
      auto entry_legs = legs_->entries.extract(u.client_order_id);
      const double size = u.size;
      auto sent = send_event(*tx_, std::move(u));
      if (!sent || entry_legs.empty()) return sent;
      arm_legs(*tables_, entry_legs.mapped(), size, now_);
      return Unit{};
    }

    const std::string& id = u.client_order_id;
    const auto entry = pool_->find(id);
    if (entry == pool_->end()) return lx_core::err(fail("Order should exist in the order pool"));
    if (booked->took > 0.0) {
      UnifiedOrderUpdate traded = u;
      auto made_traded = set_filled(traded, filled_of(entry->second), id);
      if (!made_traded) return made_traded;
      if (const auto average = average_fill_price(entry->second)) traded.price = *average;
      auto sent = send_event(*tx_, std::move(traded));
      if (!sent) return sent;
    }
    return end(id);
  }

  const CurrencyPair& symbol_;
  LocalTraderState& local_;
  const std::shared_ptr<OrderUpdateSender>& tx_;
  Exchange exchange_;
  MarketData* market_ = nullptr;
  OrderPool* pool_ = nullptr;
  StopOrderMap* stops_ = nullptr;
  Trade* position_ = nullptr;
  PairBook* book_ = nullptr;
  std::set<std::string>* marketable_ = nullptr;
  PairLegs* legs_ = nullptr;
  const PairTables* tables_ = nullptr;
  UtcDateTime now_{};
  std::vector<Pending> pending_;  // replacements of fired stops
  // (stop-loss, take-profit): the take-profits of the stop-losses that fired
  // on this candle, to end after their fills.
  std::vector<std::pair<std::string, std::string>> ending_;
  std::optional<std::pair<double, double>> range_;  // (low, high) of the candle
  std::optional<std::optional<double>> open_;        // the candle's open, once read
  std::optional<fill_rules::CandleSpan> span_;       // when the candle began and closed, once read
  std::set<std::string> first_candle_;               // marketable limits on their first candle
};

}  // namespace

// ---------------------------------------------------------------------------
// Order-pool bookkeeping

namespace {

Res<Booked> book_order_update(TraderState& state, OrderPool& pool, PairBook* book, const UnifiedOrderUpdate& update,
                              const PairTables* tables) {
  if (state.available_balances.empty())
    return lx_core::err(fail("Available balance should exist before executing limit orders"));
  MarketData* market = nullptr;
  Trade* position = nullptr;
  std::vector<Trade>* history = nullptr;
  if (tables && tables->trades) {
    // The caller found the pair's tables already.
    market = tables->market;
    position = tables->position;
    history = tables->trades;
  } else {
    const auto md = state.market.find(update.symbol);
    if (md == state.market.end())
      return lx_core::err(fail("[Runtime: OrderExecution] Failed to retrieve market data due to unrecognized symbol"));
    const auto pos = state.position.find(update.symbol);
    const auto trades = state.trades.find(update.symbol);
    if (pos == state.position.end() || trades == state.trades.end())
      return lx_core::err(fail("[Runtime: OrderExecution] Failed to retrieve trades due to unrecognized symbol"));
    market = &md->second;
    position = &pos->second;
    history = &trades->second;
  }
  if (!simulated_type(update.order_type))
    return lx_core::err(fail("Order type " + update.order_type.to_string() + " is not simulated"));
  if (!std::isfinite(update.size) || update.size <= 0.0 || !std::isfinite(update.filled_size) ||
      update.filled_size < 0.0 || !std::isfinite(update.remain_size) || !std::isfinite(update.price))
    return lx_core::err(fail("Order update " + update.client_order_id + " carries invalid quantities or price"));
  const UtcDateTime market_time = fill_rules::event_time(state, *market);

  const auto it = pool.find(update.client_order_id);
  if (it == pool.end()) {
    // A new order. Market-priced orders without a price take the last price.
    const Kind k = update.order_type.kind();
    double unit = update.price;
    if ((k == Kind::Market || k == Kind::StopMarket) && unit <= 0.0) unit = market->last_price;
    const double q = position->quantity;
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
    if (book) book->add_order(update.client_order_id, req);
    if (opening)
      pool.emplace(update.client_order_id, os::OpenCreated{std::move(req), market_time}, update.exchange_order_id);
    else
      pool.emplace(update.client_order_id, os::CloseCreated{std::move(req), market_time}, update.exchange_order_id);
    state.available_balances.back().value -= settle_reserves(pool, position->quantity);
    return Booked{};
  }

  OrderState& entry = it->second;
  if (strategy::is_filled(entry))
    return lx_core::err(fail("Order with " + client_id_debug(update.client_order_id) + " has already been filled"));
  const bool opening_entry = strategy::is_open(entry);
  const OrderRequest& req = strategy::associated_order_param(entry);
  std::vector<Trade> own = trades_of(entry);
  const double newly = exact_sub(update.filled_size, filled_of(entry));
  bool complete = update.remain_size == 0.0;
  Booked booked;
  if (newly > 0.0) {
    const double took =
        apply_fill(state, *position, req.side, newly, update.price, millis(market_time), req.reduce_only);
    booked.took = took;
    // What it could not take is not filled: the order stays as far as it
    // traded, for its caller to end.
    if (took < newly) {
      booked.cut_short = true;
      complete = false;
    }
    if (took > 0.0) {
      Trade t{took, req.side, update.price, millis(market_time), opening_entry ? TradeType::Open : TradeType::Close};
      history->push_back(t);
      own.push_back(t);
      LX_DEBUG(kTarget, "[ORDER_POOL] Updated TradeHistory -> " + lx_core::fmt::debug_string(t, true));
    }
  }
  if (complete) {
    if (book) book->note_filled(update.client_order_id);
    else g_fills_without_book.fetch_add(1, std::memory_order_relaxed);
    if (opening_entry)
      entry = std::visit([&](auto& v) -> OrderState { return with_trades<os::OpenFilled>(v, std::move(own)); }, entry);
    else
      entry = std::visit([&](auto& v) -> OrderState { return with_trades<os::CloseFilled>(v, std::move(own)); }, entry);
  } else if (!own.empty()) {
    if (opening_entry)
      entry = std::visit(
          [&](auto& v) -> OrderState { return with_trades<os::OpenPartiallyFilled>(v, std::move(own)); }, entry);
    else
      entry = std::visit(
          [&](auto& v) -> OrderState { return with_trades<os::ClosePartiallyFilled>(v, std::move(own)); }, entry);
  }
  // The position moved: the reserves of the pair's orders follow it.
  if (newly > 0.0) state.available_balances.back().value -= settle_reserves(pool, position->quantity);
  return booked;
}

}  // namespace

Res<Unit> handle_order_pool_update(TraderState& state, OrderPool& pool, UnifiedOrderUpdate update) {
  auto booked = book_order_update(state, pool, nullptr, update);
  if (!booked) return lx_core::err(std::move(booked).error());
  return Unit{};
}

// ---------------------------------------------------------------------------
// The price-ordered books

namespace {

enum class Shelf { Buys, Sells, Markets, Others };

Shelf shelf_of(const OrderRequest& req) noexcept {
  switch (req.order_type.kind()) {
    case Kind::Market:
      return Shelf::Markets;
    case Kind::Limit:
      if (std::isnan(req.price)) return Shelf::Others;  // no range reaches it
      return req.side == OrderSide::Buy ? Shelf::Buys : Shelf::Sells;
    default:
      return Shelf::Others;
  }
}

}  // namespace

bool PairBook::in_sync(const OrderPool& pool, const StopOrderMap& stops) const noexcept {
  return buys.size() + sells.size() + markets.size() + others.size() == pool.size() && stop_keys == stops.size();
}

void PairBook::rebuild(const OrderPool& pool, const StopOrderMap& stops) {
  *this = PairBook{};  // and the next clean-up sweeps the whole pool
  for (const auto& [id, s] : pool) add_order(id, strategy::associated_order_param(s));
  for (const auto& [key, list] : stops) {
    add_stop_key(key);
    for (const auto& e : list) stop_ids.emplace(e.first.str(), key);
  }
}

void PairBook::note_filled(const std::string& id) {
  if (filled_count < filled.size()) filled[filled_count] = id;
  else filled.push_back(id);
  ++filled_count;
}

void PairBook::add_order(const std::string& id, const OrderRequest& req) {
  switch (shelf_of(req)) {
    case Shelf::Buys:
      buys.emplace(req.price, id);
      break;
    case Shelf::Sells:
      sells.emplace(req.price, id);
      break;
    case Shelf::Markets:
      markets.insert(id);
      break;
    case Shelf::Others:
      others.insert(id);
      break;
  }
}

void PairBook::remove_order(const std::string& id, const OrderRequest& req) {
  switch (shelf_of(req)) {
    case Shelf::Buys:
      buys.erase(Priced{req.price, id});
      break;
    case Shelf::Sells:
      sells.erase(Priced{req.price, id});
      break;
    case Shelf::Markets:
      markets.erase(id);
      break;
    case Shelf::Others:
      others.erase(id);
      break;
  }
}

void PairBook::add_stop_key(const StopKey& key) {
  ++stop_keys;
  const StopSides sides = sides_of(key);
  if (sides.below) below.emplace(key.trigger_price, key);
  if (sides.above) above.emplace(key.trigger_price, key);
}

void PairBook::forget_stop_entry(const std::string& id, const StopKey& key) {
  const auto [first, last] = stop_ids.equal_range(id);
  for (auto it = first; it != last; ++it) {
    if (it->second == key) {
      stop_ids.erase(it);
      return;
    }
  }
}

void PairBook::remove_stop_key(const StopKey& key) {
  if (stop_keys > 0) --stop_keys;
  const StopSides sides = sides_of(key);
  if (sides.below) below.erase({key.trigger_price, key});
  if (sides.above) above.erase({key.trigger_price, key});
}

std::span<const std::string> PairBook::reachable_orders(double low, double high, const OrderPool& pool) {
  // Assigning over the ids of an earlier call reuses their buffers.
  std::size_t count = 0;
  auto put = [&](const std::string& id) {
    if (count < id_scratch.size()) id_scratch[count] = id;
    else id_scratch.push_back(id);
    ++count;
  };
  for (const auto& id : markets) put(id);
  // Buys priced at or above the low, sells at or below the high.
  for (auto it = buys.lower_bound(Priced{low, std::string()}); it != buys.end(); ++it) put(it->second);
  for (auto it = sells.begin(); it != sells.end() && it->first <= high; ++it) put(it->second);
  const auto out = std::span<std::string>(id_scratch).first(count);
  if (count > 1) {
    // In placement order: the ranks are read once, then the ids follow them.
    rank_scratch.clear();
    for (std::size_t i = 0; i < count; ++i) rank_scratch.emplace_back(pool.sequence(out[i]), i);
    std::sort(rank_scratch.begin(), rank_scratch.end());
    order_scratch.resize(count);
    for (std::size_t i = 0; i < count; ++i) order_scratch[i] = std::move(out[rank_scratch[i].second]);
    for (std::size_t i = 0; i < count; ++i) out[i].swap(order_scratch[i]);
  }
  return out;
}

std::vector<StopKey> PairBook::reachable_stops(double low, double high) const {
  std::vector<StopKey> out;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  for (auto it = below.lower_bound({low, StopKey{-kInf, -kInf, std::nullopt}}); it != below.end(); ++it)
    out.push_back(it->second);
  for (auto it = above.begin(); it != above.end() && it->first <= high; ++it) {
    const StopKey& k = it->second;
    // A key without a direction whose trigger equals its entry is on both sides.
    if (!(sides_of(k).below && k.trigger_price >= low)) out.push_back(k);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---------------------------------------------------------------------------
// LocalTrader

LocalTrader::LocalTrader() {
  auto [tx, rx] = broadcast_channel<UnifiedOrderUpdate>(kChannelCapacity);
  order_update_tx_ = std::make_shared<OrderUpdateSender>(std::move(tx));
  order_update_rx_ = std::move(rx);
  order_update_rx_.only_subscribes();
  // The sender is dropped at once: the active-order channel is closed.
  auto active = broadcast_channel<std::vector<ActiveOrder>>(kChannelCapacity);
  active_order_interval_rx_ = std::move(active.second);
  active_order_interval_rx_.only_subscribes();
}

Res<std::unique_ptr<LocalTrader>> LocalTrader::create(LocalTraderParams params) {
  if (!params.start_date) return lx_core::err(fail("Backtest must have start_date"));
  if (!std::isfinite(params.initial_capital) || params.initial_capital < 0.0)
    return lx_core::err(fail("Invalid initial capital: " + lx_core::fmt::debug_string(params.initial_capital)));
  // Each topic's pair, and its market when the topic names one the trader knows.
  std::vector<std::pair<CurrencyPair, std::optional<Exchange>>> pairs;
  for (const auto& topic : params.candle_topics) {
    std::vector<std::string_view> pieces;
    std::string_view rest = std::string_view(topic).substr(0, topic.find('|'));
    while (true) {
      const auto dash = rest.find('-');
      pieces.push_back(rest.substr(0, dash));
      if (dash == std::string_view::npos) break;
      rest.remove_prefix(dash + 1);
    }
    if (pieces.size() < 3) return lx_core::err(fail("Invalid candle topic: " + topic));
    auto pair = CurrencyPair::construct(pieces[2], {U'/'});
    if (!pair || pair->base.empty() || pair->quote.empty())
      return lx_core::err(fail("Invalid candle topic: " + topic));
    pairs.emplace_back(std::move(pair).value(),
                       pieces.size() > 3 ? datasource::candle_topic_exchange(pieces[3]) : std::nullopt);
  }

  std::unique_ptr<LocalTrader> t(new LocalTrader());
  const UtcDateTime start = *params.start_date;
  // The generated client order ids are a function of the run (see place_on).
  t->state_.bot_id = boost::uuids::uuid{};
  // The first market named for each pair.
  std::unordered_map<CurrencyPair, Exchange> first_market;
  for (auto& [pair, market] : pairs) {
    if (market) {
      t->pair_markets_.try_emplace(pair, *market);
      const auto [first, fresh] = first_market.try_emplace(pair, *market);
      if (!fresh && first->second != *market) {
        // A further market of the pair: books of its own.
        PairMarkets& markets = t->markets_[pair];
        markets.first = first->second;
        const bool known = std::any_of(markets.further.begin(), markets.further.end(),
                                       [&](const auto& b) { return b->exchange == *market; });
        if (!known) markets.further.push_back(std::make_unique<MarketBooks>(*market, start));
      }
    }
    if (std::find(t->state_.symbols.begin(), t->state_.symbols.end(), pair) != t->state_.symbols.end()) continue;
    t->state_.symbols.push_back(pair);
    t->state_.market[pair] = MarketData::blank(start);
    auto& trades = t->state_.trades[pair];
    trades.reserve(kTradeReserve);
    t->state_.position[pair] = Trade{0.0, OrderSide::Buy, 0.0, 0, TradeType::Open};
    t->order_pools_[pair];
    t->stop_orders_[pair];
    t->performance_.trades[pair];
  }
  t->state_.available_balances.push_back(ValueWithTime{params.initial_capital, start});
  return t;
}

MarketBooks::MarketBooks(Exchange exchange_, UtcDateTime start)
    : exchange(exchange_),
      market(MarketData::blank(start)),
      position{0.0, OrderSide::Buy, 0.0, 0, TradeType::Open},
      tables{&market, &pool, &stops, &position, &book, &trades, &marketable, &legs} {}

void debug_fmt(lx_core::fmt::DebugWriter& w, const MarketBooks& b) {
  w.struct_("MarketBooks")
      .field("exchange", b.exchange)
      .field("market", b.market)
      .field("position", b.position)
      .field("trades", b.trades)
      .field("order_pool", b.pool)
      .field("stop_orders", b.stops)
      .finish();
}

void LocalTrader::set_symbol_info(SymbolInfoMap info) {
  state_.symbol_info = std::make_shared<const SymbolInfoMap>(std::move(info));
}

LocalTraderState LocalTrader::local_states() {
  return LocalTraderState{order_pools_,       stop_orders_,   state_,  performance_, associated_orders_,
                          &ended_orders_,     &books_,        &marketable_, &entry_legs_};
}

// Asking a local trader for exchange-side state is a programming error: it is
// logged and answered with no state (null) rather than ending the process.
ActiveOrders LocalTrader::get_active_orders() {
  LX_ERROR(kTarget, "No Active Orders in LocalTrader");
  return nullptr;
}

LiveState LocalTrader::live_state() {
  LX_ERROR(kTarget, "Local Trader requires managed position, trades and market data.");
  return nullptr;
}

std::string LocalTrader::debug_string(bool pretty) const {
  lx_core::fmt::DebugWriter w(pretty);
  auto s = w.struct_("LocalTrader");
  s.field_with("order_update_tx", [](lx_core::fmt::DebugWriter& d) { d.write("Sender { .. }"); })
      .field_with("order_update_rx", [](lx_core::fmt::DebugWriter& d) { d.write("Receiver { .. }"); })
      .field_with("active_order_interval_rx", [](lx_core::fmt::DebugWriter& d) { d.write("Receiver { .. }"); })
      .field("state", state_)
      .field("stop_orders", stop_orders_)
      .field("order_pools", order_pools_)
      .field("performance", performance_)
      .field("associated_orders", associated_orders_);
  if (!markets_.empty()) {
    // The further markets of the pairs traded on several, by pair.
    s.field_with("further_markets", [&](lx_core::fmt::DebugWriter& d) {
      auto m = d.map();
      for (const auto& pair : state_.symbols) {
        const auto it = markets_.find(pair);
        if (it == markets_.end()) continue;
        m.entry_with([&](lx_core::fmt::DebugWriter& k) { k.value(pair); },
                     [&](lx_core::fmt::DebugWriter& v) {
                       auto l = v.list();
                       for (const auto& b : it->second.further) l.entry(*b);
                       l.finish();
                     });
      }
      m.finish();
    });
  }
  s.finish();
  return w.take();
}

namespace {

// Registers a verified update of `symbol`'s order in its pool, broadcasts it
// and runs an execution pass over the pair (on `tables` when the caller has
// them).
Res<Unit> apply_order_update(UnifiedOrderUpdate&& update, const CurrencyPair& symbol, LocalTraderState& local,
                             OrderPool& pool, const std::shared_ptr<OrderUpdateSender>& order_update_tx,
                             const PairTables* tables, Exchange exchange) {
  PairBook* book = tables ? tables->book : local.books ? &local.books->pairs[symbol] : nullptr;
  // The pair's tables, found when the caller has none at hand.
  std::optional<PairTables> found;
  auto tables_at_hand = [&]() -> Res<const PairTables*> {
    if (tables) return tables;
    if (!found) {
      auto t = Pass::find_tables(symbol, local, order_update_tx != nullptr);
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
  if (fresh) {
    // A limit order placed at or through the last price takes the market.
    std::set<std::string>* marketable =
        tables ? tables->marketable : local.marketable ? &(*local.marketable)[symbol] : nullptr;
    const MarketData* market = tables ? tables->market : &local.state.market.at(symbol);
    if (marketable) {
      if (update.order_type.kind() == Kind::Limit && crosses(update.side, update.price, market->last_price))
        marketable->insert(update.client_order_id);
      else if (!marketable->empty())
        marketable->erase(update.client_order_id);
    }
  }
  // The id outlives the update only when the rest of the order ends here.
  const std::string cut_id = booked->cut_short ? update.client_order_id : std::string();
  // A limit entry the update filled sets its legs working.
  PairLegs* legs = tables ? tables->legs : local.entry_legs ? &local.entry_legs->pairs[symbol] : nullptr;
  std::optional<PairLegs::Legs> armed;
  double armed_quantity = 0.0;
  if (legs && !legs->entries.empty() && !booked->cut_short) {
    const auto entry = pool.find(update.client_order_id);
    const auto waiting = legs->entries.find(update.client_order_id);
    if (entry != pool.end() && strategy::is_filled(entry->second) && waiting != legs->entries.end()) {
      armed = std::move(waiting->second);
      armed_quantity = filled_of(entry->second);
      legs->entries.erase(waiting);
    }
  }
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
    arm_legs(**t, *armed, armed_quantity, fill_rules::event_time(local.state, *(*t)->market));
  }
  if (tables) {
    Pass pass(symbol, local, order_update_tx, exchange);
    auto executed = pass.run(*tables);
    if (!executed) return executed;
  } else {
    auto executed = LocalTrader::execute(symbol, local, order_update_tx, exchange);
    if (!executed) return executed;
  }
  forget_filled(pool, local.ended_orders, book);
  LX_DEBUG(kTarget, "[ORDER_POOL] " + lx_core::fmt::debug_string(local.order_pools));
  return Unit{};
}

}  // namespace

// --- order-update handling and the execution pass --------------------------

Res<Unit> LocalTrader::execute(const CurrencyPair& symbol, std::optional<LocalTraderState> local_state,
                               const std::shared_ptr<OrderUpdateSender>& order_update_tx, Exchange exchange) {
  if (!local_state) return lx_core::err(fail("LocalTrader must pass 'local_state'"));
  Pass pass(symbol, *local_state, order_update_tx, exchange);
  return pass.run();
}

Res<Unit> LocalTrader::process_order_update(UnifiedOrderUpdate update, std::optional<LocalTraderState> local_state,
                                            const std::shared_ptr<OrderUpdateSender>& order_update_tx) {
  if (!local_state) return lx_core::err(fail("LocalTrader must pass in LocalTraderState"));
  auto verified = common::verify_order_update_now(update);
  if (!verified) return verified;
  const auto pool = local_state->order_pools.find(update.symbol);
  if (pool == local_state->order_pools.end())
    return lx_core::err(fail("[Runtime: OrderExecution] Failed to retrieve order pool due to unrecognized symbol"));
  if (!order_update_tx) return lx_core::err(fail("LocalTrader's handle_order_execution must have order_update_tx"));
  const CurrencyPair symbol = update.symbol;
  const Exchange exchange = update.exchange;
  return apply_order_update(std::move(update), symbol, *local_state, pool->second, order_update_tx, nullptr, exchange);
}

Task<Unit> LocalTrader::handle_order_update(UnifiedOrderUpdate update, OrderUpdateContext ctx) {
  auto res = process_order_update(std::move(update), ctx.local_state,
                                  ctx.order_update_tx ? *ctx.order_update_tx : std::shared_ptr<OrderUpdateSender>());
  co_return res;
}

Task<Unit> LocalTrader::handle_order_execution(CurrencyPair symbol, std::optional<LocalTraderState> local_state,
                                               std::optional<std::shared_ptr<OrderUpdateSender>> order_update_tx,
                                               Exchange exchange) {
  auto res = execute(symbol, local_state, order_update_tx ? *order_update_tx : std::shared_ptr<OrderUpdateSender>(),
                     exchange);
  co_return res;
}

// --- Trader operations ------------------------------------------------------

Task<Unit> LocalTrader::update(Exchange exchange, CandleData data, CurrencyPair symbol) {
  auto res = update_now(exchange, std::move(data), symbol);
  co_return res;
}

Res<Unit> LocalTrader::update_now(Exchange exchange, const CandleData& data, const CurrencyPair& symbol) {
  auto market = market_of(exchange, symbol);
  if (!market) return lx_core::err(std::move(market).error());
  return after_update((*market)->assign_update(data), exchange, symbol, *market);
}

LocalTrader::Located LocalTrader::locate(std::optional<Exchange> market, const CurrencyPair& symbol) const noexcept {
  if (!market && markets_.empty()) return {};
  const auto first = pair_markets_.find(symbol);
  if (first == pair_markets_.end()) return {};  // no market known: any
  if (market == first->second) return {};
  const auto it = markets_.find(symbol);
  if (it == markets_.end()) return {nullptr, market.has_value()};
  if (market)
    for (const auto& b : it->second.further)
      if (b->exchange == *market) return {&b->tables, false};
  return {nullptr, true};
}

lx_core::Error LocalTrader::not_located(std::optional<Exchange> market, const CurrencyPair& symbol) const {
  if (!market) return no_market_price(symbol);
  std::vector<Exchange> fed;
  if (const auto first = pair_markets_.find(symbol); first != pair_markets_.end()) fed.push_back(first->second);
  if (const auto it = markets_.find(symbol); it != markets_.end())
    for (const auto& b : it->second.further) fed.push_back(b->exchange);
  return no_market_data(*market, symbol, fed);
}

const MarketData* LocalTrader::find_market(std::optional<Exchange> market, const CurrencyPair& symbol) const noexcept {
  if (caches(symbol, market)) return last_tables_->second.market;
  const Located at = locate(market, symbol);
  if (at.refused) return nullptr;
  if (at.further) return at.further->market;
  const auto found = state_.market.find(symbol);
  return found == state_.market.end() ? nullptr : &found->second;
}

const Trade* LocalTrader::find_position(const CurrencyPair& symbol) const noexcept {
  const Located at = locate(call_market_, symbol);
  if (at.refused) return nullptr;
  if (at.further) return at.further->position;
  const auto found = state_.position.find(symbol);
  return found == state_.position.end() ? nullptr : &found->second;
}

Res<MarketData*> LocalTrader::market_of(Exchange exchange, const CurrencyPair& symbol) {
  if (PairTables* tables = cached_tables(symbol, exchange)) return tables->market;
  const auto market = state_.market.find(symbol);
  if (market == state_.market.end())
    return lx_core::err(fail("Symbol " + pair_text(symbol) + " is not traded by this backtest"));
  const Located at = locate(exchange, symbol);
  if (at.refused)
    return lx_core::err(fail("Symbol " + pair_text(symbol) + " is not traded on " +
                             std::string(entities::debug_name(exchange)) + " by this backtest"));
  return at.further ? at.further->market : &market->second;
}

Res<PairTables> LocalTrader::first_tables(const CurrencyPair& symbol) {
  auto local = local_states();
  return Pass::find_tables(symbol, local, order_update_tx_ != nullptr);
}

std::vector<PairTables> LocalTrader::tables_by_preference(std::optional<Exchange> market,
                                                          const CurrencyPair& symbol) {
  std::vector<PairTables> out;
  auto first = first_tables(symbol);
  if (first) out.push_back(*first);
  const auto it = markets_.find(symbol);
  if (it == markets_.end()) return out;
  for (const auto& b : it->second.further) {
    if (market && b->exchange == *market)
      out.insert(out.begin(), b->tables);
    else
      out.push_back(b->tables);
  }
  return out;
}

void LocalTrader::split_by_market(orvane::statistics::Performance& result) const {
  for (const auto& pair : state_.symbols) {
    const auto it = markets_.find(pair);
    if (it == markets_.end()) continue;
    const auto first = result.trades.find(pair);
    std::vector<Trade> first_trades;
    if (first != result.trades.end()) {
      first_trades = std::move(first->second);
      result.trades.erase(first);
    }
    result.market_trades.push_back({pair, it->second.first, std::move(first_trades)});
    for (const auto& b : it->second.further) result.market_trades.push_back({pair, b->exchange, b->trades});
  }
}

Res<Unit> LocalTrader::after_update(Res<Unit>&& stored, Exchange exchange, const CurrencyPair& symbol,
                                    const MarketData* market) {
  if (!stored) return common::update_outcome(std::move(stored));
  // The records of the pairs never move: the same record is the same pair.
  if (last_tables_ && last_tables_->second.market == market) {
    const PairTables& tables = last_tables_->second;
    // Nothing waits (the usual candle): the pass reduces to its checks, its
    // log lines and the clean-up.
    if (tables.pool->empty() && tables.stops->empty() && (!tables.book || tables.book->in_sync(*tables.pool, *tables.stops)) &&
        !state_.available_balances.empty()) {
      quiet_pass(stop_orders_, order_pools_, tables.book, tables.marketable);
      return Unit{};
    }
    auto local = local_states();
    Pass pass(symbol, local, order_update_tx_, exchange);
    return pass.run(tables);
  }
  auto local = local_states();
  const Located at = locate(exchange, symbol);
  if (at.further) {
    last_tables_.emplace(symbol, *at.further);
  } else {
    auto tables = Pass::find_tables(symbol, local, order_update_tx_ != nullptr);
    if (!tables) return lx_core::err(std::move(tables).error());
    last_tables_.emplace(symbol, *tables);
  }
  last_any_market_ = !pair_markets_.contains(symbol);
  last_one_market_ = !markets_.contains(symbol);
  last_market_ = exchange;
  Pass pass(symbol, local, order_update_tx_, exchange);
  return pass.run(last_tables_->second);
}

Task<OrderResponse> LocalTrader::place_order(Exchange exchange, entities::OrderRequest order) {
  auto res = place_on(named(exchange), std::move(order));
  co_return res;
}

Res<OrderResponse> LocalTrader::place_order_now(entities::OrderRequest order) {
  return place_on(call_market_, std::move(order));
}

namespace {

// The refusal of a quantity that is no positive amount at the market's
// decimals; one that rounded to nothing says so, with the market's minimum.
[[gnu::noinline, gnu::cold]] lx_core::Error invalid_quantity(double asked, const CurrencyPair& symbol,
                                                             const entities::UnifiedSymbolInfo& info) {
  std::string text = "Invalid order quantity: " + lx_core::fmt::debug_string(asked);
  if (std::isfinite(asked) && asked > 0.0) text += " of " + pair_text(symbol) + " " + common::rounds_to_nothing_text(info);
  return lx_core::Error(std::move(text));
}

// Whether `market` refuses a post-only order that would take at once, at the
// call (Binance's GTX: "the Post Only order will be rejected"); the others
// take it and cancel it at once.
bool refuses_taking_post_only(Exchange market) noexcept { return market == Exchange::BinanceLinear; }

[[gnu::noinline, gnu::cold]] lx_core::Error post_only_refused(const CurrencyPair& symbol, Exchange market,
                                                              const OrderRequest& order, double last) {
  const bool buy = order.side == OrderSide::Buy;
  return lx_core::Error("The post-only order for " + pair_text(symbol) + " on " +
                        std::string(entities::to_string(market)) + " was refused: a " + (buy ? "buy" : "sell") +
                        " limit at " + lx_core::fmt::f64_display(order.price) + " would take the last price " +
                        lx_core::fmt::f64_display(last) + " at once, and the market takes a post-only order only "
                        "as a maker");
}

// The refusal of a market price `asked` that the pair's last candle on
// `market` did not offer: outside its low..high (its close alone when it
// gives no range). Fills meet only prices the market offered.
[[gnu::noinline]] std::optional<lx_core::Error> off_the_market(MarketData& data, double asked,
                                                               const CurrencyPair& symbol, Exchange market) {
  double low = data.last_price;
  double high = data.last_price;
  CandleRecord& candle = data.candle;
  if (candle.has(Price::Low) && candle.has(Price::High)) {
    const auto l = candle.price(Price::Low);
    const auto h = candle.price(Price::High);
    if (l && h && *l <= *h) {
      low = *l;
      high = *h;
    }
  }
  if (asked >= low && asked <= high) return std::nullopt;
  return lx_core::Error("The market_price " + lx_core::fmt::f64_display(asked) + " of the order for " +
                        pair_text(symbol) + " on " + std::string(entities::to_string(market)) +
                        " is outside the last candle's range " + lx_core::fmt::f64_display(low) + " to " +
                        lx_core::fmt::f64_display(high) + ": an order fills only at a price the market offered");
}

// The id an exchange would give the run's `sequence`-th order.
std::string exchange_id_of(std::uint64_t sequence) { return std::to_string(sequence); }

// The client order id generated for the run's `sequence`-th order, placed
// at `time`: the form every engine id has, its last characters the
// sequence's digits (so that two runs give the same ids, and no two orders
// of a run the same).
ClientOrderId generated_client_id(const boost::uuids::uuid& bot, std::uint64_t sequence, UtcDateTime time) {
  constexpr int kDigits = 7;
  std::uint32_t digits[kDigits];
  for (int i = kDigits - 1; i >= 0; --i) {
    digits[i] = static_cast<std::uint32_t>(sequence % 62);
    sequence /= 62;
  }
  int next = 0;
  return ClientOrderId::construct(bot, kSimulatedExchange, static_cast<std::uint64_t>(millis(time)),
                                  [&]() -> std::uint32_t { return digits[next++ % kDigits] << 26; });
}

}  // namespace

Res<OrderResponse> LocalTrader::place_on(std::optional<Exchange> on, entities::OrderRequest order) {
  const CurrencyPair& symbol = order.currency_pair;
  // The pair updated last has its tables at hand, and a further market of
  // a pair its own.
  PairTables* tables = cached_tables(symbol, on);
  MarketData* market = tables ? tables->market : nullptr;
  if (!market) {
    const auto md = state_.market.find(symbol);
    if (md == state_.market.end())
      return lx_core::err(fail("Symbol " + pair_text(symbol) + " is not traded by this backtest"));
    const Located at = locate(on, symbol);
    if (at.refused) return lx_core::err(not_located(on, symbol));
    tables = at.further;
    market = tables ? tables->market : &md->second;
  }
  if (market->last_price == 0.0) return lx_core::err(no_market_price(symbol));
  // The market the order is placed on: the one whose candles it trades
  // against, which every report of it names. What it refuses is the named
  // market's (the engine names no other).
  const Exchange placed_on = market_of_books(symbol, tables);
  const Exchange named_market = on.value_or(placed_on);
  // The order is placed now: at the backtest's time.
  const UtcDateTime placed_at = fill_rules::event_time(state_, *market);

  // 1. The market: what it refuses is refused here, in the live run's words,
  // and the order is cut to its step and ticks as the live run sends it (see
  // market_rounding). The legs of an entry passed with it and are only cut.
  const auto info = state_.symbol_info->find(symbol);
  const bool listed = info != state_.symbol_info->end();
  if (listed) {
    auto checked = placing_legs_ ? market_rounding::cut_order(named_market, info->second, order)
                                 : market_rounding::check_order(named_market, info->second, order, market->last_price);
    if (!checked) return lx_core::err(std::move(checked).error());
  }
  const Kind kind = order.order_type.kind();
  if (!simulated_type(order.order_type))
    return lx_core::err(fail("Order type " + order.order_type.to_string() + " is not supported in backtests"));
  if (!listed) return lx_core::err(fail("No symbol information for " + pair_text(symbol)));

  // The ids are the order's place in the run: a run played again gives the
  // same ones. A refused order takes no number.
  const std::uint64_t sequence = orders_placed_ + 1;
  std::string exchange_order_id = exchange_id_of(sequence);
  ClientOrderId client_order_id = order.client_order_id
                                      ? std::move(*order.client_order_id)
                                      : generated_client_id(state_.bot_id, sequence, placed_at);
  order.client_order_id.reset();
  // A second order under the id of a waiting one would be booked as an update
  // of the first.
  OrderPool& pool = tables ? *tables->pool : order_pools_.at(symbol);
  if (pool.contains(client_order_id.str()))
    return lx_core::err(fail("Order with " + client_id_debug(client_order_id.str()) + " is already in the order pool"));

  if (!std::isfinite(order.quantity) || order.quantity <= 0.0)
    return lx_core::err(invalid_quantity(order.quantity, symbol, info->second));
  if ((kind == Kind::Limit || kind == Kind::StopLimit) && !(std::isfinite(order.price) && order.price > 0.0))
    return lx_core::err(fail("Invalid order price: " + lx_core::fmt::debug_string(order.price)));

  // The backtest's own parameters: the price a market order fills at, and a
  // stop's trigger given apart from its order type (a stop with no
  // direction: it fires toward the trigger from its price).
  const auto extra = std::move(order.extra_params);
  order.extra_params.reset();
  std::optional<double> market_price;
  std::optional<double> stop_price;
  if (extra && !extra->empty()) {
    for (const auto& [key, slot] : {std::pair<const char*, std::optional<double>*>{"market_price", &market_price},
                                    std::pair<const char*, std::optional<double>*>{"stop_price", &stop_price}}) {
      const auto it = extra->find(key);
      if (it == extra->end()) continue;
      auto v = lx_core::utils::deserializer::parse_float_text(it->second);
      if (!v) return lx_core::err(fail(v.error()));
      if (!std::isfinite(*v) || *v <= 0.0) return lx_core::err(fail(std::string("Invalid ") + key + ": " + it->second));
      *slot = *v;
    }
  }
  const bool is_stop = kind == Kind::StopMarket || kind == Kind::StopLimit;
  const double trigger = order.order_type.trigger_price();
  const bool directed = is_stop && std::isfinite(trigger) && trigger > 0.0;
  if (stop_price && !is_stop)
    return lx_core::err(fail("A stop_price needs a StopMarket or StopLimit order, not " + order.order_type.to_string()));
  if (stop_price) {
    // Cut as the order type's trigger was cut above.
    auto rounded = market_rounding::trigger_price(*stop_price, info->second.price_precision);
    if (!rounded || *rounded <= 0.0)
      return lx_core::err(fail("Invalid stop_price: " + lx_core::fmt::debug_string(*stop_price)));
    stop_price = *rounded;
  } else if (directed) {
    stop_price = trigger;
  }
  if (is_stop && !stop_price) return lx_core::err(fail("Stop order without a trigger price"));

  // A market order takes the market's price as the data gives it: no
  // market is held to a tick for the price it offers. A price of its own
  // must be one the market offered.
  if (market_price)
    if (auto refused = off_the_market(*market, *market_price, symbol, named_market))
      return lx_core::err(std::move(*refused));
  double p = order.price;
  if (kind == Kind::Market || kind == Kind::StopMarket) {
    p = market_price.value_or(market->last_price);
    if (!std::isfinite(p) || p <= 0.0) return lx_core::err(fail("No usable market price for " + pair_text(symbol)));
    order.price = p;
  }
  // A limit order's time in force is kept at the call: an IOC or FOK order
  // fills at the last close or not at all; a post-only order that would
  // take the last close is refused or cancelled, as its market does.
  // The legs of an entry work as the entry's own, whatever it asked.
  const TimeInForce tif = order.post_only ? TimeInForce::PostOnly : order.time_in_force;
  const bool own_limit = kind == Kind::Limit && !placing_legs_;
  const bool at_once = own_limit && (tif == TimeInForce::IOC || tif == TimeInForce::FOK);
  const bool takes = own_limit && crosses(order.side, order.price, market->last_price);
  const bool maker_refused = own_limit && tif == TimeInForce::PostOnly && takes;
  if (maker_refused && refuses_taking_post_only(named_market))
    return lx_core::err(post_only_refused(symbol, named_market, order, market->last_price));

  // 2. The books: a reduce-only order needs a position to reduce, and what
  // an order would open must be paid from what the account can spend (a
  // stop-market order is priced at its trigger until it fires).
  const double quoted = kind == Kind::StopMarket ? *stop_price : p;
  const Trade& position = tables ? *tables->position : state_.position.at(symbol);
  if (auto refused = check_entry(symbol, named_market, pool, position.quantity, order, quoted, placing_legs_,
                                 [this] { return tally().can_pay(); }))
    return lx_core::err(std::move(*refused));

  UnifiedOrderUpdate u;
  auto made = order_event(u, order, client_order_id.str(), exchange_order_id, placed_at, placed_at, 0.0, placed_on);
  if (!made) return lx_core::err(std::move(made).error());
  u.price = quoted;
  u.status = OrderStatus::Created;

  if (stop_price) {
    // An order built with its trigger names the direction it fires in.
    const StopKey key{p, *stop_price,
                      directed ? std::optional<Direction>(order.order_type.trigger_direction()) : std::nullopt};
    auto& list = (tables ? *tables->stops : stop_orders_[symbol])[key];
    PairBook& book = tables && tables->book ? *tables->book : books_.pairs[symbol];
    if (list.empty()) book.add_stop_key(key);
    list.emplace_back(client_order_id, order);
    book.stop_ids.emplace(client_order_id.str(), key);
  }

  // Books an update of the new order and runs the pair's pass.
  auto apply = [&](UnifiedOrderUpdate&& update) -> Res<Unit> {
    if (tables) {
      auto local = local_states();
      return apply_order_update(std::move(update), symbol, local, pool, order_update_tx_, tables, placed_on);
    }
    return process_order_update(std::move(update), local_states(), order_update_tx_);
  };
  auto handled = apply(std::move(u));
  if (!handled) return lx_core::err(std::move(handled).error());
  orders_placed_ = sequence;
  if (at_once || maker_refused) {
    // Decided now, after its Created: filled at the last close, within its
    // limit, or ended.
    const auto entry = pool.find(client_order_id.str());
    if (entry != pool.end() && !strategy::is_filled(entry->second)) {
      Res<Unit> decided = Unit{};
      if (at_once && takes) {
        UnifiedOrderUpdate fill;
        const OrderRequest req = strategy::associated_order_param(entry->second);
        decided = order_event(fill, req, entry->first, exchange_order_id, placed_at, placed_at, req.quantity, placed_on);
        fill.price = market->last_price;
        if (decided) decided = apply(std::move(fill));
      } else {
        auto own = tables ? Res<PairTables>(*tables) : first_tables(symbol);
        if (!own) return lx_core::err(std::move(own).error());
        auto local = local_states();
        decided = end_order(local, *own, entry, *order_update_tx_, placed_on);
      }
      if (!decided) return lx_core::err(std::move(decided).error());
    }
  }
  OrderResponse response;
  response.exchange = placed_on;
  // The ids go to the response last: the update and the stop list took copies.
  response.exchange_order_id = entities::ExchangeOrderId(std::move(exchange_order_id));
  response.client_order_id = std::move(client_order_id);
  return response;
}

Task<OrderResponse> LocalTrader::cancel_order(Exchange exchange, entities::CancelOrderRequest request) {
  auto res = cancel_on(named(exchange), std::move(request));
  co_return res;
}

Res<OrderResponse> LocalTrader::cancel_order_now(entities::CancelOrderRequest request) {
  return cancel_on(call_market_, std::move(request));
}

Res<OrderResponse> LocalTrader::cancel_on(std::optional<Exchange> market, entities::CancelOrderRequest request) {
  const std::string id = request.order_id.is_client() ? request.order_id.client_order_id()->str()
                                                     : request.order_id.exchange_order_id()->str();
  LX_DEBUG(kTarget, "[ORDER_POOL] " + lx_core::fmt::debug_string(order_pools_));
  if (!request.currency_pair) return lx_core::err(fail("Cancelling order " + id + " needs its currency pair"));
  const CurrencyPair& symbol = *request.currency_pair;
  const auto pool = order_pools_.find(symbol);
  if (pool == order_pools_.end())
    return lx_core::err(fail("Symbol " + pair_text(symbol) + " is not traded by this backtest"));
  // The order is looked for on the named market only, as that market's
  // exchange would: a market the pair's candles do not come from takes no
  // cancel, as it takes no order. A cancel naming no market, of a pair on
  // several, looks on each.
  const Located at = locate(market, symbol);
  if (at.refused && market) return lx_core::err(not_located(market, symbol));
  auto first = first_tables(symbol);
  if (!first) return lx_core::err(std::move(first).error());
  PairTables on = at.further ? *at.further : *first;
  if (at.refused) {
    for (const PairTables& t : tables_by_preference(std::nullopt, symbol)) {
      if (t.pool->contains(id)) {
        on = t;
        break;
      }
    }
  }
  const auto it = on.pool->find(id);
  if (it == on.pool->end()) {
    const OrderStatus* ended = ended_orders_.find(id);
    if (ended == nullptr)
      return lx_core::err(fail("Failed to find order with " + client_id_debug(id) + " in the order pool"));
    return lx_core::err(fail("Order with " + client_id_debug(id) + " has already been " +
                             (*ended == OrderStatus::Filled ? "filled" : "cancelled")));
  }
  if (strategy::is_filled(it->second))
    return lx_core::err(fail("Order with " + client_id_debug(id) + " has already been filled"));
  auto exchange_order_id = entities::ExchangeOrderId(on.pool->exchange_id(id));
  auto local = local_states();
  const Exchange placed_on = market_of_books(symbol, &on);
  auto ended = end_order(local, on, it, *order_update_tx_, placed_on);
  if (!ended) return lx_core::err(std::move(ended).error());
  OrderResponse response;
  response.exchange = placed_on;
  response.exchange_order_id = std::move(exchange_order_id);
  response.client_order_id = ClientOrderId(id);
  return response;
}

Res<PairTables> LocalTrader::scoped_tables(const CurrencyPair& symbol) {
  if (!order_pools_.contains(symbol))
    return lx_core::err(fail("Symbol " + pair_text(symbol) + " is not traded by this backtest"));
  const Located at = locate(call_market_, symbol);
  if (at.refused) return lx_core::err(not_located(call_market_, symbol));
  if (at.further) return *at.further;
  return first_tables(symbol);
}

Res<Unit> LocalTrader::end_orders(const CurrencyPair& symbol) {
  auto found = scoped_tables(symbol);
  if (!found) return lx_core::err(std::move(found).error());
  const PairTables& tables = *found;
  auto local = local_states();
  OrderPool& orders = *tables.pool;
  forget_filled(orders, &ended_orders_, tables.book);
  const Exchange placed_on = market_of_books(symbol, &tables);
  while (!orders.empty()) {
    auto ended = end_order(local, tables, orders.begin(), *order_update_tx_, placed_on);
    if (!ended) return ended;
  }
  return Unit{};
}

Res<Unit> LocalTrader::attach_legs(const CurrencyPair& symbol, const std::string& entry,
                                   const std::optional<std::string>& take_profit,
                                   const std::optional<std::string>& stop_loss) {
  auto found = scoped_tables(symbol);
  if (!found) return lx_core::err(std::move(found).error());
  const PairTables& tables = *found;
  const auto waiting = tables.pool->find(entry);
  if (waiting == tables.pool->end() || strategy::is_filled(waiting->second)) return Unit{};
  PairLegs::Legs legs;
  for (const auto& [leg, slot] : {std::pair{&take_profit, &legs.take_profit}, std::pair{&stop_loss, &legs.stop_loss}}) {
    if (!*leg || *leg == entry || !tables.pool->contains(**leg)) continue;
    *slot = **leg;
    tables.legs->idle[**leg] = entry;
    // Until the entry fills it takes nothing, not even a first candle's open.
    if (tables.marketable) tables.marketable->erase(**leg);
  }
  if (legs.take_profit || legs.stop_loss) tables.legs->entries[entry] = std::move(legs);
  return Unit{};
}

AccountTally LocalTrader::tally() const {
  // The one account over every pair and every market it trades on.
  AccountTally tally(state_.available_balances.back().value);
  for (const auto& pair : state_.symbols) {
    if (const auto pool = order_pools_.find(pair); pool != order_pools_.end()) tally.add_orders(pool->second);
    const auto position = state_.position.find(pair);
    const auto market = state_.market.find(pair);
    if (position != state_.position.end() && market != state_.market.end())
      tally.add_position(position->second, market->second.last_price);
    if (const auto further = markets_.find(pair); further != markets_.end()) {
      for (const auto& b : further->second.further) {
        tally.add_orders(b->pool);
        tally.add_position(b->position, b->market.last_price);
      }
    }
  }
  return tally;
}

Exchange LocalTrader::first_market(const CurrencyPair& symbol) const {
  const auto it = pair_markets_.find(symbol);
  return it == pair_markets_.end() ? kSimulatedExchange : it->second;
}

Exchange LocalTrader::market_of_books(const CurrencyPair& symbol, const PairTables* tables) const {
  return tables && !markets_.empty() ? further_market(symbol, tables) : first_market(symbol);
}

Exchange LocalTrader::further_market(const CurrencyPair& symbol, const PairTables* tables) const {
  if (const auto it = markets_.find(symbol); it != markets_.end())
    for (const auto& b : it->second.further)
      if (&b->tables == tables || b->tables.market == tables->market) return b->exchange;
  return first_market(symbol);
}

lx_core::Error no_market_price(const CurrencyPair& symbol) {
  return lx_core::Error("No market price for " + pair_text(symbol) + ": no candle received yet");
}

lx_core::Error no_market_data(Exchange market, const CurrencyPair& symbol, std::span<const Exchange> fed) {
  const std::string pair = pair_text(symbol);
  std::string text = "no market data for " + std::string(entities::debug_name(market)) + " " + pair +
                     " in this backtest: ";
  if (fed.empty()) return lx_core::Error(text + "no candle topic of the run names " + pair);
  text += "orders fill only on the markets its candle topics feed, " + pair + " on ";
  for (std::size_t i = 0; i < fed.size(); ++i) text += (i ? ", " : "") + std::string(entities::debug_name(fed[i]));
  return lx_core::Error(std::move(text));
}

Task<OrderUpdateReceiver> LocalTrader::subscribe_order_update(SignalSender signal) {
  { SignalSender dropped = std::move(signal); }
  lx_core::Res<OrderUpdateReceiver> rx = order_update_rx_.resubscribe();
  co_return rx;
}

Task<ActiveOrderReceiver> LocalTrader::subscribe_active_order_interval() {
  lx_core::Res<ActiveOrderReceiver> rx = active_order_interval_rx_.resubscribe();
  co_return rx;
}

Task<double> LocalTrader::get_current_available_balance(Exchange exchange, CurrencyPair symbol) {
  (void)exchange;
  (void)symbol;
  lx_core::Res<double> v = state_.available_balances.empty()
                               ? lx_core::Res<double>(lx_core::err(fail("Get current available balance must be called after `init`")))
                               : lx_core::Res<double>(tally().can_pay());
  co_return v;
}

Task<entities::UnifiedBalance> LocalTrader::get_balance_data(Exchange exchange, CurrencyPair symbol) {
  (void)symbol;
  if (state_.available_balances.empty()) {
    lx_core::Res<entities::UnifiedBalance> e =
        lx_core::err(fail("Get current available balance must be called after 'init'"));
    co_return e;
  }
  lx_core::Res<entities::UnifiedBalance> r = tally().balance(exchange);
  co_return r;
}

namespace {
Position to_position(const CurrencyPair& symbol, const Trade& t) {
  Position p;
  p.symbol = symbol;
  if (!std::signbit(t.quantity)) p.long_ = PositionData{t.quantity, t.quantity == 0.0 ? 0.0 : t.entry_price};
  else p.short_ = PositionData{std::fabs(t.quantity), t.entry_price};
  p.updated_time = t.entry_time;
  return p;
}
}  // namespace

Position flat_position(const CurrencyPair& symbol) {
  return to_position(symbol, Trade{0.0, OrderSide::Buy, 0.0, 0, TradeType::Open});
}

// The positions of every pair on the market named: a pair not traded there
// has none there.
Task<std::vector<Position>> LocalTrader::all_position(Exchange exchange) {
  std::vector<Position> out;
  for (const auto& symbol : state_.symbols) {
    const Located at = locate(named(exchange), symbol);
    if (at.refused) continue;
    if (at.further) {
      out.push_back(to_position(symbol, *at.further->position));
      continue;
    }
    const auto it = state_.position.find(symbol);
    if (it != state_.position.end()) out.push_back(to_position(symbol, it->second));
  }
  lx_core::Res<std::vector<Position>> r = std::move(out);
  co_return r;
}

Task<Position> LocalTrader::position(Exchange exchange, CurrencyPair symbol) {
  const auto it = state_.position.find(symbol);
  if (it == state_.position.end()) {
    lx_core::Res<Position> e = lx_core::err(fail("Symbol " + pair_text(symbol) + " is not traded by this backtest"));
    co_return e;
  }
  // A market the pair is not traded on holds nothing of it.
  const Located at = locate(named(exchange), symbol);
  lx_core::Res<Position> r = at.refused ? flat_position(symbol)
                                        : to_position(symbol, at.further ? *at.further->position : it->second);
  co_return r;
}

Task<std::vector<ActiveOrder>> LocalTrader::get_open_orders(Exchange exchange, CurrencyPair symbol) {
  const auto pool = order_pools_.find(symbol);
  if (pool == order_pools_.end()) {
    lx_core::Res<std::vector<ActiveOrder>> e =
        lx_core::err(fail("Symbol " + pair_text(symbol) + " is not traded by this backtest"));
    co_return e;
  }
  // A market the pair is not traded on holds no order of it.
  const Located at = locate(named(exchange), symbol);
  std::vector<ActiveOrder> out;
  if (at.refused) {
    lx_core::Res<std::vector<ActiveOrder>> none = std::move(out);
    co_return none;
  }
  const OrderPool& orders = at.further ? *at.further->pool : pool->second;
  const Exchange placed_on = market_of_books(symbol, at.further);
  for (auto it = orders.begin(); it != orders.end(); ++it) {
    if (strategy::is_filled(it->second)) continue;
    out.push_back(open_order(symbol, orders, it, placed_on));
  }
  lx_core::Res<std::vector<ActiveOrder>> r = std::move(out);
  co_return r;
}

Task<entities::UnifiedOrderBook> LocalTrader::get_order_book(Exchange, CurrencyPair) {
  lx_core::Res<entities::UnifiedOrderBook> e = lx_core::err(fail(std::string(kNoOrderBook)));
  co_return e;
}

Task<entities::UnifiedOrderUpdate> LocalTrader::get_order_details(Exchange, CurrencyPair, std::string) {
  lx_core::Res<entities::UnifiedOrderUpdate> e = lx_core::err(fail(std::string(kNoOrderDetails)));
  co_return e;
}

Task<entities::UnifiedSymbolInfo> LocalTrader::get_symbol_info(Exchange, CurrencyPair) {
  lx_core::Res<entities::UnifiedSymbolInfo> e = lx_core::err(fail(std::string(kNoSymbolInfo)));
  co_return e;
}

}  // namespace orvane::trader::local_trader
