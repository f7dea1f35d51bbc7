#pragma once
// Orders whose end a run has not seen when it stops (an order still open,
// one that filled while its stream was down, a placement whose outcome is
// unknown, a cancelled order whose final fill is not known, a cancel whose
// answer was lost), kept past the run (internal): the next run of the same
// exchange-keys file asks for them in its first refresh, in this process or
// another, and tells what became of them.
//
// They live in a small file beside the keys file (`<keys file>.unsettled.json`;
// market, pair, order ids, size and what the strategy was told of the
// order's end; no key or secret; readable by its owner only), and in the
// process for every trader of that keys file. An order is known by its
// market and its client order id: one id on two markets is two orders.
//
// Several processes may run on one keys file at once. The store's callers
// never wait on the file: a change is made in memory at once and written by
// the store's own thread, which takes the exclusive lock on `<file>.lock`
// without blocking (and tries again a moment later while another process
// holds it, with one warning once it has been held a few seconds). Under the
// lock the file is brought up to date as it stands (what another process
// wrote since is read, and this process's changes not written yet are
// applied to it: an order kept is added or replaced, a told end amended, an
// order settled taken out), so no process drops what another kept, nor puts
// back what another settled.
//
// A change is written in proportion to itself, not to the orders held: it
// is appended to a journal beside the file (`<file>.journal`: one record per
// change, the order as it now stands or its settling, each with its length
// and checksum) and made durable (fdatasync) in the same pass, a few
// milliseconds after it was made; the changes of a burst go in one append.
// The lock is held for the append alone: the flush to the disk follows once
// it is let go. A flush that fails is a write that failed: the changes stay
// to be written, and the next pass writes the file whole (a flush that
// failed once may report the next one done without the data on the disk).
// The file is the journal's base: once the journal has grown past the file
// (and a floor), and as the store closes, the writer folds it in (the file
// replaced whole by a rename, so a reader never sees half of it, the folder
// made durable, then the journal emptied). Records are absolute (an order's
// whole entry, or its settling), so a journal read again over a file it was
// folded into changes nothing: a kill between the two steps loses nothing.
// The journal begins with a record naming it (a random id, new each time it
// is emptied or begun), so a pass that read it up to some byte reads on from
// there only while the journal still bears that id, and reads the file and
// the journal whole otherwise (a journal without that record, of an earlier
// version, is always read whole, and folded by the next write).
//
// Nothing that does not read takes another order with it. A file entry that
// does not read is skipped, and a file that is not whole JSON is read entry
// by entry; a journal record that does not read is skipped, and the journal
// is read on from the next record whose length and checksum hold. Each
// such stretch is named in one warning. The next write sets the file or
// journal aside whole (below) and writes a new file with every order that
// read. A record cut short at the journal's very end may be an append
// being made: it is ignored, and only a writer holding the lock (a kill in
// the middle of an append, then) cuts it off, never a record that reads.
// The file and the journal are removed (with the lock file) once every
// order in them is settled.
//
// What the writer writes, its reader reads: every text of an entry holds
// kMaxUnsettledText bytes of UTF-8 at most. An order whose exchange order id
// is longer is kept without it (a later run asks for an order by its client
// order id), with one warning; one whose client order id or pair cannot be
// written is kept in the process alone, with one warning naming it.
//
// The orders a going run follows are its own while its process lives: each
// store holds a lock of its own, an exclusive flock on `<file>.owner-<id>`
// (a random id; flock holds across pid namespaces and goes with the
// process, however it ends), and the entries of its going runs carry that
// id. Another process neither takes over nor changes an entry whose owner's
// lock is held; an entry without an owner (an older file's, or a stopped
// run's) or whose owner's lock is free (its process has ended, killed or
// not) is anyone's. The owner files of ended processes are removed.
//
// A file that cannot be read, written or locked for the system's reasons
// (no file descriptor left, a full disk, a failed flush, a lock file that
// cannot be opened) is warned of as the fault begins and as it ends; the
// changes stay in memory meanwhile and are written once it can be (a store
// that closes first says which of them the disk lacks, and where). Only
// a file or journal whose content does not all read is set aside, as
// `<file>.damaged` (`.damaged.2`, `.damaged.3`, ... when taken; its journal
// beside it as `<file>.damaged.journal`), never over an earlier one; the new
// file then holds every order that read from them and this process's. The
// disk never holds less than it did: the old file and journal keep their
// names (linked aside as well) until the new file is written, flushed and
// renamed into place, so a reader of the two finds every order that read at
// any moment, and a write that fails leaves them as they were. A name that
// is not a regular file in the place of the file, its journal or its lock
// file (a named pipe, say) is never waited on: it is set aside (under the
// lock, but for the lock file's own place), with one warning; one in an
// owner file's place is not waited on either, and names no living process.
// The lock file is removed whenever neither the file nor its journal is
// there. A journal cut short or removed under a running store (by hand, or
// a tool) is found at its next pass, or by its idle writer's look within a
// second, and the store's orders it lost are written again.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "lx_core/domain/exchanges/entities/currency_pair.hpp"
#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/utils/result.hpp"

