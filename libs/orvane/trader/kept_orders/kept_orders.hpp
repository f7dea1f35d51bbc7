#pragma once
// kept_orders/ is the store of kept orders: its SQLite database and VFS,
// the bounds on its system calls, the reader of the earlier JSON form, the
// fork guard, the repair and the disk check. It stands on no other folder
// of the trader.
//
// The orders a run stops without seeing the end of, kept past the run
// (internal): an order still open, one filled while its stream was down, a
// placement of unknown outcome, a cancel whose answer or final fill was
// lost. The next run of the same exchange-keys file, in this process or
// another, takes them over as it starts; its first refresh asks the
// exchange for them and tells what became of them.
//
// An order is known by its market and client order id (one id on two
// markets is two orders). Its files, beside the keys file:
//
//   file                          holds
//   <keys file>.unsettled.db      the orders (kept_orders_db.hpp), owner-only,
//                                 no key or secret
//   <database>.owner-<id>         locked by the store whose going runs' rows
//                                 carry <id>, while its process lives
//   <database>.set-aside.lock     held while a damaged database is set aside
//   <keys file>.unsettled.json    an earlier version's orders (and .journal),
//                                 carried over once (kept_orders_legacy.hpp)
//
// Callers never wait on the database: a change is made in memory at once,
// and the store's own thread commits the changes of a few milliseconds in
// one transaction. Processes share the database through SQLite's locking;
// one takes over only rows with no owner or whose owner's lock is free.
//
// A fault is told once as it begins and once as it ends, the changes kept
// in memory meanwhile. A database removed, replaced or moved under the
// process is written anew from memory; one that fails SQLite's check is set
// aside once a successor with every row that reads is on the disk.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lx_core/domain/exchanges/entities/currency_pair.hpp"
#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/utils/result.hpp"
#include "orvane/trader/kept_orders/kept_orders_vfs.hpp"

namespace orvane::trader::exchange_trader {

struct KeptOrder {
  lx_core::domain::exchanges::entities::Exchange exchange = lx_core::domain::exchanges::entities::Exchange::BybitLinear;
  lx_core::domain::exchanges::entities::CurrencyPair symbol;
  std::string client_order_id;
  std::string exchange_order_id;
  double size = 0.0;
  // The filled quantity of the end the strategy was told, where it was told
  // one (a larger fill found later is its correction); none when no end was
  // told yet (the exchange's end is then told as it comes).
  std::optional<double> end_filled;
  // The id of the store whose going run follows it, while its process
  // lives; empty: none.
  std::string owner;

  friend bool operator==(const KeptOrder&, const KeptOrder&) = default;
};

// The most orders a run takes over and a process keeps: room for the open
// orders of a flood, every one of which is kept while open.
inline constexpr std::size_t kMaxKeptOrders = 32768;
// The longest text of a row (its pair, its ids), in bytes of UTF-8; an
// exchange order id that is longer is not kept (a later run asks for the
// order by its client order id), and an order whose client order id or pair
// is longer is kept in the process alone.
inline constexpr std::size_t kMaxKeptText = 256;

// Why the order's row would not read back, for each of its texts that
// would not ("" where all would): `exchange_id` for its exchange order id,
// `rest` for its client order id or pair.
struct EntryFit {
  std::string exchange_id;
  std::string rest;
};
EntryFit entry_fit(const KeptOrder& order);

// How a store meets its database (tests stand faults in).
struct KeptOrdersOptions {
  // SQLite's VFS to open the database through (empty: the default).
  std::string vfs;
  // The earlier version's file to carry over (empty: the one beside the
  // database's keys file, `<keys file>.unsettled.json`).
  std::string legacy_file;
  // How long another process may hold the database's write lock before a
  // warning says so.
  std::chrono::milliseconds lock_warn_after{3000};
  // How large the -wal file may grow (a reader holding its space) before a
  // warning says so.
  std::int64_t wal_warn_bytes = std::int64_t{64} << 20;
};
// The orders the database at `path` holds, as a later run reads them (rows
// that do not read skipped); an error where it cannot be read (none there:
// no orders).
lx_core::Res<std::vector<KeptOrder>> read_kept_orders(const std::string& path, const std::string& vfs = {});

class KeptOrdersDb;
struct DbStatus;

class KeptOrders {
 public:
  // The process's store for the keys file at `keys_path` (one per path; its
  // database is opened the first time).
  // `options` are those it is made with (tests stand faults in).
  static std::shared_ptr<KeptOrders> beside(const std::string& keys_path, KeptOrdersOptions options = {});
  // Lets go of the process's store for the keys file at `keys_path` where
  // nothing but `beside` holds it any more (no trader of a run or a manager)
  // and the database holds all it knows (no change waiting, no fault): its
  // thread ends, its database's descriptors are closed and its owner file
  // removed, on a thread of its own (the caller does not wait); a later
  // `beside` makes a new one, which reads what it left from the database.
  // Whether there is none now (false: it is held, or holds what is not
  // written yet, and stays).
  static bool let_go_unused(const std::string& keys_path);
  // let_go_unused, tried again on the engine's pool for a few seconds while
  // the store is still held: for a trader that has just gone, whose tasks
  // and streams let go of the store in the moments after it.
  static void let_go_when_unused(std::string keys_path);
  // The store of the database at `path`.
  explicit KeptOrders(std::string path, KeptOrdersOptions options = {});
  ~KeptOrders();
  KeptOrders(const KeptOrders&) = delete;
  KeptOrders& operator=(const KeptOrders&) = delete;

