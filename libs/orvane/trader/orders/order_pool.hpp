#pragma once
// The waiting orders of one pair of a backtest account, kept in the order
// they were placed. Whatever reads the pool in turn (an execution pass, the
// open-order list, the end of every order of a pair) sees that order, so a
// backtest reports the same events in the same order every time it runs,
// whatever ids its orders carry.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lx_core/domain/exchanges/entities/order_request.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_core/utils/time.hpp"
#include "orvane/trader/orders/order_state.hpp"

namespace orvane::trader {

class OrderPool;

namespace local_trader {
double settle_reserves(OrderPool& pool, double position);
std::optional<double> ledger_opening_room(const OrderPool& pool, double position,
                                          lx_core::domain::exchanges::entities::OrderSide side);
}  // namespace local_trader

class OrderPool {
 public:
  // The id is not to be changed in place: the index reads it.
  using value_type = std::pair<std::string, orvane::strategy::OrderState>;
  using Entries = std::list<value_type>;
  using iterator = Entries::iterator;
  using const_iterator = Entries::const_iterator;

  OrderPool() = default;
  OrderPool(const OrderPool& other) { *this = other; }
  OrderPool& operator=(const OrderPool& other) {
    if (this == &other) return *this;
    clear();
    for (const auto& [id, s] : other) {
      const Slot& theirs = other.index_.find(id)->second;
      const iterator it = add(id, s, theirs.placed, theirs.sequence);
      Slot& mine = index_.find(it->first)->second;
      mine.reserved = theirs.reserved;
      mine.exchange_id = theirs.exchange_id;
      mine.unfilled = theirs.unfilled;
      mine.side = theirs.side;
      mine.live = theirs.live;
      if (mine.live) sides_[mine.side].live.emplace(mine.sequence, &mine);
      if (theirs.dirty) mark(mine);
    }
    for (int side = 0; side < 2; ++side) {
      sides_[side].edge = other.sides_[side].edge;
      sides_[side].covered = other.sides_[side].covered;
      sides_[side].closable = other.sides_[side].closable;
    }
    removed_ = other.removed_;
    next_ = other.next_;
    return *this;
  }
  // Moving a list keeps its nodes, and the index points into them.
  OrderPool(OrderPool&&) noexcept = default;
  OrderPool& operator=(OrderPool&&) noexcept = default;

