#include "orvane/trader/kept_orders/kept_orders_db.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lx_core/fmt/escape.hpp"
#include "lx_core/describe/enum_table.hpp"
#include "lx_core/utils/files.hpp"
#include "orvane/trader/kept_orders/kept_orders_sys.hpp"
#include "orvane/trader/kept_orders/kept_orders_vfs.hpp"

namespace orvane::trader::exchange_trader {

namespace {

namespace entities = lx_core::domain::exchanges::entities;
namespace files = lx_core::utils::files;

enum Statement { kPut, kUpdate, kRemove, kTake };

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS orders ("
    " market TEXT NOT NULL, client_order_id TEXT NOT NULL, pair TEXT NOT NULL,"
    " exchange_order_id TEXT NOT NULL DEFAULT '', size REAL NOT NULL, end_filled REAL, owner TEXT,"
    " PRIMARY KEY (market, client_order_id)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS carried_over ("
    " path TEXT PRIMARY KEY, device INTEGER, inode INTEGER, size INTEGER, mtime_ns INTEGER);";

std::string column_text(sqlite3_stmt* s, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, i))) : std::string();
}

bool is_number(sqlite3_stmt* s, int i) {
  const int t = sqlite3_column_type(s, i);
  return t == SQLITE_FLOAT || t == SQLITE_INTEGER;
}

// Why a text column `i` holds what the writer could not have written
// (empty: it could); `may_be_empty` for a text the writer may leave empty.
// Only the fault is told, never the text itself.
std::string text_fault(sqlite3_stmt* s, int i, bool may_be_empty) {
  const std::string name(sqlite3_column_name(s, i));
  if (sqlite3_column_type(s, i) != SQLITE_TEXT) return name + " is not a text";
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(s, i));
  if (size == 0 && !may_be_empty) return name + " is empty";
  if (size > kMaxKeptText)
    return name + " is " + std::to_string(size) + " bytes long, more than the " + std::to_string(kMaxKeptText) +
           " a row holds";
  const std::string text = column_text(s, i);
  if (lx_core::fmt::lossy_utf8(text) != text) return name + " is not UTF-8 text";
  return {};
}

// The row at `s`, or why it does not read: it reads only as its writer
// writes it (every text UTF-8 of at most kMaxKeptText bytes, the market
// and pair in their written form, the sizes finite and not negative).
std::optional<KeptOrder> row_of(sqlite3_stmt* s, std::string& why) {
  KeptOrder o;
  for (int i = 0; i < 4; ++i)
    if (why = text_fault(s, i, i == 3); !why.empty()) return std::nullopt;
  const std::string market = column_text(s, 0);
  const auto exchange = lx_core::serde::enum_parse<entities::Exchange>(market);
  if (!exchange || lx_core::serde::enum_text(*exchange) != market) {
    why = "unknown market";
    return std::nullopt;
  }
  o.exchange = *exchange;
  o.client_order_id = column_text(s, 1);
  const std::string pair_text = column_text(s, 2);
  auto pair = entities::CurrencyPair::from_text(pair_text);
  if (!pair || pair->to_string() != pair_text) {
    why = "the pair does not read";
    return std::nullopt;
  }
  o.symbol = std::move(pair).value();
  o.exchange_order_id = column_text(s, 3);
  if (!is_number(s, 4) || !std::isfinite(sqlite3_column_double(s, 4)) || sqlite3_column_double(s, 4) < 0.0) {
    why = "size is not a finite quantity";
    return std::nullopt;
  }
  o.size = sqlite3_column_double(s, 4);
  if (sqlite3_column_type(s, 5) != SQLITE_NULL) {
    const double f = sqlite3_column_double(s, 5);
    if (!is_number(s, 5) || !std::isfinite(f) || f < 0.0) {
      why = "end_filled is not a finite quantity";
      return std::nullopt;
    }
    o.end_filled = f;
  }
  if (sqlite3_column_type(s, 6) != SQLITE_NULL) {
    o.owner = column_text(s, 6);
    if (sqlite3_column_type(s, 6) != SQLITE_TEXT || !owner_id_reads(o.owner)) {
      why = "owner is not an owner id";
      return std::nullopt;
    }
  }
  return o;
}