namespace lx_core::utils::files {
class PathLock;
}

namespace orvane::trader::exchange_trader {

struct UnsettledOrder {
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

  friend bool operator==(const UnsettledOrder&, const UnsettledOrder&) = default;
};

// The most orders the file holds, and the largest file read (a write that
// would pass either drops its oldest orders, with a warning): room for the
// open orders of a flood, every one of which is in the file while open.
inline constexpr std::size_t kMaxUnsettled = 32768;
inline constexpr std::size_t kMaxUnsettledBytes = 16u << 20;
// The longest text of an entry (its pair, its ids), in bytes of UTF-8: the
// reader's bound, which the writer keeps (UnsettledOrders::keep).
inline constexpr std::size_t kMaxUnsettledText = 256;

// The file's text: a JSON list of objects {"market", "pair",
// "client_order_id", "exchange_order_id", "size", "end_filled" (absent or
// null when no end was told), "owner" (absent or null when none; 1 to 32
// lower-case hexadecimal digits), "check" (the CRC-32 of the entry's text
// without it, as the writer writes it, in 8 hexadecimal digits; absent in
// the files of earlier versions)}. An entry that does not read (a wrong
// type, an unknown market, a negative or non-finite number, an empty or
// overlong id, an owner that is not such an id, a checksum that does not
// match) is skipped, the others
// taken; a text that is not a whole JSON list (cut short, a byte changed) is
// read entry by entry, each object that reads as an entry taken. `skipped`
// names each stretch that did not read ("entry 2: ...", "bytes 120 to 301:
// ..."); past kMaxUnsettled entries the rest are skipped.
struct UnsettledRead {
  std::vector<UnsettledOrder> orders;
  std::vector<std::string> skipped;
};
UnsettledRead parse_unsettled(std::string_view text);
std::string unsettled_text(const std::vector<UnsettledOrder>& orders);
// Why the order's entry would not read back, for each of its texts that
// would not ("" where all would): `exchange_id` for its exchange order id,
// `rest` for its client order id or pair.
struct EntryFit {
  std::string exchange_id;
  std::string rest;
};
EntryFit entry_fit(const UnsettledOrder& order);

// The journal's bounds: the largest journal read (an append that would pass
// it waits for a fold), and the largest record (room for an entry whose
// texts are all as long as they may be, every byte escaped).
inline constexpr std::size_t kMaxJournalBytes = 2 * kMaxUnsettledBytes;
inline constexpr std::size_t kMaxJournalRecord = 8192;
static_assert(kMaxJournalRecord >= 3 * 6 * kMaxUnsettledText + 1024);
// The journal is folded into the file once it is larger than the file and
// than this.
inline constexpr std::size_t kJournalFoldFloor = 256u << 10;

// A change as the journal holds it: the order's entry as it now stands, or
// its settling (its market and client order id alone count).
struct UnsettledChange {
  UnsettledOrder order;
  bool settled = false;