  // A trader's mark as the store holds it: true while its run is stopped.
  using Owner = std::shared_ptr<const std::atomic<bool>>;
  // The orders no going run follows (kept by a trader of this process that
  // is gone or whose run has stopped, or found in the database, which is
  // read afresh, without an owner or with an owner whose process has
  // ended): they are `owner`'s from now on. Read by the store's thread,
  // after a failed open or read tried again for a few seconds.
  std::vector<KeptOrder> adopt(const Owner& owner);
  // Keeps the order (replacing the one of its market and id) for `owner`,
  // in the database as this process's while `owner`'s run goes on. One
  // short hold of a mutex: the database is not touched on the caller's
  // thread.
  void keep(const Owner& owner, KeptOrder order);
  // The same for each of `orders` (a stopped run's), in one pass.
  void keep_all(const Owner& owner, std::vector<KeptOrder> orders);
  // Keeps the order for `owner` unless one of its market and id is kept
  // already (for anyone); whether it kept it.
  bool keep_new(const Owner& owner, KeptOrder order);
  // The exchange order id a placement's answer gave the kept order: one
  // too long for its row is told now (the order stays kept without it).
  void placed(lx_core::domain::exchanges::entities::Exchange exchange, const std::string& client_order_id,
              const std::string& exchange_order_id);
  // Every order kept for `owner` is written anew as its run now stands: as
  // this process's while it goes on, as no one's once it has stopped (then
  // another process may take them over).
  // How many orders `owner` holds.
  std::size_t mark_run(const Owner& owner);
  // The end the strategy was told of the order, with its fill.
  void told_end(lx_core::domain::exchanges::entities::Exchange exchange, const std::string& client_order_id,
                double filled);
  // The order is settled where the end the strategy was told is kept with
  // it (nothing more of it is to be told); else it stays.
  void settle_told(lx_core::domain::exchanges::entities::Exchange exchange, const std::string& client_order_id);
  // The order is settled: forgotten.
  void settle(lx_core::domain::exchanges::entities::Exchange exchange, const std::string& client_order_id);
  // Whether the order of that market and id is kept.
  bool holds(lx_core::domain::exchanges::entities::Exchange exchange, const std::string& client_order_id) const;
  std::vector<KeptOrder> list() const;
  // The id the rows of this store's going runs carry.
  const std::string& owner_id() const { return owner_id_; }
  const std::string& file() const { return file_; }
  // Waits up to `within` for every change made so far to be committed;
  // whether it is. The store's close is brief from then on (a stop has
  // waited its time already): a slow disk keeps no exit past a moment.
  bool flush(std::chrono::milliseconds within);
  // What the database at the store's path lacks of the changes not
  // committed yet, as a stop's warning names it: the orders whose keeping it
  // lacks, those whose end told it lacks, those whose settling it lacks,
  // the database and the fault that holds them, and what becomes of them;
  // empty where it lacks nothing. The database at the path is read to tell,
  // on a thread of its own for kLookWait at most: past that (a call stuck
  // on the disk) it is told as this process last wrote it.
  std::string unwritten() const;
  // The writer's call to the database's files that has not come back for a
  // while, in words ("the store's flush of <file> has not come back for
  // 2.1 s"); empty: none.
  std::string stuck_call() const;
  // How many of `orders` the database at the path lacks (or are kept in
  // this process alone), read there to tell (as unwritten()).
  std::size_t not_on_disk(const std::vector<KeptOrder>& orders) const;
  // How long a look at the database for unwritten() and not_on_disk() is
  // waited for.
  static constexpr std::chrono::milliseconds kLookWait{300};
  // Commits what is not committed yet (waiting a few seconds at most while
  // another process holds the write lock, a moment only after a flush ran
  // out of time), says what could not be, and writes nothing after (the
  // process is ending: the stores `beside` made are closed as it exits). A
  // commit stuck on the disk past that is left to the process's end.
  void close();
  // Closes every store `beside` made, as the process ends: an embedding
  // whose log goes away before the process's static objects do (an
  // interpreter's) calls it while the log still takes its lines.
  static void close_all();
  // SQLite's system calls bounded for the stores, once per process: before
  // any thread may be inside SQLite (an embedding calls it as it starts, the
  // Python module at its import; otherwise the first store's open does).
  static void bound_sqlite_calls();

