/*
 * Keeps order rows in an SQLite file and reads back just the rows that match the form they are
 * written in. open() comes first: it makes the file if asked, notes its identity, sets up the
 * connection and settles empty_, on which read_all() relies. Rows read pass through row_of(),
 * which yields an order or the reason to skip it; apply() and carry_over() take the write lock
 * before they write. SQLite's errors become a DbStatus in fail(), which reads the connection's
 * latest error and so must run before the next call on it.
 */
#include "orvane/trader/kept_orders_db.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lx_core/fmt/escape.hpp"
#include "lx_core/describe/enum_table.hpp"
#include "lx_core/utils/files.hpp"

namespace orvane::trader::exchange_trader {

namespace {

namespace entities = lx_core::domain::exchanges::entities;
namespace files = lx_core::utils::files;

// The values index statements_, which has three slots: a further kind of statement needs a further
// slot there.
enum Statement { kPut, kUpdate, kRemove };

// IF NOT EXISTS lets this run on a database that has its tables already, as when two processes
// bring the same file up to date one after the other. The column types do not bind SQLite: a REAL
// column can still hold a text, so row_of() checks each value's type.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS orders ("
    " market TEXT NOT NULL, client_order_id TEXT NOT NULL, pair TEXT NOT NULL,"
    " exchange_order_id TEXT NOT NULL DEFAULT '', size REAL NOT NULL, end_filled REAL, owner TEXT,"
    " PRIMARY KEY (market, client_order_id)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS carried_over ("
    " path TEXT PRIMARY KEY, device INTEGER, inode INTEGER, size INTEGER, mtime_ns INTEGER);";

// One to 32 lowercase hex digits: "0a3f" reads, "0A3F" and an empty id do not.
bool owner_id_reads(std::string_view id) {
  if (id.empty() || id.size() > 32) return false;
  for (const char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Copies the text, because SQLite's pointer lasts only until the statement moves on. The text is
// asked for before its length, so that the length is that of the UTF-8 form, and taking the length
// from SQLite keeps any zero byte inside the text. NULL comes back as an empty string, so a caller
// that must tell the two apart checks the column type.
std::string column_text(sqlite3_stmt* s, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, i))) : std::string();
}

// sqlite3_column_double gives 0.0 for a text such as "abc", which would pass for a real quantity;
// the type has to be checked as well as the value.
bool is_number(sqlite3_stmt* s, int i) {
  const int t = sqlite3_column_type(s, i);
  return t == SQLITE_FLOAT || t == SQLITE_INTEGER;
}

// Why a text column `i` holds what the writer could not have written
// (empty: it could); `may_be_empty` for a text the writer may leave empty.
// Only the fault is told, never the text itself.
std::string text_fault(sqlite3_stmt* s, int i, bool may_be_empty) {
  const std::string name(sqlite3_column_name(s, i));
  // The type is asked before the text is fetched: once SQLite has converted a value, its reported
  // type is no longer defined.
  if (sqlite3_column_type(s, i) != SQLITE_TEXT) return name + " is not a text";
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(s, i));
  if (size == 0 && !may_be_empty) return name + " is empty";
  if (size > kMaxUnsettledText)
    return name + " is " + std::to_string(size) + " bytes long, more than the " + std::to_string(kMaxUnsettledText) +
           " a row holds";
  const std::string text = column_text(s, i);
  // A text that lossy_utf8 would alter in any way is refused, rather than kept in a changed form
  // that no longer equals the stored one.
  if (lx_core::fmt::lossy_utf8(text) != text) return name + " is not UTF-8 text";
  return {};
}