  friend bool operator==(const UnsettledChange&, const UnsettledChange&) = default;
};

// The journal's text: one record per change, "LLLLLLLL CCCCCCCC <JSON>\n",
// its JSON's length in bytes and CRC-32 each in 8 hexadecimal digits; the
// JSON is {"put": <an entry as the file holds it>} or {"settle": {"market",
// "client_order_id"}}. A journal begins with a record {"journal": <id>}
// (journal_head), which names it until it is emptied.
std::string journal_text(const std::vector<UnsettledChange>& changes);
std::string journal_head(const std::string& id);
// The journal's records as far as they read: a record that does not read
// is skipped (named in `damage`), and the journal read on from the next
// record whose length and checksum hold. `good` is where the last record
// read ends (what follows it is read again by a later look); `cut` says
// the text ends in a record cut short (a kill in the middle of an append,
// or one still being made), which is not in `damage`. `id` is the journal's
// name where its first record names it. Nothing past kMaxJournalBytes is
// read.
struct JournalRead {
  std::vector<UnsettledChange> changes;
  std::string id;
  std::size_t good = 0;
  std::vector<std::string> damage;
  bool cut = false;
};
JournalRead parse_journal(std::string_view text);

// The file as the store meets it (tests stand faults in): `read` sets `text`
// to the file's text (at most one byte past kMaxUnsettledBytes), or to none
// when there is no file, and answers why it could not; `write` puts `text`
// in place of the file whole, durable; `append` adds `records` at the end
// of the journal `journal` (all of them or none), and `sync` makes what was
// appended durable (the writer syncs once it has let the lock go, so that
// another process's append never waits on this one's disk flush).
struct UnsettledFileIo {
  std::function<std::error_code(const std::string& file, std::optional<std::string>& text)> read;
  std::function<std::error_code(const std::string& file, const std::string& text)> write;
  std::function<std::error_code(const std::string& journal, const std::string& records)> append;
  std::function<std::error_code(const std::string& journal)> sync;
  // How long the lock may be held by another process before a warning says so.
  std::chrono::milliseconds lock_warn_after{3000};
  // The journal's size past which it is folded into the file (when larger
  // than the file too).
  std::size_t fold_floor = kJournalFoldFloor;
};
std::error_code read_unsettled_file(const std::string& file, std::optional<std::string>& text);
std::error_code write_unsettled_file(const std::string& file, const std::string& text);
std::error_code append_unsettled_journal(const std::string& journal, const std::string& records);
std::error_code sync_unsettled_journal(const std::string& journal);
// The orders the file and its journal hold together, as a later run reads
// them (what does not read skipped); an error where either cannot be read.
lx_core::Res<std::vector<UnsettledOrder>> read_unsettled(const std::string& file);

// The file and its journal as a store last read or wrote them (its own),
// and how a read of them went.
struct UnsettledDisk;
struct DiskRead;

class UnsettledOrders {
 public:
  // The process's store for the keys file at `keys_path` (one per path; its
  // file is read the first time).
  static std::shared_ptr<UnsettledOrders> beside(const std::string& keys_path);
  explicit UnsettledOrders(std::string file, UnsettledFileIo io = {});
  ~UnsettledOrders();
  UnsettledOrders(const UnsettledOrders&) = delete;
  UnsettledOrders& operator=(const UnsettledOrders&) = delete;