// How a row that does not read is told: by its place (its number in the
// table's order, and its market where that reads), never its texts, which
// may be anything.
std::string unread_row(sqlite3_stmt* s, std::size_t n, const std::string& why) {
  std::string out = "row " + std::to_string(n);
  if (text_fault(s, 0, false).empty()) {
    const std::string market = column_text(s, 0);
    if (const auto e = lx_core::serde::enum_parse<entities::Exchange>(market); e && lx_core::serde::enum_text(*e) == market)
      out += " (on " + market + ")";
  }
  return out + " of the orders: " + why;
}

void bind_text(sqlite3_stmt* s, int i, const std::string& text) {
  sqlite3_bind_text(s, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// An order's columns as ?1 to ?7 (market, client order id, pair, exchange
// order id, size, end_filled, owner), as every statement that writes one
// numbers them (one that uses some only leaves the rest unused); those past
// the statement's last are not bound.
void bind_order(sqlite3_stmt* s, const KeptOrder& o) {
  const int n = sqlite3_bind_parameter_count(s);
  bind_text(s, 1, std::string(lx_core::serde::enum_text(o.exchange)));
  bind_text(s, 2, o.client_order_id);
  if (n < 7) return;
  bind_text(s, 3, o.symbol.to_string());
  bind_text(s, 4, o.exchange_order_id);
  sqlite3_bind_double(s, 5, o.size);
  if (o.end_filled)
    sqlite3_bind_double(s, 6, *o.end_filled);
  else
    sqlite3_bind_null(s, 6);
  if (o.owner.empty())
    sqlite3_bind_null(s, 7);
  else
    bind_text(s, 7, o.owner);
}

// A transaction begun on `db`, rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) {}
  ~Transaction() {
    if (db_ != nullptr && !sqlite3_get_autocommit(db_)) (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  int begin() { return sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr); }
  // A commit that fails leaves the transaction open: the destructor rolls
  // it back, and nothing of it counts.
  int commit() { return sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr); }

 private:
  sqlite3* db_;
};

// The one text a statement answers (a pragma's), or why it did not.
int text_of(sqlite3* db, const char* sql, std::string& out) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
  if (rc == SQLITE_OK && (rc = sqlite3_step(s)) == SQLITE_ROW) {
    out = column_text(s, 0);
    rc = SQLITE_OK;
  } else if (rc == SQLITE_DONE) {
    rc = SQLITE_OK;
  }
  sqlite3_finalize(s);
  return rc;
}

// The page size a -wal's header gives, where the header is one SQLite takes
// (its magic, version and checksum right); 0 where it is not.
std::uint32_t wal_header_page_size(const unsigned char* h) {
  const auto word = [&](int at) {
    return (std::uint32_t{h[at]} << 24) | (std::uint32_t{h[at + 1]} << 16) | (std::uint32_t{h[at + 2]} << 8) |
           std::uint32_t{h[at + 3]};
  };
  const std::uint32_t magic = word(0);
  if ((magic & ~1u) != 0x377f0682u || word(4) != 3007000u) return 0;
  const bool big = (magic & 1u) != 0;
  const auto native = [&](int at) {
    return big ? word(at)
               : std::uint32_t{h[at]} | (std::uint32_t{h[at + 1]} << 8) | (std::uint32_t{h[at + 2]} << 16) |
                     (std::uint32_t{h[at + 3]} << 24);
  };
  std::uint32_t s1 = 0, s2 = 0;
  for (int at = 0; at < 24; at += 8) {
    s1 += native(at) + s2;
    s2 += native(at + 4) + s1;
  }
  if (s1 != word(24) || s2 != word(28)) return 0;
  const std::uint32_t page = word(8);
  if (page < 512 || page > 65536 || (page & (page - 1)) != 0) return 0;
  return page;
}

// A carried-over file's path and identity as ?1 to ?5.
void bind_carried(sqlite3_stmt* s, const KeptOrdersDb::Carried& c) {
  sqlite3_reset(s);
  bind_text(s, 1, c.path);
  sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(c.id.device));
  sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(c.id.inode));
  sqlite3_bind_int64(s, 4, c.size);
  sqlite3_bind_int64(s, 5, c.mtime_ns);
}

