// What the database at the store's path lacks of the changes not committed
// yet, read there, and the warning that names it.

#include "orvane/trader/unsettled_orders.hpp"

#include <algorithm>

#include "lx_core/describe/enum_table.hpp"
#include "orvane/trader/unsettled_store.hpp"

namespace orvane::trader::exchange_trader {

using namespace unsettled_store;

// Compares each pending change with the row its key has in the database: no row means kept, an end
// the row does not show means told, a removal whose row is still there means settled. The result
// points into `pending`, which must outlive it. It locks mu_ itself, so no caller may hold it.
UnsettledOrders::Lack UnsettledOrders::lack_of(const std::map<Key, Change>& pending) const {
  Lack out;
  if (pending.empty()) return out;
  // The database at the path, as a later process reads it. Where it cannot
  // be read, every change not committed is named, but the settling of an
  // order whose keeping never reached a disk: there is nothing of it there
  // to tell again.
  const auto rows = read_unsettled(file_, options_.vfs);
  // A missing database reads as an empty list, not as an error, so the path is looked at too;
  // without a file, removals are judged by reached_disk_.
  const bool read = rows && exists(file_);
  std::map<Key, const UnsettledOrder*> on_disk;
  if (read)
    for (const auto& o : *rows) on_disk[Key{o.exchange, o.client_order_id}] = &o;
  // Copied only after the slow read, so that mu_ is not held during disk work.
  std::set<Key> reached;
  {
    std::lock_guard g(mu_);
    reached = reached_disk_;
  }
  for (const auto& [key, c] : pending) {
    const auto it = on_disk.find(key);
    const UnsettledOrder* row = it == on_disk.end() ? nullptr : it->second;
    if (c.kind == Change::Remove) {
      if (read ? row != nullptr : reached.contains(key)) out.settled.push_back(&c);
    } else if (row == nullptr) {
      out.kept.push_back(&c);
    } else if (c.order.end_filled && row->end_filled != c.order.end_filled) {
      // A row that differs in other fields, such as its owner, is not counted as lacking.
      out.told.push_back(&c);
    }
  }
  return out;
}

// Counts orders with no row on disk: those that cannot be written and those still pending. Keys in
// a set and a map make a duplicate in `orders` count once.
std::size_t UnsettledOrders::not_on_disk(const std::vector<UnsettledOrder>& orders) const {
  std::map<Key, Change> pending;
  std::set<Key> alone;
  {
    std::lock_guard g(mu_);
    for (const auto& o : orders) {
      const Key key{o.exchange, o.client_order_id};
      if (const auto it = held_.find(key); it != held_.end() && !it->second.writable) alone.insert(key);
      if (const auto it = pending_.find(key); it != pending_.end()) pending.insert(*it);
    }
  }
  const Lack lack = lack_of(pending);
  std::size_t n = alone.size();
  // An order in both groups counts once: alone {A} and kept {A, B} give 2.
  for (const Change* c : lack.kept)
    if (!alone.contains(Key{c->order.exchange, c->order.client_order_id})) ++n;
  return n;
}

std::string UnsettledOrders::lacking(const std::map<Key, Change>& pending, const std::string& cause) const {
  Lack lack = lack_of(pending);
  auto& [kept, told, settled] = lack;
  const auto ids = [](std::vector<const Change*>& changes) {
    // The map is in key order; sorting by since names the oldest changes first.
    std::sort(changes.begin(), changes.end(), [](const Change* a, const Change* b) { return a->since < b->since; });
    std::string out;
    for (std::size_t i = 0; i < changes.size() && i < kNamedOrders; ++i)
      out += (i ? ", " : "") + shown_id(changes[i]->order.client_order_id) + " on " +
             std::string(lx_core::serde::enum_text(changes[i]->order.exchange));
    // With a limit of 20, 23 changes give 20 names and "and 3 more".
    if (changes.size() > kNamedOrders) out += " and " + std::to_string(changes.size() - kNamedOrders) + " more";
    return out;
  };
  std::vector<std::string> parts;
  if (!kept.empty())
    parts.push_back(std::to_string(kept.size()) + " order(s) whose end is not confirmed (" + ids(kept) + ")");
  if (!told.empty())
    parts.push_back("the end told of " + std::to_string(told.size()) + " order(s) kept (" + ids(told) +
                    "; a later run may tell it again)");
  if (!settled.empty())
    parts.push_back("the settling of " + std::to_string(settled.size()) + " order(s) whose end was told (" +
                    ids(settled) + "; a later run tells it again)");
  // An empty text tells the caller there is nothing to warn of.
  if (parts.empty()) return {};
  std::string out;
  // Three parts join as "a, b and c", two as "a and b".
  for (std::size_t i = 0; i < parts.size(); ++i)
    out += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
  out += " could not be written to " + file_;
  if (!cause.empty()) out += " (" + cause + ")";
  return out;
}

// Works on a copy, since lacking() reads the disk and takes mu_ again. A change committed after
// the copy shows in the database and is not named.
std::string UnsettledOrders::unwritten() const {
  std::map<Key, Change> pending;
  std::string cause;
  {
    std::lock_guard g(mu_);
    pending = pending_;
    cause = cause_;
  }
  return lacking(pending, cause);
}

}  // namespace orvane::trader::exchange_trader