// The row at `s`, or why it does not read: it reads only as its writer
// writes it (every text UTF-8 of at most kMaxUnsettledText bytes, the market
// and pair in their written form, the sizes finite and not negative).
std::optional<UnsettledOrder> row_of(sqlite3_stmt* s, std::string& why) {
  UnsettledOrder o;
  // Columns are taken by position, so this depends on the order of the SELECT in read_all(): 0 to
  // 3 are the texts, and just column 3, the exchange order id, may be empty.
  for (int i = 0; i < 4; ++i)
    if (why = text_fault(s, i, i == 3); !why.empty()) return std::nullopt;
  const std::string market = column_text(s, 0);
  const auto exchange = lx_core::serde::enum_parse<entities::Exchange>(market);
  // Parsing is not enough: the text must also be the one enum_text gives back. apply() finds rows
  // by that text, so a row stored under another spelling would be read here but never matched by
  // an update or a delete.
  if (!exchange || lx_core::serde::enum_text(*exchange) != market) {
    why = "unknown market";
    return std::nullopt;
  }
  o.exchange = *exchange;
  o.client_order_id = column_text(s, 1);
  const std::string pair_text = column_text(s, 2);
  auto pair = entities::CurrencyPair::from_text(pair_text);
  // The same round trip as for the market: a pair that parses but would be written differently is
  // refused.
  if (!pair || pair->to_string() != pair_text) {
    why = "the pair does not read";
    return std::nullopt;
  }
  o.symbol = std::move(pair).value();
  o.exchange_order_id = column_text(s, 3);
  // Zero is accepted; infinities and negative numbers are not.
  if (!is_number(s, 4) || !std::isfinite(sqlite3_column_double(s, 4)) || sqlite3_column_double(s, 4) < 0.0) {
    why = "size is not a finite quantity";
    return std::nullopt;
  }
  o.size = sqlite3_column_double(s, 4);
  // NULL leaves end_filled unset, which is distinct from a stored 0.0.
  if (sqlite3_column_type(s, 5) != SQLITE_NULL) {
    const double f = sqlite3_column_double(s, 5);
    if (!is_number(s, 5) || !std::isfinite(f) || f < 0.0) {
      why = "end_filled is not a finite quantity";
      return std::nullopt;
    }
    o.end_filled = f;
  }
  // NULL leaves the owner empty. An owner stored as an empty text does not read, since apply()
  // writes an empty owner as NULL.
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
  // The market is named only after the same checks row_of() makes, so what reaches the message is
  // one of the known market texts and not arbitrary stored content.
  if (text_fault(s, 0, false).empty()) {
    const std::string market = column_text(s, 0);
    if (const auto e = lx_core::serde::enum_parse<entities::Exchange>(market); e && lx_core::serde::enum_text(*e) == market)
      out += " (on " + market + ")";
  }
  return out + " of the orders: " + why;
}

// SQLITE_TRANSIENT makes SQLite take its own copy, which is needed because callers pass
// temporaries such as the result of to_string(). An empty string is bound as an empty text, not as
// NULL, since data() is not a null pointer.
void bind_text(sqlite3_stmt* s, int i, const std::string& text) {
  sqlite3_bind_text(s, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// A carried-over file's path and identity as ?1 to ?5.
void bind_carried(sqlite3_stmt* s, const KeptOrdersDb::Carried& c) {
  // SQLite refuses new bindings on a statement that has been stepped and not reset, and
  // carry_over() runs the same statement once for each file.
  sqlite3_reset(s);
  bind_text(s, 1, c.path);
  // Device and inode are stored as signed 64-bit numbers. A very large inode may turn negative,
  // but the lookup and the insert both bind through here, so equal identities still compare equal.
  sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(c.id.device));
  sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(c.id.inode));
  sqlite3_bind_int64(s, 4, c.size);
  sqlite3_bind_int64(s, 5, c.mtime_ns);
}

// The low byte of an extended code is its primary code: 779 (SQLITE_CORRUPT_INDEX) & 0xff is 11,
// SQLITE_CORRUPT.
bool damaged(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

}  // namespace

std::optional<FileId> file_id_of(const std::string& path) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link gives no identity even when it leads to a
  // regular file.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

KeptOrdersDb::KeptOrdersDb(std::string path, Options options) : path_(std::move(path)), options_(std::move(options)) {}

KeptOrdersDb::~KeptOrdersDb() { close(); }