bool damaged(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

}  // namespace

void remove_database_files(const std::string& path) {
  for (const char* end : {"", "-wal", "-shm", "-journal"}) (void)::unlink((path + end).c_str());
}

std::optional<FileId> file_id_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

KeptOrdersDb::KeptOrdersDb(std::string path, Options options) : path_(std::move(path)), options_(std::move(options)) {}

KeptOrdersDb::~KeptOrdersDb() { close(); }

DbStatus KeptOrdersDb::fail(const char* step, int rc) const {
  namespace sys = kept_orders_sys;
  std::string what = std::string(step) + ": ";
  const int primary = rc & 0xff;
  const std::optional<sys::Failure> failed = sys::failure();
  // A lock call that failed for the system's reasons (no locks, EINTR) is
  // told so: SQLite takes it for another's lock.
  if ((primary == SQLITE_BUSY || primary == SQLITE_LOCKED) && failed && failed->lock)
    return {DbStatus::Failed, what + sys::describe(*failed), sys::known_as(*failed)};
  what += db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  if (failed) {
    what += " (" + sys::describe(*failed) + ")";
  } else if (db_ != nullptr && primary != SQLITE_BUSY && primary != SQLITE_LOCKED) {
    // SQLite keeps no errno for a full disk: its unix VFS says SQLITE_FULL
    // for ENOSPC alone.
    int err = sqlite3_system_errno(db_);
    if (err == 0 && primary == SQLITE_FULL) err = ENOSPC;
    if (err != 0) what += " (" + sys::errno_words(err) + ")";
  }
  const std::string call = failed ? sys::known_as(*failed) : std::string();
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return {DbStatus::Busy, what, call};
  // Only what SQLite read says the database is damaged: a call beneath it
  // that failed (a read, a lock) is that call's fault, whatever SQLite made
  // of it.
  return {damaged(rc) && !failed ? DbStatus::Damaged : DbStatus::Failed, what, call};
}

DbStatus KeptOrdersDb::exec(const char* step, const char* sql) {
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? DbStatus{} : fail(step, rc);
}

DbStatus KeptOrdersDb::prepared(int which, const char* sql, sqlite3_stmt*& out) {
  sqlite3_stmt*& s = statements_[which];
  if (s == nullptr) {
    const int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(s);
      s = nullptr;
      return fail("write a change", rc);
    }
  }
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  out = s;
  return {};
}