  // A trader's mark as the store holds it: true while its run is stopped.
  using Owner = std::shared_ptr<const std::atomic<bool>>;
  // The orders no going run follows (kept by a trader of this process that
  // is gone or whose run has stopped, or found in the file, which is read
  // afresh, without an owner or with an owner whose process has ended):
  // they are `owner`'s from now on.
  std::vector<UnsettledOrder> adopt(const Owner& owner);
  // Keeps the order (replacing the one of its market and id) for `owner`,
  // in the file as this process's while `owner`'s run goes on. One short
  // hold of a mutex: no file is touched on the caller's thread.
  void keep(const Owner& owner, UnsettledOrder order);
  // The same for each of `orders` (a stopped run's), in one pass.
  void keep_all(const Owner& owner, std::vector<UnsettledOrder> orders);
  // Keeps the order for `owner` unless one of its market and id is kept
  // already (for anyone); whether it kept it.
  bool keep_new(const Owner& owner, UnsettledOrder order);
  // The exchange order id a placement's answer gave the kept order: one
  // too long for its entry is told now (the order stays kept without it).
  void placed(lx_core::domain::exchanges::entities::Exchange exchange, const std::string& client_order_id,
              const std::string& exchange_order_id);
  // Every order kept for `owner` is written anew as its run now stands: as
  // this process's while it goes on, as no one's once it has stopped (then
  // another process may take them over).
  void mark_run(const Owner& owner);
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
  std::vector<UnsettledOrder> list() const;
  // The id the entries of this store's going runs carry.
  const std::string& owner_id() const { return owner_id_; }
  const std::string& file() const { return file_; }
  // Waits up to `within` for every change made so far to be in the file
  // (or its journal), durable; whether it is.
  bool flush(std::chrono::milliseconds within);
  // What the disk lacks of the changes not written yet, as a warning names
  // it: the orders whose keeping is in neither the file nor its journal,
  // those whose end told is not, those whose settling is not, the file they
  // go to and the fault that holds them; empty where the disk lacks
  // nothing (the file and journal are read to tell).
  std::string unwritten() const;
  // How many of `orders` the disk lacks (their keeping in neither the file
  // nor its journal, or kept in this process alone), the file and journal
  // read to tell.
  std::size_t not_on_disk(const std::vector<UnsettledOrder>& orders) const;
  // Writes what is not written yet, waiting a few seconds at most while
  // another process holds the lock, folds the journal into the file where
  // the lock is free, and writes nothing after (the process is ending: the
  // stores `beside` made are closed as it exits).
  void close();
  // Closes every store `beside` made, as the process ends: an embedding
  // whose log goes away before the process's static objects do (an
  // interpreter's) calls it while the log still takes its lines.
  static void close_all();