 private:
  using Key = std::pair<lx_core::domain::exchanges::entities::Exchange, std::string>;
  struct Held {
    KeptOrder order;
    std::weak_ptr<const std::atomic<bool>> owner;
    std::uint64_t seq = 0;  // the order it was kept in: the oldest go first past kMaxKeptOrders
    bool writable = true;   // false: its row cannot be written (entry_fit), it is this process's alone
    bool fit_told = false;  // a warning said what of it does not fit in its row
  };
  struct Fitted {
    bool writable;
    std::string warning;
  };
  Fitted fit_entry(KeptOrder& order) const;
  // A change not committed yet, the latest of its order's: the order put
  // whole, updated where its row is there (its owner, its end told), or
  // removed.
  struct Change {
    enum Kind { Put, Update, Remove } kind;
    KeptOrder order;  // as its row is to stand (its owner the tag written)
    std::uint64_t seq;     // this change's: a later one replaces it
    std::uint64_t since;   // its order's place among the changes
  };
  enum class [[nodiscard]] Pass { Done, Failed, Busy };
  using HeldMap = std::map<Key, Held>;
  // A run starting, waiting for the writer to read the database for it.
  struct AdoptRequest {
    Owner owner;
    std::vector<KeptOrder> out;
    bool done = false;
    bool abandoned = false;
  };
  // What a read of the database found.
  struct Seen {
    std::string fault;  // why it could not be read (empty: it was)
    std::vector<KeptOrder> orders;
    std::set<std::string> living;  // the owners named whose process lives
    std::vector<std::string> skipped;
  };
  struct Lack {
    std::vector<const Change*> kept, told, settled;
    bool checked = true;  // read at the path (false: as this process last wrote it)
  };
  // A look at the database at the path, on a thread of its own.
  struct Look;

  // The owner a row of `owner`'s carries: this store's id while its run
  // goes on, none once it has stopped.
  std::string tag_for(const std::weak_ptr<const std::atomic<bool>>& owner) const;
  void settle_locked(HeldMap::iterator it);
  bool keep_locked(const Owner& owner, KeptOrder order, const Fitted& fitted);
  void record(Change::Kind kind, const KeptOrder& order);
  // What changed after the store closed, which it cannot write, named.
  void tell_late();
  std::vector<KeptOrder> held_by_age_locked() const;
  // Lack of `pending` at the path, read there.
  Lack lack_of(const std::map<Key, Change>& pending) const;
  // The lack of `pending` in words, with what becomes of it as the process
  // goes on (`ending`: as it ends).
  std::string lacking(const std::map<Key, Change>& pending, const std::string& cause, bool ending) const;
  // What holds the changes now: the fault, or a call of the writer's that
  // has not come back.
  std::string holding_cause() const;

  // The writer's.
  // The writer made (or made again, where it stepped aside for a fork).
  void start_writer_locked();
  void spawn_writer_locked();
  void write_loop();
  void wait_for_changes(std::unique_lock<std::mutex>& lk);
  std::vector<Change> next_changes_locked() const;
  void committed_locked(const std::vector<Change>& changes);
  // The database open at its path: one removed, replaced or moved from it
  // meanwhile is opened there anew (rewrite_held).
  Pass ensure_open();
  void rewrite_held(const std::string& why);
  Pass open_db();
  Pass set_damaged_aside(const std::string& why, bool opened);
  // What a damaged database's successor holds: every row that reads from it
  // (`read` of them; none where `opened` is false) and this process's orders
  // over them.
  std::vector<KeptOrder> successor_rows(bool opened, std::size_t& read);
  Pass carry_over_legacy();
  Pass hold_owner_lock();
  bool owner_lives(const std::string& owner) const;
  void sweep_owners();
  Pass write_pass(const std::vector<Change>& changes);
  // The writer idle: the WAL's space given back; and after each pass, one
  // grown past wal_warn_bytes under a reader told.
  void tend_wal(bool idle);
  // The writer in a call to the database from now until `done`.
  void in_call(bool done);
  // `call`: the system call that failed beneath it, which makes it one
  // fault whatever step met it (empty: the fault is its words).
  Pass db_fault(const std::string& what, bool busy, const std::string& call = {});
  Pass db_fault(const DbStatus& st);
  void serve_adopt(const std::shared_ptr<AdoptRequest>& request);
  // The database read afresh (the rows free taken for `owner`'s run where it goes).
  Seen read_db(const Owner& owner);
  void merge_adopted_locked(Seen& seen, const Owner& owner, std::vector<KeptOrder>& out);
  void take_over_locked(KeptOrder order, const std::string& written_owner, const Owner& owner,
                        Change::Kind kind, std::vector<KeptOrder>& out);
  void tell_fault(std::string fault, std::string ended, std::string cause, std::string same = {});
  void clear_fault();
  void warn(const std::string& line) const;
  // In a child forked from a process that used the store: what it inherited
  // dropped (the parent's connection is left as it is, never closed here),
  // the store fresh, with an id of its own.
  void reset_in_child();
  // The writer steps aside for a fork with the engine's other threads
  // (lx_core/runtime/fork.hpp): it leaves once out of SQLite, and its thread
  // is joined; whether it is gone by `until`. It is made again at the
  // come-back (come_back_locked) or at its next use, and goes on with what
  // is left to write.
  bool leave_for_fork(std::chrono::steady_clock::time_point until);
  void come_back_locked();
  bool away_locked() const { return writer_left_ || writer_away_; }
  // A fork asks the writer to leave (unless the store is closing).
  bool asked_to_leave_locked() const { return leaving_for_fork_ && !closing_; }
  friend struct ForkGuard;