DbStatus KeptOrdersDb::open(bool create, bool* missing) {
  if (missing) *missing = false;
  if (db_ != nullptr) return {};
  const kept_orders_sys::Step in_step;
  found_empty_ = false;
  // A name that is not a file is never opened (a named pipe would be
  // waited on). The file is made here, readable by its owner only: SQLite
  // gives its -wal and -shm files the database's mode. No descriptor of the
  // database is opened beside SQLite's own: closing one would let go of the
  // locks SQLite holds on it in this process.
  struct stat st {};
  const auto looked = [&] {
    const int err = errno;
    return DbStatus{DbStatus::Failed, "open: lstat of " + path_ + ": " + kept_orders_sys::errno_words(err),
                    "lstat " + std::to_string(err)};
  };
  if (::lstat(path_.c_str(), &st) != 0) {
    if (errno != ENOENT) return looked();
    if (!create) {
      if (missing) *missing = true;
      return {DbStatus::Failed, "open: no such file"};
    }
    if (DbStatus made = make_new(); !made.ok()) return made;
    if (::lstat(path_.c_str(), &st) != 0) return looked();
  }
  if (!S_ISREG(st.st_mode)) return {DbStatus::Damaged, "open: it is " + files::kind_of(st.st_mode) + ", not a file"};
  // Readable by its owner only, its -wal and -shm too (a database made by
  // another program, or an earlier version's mode).
  if (create) {
    for (const char* end : {"", "-wal", "-shm"}) {
      struct stat each {};
      const std::string name = path_ + end;
      if (::lstat(name.c_str(), &each) != 0 || !S_ISREG(each.st_mode) || (each.st_mode & 0077) == 0) continue;
      if (::chmod(name.c_str(), 0600) != 0)
        return {DbStatus::Failed, "make it readable by its owner only: chmod of " + name + ": " +
                                      kept_orders_sys::errno_words(errno)};
    }
  }
  found_empty_ = create && st.st_size == 0;
  const FileId before{st.st_dev, st.st_ino};

  const int rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                                 kept_orders_vfs::vfs_over(options_.vfs));
  if (rc != SQLITE_OK) {
    DbStatus out = fail("open", rc);
    close();
    return out;
  }
  // Opened only to read where it was to be written (an open to write that
  // failed, which SQLite passes over): no write could succeed.
  if (sqlite3_db_readonly(db_, "main") == 1) {
    const std::optional<kept_orders_sys::Failure> failed = kept_orders_sys::failure();
    DbStatus out{DbStatus::Failed, "open: it opens only to read" +
                                       (failed ? " (" + kept_orders_sys::describe(*failed) + ")" : std::string())};
    close();
    return out;
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, static_cast<int>(options_.busy_timeout.count()));
  // A closing connection leaves the WAL as it is (its content is committed):
  // a close never waits on the disk, nor checkpoints into a file that
  // replaced the one it opened.
  sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  opened_ = before;
  if (!path_holds_open_file()) {
    close();
    return {DbStatus::Busy, "open: the file was replaced as it opened"};
  }
  // A look at a database (not `create`) changes nothing in it; one to be
  // written is checked before ready_to_write writes to it.
  int form = 0;
  DbStatus out = create ? DbStatus{} : read_form(form);
  if (!out.ok()) close();
  return out;
}

DbStatus KeptOrdersDb::ready_to_write() {
  const kept_orders_sys::Step in_step;
  std::string mode;
  if (const int rc = text_of(db_, "PRAGMA journal_mode=WAL", mode); rc != SQLITE_OK) return fail("set it to WAL", rc);
  if (mode != "wal")
    return {DbStatus::Failed, "set it to WAL: SQLite keeps it in " + lx_core::fmt::lossy_utf8(mode) +
                                  " mode (its file system, or another program holding it, allows no WAL)"};
  DbStatus out = exec("open", ("PRAGMA synchronous=FULL; PRAGMA journal_size_limit=" + std::to_string(kWalKeptBytes) + ";").c_str());
  if (out.ok()) out = migrate();
  if (!out.ok()) close();
  return out;
}

DbStatus KeptOrdersDb::give_back_wal(bool& held) {
  const kept_orders_sys::Step in_step;
  held = false;
  int log = 0, moved = 0;
  // Not waiting for a reader: the next idle moment tries again.
  sqlite3_busy_timeout(db_, 0);
  const int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log, &moved);
  sqlite3_busy_timeout(db_, static_cast<int>(options_.busy_timeout.count()));
  if (rc == SQLITE_BUSY) {
    held = true;
    return {};
  }
  if (rc != SQLITE_OK) return fail("give the WAL's space back", rc);
  return {};
}

