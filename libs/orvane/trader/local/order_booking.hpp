#pragma once
// How a backtest account books what happens to its orders, one pair on one
// market at a time: the tables of a pair, an update booked into them (a new
// order, a fill that moves the position and the balance), an order that
// ends, and the take-profit and stop-loss that wait for their limit entry.
// The execution pass (fill_pass) and the order entry (LocalTrader) both
// work through these.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "lx_core/domain/exchanges/entities/order_request.hpp"
#include "lx_core/domain/exchanges/entities/order_update.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_core/utils/time.hpp"
#include "orvane/trader/orders/mod.hpp"
#include "orvane/trader/local/pair_book.hpp"

namespace orvane::trader::local_trader {

// The take-profit and stop-loss placed with a limit entry of one pair. They
// wait in the pool and the stop table like any order but do not work while
// the entry waits: once it has filled they work from the next candle on,
// for the quantity it traded; an entry that ends unfilled ends them.
struct PairLegs {
  struct Legs {
    std::optional<std::string> take_profit;
    std::optional<std::string> stop_loss;
  };
  std::unordered_map<std::string, Legs> entries;      // entry id -> its legs still waiting
  std::unordered_map<std::string, std::string> idle;  // leg id -> its entry

  // Whether order `id` is a leg whose entry has not filled.
  bool is_idle(const std::string& id) const { return !idle.empty() && idle.contains(id); }
};

struct EntryLegs {
  std::unordered_map<CurrencyPair, PairLegs> pairs;
};

// The tables of one pair an execution pass works on.
struct PairTables {
  MarketData* market = nullptr;
  OrderPool* pool = nullptr;
  StopOrderMap* stops = nullptr;
  Trade* position = nullptr;
  PairBook* book = nullptr;  // none: the pass reads the whole pool
  std::vector<Trade>* trades = nullptr;  // the pair's trade history, when it has one
  // The pair's marketable limit orders (see MarketableOrders): on the first
  // candle after they crossed the market they fill at its open when the
  // open is within their limit; then they rest like any limit order. None:
  // limits rest from the start.
  std::set<std::string>* marketable = nullptr;
  // The legs of the pair's waiting limit entries; none: no order waits for
  // another.
  PairLegs* legs = nullptr;
};

// The tables of `symbol`'s first market in `local`, or the error naming the
// first one missing (`has_tx`: the caller has a sender for the updates).
lx_core::Res<PairTables> find_tables(const CurrencyPair& symbol, LocalTraderState& local, bool has_tx);

// Sets the filled and remaining quantities of the update `u` (of size
// `u.size`) for order `id` having filled `filled`, and the status they give:
// Filled when nothing remains, PartiallyFilled when some of it filled,
// Triggered when none did.
lx_core::Res<lx_core::Unit> set_filled(entities::UnifiedOrderUpdate& u, double filled, const std::string& id);

// The event of order `id` (`req`, known to the exchange as `exchange_id`),
// placed at `order_time`, at `now`, having filled `filled` of its quantity,
// written into the fresh update `u`.
lx_core::Res<lx_core::Unit> order_event(entities::UnifiedOrderUpdate& u, const entities::OrderRequest& req,
                                        const std::string& id, const std::string& exchange_id,
                                        lx_core::utils::time::UtcDateTime order_time,
                                        lx_core::utils::time::UtcDateTime now, double filled, Exchange exchange);

lx_core::Res<lx_core::Unit> send_event(OrderUpdateSender& tx, entities::UnifiedOrderUpdate&& u);

// What booking one update did: the quantity that took effect, and whether
// the order could not take all of the fill it was given (a reduce-only
// order beyond its position).
struct Booked {
  double took = 0.0;
  bool cut_short = false;
};

// Applies one update to the pool of its pair (and `book`, when given) and to
// the account: registers a new order (an opening order pays its notional),
// records fills as trades, moves the position and settles closes. `tables`:
// the pair's tables when the caller has them.
lx_core::Res<Booked> book_order_update(TraderState& state, OrderPool& pool, PairBook* book,
                                       const entities::UnifiedOrderUpdate& update,
                                       const PairTables* tables = nullptr);

// The same, for callers that keep no book.
lx_core::Res<lx_core::Unit> handle_order_pool_update(TraderState& state, OrderPool& pool,
                                                     entities::UnifiedOrderUpdate update);

// Takes `id` off the stop table (and its book's lists).
void remove_from_stop_orders(StopOrderMap& stops, const std::string& id, PairBook* book);

// The limit entry whose legs are `legs` has traded `quantity` and trades no
// more at `now`: its legs work from the next candle on, for that quantity,
// as orders placed then (a take-profit the market has already passed takes
// the next candle's open, as any marketable limit order).
void arm_legs(const PairTables& t, const PairLegs::Legs& legs, double quantity,
              lx_core::utils::time::UtcDateTime now);

// Takes an order that will not (fully) trade off the book: gives back what
// it reserves (the reserves of the pair's other orders follow), removes its
// stop, remembers how it ended on `exchange` and announces Cancelled, or
// PartiallyFilledCancelled with what it traded, at the average price of its
// fills (unfilled, at its own price). The announcement carries `order_time`
// as the order's time, when given (a fired stop's: when it fired), else
// when the order was placed. A limit entry's legs follow: an entry's legs
// end with it when it traded nothing, and work for what it traded
// otherwise.
lx_core::Res<lx_core::Unit> end_order(LocalTraderState& local, const PairTables& t, OrderPool::iterator it,
                                      OrderUpdateSender& tx, Exchange exchange,
                                      std::optional<lx_core::utils::time::UtcDateTime> order_time = std::nullopt);

// Drops the filled entries of a pool, remembering them as filled on
// `market`, the pool's. With a book that knows every fill only the listed
// orders are looked at.
void forget_filled(OrderPool& pool, EndedOrders* ended, PairBook* book, Exchange market);
// The count of fills booked on a pool without its book, process-wide (see
// PairBook::swept_at).
inline std::atomic<std::uint64_t> g_fills_without_book{0};
inline std::uint64_t fills_without_book() noexcept { return g_fills_without_book.load(std::memory_order_relaxed); }

// Registers a verified update of `symbol`'s order in its pool, broadcasts it
// and runs an execution pass over the pair (on `tables` when the caller has
// them).
lx_core::Res<lx_core::Unit> apply_order_update(entities::UnifiedOrderUpdate&& update, const CurrencyPair& symbol,
                                               LocalTraderState& local, OrderPool& pool,
                                               const std::shared_ptr<OrderUpdateSender>& order_update_tx,
                                               const PairTables* tables, Exchange exchange);

}  // namespace orvane::trader::local_trader
