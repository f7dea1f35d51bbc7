/*
 * Files a pair's waiting orders by what can fill them and its stop keys by trigger, then answers
 * which of them a low-to-high range touches. synced_book hands out a book that agrees in size with
 * the pool and stop table; after that, the add and remove calls have to mirror each change to
 * those tables. An order is added and removed through the same classification of its request, so a
 * removal needs the kind, side and price the order was added with. PartnerIndex stands apart and
 * shares no state with the book.
 */
#include "orvane/trader/local/pair_book.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvane::trader::local_trader {

using entities::OrderRequest;
using entities::OrderSide;
using Kind = entities::OrderType::Kind;

StopSides sides_of(const StopKey& k) noexcept {
  // Tested before the direction, so a directed key with a NaN trigger is on neither side as well.
  // This also keeps NaN, which has no place in a sorted order, out of `below` and `above`.
  if (std::isnan(k.trigger_price)) return {};
  if (k.direction) return {*k.direction == entities::Direction::Down, *k.direction == entities::Direction::Up};
  // From an entry of 100, a trigger of 95 gives below, 105 gives above and 100 gives both.
  return {k.trigger_price <= k.entry_price, k.trigger_price >= k.entry_price};
}

PairBook* synced_book(RestingBooks* books, const CurrencyPair& symbol, const OrderPool& pool,
                      const StopOrderMap& stops) {
  if (!books) return nullptr;
  // A pair seen for the first time gets an empty book here, which then counts as out of step
  // unless its pool and stop table are empty too. The returned pointer survives later insertions,
  // since an unordered_map does not move its elements.
  PairBook& book = books->pairs[symbol];
  if (!book.in_sync(pool, stops)) book.rebuild(pool, stops);
  return &book;
}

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
  // Each pool entry has to sit in exactly one of the five containers: one filed twice would make
  // the sum too large and force a rebuild.
  return buys.size() + sells.size() + markets.size() + unvisited.size() + fresh.size() == pool.size() &&
         stop_keys == stops.size();
}