// Call this straight after the step that failed: the message and the system error belong to the
// connection's most recent call, and a ROLLBACK or close() in between would replace them. Without
// a connection, only the general text for `rc` is left to tell.
DbStatus KeptOrdersDb::fail(const char* step, int rc) const {
  std::string what = std::string(step) + ": ";
  if (db_ != nullptr) {
    what += sqlite3_errmsg(db_);
    // SQLite keeps no errno for a full disk: its unix VFS says SQLITE_FULL
    // for ENOSPC alone.
    int sys = sqlite3_system_errno(db_);
    if (sys == 0 && (rc & 0xff) == SQLITE_FULL) sys = ENOSPC;
    if (sys != 0) what += std::string(" (") + std::strerror(sys) + ")";
  } else {
    what += sqlite3_errstr(rc);
  }
  const int primary = rc & 0xff;
  // Compared by primary code, so that extended forms count too: 517 (SQLITE_BUSY_SNAPSHOT) & 0xff
  // is 5, SQLITE_BUSY.
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return {DbStatus::Busy, what};
  return {damaged(rc) ? DbStatus::Damaged : DbStatus::Failed, what};
}

DbStatus KeptOrdersDb::exec(const char* step, const char* sql) {
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? DbStatus{} : fail(step, rc);
}

// Prepares the statement on first use and then hands out the same one, reset and with its bindings
// cleared. `sql` is ignored once the slot is filled, so a given `which` must always come with the
// same text. Returns null if it cannot be prepared; the next call then tries again.
sqlite3_stmt* KeptOrdersDb::statement(int which, const char* sql) {
  sqlite3_stmt*& s = statements_[which];
  if (s == nullptr && sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
    s = nullptr;
  if (s != nullptr) {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
  return s;
}

DbStatus KeptOrdersDb::open(bool create, bool* missing) {
  if (missing) *missing = false;
  if (db_ != nullptr) return {};
  // A name that is not a file is never opened (a named pipe would be
  // waited on). The file is made here, readable by its owner only: SQLite
  // gives its -wal and -shm files the database's mode. No descriptor of the
  // database is opened beside SQLite's own: closing one would let go of the
  // locks SQLite holds on it in this process.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0) {
    if (errno != ENOENT) return {DbStatus::Failed, std::string("open: ") + std::strerror(errno)};
    if (!create) {
      if (missing) *missing = true;
      return {DbStatus::Failed, "open: no such file"};
    }
    if (DbStatus made = make_new(); !made.ok()) return made;
    // Looked at again because the file now at the path may be another process's, if that one was
    // first to put its own in place.
    if (::lstat(path_.c_str(), &st) != 0) return {DbStatus::Failed, std::string("open: ") + std::strerror(errno)};
  }
  if (!S_ISREG(st.st_mode)) return {DbStatus::Damaged, "open: it is " + files::kind_of(st.st_mode) + ", not a file"};
  if ((st.st_mode & 0077) != 0) (void)::chmod(path_.c_str(), 0600);
  // Taken before SQLite opens the file and compared with the path again afterwards, to notice a
  // file swapped in between.
  const FileId before{st.st_dev, st.st_ino};

  // Without SQLITE_OPEN_CREATE, a file that vanished since the look above is an error, not a fresh
  // empty database. SQLITE_OPEN_NOMUTEX leaves it to the callers that no two threads use the
  // connection at once.
  const int rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                                 options_.vfs.empty() ? nullptr : options_.vfs.c_str());
  if (rc != SQLITE_OK) {
    // sqlite3_open_v2 usually leaves a handle even when it fails. It holds the error message, so
    // it is read first, and it still has to be closed.
    DbStatus out = fail("open", rc);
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
  // A look at a database (not `create`) changes nothing in it.
  DbStatus out = create ? exec("open", "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;") : DbStatus{};
  int form = 0;
  if (out.ok()) out = create ? migrate() : read_form(form);
  if (!out.ok()) close();
  return out;
}

DbStatus KeptOrdersDb::make_new() {
  // Made whole under a name of its own, then linked into place: no reader
  // meets a database half made, and of two processes making one at once,
  // one's stands.
  char suffix[48];
  // The process id and this object's address keep the name apart from those of other makers at
  // work on the same machine. At its longest on a 64-bit system the suffix takes 5 + 20 + 1 + 18 =
  // 44 characters and a terminator, which fits the 48.
  std::snprintf(suffix, sizeof suffix, ".new-%ld-%p", static_cast<long>(::getpid()), static_cast<void*>(this));
  const std::string temp = path_ + suffix;
  const auto remove_temp = [&] {
    for (const char* end : {"", "-wal", "-shm", "-journal"}) (void)::unlink((temp + end).c_str());
  };
  // A killed process may have left files under the same name, and O_EXCL below would then fail.
  remove_temp();
  // Creating the file here sets its mode from the start. The descriptor is closed before SQLite
  // opens the file, so closing it cannot drop any of SQLite's locks.
  const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {DbStatus::Failed, std::string("make it: ") + std::strerror(errno)};
  ::close(fd);
  DbStatus out;
  {
    KeptOrdersDb made(temp, options_);
    const int rc = sqlite3_open_v2(temp.c_str(), &made.db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                                   options_.vfs.empty() ? nullptr : options_.vfs.c_str());
    if (rc != SQLITE_OK) {
      out = made.fail("make it", rc);
    } else {
      sqlite3_extended_result_codes(made.db_, 1);
      sqlite3_db_config(made.db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      // The order matters: the tables and the form are committed in rollback-journal mode and so
      // land in the main file, the only one that is renamed. Were WAL mode switched on first, they
      // would sit in the temporary -wal file, which is deleted below, as closing does not
      // checkpoint.
      out = made.exec("make it", ("PRAGMA synchronous=FULL; BEGIN; " + std::string(kSchema) +
                                  " PRAGMA user_version=" + std::to_string(kKeptOrdersForm) +
                                  "; COMMIT; PRAGMA journal_mode=WAL;")
                                     .c_str());
    }
  }
  // A WAL left at the path by a database removed without it would be read
  // into the new one.
  struct stat st {};
  if (out.ok() && ::lstat(path_.c_str(), &st) != 0 && errno == ENOENT)
    for (const char* end : {"-wal", "-shm"}) (void)::unlink((path_ + end).c_str());
  // RENAME_NOREPLACE never overwrites a database already at the path. EEXIST means that another
  // process got there first; this counts as success, and open() goes on with that file while ours
  // is removed.
  if (out.ok() && ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE) != 0 &&
      errno != EEXIST)
    out = {DbStatus::Failed, std::string("make it: ") + std::strerror(errno)};
  remove_temp();
  // The rename is an entry in the folder, so the folder itself has to be synced for the new name
  // to outlast a power loss.
  if (out.ok()) (void)files::sync_folder_of(path_);
  return out;
}

DbStatus KeptOrdersDb::read_form(int& form) {
  // -1 stands for "not read": it stays if the statement cannot be prepared or yields no row.
  form = -1;
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &s, nullptr);
  if (rc == SQLITE_OK && (rc = sqlite3_step(s)) == SQLITE_ROW) form = sqlite3_column_int(s, 0);
  sqlite3_finalize(s);
  if (form < 0) return fail("read its form", rc);
  // With kKeptOrdersForm at 1, a file of form 2 is turned away here, before migrate() could set
  // its number back to 1.
  if (form > kKeptOrdersForm)
    return {DbStatus::Failed, "read its form: it is of a later version's form (" + std::to_string(form) +
                                  "); this version reads forms up to " + std::to_string(kKeptOrdersForm)};
  // Form 0 has no tables yet, and a SELECT on them would fail; read_all() answers with no rows
  // instead while this is set.
  empty_ = form == 0;
  return {};
}