  iterator begin() noexcept { return entries_.begin(); }
  iterator end() noexcept { return entries_.end(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  bool empty() const noexcept { return entries_.empty(); }
  std::size_t size() const noexcept { return entries_.size(); }

  iterator find(std::string_view id) noexcept {
    const auto slot = index_.find(id);
    return slot == index_.end() ? entries_.end() : slot->second.at;
  }
  const_iterator find(std::string_view id) const noexcept {
    const auto slot = index_.find(id);
    return slot == index_.end() ? entries_.end() : const_iterator(slot->second.at);
  }
  bool contains(std::string_view id) const noexcept { return index_.contains(id); }
  std::size_t count(std::string_view id) const noexcept { return contains(id) ? 1 : 0; }
  orvane::strategy::OrderState& at(std::string_view id) { return slot(id).at->second; }
  const orvane::strategy::OrderState& at(std::string_view id) const { return slot(id).at->second; }

  // Adds an order placed now (at its state's creation time) behind the
  // others, under the id the exchange knows it by; an id already waiting is
  // left as it is.
  std::pair<iterator, bool> emplace(std::string id, orvane::strategy::OrderState&& state,
                                    std::string exchange_id = std::string()) {
    // One search of the index: where the id is, or where it goes.
    const auto at = index_.lower_bound(std::string_view(id));
    if (at != index_.end() && at->first == id) return {at->second.at, false};
    const auto placed = orvane::strategy::created_at(state);
    entries_.emplace_back(std::move(id), std::move(state));
    const iterator it = std::prev(entries_.end());
    Slot& slot = index_.emplace_hint(at, std::string_view(it->first), Slot{it, next_++, placed})->second;
    slot.exchange_id = std::move(exchange_id);
    mark(slot);
    return {it, true};
  }
  std::pair<iterator, bool> emplace(std::string id, const orvane::strategy::OrderState& state,
                                    std::string exchange_id = std::string()) {
    return emplace(std::move(id), orvane::strategy::OrderState(state), std::move(exchange_id));
  }

  iterator erase(iterator it) {
    forget(it);
    return entries_.erase(it);
  }
  // Removes the entry and hands back its id.
  std::string take(iterator it) {
    forget(it);
    std::string id = std::move(it->first);
    entries_.erase(it);
    return id;
  }
  void clear() noexcept {
    index_.clear();
    entries_.clear();
    for (auto& side : sides_) side = SideLedger{};
    dirty_.clear();
    removed_.clear();
  }

  // The state of waiting order `id` was changed in place (a fill, a new
  // quantity): the next settle_reserves reads it again. Every change of an
  // entry's side, quantity, price, reduce-only flag or fills must be noted
  // so; an id not waiting is ignored.
  void touch(std::string_view id) {
    const auto found = index_.find(id);
    if (found != index_.end()) mark(found->second);
  }

  // The rank of a waiting order among every order ever placed in the pool
  // (an earlier placement has a smaller one); the largest for an id that is
  // not waiting.
  std::uint64_t sequence(std::string_view id) const noexcept {
    const auto found = index_.find(id);
    return found == index_.end() ? ~std::uint64_t{0} : found->second.sequence;
  }
  // When a waiting order was placed (later changes keep it).
  lx_core::utils::time::UtcDateTime placed_at(std::string_view id) const { return slot(id).placed; }
  // A waiting order counts as placed at `placed` from now on (a leg set to
  // work by its entry's fill); its rank stays.
  void restamp(std::string_view id, lx_core::utils::time::UtcDateTime placed) noexcept {
    if (const auto found = index_.find(id); found != index_.end()) found->second.placed = placed;
  }

  // The id the exchange gave a waiting order; empty for an id not waiting.
  const std::string& exchange_id(std::string_view id) const noexcept {
    static const std::string kNone;
    const auto found = index_.find(id);
    return found == index_.end() ? kNone : found->second.exchange_id;
  }

  // What a waiting order holds of the account's balance (see
  // local_books' settle_reserves); 0 for an id not waiting.
  double reserved(std::string_view id) const noexcept {
    const auto found = index_.find(id);
    return found == index_.end() ? 0.0 : found->second.reserved;
  }

 private:
  friend double local_trader::settle_reserves(OrderPool& pool, double position);
  friend std::optional<double> local_trader::ledger_opening_room(
      const OrderPool& pool, double position, lx_core::domain::exchanges::entities::OrderSide side);

  struct Slot {
    iterator at;
    std::uint64_t sequence = 0;
    lx_core::utils::time::UtcDateTime placed{};
    double reserved = 0.0;
    std::string exchange_id;
    // The reserve ledger's view of the order as of the last settle: its
    // unfilled quantity, its side (0 buy, 1 sell), whether it is among its
    // side's unfilled orders, and whether it changed since.
    double unfilled = 0.0;
    int side = 0;
    bool live = false;
    bool dirty = false;
  };

  // The unfilled orders of one side in placement order, and how far the
  // position's closable quantity reaches into them: the orders placed
  // before `edge` close in full (their unfilled quantities sum to
  // `covered`, at most `closable`); the first one at or after it closes
  // what is left, if anything; the later ones open in full. `closable` is
  // the position's at the last settle.
  struct SideLedger {
    std::map<std::uint64_t, Slot*> live;
    std::uint64_t edge = 0;
    double covered = 0.0;
    double closable = 0.0;
  };
  // An unfilled order that left the pool since the last settle.
  struct Removed {
    int side = 0;
    std::uint64_t sequence = 0;
    double unfilled = 0.0;
  };

  void mark(Slot& slot) {
    if (slot.dirty) return;
    slot.dirty = true;
    dirty_.push_back(&slot);
  }
  // Takes the slot of `it` out of the index and the ledger.
  void forget(iterator it) {
    const auto found = index_.find(std::string_view(it->first));
    Slot& slot = found->second;
    if (slot.dirty)
      for (auto& d : dirty_)
        if (d == &slot) {
          d = dirty_.back();
          dirty_.pop_back();
          break;
        }
    if (slot.live) {
      sides_[slot.side].live.erase(slot.sequence);
      removed_.push_back(Removed{slot.side, slot.sequence, slot.unfilled});
    }
    index_.erase(found);
  }

  iterator add(std::string id, orvane::strategy::OrderState state, lx_core::utils::time::UtcDateTime placed,
               std::uint64_t sequence) {
    entries_.emplace_back(std::move(id), std::move(state));
    const iterator it = std::prev(entries_.end());
    // The key views the id in its list node, which never moves.
    index_.emplace(std::string_view(it->first), Slot{it, sequence, placed});
    return it;
  }
  const Slot& slot(std::string_view id) const {
    const auto found = index_.find(id);
    if (found == index_.end()) throw std::out_of_range("OrderPool: no order " + std::string(id));
    return found->second;
  }

  Entries entries_;
  // By id; a pool holds few orders, where a tree beats hashing the id.
  std::map<std::string_view, Slot, std::less<>> index_;
  std::uint64_t next_ = 0;
  // What settle_reserves keeps between its runs (see SideLedger): the
  // orders changed, and the unfilled orders gone, since the last one.
  SideLedger sides_[2];
  std::vector<Slot*> dirty_;
  std::vector<Removed> removed_;
  std::vector<Slot*> touched_;  // settle_reserves' scratch space, kept so that settles stop allocating
};

// "{"id": OpenCreated { .. }, ..}", in placement order.
inline void debug_fmt(lx_core::fmt::DebugWriter& w, const OrderPool& pool) {
  auto m = w.map();
  for (const auto& [id, s] : pool) m.entry(id, s);
  m.finish();
}

}  // namespace orvane::trader