  mutable std::mutex mu_;
  std::condition_variable wake_;        // the writer: a change, a run starting, the store closing
  std::condition_variable written_cv_;  // flush and adopt: the writer has done what they wait for
  int flushing_ = 0;                    // callers of flush waiting: the writer gathers no more
  std::string file_;
  KeptOrdersOptions options_;
  std::string owner_id_;
  std::string cause_;  // why the writer cannot write now (empty: it can)
  HeldMap held_;
  std::uint64_t held_seq_ = 0;
  std::map<Key, Change> pending_;
  std::set<Key> reached_disk_;  // orders whose keeping this store committed or read, and has not settled there
  std::deque<std::shared_ptr<AdoptRequest>> adopts_;
  std::uint64_t seq_ = 0;
  bool closing_ = false;
  bool hurried_ = false;      // a stop's flush has waited: the close is brief
  std::atomic<bool> silent_{false};  // the store is closed: its writer, if still stuck, says nothing more
  bool end_told_ = false;             // what the close could not write was told
  std::vector<std::string> late_;     // changes made after the close, to name (tell_late)
  bool writer_idle_ = false;          // the writer waits for a change: the next one wakes it
  bool writer_started_ = false;
  // The label of the run that began the writer (lx_core::log::RunScope).
  std::shared_ptr<const std::string> writer_run_;
  bool writer_done_ = false;
  bool leaving_for_fork_ = false;  // a fork asks the writer to leave
  bool writer_left_ = false;       // it has left for a fork, its thread not joined yet
  bool writer_away_ = false;       // it has left for a fork, its thread joined
  std::thread writer_;
  // The writer's own.
  std::unique_ptr<KeptOrdersDb> db_;
  std::optional<std::chrono::steady_clock::time_point> busy_since_;
  std::optional<std::string> fault_told_;  // the fault told, as it is known (tell_fault's `same`)
  std::string fault_ended_;
  std::string skipped_told_;
  std::shared_ptr<void> owner_lock_;  // this store's lock on its owner file
  bool swept_ = false;
  bool legacy_done_ = false;
  bool wal_dirty_ = false;     // committed since the WAL was last given back
  bool wal_told_ = false;      // a WAL grown under a reader was told
  // When the writer's call to the database began (0: it is in none), and
  // the last look at the database (one still stuck is not started again).
  std::atomic<long long> call_since_ns_{0};
  kept_orders_vfs::Watch watch_;  // the writer's call to the database's files
  mutable std::shared_ptr<Look> look_;
  // The writer in SQLite, and the forks waiting for it to come out: a fork
  // waits until it is out, however long (SQLite's records of the locks its
  // connection holds are the process's, and a child inheriting them could
  // never write), and the writer goes in again only once the fork is made.
  mutable std::mutex gate_mu_;
  mutable std::condition_variable gate_cv_;
  mutable bool in_sqlite_ = false;
  int fork_holds_ = 0;
  // A fork waited past kForkSaid for the writer: the writer says so.
  std::atomic<long long> fork_waited_ms_{0};
  void enter_sqlite() const;
  void leave_sqlite() const;
  // `say` run with the writer out of SQLite where it is in it (a log line may
  // wait for a lock a forking thread holds, Python's).
  void out_of_sqlite(const std::function<void()>& say) const;
  // A fork holds the writer out (once it is out) until forked.
  void hold_for_fork();
  void end_fork_hold();
};

}  // namespace orvane::trader::exchange_trader