DbStatus KeptOrdersDb::migrate() {
  int form = -1;
  if (DbStatus st = read_form(form); !st.ok()) return st;
  // From here on the tables either exist or are made below; if making them fails, open() closes
  // the connection.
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

// May be called repeatedly, also when nothing is open. Statements are finalized first, since
// sqlite3_close_v2 keeps a connection alive while any remain, and their slots are cleared so that
// a later open() prepares them on its own connection. opened_ keeps its value.
void KeptOrdersDb::close() {
  for (auto& s : statements_) {
    sqlite3_finalize(s);
    s = nullptr;
  }
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

// The first test matters: without it, a database never opened and a path that names nothing would
// be two empty optionals, which compare equal.
bool KeptOrdersDb::path_holds_open_file() const { return opened_ && file_id_of(path_) == opened_; }

DbStatus KeptOrdersDb::quick_check() {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_, "PRAGMA quick_check", -1, &s, nullptr);
  std::string first;
  if (rc == SQLITE_OK && (rc = sqlite3_step(s)) == SQLITE_ROW) first = column_text(s, 0);
  sqlite3_finalize(s);
  if (rc != SQLITE_ROW) {
    DbStatus out = fail("check it", rc);
    // A check that breaks off without a row counts as damage unless the cause lies in the system:
    // I/O, memory, opening a file or a full disk. Busy is left as it is, as it says nothing about
    // the content.
    if (out.kind == DbStatus::Failed && (rc & 0xff) != SQLITE_IOERR && (rc & 0xff) != SQLITE_NOMEM &&
        (rc & 0xff) != SQLITE_CANTOPEN && (rc & 0xff) != SQLITE_FULL)
      out.kind = DbStatus::Damaged;
    return out;
  }
  if (first == "ok") return {};
  return {DbStatus::Damaged, "check it: " + first};
}

DbStatus KeptOrdersDb::read_all(std::vector<UnsettledOrder>& rows, std::vector<std::string>& skipped) {
  rows.clear();
  skipped.clear();
  if (empty_) return {};
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_,
                              "SELECT market, client_order_id, pair, exchange_order_id, size, end_filled, owner "
                              "FROM orders",
                              -1, &s, nullptr);
  if (rc != SQLITE_OK) return fail("read it", rc);
  std::size_t n = 0;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    ++n;
    // Once `rows` is full the loop goes on only to count, so that the rest can be told as a
    // number.
    if (rows.size() == kMaxUnsettled) continue;
    std::string why;
    if (auto o = row_of(s, why))
      rows.push_back(std::move(*o));
    else
      skipped.push_back(unread_row(s, n, why));
  }
  sqlite3_finalize(s);
  // Rows gathered before the error stay in `rows`, so the caller has to look at the status before
  // using them.
  if (rc != SQLITE_DONE) return fail("read it", rc);
  // Each row counted was read, skipped or past the limit. If the limit were 100, then 105 rows
  // with 2 skipped would leave 105 - 100 - 2 = 3 past it.
  if (n > kMaxUnsettled + skipped.size())
    skipped.push_back("the " + std::to_string(n - kMaxUnsettled - skipped.size()) + " rows past the " +
                      std::to_string(kMaxUnsettled) + " a run takes");
  return {};
}