 private:
  using Key = std::pair<lx_core::domain::exchanges::entities::Exchange, std::string>;
  struct Held {
    UnsettledOrder order;
    std::weak_ptr<const std::atomic<bool>> owner;
    std::uint64_t seq = 0;  // the order it was kept in: the oldest go first past kMaxUnsettled
    bool written = true;    // false: its entry cannot be written (entry_fit), it is this process's alone
    bool fit_told = false;  // a warning said what of it does not fit in its entry
  };
  // An order as its entry can be written (fit_entry): false where its
  // client order id or pair does not fit (it is kept in this process
  // alone); `warning` says that, or that its exchange order id does not fit
  // (it is kept without it, and a later run asks for it by its client order
  // id).
  struct Fitted {
    bool written;
    std::string warning;
  };
  Fitted fit_entry(UnsettledOrder& order) const;
  // A change not in the file yet, the latest of its order's.
  struct Change {
    enum Kind { Put, Amend, Remove } kind;
    UnsettledOrder order;  // as put, or with the end told
    std::uint64_t seq;    // this change's: a later one replaces it
    std::uint64_t since;  // its order's place among the changes (an end told keeps the put's)
  };
  // How a try at writing ended: done; failed for a fault of the system
  // (tried again a little later, the fault told); another process holds a
  // lock (tried again in a moment).
  enum class Pass { Done, Failed, Busy };
  // Warns with `line` unless it is what `told` (one of the members below)
  // last warned.
  void tell_damage(std::string& told, const std::string& line);
  using HeldMap = std::map<Key, Held>;
  void settle_locked(HeldMap::iterator it);
  // The orders held, oldest first (under mu_).
  std::vector<UnsettledOrder> held_by_age_locked() const;
  // Keeps `order` for `owner` (under mu_), in the file where it can be
  // written; whether its warning is to be given (once per order).
  bool keep_locked(const Owner& owner, UnsettledOrder order, const Fitted& fitted);
  // What of `pending` the disk lacks as it stands now: the orders whose
  // keeping it lacks, those whose end told it lacks, and those whose
  // settling it lacks (of orders whose keeping was on it).
  struct Lack {
    std::vector<const Change*> kept, told, settled;
  };
  // `not_durable`: orders whose last write's flush to the disk failed;
  // `reached_disk`: orders whose keeping was on the disk (reached_disk_).
  Lack lack_of(const std::map<Key, Change>& pending, const std::set<Key>& not_durable,
               const std::set<Key>& reached_disk) const;
  // The same as unwritten() names it, with `cause`.
  std::string lacking(const std::map<Key, Change>& pending, const std::set<Key>& not_durable,
                      const std::set<Key>& reached_disk, const std::string& cause) const;
  void record(Change::Kind kind, const UnsettledOrder& order);
  // Whether the store `owner` (another's id) has a process that holds its
  // lock.
  bool owner_lives(const std::string& owner) const;
  // Removes the owner files of processes that have ended (the writer's).
  void sweep_owners();
  // The writer's: this store's owner lock is held; false while it cannot be.
  Pass hold_owner_lock();
  void write_loop();
  // The writer's steps (`lk` holds mu_, as `_locked` says): it waits for
  // changes (looking now and then whether the journal was cut meanwhile,
  // journal_shrank), takes the oldest of them for a pass, and forgets those
  // a pass wrote.
  void wait_for_changes(std::unique_lock<std::mutex>& lk);
  std::vector<Change> next_changes_locked() const;
  void written_locked(const std::vector<Change>& changes);
  // The writer's: whether the journal is shorter than its last look at it
  // found (or gone), so that a pass is to find what it lost.
  bool journal_shrank() const;
  // One try at bringing the file up to `changes` (oldest first), under the
  // lock if it comes at once; the journal folded into the file as well
  // where `fold_now` (else where it has grown past its bound). What it appended
  // is synced once the lock is let go.
  Pass write_pass(const std::vector<Change>& changes, bool fold_now);
  // The same under the lock: whether it appended to the journal.
  Pass locked_pass(const std::vector<Change>& changes, bool fold_now, bool& appended);
  // The steps of a pass, each under the lock. The lock on the file taken
  // into `lock`, without waiting.
  Pass take_file_lock(lx_core::utils::files::PathLock& lock);
  // The lock on the file, taken at once or by `until`; a name that is not a
  // file in its place set aside first (one warning), or `why` it cannot be.
  lx_core::utils::files::PathLock lock_file(std::optional<std::chrono::steady_clock::time_point> until,
                                            std::string& why);
  // `disk` brought up to the file and journal as they stand.
  Pass catch_up(UnsettledDisk& disk);
  // The file and journal read whole into `disk`, a name that is not a file
  // in the place of either set aside first.
  Pass load_under_lock(UnsettledDisk& disk);
  // Sets `path` aside where it is not a regular file (one warning says
  // so); whether it did, and where it could not, `why` (a warning's words).
  bool set_non_file_aside(const std::string& path, std::string& why);
  // The file and journal into `disk` as a run starting reads them: under
  // the file's lock, waited for a moment where `wait`; `locked`, whether
  // the lock was had.
  DiskRead load_for_adopt(UnsettledDisk& disk, bool wait, bool& locked);
  // What a run starting (adopt) reads of the file and journal: their orders
  // (none where they cannot be read: `fault`, and its words), the stores
  // named by the entries whose process lives, and what does not read.
  struct FileSeen {
    bool locked = false;  // read under the lock: what it lacks is settled
    std::error_code fault;
    std::string fault_text;
    std::vector<UnsettledOrder> orders;
    std::set<std::string> living;
    std::vector<std::string> file_damage, journal_damage;
  };
  FileSeen see_file(bool wait);
  // The same, read as no pass of the writer ends (`g`, the store's mutex,
  // held on return).
  FileSeen see_file_with_changes(std::unique_lock<std::mutex>& g);
  // The steps of adopt, under mu_: the file's read fault told once; the
  // orders of the file no going run follows taken over for `owner` (the
  // keys of those the file holds answered); the orders held here that the
  // file lacks taken back where this process is to write them, forgotten
  // where a read under the lock shows another settled them.
  void tell_unreadable_locked(const FileSeen& seen);
  std::set<Key> take_from_file_locked(FileSeen& seen, const Owner& owner, std::vector<UnsettledOrder>& out);
  void take_back_held_locked(const FileSeen& seen, const std::set<Key>& in_file, const Owner& owner,
                             std::vector<UnsettledOrder>& out);
  // The order held for `owner` from now on, written anew where its entry
  // names another owner (`written_owner`).
  void take_over_locked(UnsettledOrder order, const std::string& written_owner, const Owner& owner,
                        std::vector<UnsettledOrder>& out);
  // What of the file and journal does not read, told once.
  void tell_file_damage(const FileSeen& seen);
  // The records that bring the orders of `disk` up to `changes`.
  std::vector<UnsettledChange> records_for(const std::vector<Change>& changes, const UnsettledDisk& disk,
                                           bool owned) const;
  // The file written whole with `records` applied (its damaged
  // predecessor set aside, the journal emptied); `dropped` counts the
  // oldest orders let go for room.
  Pass write_whole(UnsettledDisk& disk, const std::vector<UnsettledChange>& records, std::size_t& dropped);
  // `records` appended to the journal.
  Pass append_records(UnsettledDisk& disk, const std::vector<UnsettledChange>& records, std::size_t& dropped);
  // The file and journal removed once no order is left in them.
  Pass remove_emptied(UnsettledDisk& disk);
  // A write that failed: `disk` is read again by the next pass, which
  // writes the file whole.
  Pass fault_writing(UnsettledDisk& disk, const std::string& path, const std::error_code& ec);
  // The orders this process holds (to be written) that `disk` lacks (or,
  // unless `into_ledger`, holds otherwise): put into its ledger where
  // `into_ledger`, else recorded as changes to write; how many.
  std::size_t put_back_held(UnsettledDisk& disk, bool into_ledger);
  // A file that does not all read replaced by one holding the `read`
  // orders that read (and what `disk` holds besides), once that one is on
  // the disk; the old file and journal kept aside.
  Pass replace_damaged_file(UnsettledDisk& disk, std::size_t read);
  // The file written whole from `disk`, the journal emptied (set aside
  // where it does not all read).
  std::error_code fold_journal(UnsettledDisk& disk);
  // A journal that does not all read set aside whole.
  std::error_code set_journal_aside(UnsettledDisk& disk);
  // A fault as it begins (`fault`), the line that tells its end, and its
  // cause as unwritten() names it.
  void tell_fault(std::string fault, std::string ended, std::string cause);
  void clear_fault();