void PairBook::rebuild(const OrderPool& pool, const StopOrderMap& stops) {
  // The next clean-up sweeps the whole pool; the tested candles stay.
  fill_rules::TestedCandles kept = std::move(tested);
  *this = PairBook{};
  tested = std::move(kept);
  // No placement time is given, so limit orders go straight to `buys` and `sells`, and `fresh` is
  // empty after a rebuild.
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

void PairBook::add_order(const std::string& id, const OrderRequest& req,
                         std::optional<lx_core::utils::time::UtcDateTime> placed) {
  const Shelf shelf = shelf_of(req);
  if (placed && (shelf == Shelf::Buys || shelf == Shelf::Sells)) {
    // An empty `fresh` means that `fresh_since` is left over from an earlier batch, so the first
    // order overwrites it whatever its time.
    if (fresh.empty() || *placed < fresh_since) fresh_since = *placed;
    fresh.insert_or_assign(id, std::pair{shelf == Shelf::Buys, req.price});
    return;
  }
  switch (shelf) {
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
      unvisited.insert(id);
      break;
  }
}

void PairBook::settle_fresh(const std::optional<fill_rules::CandleSpan>& span) {
  // The batch moves as a whole. With `fresh_since` at 10:05, a candle starting at 10:04 leaves it
  // waiting, while one starting at 10:05 also moves an order placed at 10:06.
  if (fresh.empty() || (span && span->start < fresh_since)) return;
  for (auto& [id, at] : fresh) (at.first ? buys : sells).emplace(at.second, id);
  fresh.clear();
}

void PairBook::remove_order(const std::string& id, const OrderRequest& req) {
  switch (shelf_of(req)) {
    case Shelf::Buys:
      // The price is part of the set's key. An order not found there may still be waiting in
      // `fresh`, which is keyed by id alone.
      if (buys.erase(Priced{req.price, id}) == 0 && !fresh.empty()) fresh.erase(id);
      break;
    case Shelf::Sells:
      if (sells.erase(Priced{req.price, id}) == 0 && !fresh.empty()) fresh.erase(id);
      break;
    case Shelf::Markets:
      markets.erase(id);
      break;
    case Shelf::Others:
      unvisited.erase(id);
      break;
  }
}

void PairBook::add_stop_key(const StopKey& key) {
  // Counted apart from the two sets, because a key can be in both of them or, with a NaN trigger,
  // in neither.
  ++stop_keys;
  const StopSides sides = sides_of(key);
  if (sides.below) below.emplace(key.trigger_price, key);
  if (sides.above) above.emplace(key.trigger_price, key);
}

void PairBook::forget_stop_entry(const std::string& id, const StopKey& key) {
  // One id can wait under several keys, so only the entry for this key goes and the others stay.
  const auto [first, last] = stop_ids.equal_range(id);
  for (auto it = first; it != last; ++it) {
    if (it->second == key) {
      stop_ids.erase(it);
      return;
    }
  }
}

void PairBook::remove_stop_key(const StopKey& key) {
  // The count is unsigned: going below zero would wrap to a huge value.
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
  // Sells are sorted by price, so the first one above the high ends the walk: with a high of 100,
  // those at 98 and 100 are taken and 101 stops it.
  for (auto it = sells.begin(); it != sells.end() && it->first <= high; ++it) put(it->second);
  // Taken only after the last `put`, since a push_back may move the vector's storage and leave a
  // span dangling.
  const auto out = std::span<std::string>(id_scratch).first(count);
  if (count > 1) {
    // In placement order: the ranks are read once, then the ids follow them.
    rank_scratch.clear();
    for (std::size_t i = 0; i < count; ++i) rank_scratch.emplace_back(pool.sequence(out[i]), i);
    std::sort(rank_scratch.begin(), rank_scratch.end());
    order_scratch.resize(count);
    // Sequences 7, 2, 5 sort to indexes 1, 2, 0, and the ids are moved out in that order. A second
    // vector is needed because writing in place would overwrite ids not yet moved.
    for (std::size_t i = 0; i < count; ++i) order_scratch[i] = std::move(out[rank_scratch[i].second]);
    for (std::size_t i = 0; i < count; ++i) out[i].swap(order_scratch[i]);
  }
  return out;
}

std::optional<std::string> PartnerIndex::partner_of(const AssociatedOrders& pairs, const std::string& id,
                                                    bool of_take_profit) {
  // The maps hold positions in the list, and a shorter list would leave some of them past its end,
  // so indexing starts again from zero.
  if (pairs.size() < indexed_) {
    indexed_ = 0;
    by_take_profit_.clear();
    by_stop_loss_.clear();
  }
  for (; indexed_ < pairs.size(); ++indexed_) {
    const auto& [tp, sl] = pairs[indexed_];
    // try_emplace leaves an id already indexed alone, so the lowest position wins.
    if (tp) by_take_profit_.try_emplace(tp->str(), indexed_);
    if (sl) by_stop_loss_.try_emplace(sl->str(), indexed_);
  }
  const auto& index = of_take_profit ? by_take_profit_ : by_stop_loss_;
  const auto found = index.find(id);
  if (found == index.end()) return std::nullopt;
  const auto& other = of_take_profit ? pairs[found->second].second : pairs[found->second].first;
  return other ? std::optional<std::string>(other->str()) : std::nullopt;
}

std::vector<StopKey> PairBook::reachable_stops(double low, double high) const {
  std::vector<StopKey> out;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  for (auto it = below.lower_bound({low, StopKey{-kInf, -kInf, std::nullopt}}); it != below.end(); ++it)
    out.push_back(it->second);
  for (auto it = above.begin(); it != above.end() && it->first <= high; ++it) {
    // With a trigger of 100, the range 95 to 105 had such a key taken by the first loop, so it is
    // skipped here; the range 101 to 110 did not, so it is added.
    const StopKey& k = it->second;
    // A key without a direction whose trigger equals its entry is on both sides.
    if (!(sides_of(k).below && k.trigger_price >= low)) out.push_back(k);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace orvane::trader::local_trader
