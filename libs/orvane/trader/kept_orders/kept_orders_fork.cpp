// The kept-orders store meeting a fork. Its writers step aside with the
// engine's other threads (lx_core/runtime/fork.hpp), so that a fork between
// two of their calls is one of a process with no thread of the store, and
// they are made again after it in the parent. Whatever the fork (one with no
// step aside before it among them), it waits for a writer in SQLite to come
// out, and a child starts each store afresh.

#include "orvane/trader/kept_orders/kept_orders.hpp"

#include <algorithm>
#include <chrono>
#include <new>
#include <utility>
#include <vector>

#include <pthread.h>

#include "lx_core/runtime/fork.hpp"
#include "lx_core/utils/files.hpp"
#include "orvane/trader/kept_orders/kept_orders_db.hpp"
#include "orvane/trader/kept_orders/kept_orders_shared.hpp"
#include "orvane/trader/kept_orders/kept_orders_vfs.hpp"

namespace orvane::trader::exchange_trader {

using namespace kept_orders_shared;
namespace files = lx_core::utils::files;

// A fork of a process whose stores have run: the child keeps none of the
// parent's store (its thread is not there, its SQLite connection may not be
// used across a fork, its owner id and lock are the parent's), and each store
// starts afresh in it, as in a new process. The fork waits for a writer in
// SQLite to come out, however long: SQLite keeps the locks its connections
// hold in records of the process, and a child inheriting a record of a lock
// held mid-write could never write the database (its own connection would
// wait for good for a lock no process holds). A wait past a second is said by
// the writer once the fork is made.

// The stores whose writer was still in a write when the fork's step aside
// gave up on it (on the forking thread, which steps aside and forks).
thread_local std::vector<const KeptOrders*> t_held_up;

struct ForkGuard {
  static inline std::vector<std::shared_ptr<KeptOrders>> closing;
  static void prepare() {
    Stores& all = stores();
    all.mu.lock();
    for (const auto& [_, store] : all.by_file) store->hold_for_fork();
    closing.clear();
    for (const auto& weak : all.closing)
      if (auto store = weak.lock()) closing.push_back(std::move(store));
    for (const auto& store : closing) store->hold_for_fork();
  }
  static void parent() {
    t_held_up.clear();
    Stores& all = stores();
    for (const auto& [_, store] : all.by_file) store->end_fork_hold();
    for (const auto& store : closing) store->end_fork_hold();
    closing.clear();
    std::erase_if(all.closing, [](const auto& weak) { return weak.expired(); });
    all.mu.unlock();
  }
  static void child() {
    t_held_up.clear();
    Stores& all = stores();
    for (const auto& [_, store] : all.by_file) store->reset_in_child();
    // The stores closing in the parent, and the threads closing them, are not
    // the child's: kept aside, never destroyed or joined here (their threads
    // are not here).
    static auto* const parents = new std::vector<std::shared_ptr<KeptOrders>>;
    for (auto& store : closing) parents->push_back(std::move(store));
    closing.clear();
    all.closing.clear();
    static auto* const closers = new std::vector<Stores::Closer>;
    for (auto& closer : all.closers) closers->push_back(std::move(closer));
    all.closers.clear();
    // Locked by this thread, the child's one.
    all.mu.unlock();
  }

