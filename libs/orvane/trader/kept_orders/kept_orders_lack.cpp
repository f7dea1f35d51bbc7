// What the database at the store's path lacks of the changes not committed
// yet, read there (on a thread of its own, waited for a moment only), and
// the warning that names it.

#include "orvane/trader/kept_orders/kept_orders.hpp"

#include <algorithm>
#include <optional>

#include "lx_core/describe/enum_table.hpp"
#include "lx_core/utils/time.hpp"
#include "orvane/trader/kept_orders/kept_orders_shared.hpp"

namespace orvane::trader::exchange_trader {

using namespace kept_orders_shared;

struct KeptOrders::Look {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<lx_core::Res<std::vector<KeptOrder>>> rows;  // set once the look is done
};

KeptOrders::Lack KeptOrders::lack_of(const std::map<Key, Change>& pending) const {
  Lack out;
  if (pending.empty()) return out;
  // The database at the path, as a later process reads it, looked at on a
  // thread of its own: a call stuck on the disk (a flush, a -shm write, a
  // lock) never holds the caller (a stop, the process's end) past kLookWait.
  // A look still stuck is not started again.
  std::shared_ptr<Look> look;
  bool started = false;
  {
    std::lock_guard g(mu_);
    bool stuck = false;
    if (look_) {
      std::lock_guard lg(look_->mu);
      stuck = !look_->rows.has_value();
    }
    if (!stuck) {
      look_ = std::make_shared<Look>();
      started = true;
    }
    look = look_;
  }
  if (started)
    std::thread([look, file = file_, vfs = options_.vfs] {
      auto rows = read_kept_orders(file, vfs);
      if (rows && !exists(file)) rows = lx_core::fail(file + ": it is not there");
      std::lock_guard g(look->mu);
      look->rows.emplace(std::move(rows));
      look->cv.notify_all();
    }).detach();
  std::optional<lx_core::Res<std::vector<KeptOrder>>> rows;
  {
    std::unique_lock lk(look->mu);
    if (look->cv.wait_for(lk, kLookWait, [&] { return look->rows.has_value(); })) rows = look->rows;
  }
  std::set<Key> reached;
  {
    std::lock_guard g(mu_);
    reached = reached_disk_;
  }
  if (!rows) {
    // No answer: as this process last wrote it.
    out.checked = false;
    for (const auto& [key, c] : pending) {
      if (c.kind == Change::Remove) {
        if (reached.contains(key)) out.settled.push_back(&c);
      } else if (!reached.contains(key)) {
        out.kept.push_back(&c);
      } else if (c.order.end_filled) {
        out.told.push_back(&c);
      }
    }
    return out;
  }
  // Where it cannot be read, every change not committed is named, but the
  // settling of an order whose keeping never reached a disk: there is
  // nothing of it there to tell again.
  const bool read = rows->has_value();
  std::map<Key, const KeptOrder*> on_disk;
  if (read)
    for (const auto& o : rows->value()) on_disk[Key{o.exchange, o.client_order_id}] = &o;
  for (const auto& [key, c] : pending) {
    const auto it = on_disk.find(key);
    const KeptOrder* row = it == on_disk.end() ? nullptr : it->second;
    if (c.kind == Change::Remove) {
      if (read ? row != nullptr : reached.contains(key)) out.settled.push_back(&c);
    } else if (row == nullptr) {
      out.kept.push_back(&c);
    } else if (c.order.end_filled && row->end_filled != c.order.end_filled) {
      out.told.push_back(&c);
    }
  }
  return out;
}

std::size_t KeptOrders::not_on_disk(const std::vector<KeptOrder>& orders) const {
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
  for (const Change* c : lack.kept)
    if (!alone.contains(Key{c->order.exchange, c->order.client_order_id})) ++n;
  return n;
}

std::string KeptOrders::lacking(const std::map<Key, Change>& pending, const std::string& cause,
                                     bool ending) const {
  Lack lack = lack_of(pending);
  auto& [kept, told, settled, checked] = lack;
  const auto ids = [](std::vector<const Change*>& changes) {
    std::sort(changes.begin(), changes.end(), [](const Change* a, const Change* b) { return a->since < b->since; });
    std::vector<std::string> named;
    named.reserve(std::min(changes.size(), kNamedOrders));
    for (std::size_t i = 0; i < changes.size() && i < kNamedOrders; ++i)
      named.push_back(shown_id(changes[i]->order.client_order_id) + " on " +
                      std::string(lx_core::serde::enum_text(changes[i]->order.exchange)));
    return first_named(named, changes.size(), ", ");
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
  if (parts.empty()) return {};
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i)
    out += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
  out += " could not be written to " + file_;
  std::string why = cause;
  if (!checked)
    why += (why.empty() ? "" : "; ") + std::string("as this process last wrote it: a look at it did not answer within ") +
           lx_core::utils::time::seconds_text(kLookWait);
  if (!why.empty()) out += " (" + why + ")";
  // What becomes of them: the orders not there are unknown to a later
  // process; the ends and settlings not there are told again by the next run.
  const std::string unknown = kept.empty() ? std::string()
                                           : "a later process does not know of the " + std::to_string(kept.size()) +
                                                 " order(s) whose end is not confirmed";
  if (ending) return unknown.empty() ? out : out + "; " + unknown;
  return out + "; this process writes them as soon as it can" +
         (unknown.empty() ? std::string() : ", and " + unknown + " if this one ends first");
}

std::string KeptOrders::stuck_call() const {
  const auto call = watch_.current();
  if (!call || call->in_it < std::chrono::milliseconds(100)) return {};
  return "the store's " + call->call + " of " + call->file + " has not come back for " +
         lx_core::utils::time::seconds_text(std::chrono::duration_cast<std::chrono::milliseconds>(call->in_it));
}

std::string KeptOrders::holding_cause() const {
  std::string cause;
  {
    std::lock_guard g(mu_);
    cause = cause_;
  }
  const long long since = call_since_ns_.load();
  if (const std::string stuck = stuck_call(); !stuck.empty()) {
    cause += (cause.empty() ? "" : "; ") + stuck;
  } else if (since != 0) {
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    const auto in_call = std::chrono::milliseconds((now - since) / 1'000'000);
    if (in_call >= std::chrono::milliseconds(100))
      cause += (cause.empty() ? "" : "; ") + std::string("a call of the store to the database has not come back for ") +
               lx_core::utils::time::seconds_text(in_call);
  }
  return cause;
}

std::string KeptOrders::unwritten() const {
  std::map<Key, Change> pending;
  {
    std::lock_guard g(mu_);
    pending = pending_;
  }
  return lacking(pending, holding_cause(), false);
}

}  // namespace orvane::trader::exchange_trader
