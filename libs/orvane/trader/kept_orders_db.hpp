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
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "orvane/trader/unsettled_orders.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace orvane::trader::exchange_trader {

inline constexpr int kKeptOrdersForm = 1;

// How a step on the database went: done; another process holds its write
// lock (past the busy timeout); failed for the system's reasons; or the
// database does not read as one (damaged).
struct DbStatus {
  enum Kind { Ok, Busy, Failed, Damaged } kind = Ok;
  std::string what;  // "<step>: <SQLite's reason>[: <the system's>]"
  bool ok() const { return kind == Ok; }
};

// A change as one statement of a pass: the order put as it stands, its
// owner, fill and exchange id updated where the row is there (never
// putting back a row another process settled), or its row deleted.
struct DbChange {
  enum Kind { Put, Update, Remove } kind = Put;
  UnsettledOrder order;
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

  // Opens the database at the path to write it, creating it (0600) where
  // there is none and bringing its form up to date; or, unless `create`,
  // only to look at it (missing: Failed, with `missing`).
  DbStatus open(bool create, bool* missing = nullptr);
  bool is_open() const { return db_ != nullptr; }
  // Closes without a checkpoint: what is committed is in the WAL already,
  // and a file replaced under it is left as it is.
  void close();
  // Whether the path still names the file that was opened.
  bool path_holds_open_file() const;
  const std::optional<FileId>& opened_id() const { return opened_; }
  const std::string& path() const { return path_; }

  // PRAGMA quick_check: Ok, or Damaged with its first finding.
  DbStatus quick_check();
  // Every row that reads (at most kMaxUnsettled); each that does not named
  // in `skipped`.
  DbStatus read_all(std::vector<UnsettledOrder>& rows, std::vector<std::string>& skipped);
  // `changes` in one transaction (BEGIN IMMEDIATE ... COMMIT).
  DbStatus apply(const std::vector<DbChange>& changes);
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
  DbStatus carry_over(const std::vector<UnsettledOrder>& rows, const std::vector<Carried>& carried, bool& already);
  // The committed changes moved from the WAL into the database file, which
  // is left in rollback-journal mode: the whole database in that one file
  // (a successor, before it is renamed into place).
  DbStatus into_one_file();

 private:
  DbStatus fail(const char* step, int rc) const;
  DbStatus exec(const char* step, const char* sql);
  DbStatus migrate();
  DbStatus read_form(int& form);
  DbStatus make_new();
  sqlite3_stmt* statement(int which, const char* sql);

  std::string path_;
  Options options_;
  sqlite3* db_ = nullptr;
  std::optional<FileId> opened_;
  bool empty_ = false;  // a look at a database made but not given its tables yet
  sqlite3_stmt* statements_[3] = {nullptr, nullptr, nullptr};
};

}  // namespace orvane::trader::exchange_trader
