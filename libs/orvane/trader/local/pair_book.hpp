#pragma once
// The price-ordered view of a backtest pair's waiting orders on one market,
// which lets an execution pass visit only what a candle can reach.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lx_core/domain/exchanges/entities/order_request.hpp"
#include "orvane/trader/local/fill_rules.hpp"
#include "orvane/trader/orders/mod.hpp"

namespace orvane::trader::local_trader {

// The ways a stop key fires: `below` when the market falls to its trigger
// (a candle's low reaches it), `above` when it rises to it (the high). A key
// with a direction fires that way only; one without fires towards the
// trigger from its entry price (both ways when the two are equal). A NaN
// trigger never fires.
struct StopSides {
  bool below = false;
  bool above = false;
};
StopSides sides_of(const StopKey& k) noexcept;

// The waiting orders of one pair arranged by the price a candle must reach
// to touch them, so that an execution pass visits only what the candle's
// range can reach. It mirrors the pair's pool and stop table and is rebuilt
// from them whenever the two disagree in size.
struct PairBook {
  using Priced = std::pair<double, std::string>;
  std::set<Priced> buys;          // limit buys: reached when the low is at or below the price
  std::set<Priced> sells;         // limit sells: reached when the high is at or above the price
  std::set<std::string> markets;  // market orders still in the pool
  std::set<std::string> unvisited;  // no pass visits them: waiting stop orders, filled and unsimulated entries
  // Limit orders placed since the candle the pair's passes read began, by
  // id, with their side (buy: true) and price: no pass over that candle can
  // fill them, so its passes do not visit them. They join `buys` and
  // `sells` before a pass over a candle that began at or after the
  // earliest of them (`fresh_since`), or over no candle.
  std::unordered_map<std::string, std::pair<bool, double>> fresh;
  lx_core::utils::time::UtcDateTime fresh_since{};
  // The candle whose pass last took the marketable orders it tests (see
  // PairTables::marketable); the orders marked since can be none of them.
  std::optional<fill_rules::CandleSpan> marketable_taken;
  // Stop keys by trigger: `below` fire when the low reaches the trigger,
  // `above` when the high does; a key whose trigger is NaN never fires.
  std::set<std::pair<double, StopKey>> below;
  std::set<std::pair<double, StopKey>> above;
  std::size_t stop_keys = 0;
  // Where the orders on the stop lists wait: client order id -> stop key.
  // An order leaves it when it leaves its key's list.
  std::unordered_multimap<std::string, StopKey> stop_ids;
  // Orders of the pool that filled since the last clean-up: the first
  // `filled_count` entries (the others keep their buffers for reuse).
  std::vector<std::string> filled;
  std::size_t filled_count = 0;
  void note_filled(const std::string& id);
  // The count of fills booked without a book when the pool was last swept
  // whole: a change means the pool may hold filled entries not listed here.
  std::uint64_t swept_at = ~std::uint64_t{0};
  // Scratch space of the execution pass, kept so that passes stop
  // allocating: the reachable ids, and the ones the candle reached.
  std::vector<std::string> id_scratch;
  std::vector<const std::string*> reached_scratch;
  std::vector<std::pair<std::uint64_t, std::size_t>> rank_scratch;
  std::vector<std::string> order_scratch;
  // The candles whose passes tested the pair's orders lately (kept when
  // the book is rebuilt).
  fill_rules::TestedCandles tested;

  bool in_sync(const OrderPool& pool, const StopOrderMap& stops) const noexcept;
  void rebuild(const OrderPool& pool, const StopOrderMap& stops);
  // An order placed at `placed`, when given, may wait among the fresh ones.
  void add_order(const std::string& id, const entities::OrderRequest& req,
                 std::optional<lx_core::utils::time::UtcDateTime> placed = std::nullopt);
  // Moves the fresh orders to their sides when a pass over a candle of
  // `span` (none: no candle) may fill one of them.
  void settle_fresh(const std::optional<fill_rules::CandleSpan>& span);
  void remove_order(const std::string& id, const entities::OrderRequest& req);
  void add_stop_key(const StopKey& key);
  void remove_stop_key(const StopKey& key);
  void forget_stop_entry(const std::string& id, const StopKey& key);
  // The entries of `pool` a candle ranging over [low, high] may execute, in
  // the order they were placed. The ids live in the book's scratch space
  // until the next call, which reuses their buffers.
  std::span<const std::string> reachable_orders(double low, double high, const OrderPool& pool);
  // The stop keys such a candle may fire, in stop-table order.
  std::vector<StopKey> reachable_stops(double low, double high) const;
};

// The take-profit / stop-loss partners of a trader's AssociatedOrders by
// order id, so that finding an order's partner reads no list. The list only
// grows: the entries added since the last look are indexed then.
class PartnerIndex {
 public:
  // The other order of the first pair in `pairs` whose take-profit (with
  // `of_take_profit`, else whose stop-loss) is `id`; none when there is no
  // such pair or it has no other order.
  std::optional<std::string> partner_of(const AssociatedOrders& pairs, const std::string& id, bool of_take_profit);

 private:
  std::size_t indexed_ = 0;
  std::unordered_map<std::string, std::size_t> by_take_profit_;  // id -> its first pair
  std::unordered_map<std::string, std::size_t> by_stop_loss_;
};

struct RestingBooks {
  std::unordered_map<CurrencyPair, PairBook> pairs;
  PartnerIndex partners;
};

// The book of `symbol` in `books`, brought in line with its tables; none
// without books.
PairBook* synced_book(RestingBooks* books, const CurrencyPair& symbol, const OrderPool& pool,
                      const StopOrderMap& stops);

}  // namespace orvane::trader::local_trader