std::int64_t KeptOrdersDb::wal_bytes() const {
  struct stat st {};
  return ::stat((path_ + "-wal").c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

DbStatus KeptOrdersDb::make_new() {
  // Made whole under a name of its own, then linked into place: no reader
  // meets a database half made, and of two processes making one at once,
  // one's stands.
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, ".new-%ld-%p", static_cast<long>(::getpid()), static_cast<void*>(this));
  const std::string temp = path_ + suffix;
  remove_database_files(temp);
  const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int err = errno;
    return {DbStatus::Failed, "make it: open of " + temp + ": " + kept_orders_sys::errno_words(err),
            "open " + std::to_string(err)};
  }
  ::close(fd);
  DbStatus out;
  {
    KeptOrdersDb made(temp, options_);
    const int rc = sqlite3_open_v2(temp.c_str(), &made.db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                                   kept_orders_vfs::vfs_over(options_.vfs));
    if (rc != SQLITE_OK) {
      out = made.fail("make it", rc);
    } else {
      sqlite3_extended_result_codes(made.db_, 1);
      sqlite3_db_config(made.db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      out = made.exec("make it", ("PRAGMA synchronous=FULL; BEGIN; " + std::string(kSchema) +
                                  " PRAGMA user_version=" + std::to_string(kKeptOrdersForm) + "; COMMIT;")
                                     .c_str());
      std::string mode;
      if (out.ok() && text_of(made.db_, "PRAGMA journal_mode=WAL", mode) != SQLITE_OK)
        out = made.fail("make it", sqlite3_errcode(made.db_));
      else if (out.ok() && mode != "wal")
        out = {DbStatus::Failed, "make it: SQLite keeps it in " + lx_core::fmt::lossy_utf8(mode) +
                                     " mode (its file system allows no WAL)"};
    }
  }
  // A WAL left at the path by a database removed without it would be read
  // into the new one.
  struct stat st {};
  if (out.ok() && ::lstat(path_.c_str(), &st) != 0 && errno == ENOENT)
    for (const char* end : {"-wal", "-shm"}) (void)::unlink((path_ + end).c_str());
  if (out.ok() && ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE) != 0 &&
      errno != EEXIST) {
    const int err = errno;
    out = {DbStatus::Failed, "make it: rename of " + temp + " to " + path_ + ": " + kept_orders_sys::errno_words(err),
           "rename " + std::to_string(err)};
  }
  remove_database_files(temp);
  if (out.ok()) (void)files::sync_folder_of(path_);
  return out;
}

DbStatus KeptOrdersDb::read_form(int& form) {
  form = -1;
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &s, nullptr);
  if (rc == SQLITE_OK && (rc = sqlite3_step(s)) == SQLITE_ROW) form = sqlite3_column_int(s, 0);
  sqlite3_finalize(s);
  if (form < 0) return fail("read its form", rc);
  if (form > kKeptOrdersForm)
    return {DbStatus::Failed, "read its form: it is of a later version's form (" + std::to_string(form) +
                                  "); this version reads forms up to " + std::to_string(kKeptOrdersForm)};
  empty_ = form == 0;
  return wal_fits_pages("read it");
}

DbStatus KeptOrdersDb::wal_fits_pages(const char* step) {
  // The page size the database is read in (its schema read, so page 1, from
  // the -wal where that holds it, has set it).
  std::string page_text;
  if (const int rc = text_of(db_, "PRAGMA page_size", page_text); rc != SQLITE_OK) return fail(step, rc);
  sqlite3_file* wal = nullptr;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_JOURNAL_POINTER, &wal) != SQLITE_OK || wal == nullptr ||
      wal->pMethods == nullptr)
    return {};
  unsigned char header[32];
  const int rc = wal->pMethods->xRead(wal, header, sizeof header, 0);
  if (rc == SQLITE_IOERR_SHORT_READ) return {};  // none, or one cut short: SQLite reads none of it
  if (rc != SQLITE_OK) return fail(step, rc);
  // SQLite writes every -wal in the database's page size, and reads a frame
  // of another size into a page only in part (the rest of the page is what
  // its memory held before): such a -wal is no database's.
  const std::uint32_t wal_page = wal_header_page_size(header);
  if (wal_page == 0 || std::to_string(wal_page) == page_text) return {};
  return {DbStatus::Damaged, std::string(step) + ": its -wal is of " + std::to_string(wal_page) +
                                 "-byte pages, the database of " + lx_core::fmt::lossy_utf8(page_text) +
                                 "-byte pages"};
}