DbStatus KeptOrdersDb::apply(const std::vector<DbChange>& changes) {
  // IMMEDIATE takes the write lock now, so waiting for another process, up to the busy timeout,
  // happens before any change is made. The changes then run in their given order, and the later of
  // two on the same key prevails.
  if (auto st = exec("begin a write", "BEGIN IMMEDIATE"); !st.ok()) return st;
  for (const auto& c : changes) {
    const UnsettledOrder& o = c.order;
    const std::string market(lx_core::serde::enum_text(o.exchange));
    sqlite3_stmt* s = nullptr;
    // Counts the parameters on from the key, because the shared tail below starts at a different
    // number: ?4 after a Put, which also binds the pair, and ?3 after an Update.
    int col = 1;
    if (c.kind == DbChange::Put) {
      s = statement(kPut,
                    "INSERT OR REPLACE INTO orders (market, client_order_id, pair, exchange_order_id, size, "
                    "end_filled, owner) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
      if (s == nullptr) break;
      bind_text(s, col++, market);
      bind_text(s, col++, o.client_order_id);
      bind_text(s, col++, o.symbol.to_string());
    } else if (c.kind == DbChange::Update) {
      // An empty exchange order id keeps the stored one, so an order that has not learned its id
      // cannot erase it. A missing row makes the UPDATE touch nothing, which is not an error. The
      // pair is not updated.
      s = statement(kUpdate,
                    "UPDATE orders SET exchange_order_id = CASE WHEN ?3 = '' THEN exchange_order_id ELSE ?3 END, "
                    "size = ?4, end_filled = ?5, owner = ?6 WHERE market = ?1 AND client_order_id = ?2");
      if (s == nullptr) break;
      bind_text(s, col++, market);
      bind_text(s, col++, o.client_order_id);
    } else {
      s = statement(kRemove, "DELETE FROM orders WHERE market = ?1 AND client_order_id = ?2");
      if (s == nullptr) break;
      bind_text(s, 1, market);
      bind_text(s, 2, o.client_order_id);
    }
    if (c.kind != DbChange::Remove) {
      bind_text(s, col++, o.exchange_order_id);
      sqlite3_bind_double(s, col++, o.size);
      if (o.end_filled)
        sqlite3_bind_double(s, col++, *o.end_filled);
      else
        sqlite3_bind_null(s, col++);
      if (o.owner.empty())
        sqlite3_bind_null(s, col++);
      else
        bind_text(s, col++, o.owner);
    }
    if (const int rc = sqlite3_step(s); rc != SQLITE_DONE) {
      // The reason is taken before the reset and the ROLLBACK, which would replace it. The
      // ROLLBACK also undoes the changes of this call that had gone through.
      DbStatus out = fail("write a change", rc);
      sqlite3_reset(s);
      (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return out;
    }
    sqlite3_reset(s);
  }
  const int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) return {};
  DbStatus out = fail("commit", rc);
  // A commit that failed leaves the transaction open: nothing of it counts.
  if (!sqlite3_get_autocommit(db_)) (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return out;
}

DbStatus KeptOrdersDb::into_one_file() {
  // The checkpoint comes first because it works on the WAL, which leaving WAL mode removes. The
  // journal mode is recorded in the file, so it holds for later connections too.
  return exec("make it one file", "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE;");
}

DbStatus KeptOrdersDb::carry_over(const std::vector<UnsettledOrder>& rows, const std::vector<Carried>& carried,
                                  bool& already) {
  already = false;
  // The lock is taken before the lookup, so no other process can record the same files between the
  // check and the inserts.
  if (auto st = exec("carry the earlier files over", "BEGIN IMMEDIATE"); !st.ok()) return st;
  DbStatus out;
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
  // Every file must match in path, identity, size and time: with two of three recorded, or one
  // changed since, all are carried over again. An empty `carried` gives 0 == 0, so `already` is
  // set and `rows` are not put.
  if (rc == SQLITE_OK && recorded == carried.size()) {
    already = true;
    (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return {};
  }
  if (rc == SQLITE_OK)
    rc = sqlite3_prepare_v2(db_,
                              "INSERT OR IGNORE INTO orders (market, client_order_id, pair, exchange_order_id, "
                              "size, end_filled, owner) VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL)",
                              -1, &s, nullptr);
  for (std::size_t i = 0; rc == SQLITE_OK && i < rows.size(); ++i) {
    const UnsettledOrder& o = rows[i];
    sqlite3_reset(s);
    bind_text(s, 1, std::string(lx_core::serde::enum_text(o.exchange)));
    bind_text(s, 2, o.client_order_id);
    bind_text(s, 3, o.symbol.to_string());
    bind_text(s, 4, o.exchange_order_id);
    sqlite3_bind_double(s, 5, o.size);
    if (o.end_filled)
      sqlite3_bind_double(s, 6, *o.end_filled);
    else
      sqlite3_bind_null(s, 6);
    rc = sqlite3_step(s) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db_);
  }
  sqlite3_finalize(s);
  if (rc == SQLITE_OK) {
    // REPLACE keeps one record for each path: a file changed since it was last carried over takes
    // the place of its older identity.
    rc = sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO carried_over VALUES (?1, ?2, ?3, ?4, ?5)", -1, &s, nullptr);
    for (std::size_t i = 0; rc == SQLITE_OK && i < carried.size(); ++i) {
      bind_carried(s, carried[i]);
      rc = sqlite3_step(s) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db_);
    }
    sqlite3_finalize(s);
  }
  if (rc != SQLITE_OK) {
    out = fail("carry the earlier files over", rc);
  } else if ((rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr)) != SQLITE_OK) {
    out = fail("carry the earlier files over", rc);
  }
  // SQLite ends the transaction by itself on some errors, a full disk among them; autocommit is
  // then on again and a ROLLBACK would have nothing to undo.
  if (!out.ok() && !sqlite3_get_autocommit(db_)) (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return out;
}

}  // namespace orvane::trader::exchange_trader
