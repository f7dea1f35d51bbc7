#include "orvane/trader/local/fill_pass.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "lx_core/log/log.hpp"
#include "orvane/trader/local/local_names.hpp"
#include "orvane/trader/orders/decimal.hpp"
#include "orvane/trader/local/fill_rules.hpp"
#include "orvane/trader/local/local_books.hpp"

namespace orvane::trader::local_trader {

namespace {

// One candle value as a float. Missing: `missing`; unparsable: the parser's
// text, or `unparsable` when given.
Res<double> candle_value(CandleRecord& candle, Price key, const char* missing, const char* unparsable = nullptr) {
  if (!candle.has(key)) return lx_core::err(fail(missing));
  auto v = candle.price(key);
  if (!v) return lx_core::err(fail(unparsable ? unparsable : v.error()));
  return *v;
}

// The (low, high) of the market's candle, NaN where it does not read.
std::pair<double, double> candle_range(MarketData& market) {
  constexpr double kUnread = fill_rules::TestedCandles::kUnread;
  CandleRecord& candle = market.candle;
  const auto read = [&](Price key) {
    if (!candle.has(key)) return kUnread;
    const auto v = candle.price(key);
    return v ? *v : kUnread;
  };
  const double low = read(Price::Low);
  return {low, read(Price::High)};
}

// A market order given IOC or FOK: it trades at once what it can and ends
// in one report (FOK: wholly or not at all). A fired stop-market keeps its
// stop's type in the pool and is not one.
bool at_once(const OrderRequest& req) noexcept {
  return req.order_type.kind() == Kind::Market &&
         (req.time_in_force == TimeInForce::IOC || req.time_in_force == TimeInForce::FOK);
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

// The execution pass over one pair.
class Pass {
 public:
  Pass(const CurrencyPair& symbol, LocalTraderState& local, const std::shared_ptr<OrderUpdateSender>& tx,
       Exchange exchange)
      : symbol_(symbol), local_(local), tx_(tx), exchange_(exchange) {}

  // The pass over the candle `tables.market` holds. Stops fire first, in
  // the order they were placed; then the resting orders the candle reached
  // execute, in the order they were placed; then the market orders of the
  // stops that fired.
  Res<Unit> run(const PairTables& tables) {
    take_tables(tables);
    if (local_.state.available_balances.empty())
      return lx_core::err(fail("Available balance should exist before executing limit orders"));
    now_ = fill_rules::event_time(local_.state, *market_);
    // Nothing waits (the usual candle of a backtest): no stop can fire and
    // no order can execute, so only the logging and the clean-up remain.
    if (pool_->empty() && stops_->empty()) {
      if (book_ && market_->candle) note_quiet_candle(*book_, *market_);
      quiet_pass(local_.stop_orders, local_.order_pools, book_, marketable_);
      return Unit{};
    }
    if (market_->candle) note_candle();
    if (book_) settle_fresh();
    if (marketable_ && !marketable_->empty() && market_->candle) take_first_candle();
    LX_DEBUG(kTarget, "[STOP_ORDERS] " + lx_core::fmt::debug_string(local_.stop_orders));
    find_reach();
    if (auto fired = fire_reached_stops(); !fired) return fired;
    LX_DEBUG(kTarget, "[PENDING_ORDERS] " + pending_debug(pending_orders()));
    LX_DEBUG(kTarget, "[ORDER_POOL] " + lx_core::fmt::debug_string(local_.order_pools));
    // Nothing waits: the candle has nothing to reach.
    if (!pool_->empty() || !stops_->empty()) {
      if (auto filled = execute_reached_orders(); !filled) return filled;
      if (auto filled = execute_fired_stops(); !filled) return filled;
    }
    forget_filled(*pool_, local_.ended_orders, book_, exchange_);
    return Unit{};
  }

 private:
  void take_tables(const PairTables& tables) {
    market_ = tables.market;
    pool_ = tables.pool;
    stops_ = tables.stops;
    position_ = tables.position;
    book_ = tables.book;
    marketable_ = tables.marketable;
    legs_ = tables.legs;
    tables_ = &tables;
    if (book_ && !book_->in_sync(*pool_, *stops_)) book_->rebuild(*pool_, *stops_);
  }

  // Reads when the candle began and closed, and which of the orders placed
  // by its start the market's earlier candles have tested (see
  // fill_rules::TestedCandles); records it among those candles.
  void note_candle() {
    span_ = fill_rules::span_of(*market_);
    if (!book_) return;
    tested_ = book_->tested.tested_through(span_->start);
    shown_range_ = readable_range();
    book_->tested.record(*span_, shown_range_.first, shown_range_.second);
  }

  // Moves the orders placed since the book's last candle to their sides
  // when this candle can reach them: it began after they were placed, or
  // the prices its finer candles did not show came after them.
  void settle_fresh() {
    if (!market_->candle) {
      book_->settle_fresh(std::nullopt);
      return;
    }
    const bool unshown = span_ && !book_->fresh.empty() && span_->start < book_->fresh_since &&
                         unshown_to(book_->fresh_since) != nullptr;
    book_->settle_fresh(unshown ? std::nullopt : span_);
  }

  // The candle's (low, high), NaN where it does not read.
  std::pair<double, double> readable_range() { return candle_range(*market_); }

  // Whether the order placed at `placed`, which the candle does not test,
  // meets the prices its finer candles did not show (read once per pass).
  const fill_rules::TestedCandles::Unshown* unshown_to(UtcDateTime placed) {
    if (!book_ || !span_) return nullptr;
    if (!unshown_) unshown_.emplace(book_->tested.unshown(*span_, shown_range_.first, shown_range_.second));
    return fill_rules::meets_unshown(placed, *span_, *unshown_) ? &**unshown_ : nullptr;
  }

  // Whether the prices the candle's finer candles did not show reach the
  // trigger of `key` for an order placed at `placed`.
  bool reaches_unshown(const StopKey& key, UtcDateTime placed) {
    const auto* u = unshown_to(placed);
    if (!u) return false;
    const StopSides sides = sides_of(key);
    return (sides.below && u->low && *u->low <= key.trigger_price) ||
           (sides.above && u->high && *u->high >= key.trigger_price);
  }

  // Whether the candle of this pass may fill, fire or price an order placed
  // at `placed` (see fill_rules).
  bool tests(UtcDateTime placed) {
    if (!span_) span_ = fill_rules::span_of(*market_);
    return fill_rules::tests(placed, *span_, tested_);
  }

  // Which entries the pass looks at. With a book and a readable range only
  // the entries the range may reach are tested; the others would not
  // execute. The range is read only when a stop or a limit order waits.
  void find_reach() {
    const bool ranged = book_ && (!stops_->empty() || !book_->buys.empty() || !book_->sells.empty());
    const auto bounds = ranged ? reach_bounds() : std::nullopt;
    use_book_ = book_ && (!ranged || bounds);
    constexpr double kInf = std::numeric_limits<double>::infinity();
    reach_ = bounds.value_or(std::pair{kInf, -kInf});  // no range: markets only
  }

  // Fires the stops the candle reached. Which keys it reached depends on
  // the keys alone; firing changes the table, so the reached keys are
  // collected first. The orders of every reached key fire together, in the
  // order they were placed; fired stop-market orders queue their market
  // orders behind the resting orders.
  Res<Unit> fire_reached_stops() {
    std::vector<std::pair<StopKey, double>> fired;  // with the fill price
    auto test_stop = [&](const StopKey& key) -> Res<Unit> {
      auto reached = stop_fill_price(key);
      if (!reached) return lx_core::err(std::move(reached).error());
      if (*reached) fired.emplace_back(key, **reached);
      return Unit{};
    };
    if (use_book_) {
      for (const auto& key : book_->reachable_stops(reach_.first, reach_.second))
        if (auto tested = test_stop(key); !tested) return tested;
    } else {
      for (const auto& [key, list] : *stops_)
        if (auto tested = test_stop(key); !tested) return tested;
    }
    std::vector<Firing> firing;
    for (const auto& [key, price] : fired) take_fired(key, price, firing);
    if (firing.size() > 1)
      std::stable_sort(firing.begin(), firing.end(),
                       [](const Firing& a, const Firing& b) { return a.rank < b.rank; });
    for (auto& f : firing)
      if (auto res = fire(f); !res) return res;
    return Unit{};
  }

  // The resting orders the candle reached, in pool order. Testing reads
  // the pool in place; the ids are held in the book's scratch space (or in
  // `candidates`), which does not move while the answer points into it
  // (executions may end pool entries).
  Res<std::vector<const std::string*>*> reached_orders(std::vector<std::string>& candidates,
                                                        std::vector<const std::string*>& own) {
    std::vector<const std::string*>& reached = book_ ? book_->reached_scratch : own;
    reached.clear();
    auto test_order = [&](const std::string& id, const OrderState& s) -> Res<bool> {
      if (strategy::is_filled(s)) return false;
      return executable(id, strategy::associated_order_param(s), strategy::created_at(s));
    };
    if (use_book_) {
      for (const auto& id : book_->reachable_orders(reach_.first, reach_.second, *pool_)) {
        const auto entry = pool_->find(id);
        if (entry == pool_->end()) continue;
        auto ready = test_order(id, entry->second);
        if (!ready) return lx_core::err(std::move(ready).error());
        if (*ready) reached.push_back(&id);
      }
      return &reached;
    }
    candidates.reserve(pool_->size());
    for (const auto& [id, s] : *pool_) {
      auto ready = test_order(id, s);
      if (!ready) return lx_core::err(std::move(ready).error());
      if (!*ready) continue;
      candidates.push_back(id);
      reached.push_back(&candidates.back());
    }
    return &reached;
  }

  // Executes the resting orders the candle reached: at their price, or at
  // the open for a marketable limit on its first candle.
  Res<Unit> execute_reached_orders() {
    std::vector<std::string> candidates;
    std::vector<const std::string*> own;
    auto reached = reached_orders(candidates, own);
    if (!reached) return lx_core::err(std::move(reached).error());
    for (const std::string* reached_id : **reached) {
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
    return Unit{};
  }

  // Executes the market orders of the stop-market orders that fired, then
  // ends the take-profits of the stop-losses among them.
  Res<Unit> execute_fired_stops() {
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      if (!pending_[i].alive) continue;
      const auto entry = pool_->find(pending_[i].id);
      if (entry == pool_->end()) continue;
      auto ready = executable(pending_[i].id, pending_[i].order.params, pending_[i].order.created_at);
      if (!ready) return lx_core::err(std::move(ready).error());
      if (!*ready) continue;
      const Pending p = pending_[i];
      drop_pending(p.id);
      auto res = execute_pending_order(p.id, p.order.params, p.order.created_at, p.filled, entry);
      if (res && !ending_.empty()) res = end_take_profits(&p.id);
      if (!res) return res;
    }
    if (ending_.empty()) return Unit{};
    return end_take_profits(nullptr);
  }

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
    const auto at = pending_at_.find(id);
    if (at == pending_at_.end()) return;
    pending_[at->second].alive = false;
    pending_at_.erase(at);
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
    // Every order marked since the last pass over this candle took them was
    // placed after it began: the candle tests none of them.
    if (!span_) span_ = fill_rules::span_of(*market_);
    if (book_) {
      const auto& taken = book_->marketable_taken;
      if (taken && taken->start == span_->start && taken->close == span_->close) return;
      book_->marketable_taken = *span_;
    }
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

  // Ends order `id` unfilled (or partly filled), if it is still in the pool.
  // `order_time`: the time its updates carry as the order's, when it is not
  // its placement (a stop that fired: when it fired).
  Res<Unit> end(const std::string& id, std::optional<UtcDateTime> order_time = std::nullopt) {
    drop_pending(id);
    const auto it = pool_->find(id);
    if (it == pool_->end()) return Unit{};
    return end_order(local_, *tables_, it, *tx_, exchange_, order_time);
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
      const bool found = entry != pool_->end();
      const bool tested = found && tests(strategy::created_at(entry->second));
      // An order the candle does not test fires only on the prices its
      // finer candles did not show, at its trigger.
      const bool unshown = found && !tested && reaches_unshown(key, strategy::created_at(entry->second));
      if (found && ((!tested && !unshown) || (legs_ && legs_->is_idle(entry->first)))) {
        waiting.push_back(std::move(e));
        continue;
      }
      if (book_) book_->forget_stop_entry(e.first.str(), key);
      if (entry == pool_->end()) continue;  // cancelled or removed
      any = true;
      out.push_back(Firing{pool_->sequence(entry->first), std::move(e.first), std::move(e.second),
                           unshown ? key.trigger_price : price});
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
      if (ended) ended = end(id, now_);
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
    pending_at_[id] = pending_.size();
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
        // Only the prices that came after the order: a marketable limit
        // too meets those its finer candles did not show, at its limit.
        if (!tests(created_at)) {
          const auto* u = unshown_to(created_at);
          return u && (req.side == OrderSide::Buy ? u->low && *u->low <= price : u->high && *u->high >= price);
        }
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
    const double remaining = decimal::difference(order.quantity, filled);
    LX_DEBUG(kTarget, "[EXECUTION] remaining_qty: " + lx_core::fmt::debug_string(remaining));
    LX_DEBUG(kTarget, "[EXECUTION] quantitied: " + lx_core::fmt::debug_string(remaining));

    if (strategy::is_open(entry->second)) return emit_fill_update(order, created_at, decimal::quantity_sum(filled, remaining));

    const auto& req = strategy::associated_order_param(entry->second);
    // A take-profit that executes takes its stop-loss with it.
    const auto sl = req.reduce_only && req.order_type.kind() == Kind::Limit ? partner_of(id, true)
                                                                           : std::optional<std::string>();
    // Nothing left to close, or a FOK market order the position cannot take
    // whole: the order ends without a fill and nothing is credited. The
    // pair's other orders stay.
    const bool refused_whole = req.reduce_only && at_once(req) && req.time_in_force == TimeInForce::FOK &&
                               closable(position_->quantity, req.side) < remaining;
    auto res = nothing_to_reduce(req, position_->quantity) || refused_whole
                   ? end(id, created_at)
                   : emit_fill_update(order, created_at, decimal::quantity_sum(filled, remaining));
    if (!res || !sl) return res;
    return end(*sl);
  }

  // The other order of the take-profit / stop-loss pair `id` belongs to;
  // `id` is the take-profit when `of_take_profit`, else the stop-loss.
  std::optional<std::string> partner_of(const std::string& id, bool of_take_profit) const {
    if (local_.books) return local_.books->partners.partner_of(local_.associated_orders, id, of_take_profit);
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
    // An IOC market order reports what it took with its end, in one update.
    if (booked->took > 0.0 && !at_once(strategy::associated_order_param(entry->second))) {
      UnifiedOrderUpdate traded = u;
      auto made_traded = set_filled(traded, filled_of(entry->second), id);
      if (!made_traded) return made_traded;
      if (const auto average = average_fill_price(entry->second)) traded.price = *average;
      auto sent = send_event(*tx_, std::move(traded));
      if (!sent) return sent;
    }
    // The rest ends at once, as an order of the time it is reported with
    // (a stop that fired: when it fired).
    return end(id, created_at);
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
  // Where the live replacement of each order is in `pending_` (one at most:
  // an order's earlier one is dropped before it is replaced).
  std::unordered_map<std::string, std::size_t> pending_at_;
  // (stop-loss, take-profit): the take-profits of the stop-losses that fired
  // on this candle, to end after their fills.
  std::vector<std::pair<std::string, std::string>> ending_;
  std::optional<std::pair<double, double>> range_;  // (low, high) of the candle
  std::optional<std::optional<double>> open_;        // the candle's open, once read
  std::optional<fill_rules::CandleSpan> span_;       // when the candle began and closed, once read
  std::optional<UtcDateTime> tested_;                // see fill_rules::TestedCandles::tested_through
  std::pair<double, double> shown_range_{fill_rules::TestedCandles::kUnread,
                                         fill_rules::TestedCandles::kUnread};  // the range recorded
  std::optional<std::optional<fill_rules::TestedCandles::Unshown>> unshown_;  // once read
  bool use_book_ = false;                            // see find_reach
  std::pair<double, double> reach_;                  // the (low, high) the book is searched with
  std::set<std::string> first_candle_;               // marketable limits on their first candle
};

}  // namespace

void note_quiet_candle(PairBook& book, MarketData& market) {
  const auto [low, high] = candle_range(market);
  book.tested.record(fill_rules::span_of(market), low, high);
}

void log_quiet_pass(const StopOrders& stops, const OrderPools& pools) {
  LX_DEBUG(kTarget, "[STOP_ORDERS] " + lx_core::fmt::debug_string(stops));
  LX_DEBUG(kTarget, "[PENDING_ORDERS] " + pending_debug({}));
  LX_DEBUG(kTarget, "[ORDER_POOL] " + lx_core::fmt::debug_string(pools));
}

Res<Unit> run_fill_pass(const CurrencyPair& symbol, LocalTraderState& local,
                        const std::shared_ptr<OrderUpdateSender>& tx, Exchange exchange, const PairTables& tables) {
  Pass pass(symbol, local, tx, exchange);
  return pass.run(tables);
}

Res<Unit> run_fill_pass(const CurrencyPair& symbol, LocalTraderState& local,
                        const std::shared_ptr<OrderUpdateSender>& tx, Exchange exchange) {
  auto tables = find_tables(symbol, local, tx != nullptr);
  if (!tables) return lx_core::err(std::move(tables).error());
  return run_fill_pass(symbol, local, tx, exchange, *tables);
}

}  // namespace orvane::trader::local_trader
