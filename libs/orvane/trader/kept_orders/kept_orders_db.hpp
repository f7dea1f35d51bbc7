#pragma once
// The database the kept orders live in (SQLite, through its C API): one
// table of orders keyed by market and client order id, in WAL mode with
// synchronous=FULL, so a committed change is on the disk and a kill loses
// none of it. Used by one thread at a time (the store's writer, or a
// one-off look at what the database at a path holds).
//
//   orders(market TEXT, client_order_id TEXT, pair TEXT,
//          exchange_order_id TEXT, size REAL, end_filled REAL (NULL: no end
//          told), owner TEXT (NULL: no going run follows it),
//          PRIMARY KEY (market, client_order_id))
//   carried_over(path TEXT PRIMARY KEY, device, inode, size, mtime_ns):
//          the files of an earlier version read into it
//
// PRAGMA user_version says the form (kKeptOrdersForm); an older form is
// brought up to date in one transaction, a later one is not written.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "orvane/trader/kept_orders/kept_orders.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace orvane::trader::exchange_trader {

inline constexpr int kKeptOrdersForm = 1;
// The size SQLite brings the WAL back to once a checkpoint has taken all of
// it in (a checkpoint when the writer is idle brings it to nothing).
inline constexpr std::int64_t kWalKeptBytes = 1 << 20;

// Whether `id` reads as a store's owner id (a store's id is 16 hexadecimal
// digits): another name beside the database is not an owner file.
inline bool owner_id_reads(std::string_view id) {
  if (id.empty() || id.size() > 32) return false;
  for (const char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Removes the database at `path` and its -wal, -shm and -journal files.
void remove_database_files(const std::string& path);

// How a step on the database went: done; another process holds its write
// lock (past the busy timeout); failed for the system's reasons; or the
// database does not read as one (damaged).
struct [[nodiscard]] DbStatus {
  enum Kind { Ok, Busy, Failed, Damaged } kind = Ok;
  std::string what;  // "<step>: <SQLite's reason>[: <the system's>]"
  // The system call that failed beneath it, as one fault is known whatever
  // step or file met it: its name and errno (empty: none).
  std::string call;
  bool ok() const { return kind == Ok; }
};

// A change as one statement of a pass: the order put as it stands, its
// owner, fill and exchange id updated where the row is there (never
// putting back a row another process settled), or its row deleted.
struct DbChange {
  enum Kind { Put, Update, Remove } kind = Put;
  KeptOrder order;
};

// The identity of a file: what the path named when it was opened.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};
// What `path` names now (none: nothing, or not a file).
std::optional<FileId> file_id_of(const std::string& path);

class KeptOrdersDb {
 public:
  struct Options {
    std::string vfs;  // SQLite's VFS to open through (empty: the default)
    std::chrono::milliseconds busy_timeout{200};
  };
  KeptOrdersDb(std::string path, Options options);
  ~KeptOrdersDb();
  KeptOrdersDb(const KeptOrdersDb&) = delete;
  KeptOrdersDb& operator=(const KeptOrdersDb&) = delete;

  // Opens the database at the path, creating it (0600) where there is none
  // (`create`); nothing in it is written yet (ready_to_write does), so one
  // found damaged is set aside as it was. Unless `create`, a look: missing
  // is Failed, with `missing`.
  DbStatus open(bool create, bool* missing = nullptr);
  // The database opened with `create` made ready to be written: in WAL mode
  // (checked: one that cannot be is Failed), synchronous=FULL, the WAL kept
  // within kWalKeptBytes, its form brought up to date.
  DbStatus ready_to_write();
  bool is_open() const { return db_ != nullptr; }
  // Whether the file found at the path was empty (no database: SQLite makes
  // one in it).
  bool found_empty() const { return found_empty_; }
  // Closes without a checkpoint: what is committed is in the WAL already,
  // and a file replaced under it is left as it is.
  void close();
  // The WAL moved into the database and cut to nothing, without waiting for
  // anyone: `held` where a reader (or a writer) still holds some of it.
  DbStatus give_back_wal(bool& held);
  // The size of the -wal file now (0: none).
  std::int64_t wal_bytes() const;
  // Whether the path still names the file that was opened.
  bool path_holds_open_file() const;
  const std::optional<FileId>& opened_id() const { return opened_; }
  const std::string& path() const { return path_; }

  // PRAGMA quick_check: Ok, or Damaged with its first finding.
  DbStatus quick_check();
  // Every row that reads (at most kMaxKeptOrders); each that does not named
  // in `skipped`.
  DbStatus read_all(std::vector<KeptOrder>& rows, std::vector<std::string>& skipped);
  // `changes` in one transaction (BEGIN IMMEDIATE ... COMMIT): every one of
  // them, or (a step failed) none.
  DbStatus apply(const std::vector<DbChange>& changes);
  // As read_all, in one transaction that takes for `owner` every row whose
  // owner is none or `free` says is free (its process has ended): of stores
  // taking at once, each row goes to one. The rows taken read with `owner`.
  DbStatus take_free(const std::string& owner, const std::function<bool(const std::string&)>& free,
                     std::vector<KeptOrder>& rows, std::vector<std::string>& skipped);
  // The rows put in one transaction where none of their keys is there yet,
  // with a record that `carried` (the earlier files, by path and identity)
  // were read into it.
  struct Carried {
    std::string path;
    FileId id;
    std::int64_t size = 0, mtime_ns = 0;
  };
  // Nothing is put where every one of `carried` is recorded already (another
  // process carried them over first): `already` says so.
  DbStatus carry_over(const std::vector<KeptOrder>& rows, const std::vector<Carried>& carried, bool& already);
  // The committed changes moved from the WAL into the database file, which
  // is left in rollback-journal mode: the whole database in that one file
  // (a successor, before it is renamed into place).
  DbStatus into_one_file();

 private:
  DbStatus fail(const char* step, int rc) const;
  DbStatus prepared(int which, const char* sql, sqlite3_stmt*& s);
  DbStatus exec(const char* step, const char* sql);
  DbStatus migrate();
  DbStatus read_form(int& form);
  // Damaged where the -wal beside the database is of another page size than
  // the database (SQLite would read its pages in part).
  DbStatus wal_fits_pages(const char* step);
  // The -wal's page size as the damage where it is the cause, else `found`.
  DbStatus wal_named_first(DbStatus found);
  DbStatus make_new();

  std::string path_;
  Options options_;
  sqlite3* db_ = nullptr;
  std::optional<FileId> opened_;
  bool empty_ = false;  // a look at a database made but not given its tables yet
  bool found_empty_ = false;
  sqlite3_stmt* statements_[4] = {nullptr, nullptr, nullptr, nullptr};
};

}  // namespace orvane::trader::exchange_trader