  // Before a fork, as the engine's threads step aside: every writer leaves,
  // and the threads closing stores let go of are joined once done; whether
  // all are gone by `until`.
  static bool step_aside(std::chrono::steady_clock::time_point until) {
    Stores& all = stores();
    std::vector<std::shared_ptr<KeptOrders>> open;
    std::vector<Stores::Closer> closers;
    {
      std::lock_guard g(all.mu);
      for (const auto& [_, store] : all.by_file) open.push_back(store);
      closers.swap(all.closers);
    }
    bool gone = true;
    t_held_up.clear();
    for (const auto& store : open) {
      if (store->leave_for_fork(until)) continue;
      gone = false;
      t_held_up.push_back(store.get());
    }
    std::vector<Stores::Closer> still;
    for (auto& closer : closers) {
      if (closer.done->by(until)) {
        closer.thread.join();
      } else {
        gone = false;
        still.push_back(std::move(closer));
      }
    }
    if (!still.empty()) {
      std::lock_guard g(all.mu);
      for (auto& closer : still) all.closers.push_back(std::move(closer));
    }
    return gone;
  }
  // After it, in the parent: the writers that left are made again.
  static void come_back() {
    Stores& all = stores();
    std::vector<std::shared_ptr<KeptOrders>> open;
    {
      std::lock_guard g(all.mu);
      for (const auto& [_, store] : all.by_file) open.push_back(store);
    }
    for (const auto& store : open) {
      std::lock_guard g(store->mu_);
      store->come_back_locked();
    }
  }
};

void kept_orders_shared::meet_forks() {
  ::pthread_atfork(&ForkGuard::prepare, &ForkGuard::parent, &ForkGuard::child);
  lx_core::runtime::on_fork(&ForkGuard::step_aside, &ForkGuard::come_back);
}

bool KeptOrders::leave_for_fork(Clock::time_point until) {
  std::unique_lock lk(mu_);
  // A store closing: its writer ends of itself (or is left to a call stuck
  // for good).
  if (closing_) return writer_done_ || !writer_started_;
  if (!writer_.joinable()) return true;
  leaving_for_fork_ = true;
  wake_.notify_all();
  if (!written_cv_.wait_until(lk, until, [&] { return writer_left_; })) return false;
  // It has left its loop: its return is all that is left of it.
  writer_.join();
  writer_left_ = false;
  leaving_for_fork_ = false;
  writer_away_ = true;
  return true;
}

void KeptOrders::come_back_locked() {
  leaving_for_fork_ = false;
  if (writer_left_) {
    // It left once the fork's wait had given up.
    writer_.join();
    writer_left_ = false;
    writer_away_ = true;
  }
  if (std::exchange(writer_away_, false)) spawn_writer_locked();
}

namespace {
// How long a fork waits for a writer before the writer says it did.
constexpr std::chrono::milliseconds kForkSaid{1000};
}  // namespace

void KeptOrders::hold_for_fork() {
  // The fork's wait counts from its step aside, the first thing it waited
  // for; a fork with none begins here.
  const auto began = lx_core::runtime::fork_began_or(Clock::now());
  std::unique_lock l(gate_mu_);
  ++fork_holds_;
  // Said only where this store held the fork up: in a write now, or when the
  // step aside gave up on its writer.
  const bool held_up = in_sqlite_ || std::find(t_held_up.begin(), t_held_up.end(), this) != t_held_up.end();
  // A closed store's writer, still in a call, was left to the process's end
  // (a call stuck for good): a fork does not wait for it past a moment.
  if (silent_.load())
    gate_cv_.wait_for(l, kForkSaid, [&] { return !in_sqlite_; });
  else
    gate_cv_.wait(l, [&] { return !in_sqlite_; });
  if (const auto waited = Clock::now() - began; held_up && waited >= kForkSaid)
    fork_waited_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
}

void KeptOrders::end_fork_hold() {
  {
    std::lock_guard l(gate_mu_);
    --fork_holds_;
  }
  gate_cv_.notify_all();
}

void KeptOrders::reset_in_child() {
  // Made anew, not destroyed: no thread of the parent's is here to own or
  // wait on them, and a destructor could wait for one.
  new (&mu_) std::mutex;
  new (&wake_) std::condition_variable;
  new (&written_cv_) std::condition_variable;
  new (&gate_mu_) std::mutex;
  new (&gate_cv_) std::condition_variable;
  in_sqlite_ = false;
  fork_holds_ = 0;
  fork_waited_ms_ = 0;
  new (&watch_) kept_orders_vfs::Watch;
  new (&writer_) std::thread;
  // The parent's connection, never used (nor closed) here: kept aside for
  // the child's life.
  static auto* const inherited = new std::vector<KeptOrdersDb*>;
  if (db_) inherited->push_back(db_.release());
  // The descriptor of the parent's owner lock closed, the lock left held by
  // the parent (it is the open file's, which the parent still has open).
  if (auto held = std::static_pointer_cast<files::PathLock>(std::exchange(owner_lock_, nullptr))) held->release();
  look_.reset();
  owner_id_ = new_id();
  cause_.clear();
  held_.clear();
  pending_.clear();
  reached_disk_.clear();
  adopts_.clear();
  flushing_ = 0;
  closing_ = false;
  hurried_ = false;
  silent_ = false;
  end_told_ = false;
  late_.clear();
  writer_idle_ = false;
  writer_started_ = false;
  writer_done_ = false;
  leaving_for_fork_ = false;
  writer_left_ = false;
  writer_away_ = false;
  busy_since_.reset();
  fault_told_.reset();
  fault_ended_.clear();
  skipped_told_.clear();
  swept_ = false;
  legacy_done_ = false;
  wal_dirty_ = false;
  wal_told_ = false;
  call_since_ns_ = 0;
}

}  // namespace orvane::trader::exchange_trader