  mutable std::mutex mu_;
  std::condition_variable wake_;     // the writer: a change, or the store closing
  std::condition_variable written_cv_;  // flush: the changes are written
  int flushing_ = 0;                     // callers of flush waiting: the writer gathers no more
  std::string file_;
  UnsettledFileIo io_;
  std::string owner_id_;
  std::string damage_told_;          // why the file could not be read, as last warned
  std::string damage_told_file_;     // what of the file does not read, as last warned
  std::string journal_damage_told_;  // what of the journal does not read, as last warned
  std::string cause_;                // why the writer cannot write now (empty: it can)
  HeldMap held_;
  std::uint64_t held_seq_ = 0;
  std::map<Key, Change> pending_;
  std::set<Key> not_durable_;  // orders whose last write was not flushed to the disk (it failed)
  std::set<Key> reached_disk_;  // orders whose keeping this store wrote or read, and has not settled there
  std::uint64_t seq_ = 0;
  std::uint64_t passes_written_ = 0;  // the writer's passes that brought the file up to date
  bool closing_ = false;
  bool writer_idle_ = false;  // the writer waits for a change: the next one wakes it
  std::thread writer_;
  // The writer's own.
  std::optional<std::chrono::steady_clock::time_point> busy_since_;
  std::optional<std::string> fault_told_;
  std::string fault_ended_;
  std::shared_ptr<void> owner_lock_;  // this store's lock on its owner file, once its entries carry its id
  bool swept_ = false;                // the ended processes' owner files were looked for
  bool unsynced_ = false;             // a write failed: the next pass writes the file whole
  std::unique_ptr<UnsettledDisk> disk_;       // the writer's; none until it has read the file
};

}  // namespace orvane::trader::exchange_trader
