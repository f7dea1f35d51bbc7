// A starting run's adoption of the orders no going run follows: the
// database read afresh, the owners whose process lives left alone, and the
// rest merged with what this process holds.

#include "orvane/trader/kept_orders/kept_orders.hpp"

#include <iterator>
#include <map>
#include <utility>

#include "orvane/trader/kept_orders/kept_orders_db.hpp"
#include "orvane/trader/kept_orders/kept_orders_shared.hpp"

namespace orvane::trader::exchange_trader {

using namespace kept_orders_shared;

namespace {

// The waits between a run starting's tries at reading the database.
constexpr std::chrono::milliseconds kReadRetries[] = {std::chrono::milliseconds{50}, std::chrono::milliseconds{100},
                                                      std::chrono::milliseconds{200}, std::chrono::milliseconds{400},
                                                      std::chrono::milliseconds{800}, std::chrono::milliseconds{1600}};
// How long a run starting waits for the writer to read the database.
constexpr std::chrono::seconds kAdoptWait{10};

}  // namespace

KeptOrders::Seen KeptOrders::read_db(const Owner& owner) {
  Seen seen;
  // A going run takes the rows no live process follows in the transaction
  // that reads them: of runs starting together, one takes each.
  const std::string tag = tag_for(owner);
  std::map<std::string, bool> free_owner;
  const auto is_free = [&](const std::string& o) {
    if (o == owner_id_) return false;
    const auto [it, added] = free_owner.try_emplace(o, false);
    if (added) it->second = !owner_lives(o);
    return it->second;
  };
  bool busy = false;
  // Nothing kept yet: no database is made for a look.
  const std::string& legacy = options_.legacy_file;
  if (!(db_ && db_->is_open()) && !exists(file_) &&
      (legacy_done_ || legacy.empty() || (!exists(legacy) && !exists(legacy + ".journal"))))
    return seen;
  // A failed open or read is tried again for a few seconds: a fault of a
  // moment (EIO, no descriptor left) does not cost the run the orders an
  // earlier one kept.
  for (std::size_t tries = 0;; ++tries) {
    if (ensure_open() == Pass::Done) {
      const DbStatus st = tag.empty() ? db_->read_all(seen.orders, seen.skipped)
                                      : db_->take_free(tag, is_free, seen.orders, seen.skipped);
      if (st.ok()) {
        seen.fault.clear();
        break;
      }
      seen.fault = st.what;
      busy = st.kind == DbStatus::Busy;
      if (st.kind == DbStatus::Damaged)
        (void)set_damaged_aside(st.what, true);
      else
        (void)db_fault(st);
    } else {
      std::lock_guard g(mu_);
      seen.fault = cause_.empty() ? std::string("it cannot be opened") : cause_;
    }
    if (tries == std::size(kReadRetries)) break;
    // Out of SQLite meanwhile: a fork need not wait for the tries.
    bool closing = false;
    out_of_sqlite([&] {
      std::unique_lock lk(mu_);
      closing = wake_.wait_for(lk, kReadRetries[tries], [&] { return closing_; });
    });
    if (closing) break;
  }
  // Another process's write lock held all that time: the rows are read
  // without taking them (asked for twice, rather than lost).
  if (busy && !seen.fault.empty() && db_ && db_->is_open() && db_->read_all(seen.orders, seen.skipped).ok())
    seen.fault.clear();
  if (!seen.fault.empty()) seen.orders.clear();
  for (const auto& o : seen.orders)
    if (!o.owner.empty() && o.owner != owner_id_ && !seen.living.contains(o.owner) && owner_lives(o.owner))
      seen.living.insert(o.owner);
  return seen;
}

void KeptOrders::serve_adopt(const std::shared_ptr<AdoptRequest>& request) {
  Seen seen = read_db(request->owner);
  {
    std::lock_guard g(mu_);
    if (!request->abandoned) merge_adopted_locked(seen, request->owner, request->out);
    request->done = true;
  }
  written_cv_.notify_all();
  if (!seen.fault.empty())
    warn("Cannot read " + file_ + " (" + seen.fault +
         "): the orders an earlier run left in it are not asked for by this trader");
  if (!seen.skipped.empty()) {
    const std::string named = first_named(seen.skipped, seen.skipped.size(), "; ");
    const std::string line = "The orders to ask for after a run, in " + file_ + ", do not all read (" + named +
                             "); the " + std::to_string(seen.orders.size()) + " that do are asked for";
    if (line != skipped_told_) warn(line);
    skipped_told_ = line;
  }
}

void KeptOrders::take_over_locked(KeptOrder order, const std::string& written_owner, const Owner& owner,
                                       Change::Kind kind, std::vector<KeptOrder>& out) {
  // Written anew where its row does not carry the owner it now has.
  const std::string tag = tag_for(owner);
  order.owner.clear();
  if (written_owner != tag || kind == Change::Put) {
    KeptOrder tagged = order;
    tagged.owner = tag;
    record(kind, tagged);
  }
  held_[Key{order.exchange, order.client_order_id}] = Held{order, owner, ++held_seq_};
  out.push_back(std::move(order));
}

void KeptOrders::merge_adopted_locked(Seen& seen, const Owner& owner, std::vector<KeptOrder>& out) {
  const bool read = seen.fault.empty();
  std::set<Key> in_db;
  for (auto& o : seen.orders) {
    Key key{o.exchange, o.client_order_id};
    const auto change = pending_.find(key);
    // Settled here, and not committed yet.
    if (change != pending_.end() && change->second.kind == Change::Remove) continue;
    in_db.insert(key);
    reached_disk_.insert(key);
    // Another process's going run follows it.
    if (seen.living.contains(o.owner)) continue;
    const auto it = held_.find(key);
    if (it != held_.end() && running(it->second.owner)) continue;
    // What this process changed and has not committed yet is the newer.
    const std::string written_owner = o.owner;
    if (it != held_.end() && change != pending_.end()) o = it->second.order;
    take_over_locked(std::move(o), written_owner, owner, Change::Update, out);
  }
  // Orders held here that the database lacks: settled by another process
  // since, unless this process kept them and has not committed them yet,
  // or they are this process's alone (their rows cannot be written). Where
  // the database could not be read, this process's record is all there is,
  // and it is written again.
  for (auto it = held_.begin(); it != held_.end();) {
    const Key key = it->first;
    if (in_db.contains(key) || running(it->second.owner)) {
      ++it;
      continue;
    }
    const auto change = pending_.find(key);
    const bool unwritten_put = change != pending_.end() && change->second.kind == Change::Put;
    if (read && it->second.writable && !unwritten_put) {
      it = held_.erase(it);
      continue;
    }
    const bool writable = it->second.writable;
    const bool rewrite = writable && (!read || unwritten_put);
    const std::string written_owner = change != pending_.end() ? change->second.order.owner : std::string();
    KeptOrder o = it->second.order;
    ++it;
    if (rewrite) {
      take_over_locked(std::move(o), written_owner, owner, Change::Put, out);
    } else {
      held_[key] = Held{o, owner, ++held_seq_, writable};
      out.push_back(std::move(o));
    }
  }
}

std::vector<KeptOrder> KeptOrders::adopt(const Owner& owner) {
  auto request = std::make_shared<AdoptRequest>();
  request->owner = owner;
  std::unique_lock lk(mu_);
  // Nothing kept yet, in this process or on the disk: no thread is started
  // for a look.
  const std::string& legacy = options_.legacy_file;
  if (!writer_started_ && held_.empty() && !closing_ && !exists(file_) &&
      (legacy.empty() || (!exists(legacy) && !exists(legacy + ".journal"))))
    return {};
  start_writer_locked();
  if (writer_started_ && !closing_) {
    adopts_.push_back(request);
    writer_idle_ = false;
    wake_.notify_all();
    if (written_cv_.wait_for(lk, kAdoptWait, [&] { return request->done; })) return std::move(request->out);
    request->abandoned = true;
  }
  // No writer answers (the store is closed, or the disk holds it): what
  // this process holds is taken back.
  Seen seen;
  seen.fault = closing_ ? "the store is closed" : "no answer within " + std::to_string(kAdoptWait.count()) + " s";
  merge_adopted_locked(seen, owner, request->out);
  return std::move(request->out);
}

}  // namespace orvane::trader::exchange_trader