DbStatus KeptOrdersDb::migrate() {
  int form = -1;
  if (DbStatus st = read_form(form); !st.ok()) return st;
  empty_ = false;
  if (form == kKeptOrdersForm) return {};
  // Each older form to the next, in one transaction (form 0: a new file).
  if (auto st = exec("make its tables", "BEGIN IMMEDIATE"); !st.ok()) return st;
  DbStatus st = exec("make its tables", kSchema);
  if (st.ok()) st = exec("make its tables", ("PRAGMA user_version=" + std::to_string(kKeptOrdersForm)).c_str());
  if (st.ok()) st = exec("make its tables", "COMMIT");
  if (!st.ok()) (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return st;
}

void KeptOrdersDb::close() {
  for (auto& s : statements_) {
    sqlite3_finalize(s);
    s = nullptr;
  }
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

bool KeptOrdersDb::path_holds_open_file() const { return opened_ && file_id_of(path_) == opened_; }

DbStatus KeptOrdersDb::quick_check() {
  const kept_orders_sys::Step in_step;
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_, "PRAGMA quick_check", -1, &s, nullptr);
  std::string first;
  if (rc == SQLITE_OK && (rc = sqlite3_step(s)) == SQLITE_ROW) first = column_text(s, 0);
  sqlite3_finalize(s);
  if (rc != SQLITE_ROW) {
    DbStatus out = fail("check it", rc);
    // A check that did not run (a lock refused, by another process or by
    // the system; a call that failed) says nothing of the database: only an
    // error of the check itself, with every call beneath it done, is damage.
    if (out.kind == DbStatus::Failed && (rc & 0xff) == SQLITE_ERROR && !kept_orders_sys::failure())
      out.kind = DbStatus::Damaged;
    return out.kind == DbStatus::Damaged ? wal_named_first(std::move(out)) : out;
  }
  if (first == "ok") return wal_fits_pages("check it");
  return wal_named_first({DbStatus::Damaged, "check it: " + first});
}

DbStatus KeptOrdersDb::wal_named_first(DbStatus found) {
  // What SQLite's own check finds in pages read in part from a -wal of
  // another page size depends on what its memory held before: that -wal is
  // the damage to name.
  if (DbStatus wal = wal_fits_pages("check it"); wal.kind == DbStatus::Damaged) return wal;
  return found;
}

DbStatus KeptOrdersDb::read_all(std::vector<KeptOrder>& rows, std::vector<std::string>& skipped) {
  rows.clear();
  skipped.clear();
  if (empty_) return {};
  const kept_orders_sys::Step in_step;
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_,
                              "SELECT market, client_order_id, pair, exchange_order_id, size, end_filled, owner "
                              "FROM orders",
                              -1, &s, nullptr);
  if (rc != SQLITE_OK) return fail("read it", rc);
  std::size_t n = 0;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    ++n;
    if (rows.size() == kMaxKeptOrders) continue;
    std::string why;
    if (auto o = row_of(s, why))
      rows.push_back(std::move(*o));
    else
      skipped.push_back(unread_row(s, n, why));
  }
  sqlite3_finalize(s);
  if (rc != SQLITE_DONE) return fail("read it", rc);
  if (n > kMaxKeptOrders + skipped.size())
    skipped.push_back("the " + std::to_string(n - kMaxKeptOrders - skipped.size()) + " rows past the " +
                      std::to_string(kMaxKeptOrders) + " a run takes");
  return {};
}

DbStatus KeptOrdersDb::apply(const std::vector<DbChange>& changes) {
  const kept_orders_sys::Step in_step;
  // Every step of the pass, or none: a step that fails rolls it all back.
  Transaction tx(db_);
  if (const int rc = tx.begin(); rc != SQLITE_OK) return fail("begin a write", rc);
  for (const auto& c : changes) {
    sqlite3_stmt* s = nullptr;
    DbStatus st;
    if (c.kind == DbChange::Put)
      st = prepared(kPut,
                    "INSERT OR REPLACE INTO orders (market, client_order_id, pair, exchange_order_id, size, "
                    "end_filled, owner) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                    s);
    else if (c.kind == DbChange::Update)
      st = prepared(kUpdate,
                    "UPDATE orders SET exchange_order_id = CASE WHEN ?4 = '' THEN exchange_order_id ELSE ?4 END, "
                    "size = ?5, end_filled = ?6, owner = ?7 WHERE market = ?1 AND client_order_id = ?2",
                    s);
    else
      st = prepared(kRemove, "DELETE FROM orders WHERE market = ?1 AND client_order_id = ?2", s);
    if (!st.ok()) return st;
    bind_order(s, c.order);
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) return fail("write a change", rc);
  }
  if (const int rc = tx.commit(); rc != SQLITE_OK) return fail("commit", rc);
  return {};
}

DbStatus KeptOrdersDb::take_free(const std::string& owner, const std::function<bool(const std::string&)>& free,
                                 std::vector<KeptOrder>& rows, std::vector<std::string>& skipped) {
  const kept_orders_sys::Step in_step;
  Transaction tx(db_);
  if (const int rc = tx.begin(); rc != SQLITE_OK) return fail("take its orders", rc);
  // Read again inside the transaction: an owner another store took meanwhile
  // is that store's.
  if (DbStatus st = read_all(rows, skipped); !st.ok()) return st;
  for (auto& o : rows) {
    if (o.owner == owner || !(o.owner.empty() || free(o.owner))) continue;
    sqlite3_stmt* s = nullptr;
    if (DbStatus st = prepared(kTake,
                               "UPDATE orders SET owner = ?7 WHERE market = ?1 AND client_order_id = ?2",
                               s);
        !st.ok())
      return st;
    KeptOrder taken = o;
    taken.owner = owner;
    bind_order(s, taken);
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) return fail("take its orders", rc);
    o.owner = owner;
  }
  if (const int rc = tx.commit(); rc != SQLITE_OK) return fail("take its orders", rc);
  return {};
}

DbStatus KeptOrdersDb::into_one_file() {
  const kept_orders_sys::Step in_step;
  int log = 0, moved = 0;
  int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log, &moved);
  if (rc == SQLITE_BUSY) return {DbStatus::Busy, "make it one file: its WAL is held by another connection"};
  if (rc != SQLITE_OK) return fail("make it one file", rc);
  std::string mode;
  if ((rc = text_of(db_, "PRAGMA journal_mode=DELETE", mode)) != SQLITE_OK) return fail("make it one file", rc);
  if (mode != "delete")
    return {DbStatus::Failed, "make it one file: SQLite keeps it in " + lx_core::fmt::lossy_utf8(mode) + " mode"};
  return {};
}

DbStatus KeptOrdersDb::carry_over(const std::vector<KeptOrder>& rows, const std::vector<Carried>& carried,
                                  bool& already) {
  const kept_orders_sys::Step in_step;
  already = false;
  Transaction tx(db_);
  if (const int rc = tx.begin(); rc != SQLITE_OK) return fail("carry the earlier files over", rc);
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_,
                              "SELECT 1 FROM carried_over WHERE path = ?1 AND device = ?2 AND inode = ?3 AND "
                              "size = ?4 AND mtime_ns = ?5",
                              -1, &s, nullptr);
  std::size_t recorded = 0;
  for (std::size_t i = 0; rc == SQLITE_OK && i < carried.size(); ++i) {
    bind_carried(s, carried[i]);
    const int step = sqlite3_step(s);
    if (step == SQLITE_ROW) ++recorded;
    else if (step != SQLITE_DONE) rc = sqlite3_errcode(db_);
  }
  sqlite3_finalize(s);
  s = nullptr;
  if (rc == SQLITE_OK && recorded == carried.size()) {
    already = true;
    return {};
  }
  if (rc == SQLITE_OK)
    rc = sqlite3_prepare_v2(db_,
                              "INSERT OR IGNORE INTO orders (market, client_order_id, pair, exchange_order_id, "
                              "size, end_filled, owner) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                              -1, &s, nullptr);
  for (std::size_t i = 0; rc == SQLITE_OK && i < rows.size(); ++i) {
    KeptOrder o = rows[i];
    o.owner.clear();
    sqlite3_reset(s);
    bind_order(s, o);
    rc = sqlite3_step(s) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db_);
  }
  sqlite3_finalize(s);
  if (rc == SQLITE_OK) {
    rc = sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO carried_over VALUES (?1, ?2, ?3, ?4, ?5)", -1, &s, nullptr);
    for (std::size_t i = 0; rc == SQLITE_OK && i < carried.size(); ++i) {
      bind_carried(s, carried[i]);
      rc = sqlite3_step(s) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db_);
    }
    sqlite3_finalize(s);
  }
  if (rc == SQLITE_OK) rc = tx.commit();
  if (rc != SQLITE_OK) return fail("carry the earlier files over", rc);
  return {};
}

}  // namespace orvane::trader::exchange_trader
