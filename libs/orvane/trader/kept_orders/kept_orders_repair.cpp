// The kept-orders store's two repairs of its database: one that does not
// pass SQLite's check is set aside once a successor holding every row that
// reads is on the disk, and the files an earlier version left are carried
// over into it and set aside.

#include "orvane/trader/kept_orders/kept_orders.hpp"

#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lx_core/log/log.hpp"
#include "lx_core/utils/files.hpp"
#include "orvane/trader/kept_orders/kept_orders_db.hpp"
#include "orvane/trader/kept_orders/kept_orders_legacy.hpp"
#include "orvane/trader/kept_orders/kept_orders_shared.hpp"

namespace orvane::trader::exchange_trader {

using namespace kept_orders_shared;
namespace files = lx_core::utils::files;

namespace {

// The first of `<base>`, `<base>.2`, ... that names nothing (nor its -wal).
std::string free_name(const std::string& base) {
  for (int n = 1; n < 1000; ++n) {
    const std::string name = n == 1 ? base : base + "." + std::to_string(n);
    if (!exists(name) && !exists(name + "-wal")) return name;
  }
  return {};
}

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// The earlier version's file as read: its bytes and what tells it apart.
struct LegacyFile {
  bool found = false;
  std::string text;
  KeptOrdersDb::Carried id;
};

// Reads the earlier file `path` (never waited on): none where it is not
// there (or is not a file), `why` where it cannot be read.
LegacyFile read_legacy_file(const std::string& path, std::size_t limit, std::string& why) {
  LegacyFile out;
  const files::RegularFile opened = files::open_regular(path, O_RDONLY);
  if (opened.state == files::RegularFile::State::Missing || opened.state == files::RegularFile::State::NotAFile)
    return out;
  if (opened.state != files::RegularFile::State::Open) {
    why = path + ": " + opened.error.message();
    return out;
  }
  struct stat st {};
  std::error_code ec;
  if (::fstat(opened.fd, &st) != 0) ec = {errno, std::generic_category()};
  if (!ec) ec = files::read_up_to(opened.fd, 0, limit + 1, out.text);
  ::close(opened.fd);
  if (ec) {
    why = path + ": " + ec.message();
    return out;
  }
  out.found = true;
  out.id = KeptOrdersDb::Carried{path, FileId{st.st_dev, st.st_ino}, static_cast<std::int64_t>(st.st_size),
                                 static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  return out;
}

// Writes `rows` as a database of its own at `next`, whole in one file (no
// WAL left beside it) and on the disk; why it could not, or "".
std::string write_successor(const std::string& next, const std::vector<KeptOrder>& rows, const std::string& vfs) {
  remove_database_files(next);
  KeptOrdersDb successor(next, {vfs, kBusyTimeout});
  std::vector<DbChange> puts;
  puts.reserve(rows.size());
  for (const auto& o : rows) puts.push_back(DbChange{DbChange::Put, o});
  DbStatus st = successor.open(true);
  if (st.ok()) st = successor.ready_to_write();
  if (st.ok()) st = successor.apply(puts);
  if (st.ok()) st = successor.into_one_file();
  successor.close();
  if (!st.ok()) {
    remove_database_files(next);
    return st.what;
  }
  if (exists(next + "-wal")) return "its successor's WAL stays";
  return {};
}

// Moves the damaged database at `file` (and its WAL) to `aside` and its
// successor `next` into its name; the damaged one goes back where the
// successor cannot take its name. Why it could not, or "".
std::string swap_in_successor(const std::string& file, const std::string& next, const std::string& aside) {
  if (::rename(file.c_str(), aside.c_str()) != 0) return errno_text(errno);
  if (exists(file + "-wal")) (void)::rename((file + "-wal").c_str(), (aside + "-wal").c_str());
  (void)::unlink((file + "-shm").c_str());
  if (::rename(next.c_str(), file.c_str()) != 0) {
    const int e = errno;
    (void)::rename(aside.c_str(), file.c_str());
    return errno_text(e);
  }
  return {};
}

// Renames each carried-over file aside (`<file>.carried-over`); `set_aside`
// names where they went, `left` those that could not be moved.
void set_carried_aside(std::initializer_list<const LegacyFile*> carried, std::string& set_aside, std::string& left) {
  for (const LegacyFile* f : carried) {
    if (!f->found) continue;
    const std::string to = free_name(f->id.path + ".carried-over");
    if (!to.empty() && ::rename(f->id.path.c_str(), to.c_str()) == 0)
      set_aside += (set_aside.empty() ? "" : " and ") + to;
    else
      left += (left.empty() ? "" : " and ") + f->id.path;
  }
}

}  // namespace

std::vector<KeptOrder> KeptOrders::successor_rows(bool opened, std::size_t& read) {
  // Every row that reads, and this process's orders over them.
  std::vector<KeptOrder> rows;
  if (opened && db_ && db_->is_open()) {
    std::vector<std::string> skipped;
    (void)db_->read_all(rows, skipped);
  }
  read = rows.size();
  std::lock_guard g(mu_);
  std::map<Key, std::size_t> at;
  for (std::size_t i = 0; i < rows.size(); ++i) at[Key{rows[i].exchange, rows[i].client_order_id}] = i;
  for (const auto& [key, h] : held_) {
    if (!h.writable) continue;
    KeptOrder tagged = h.order;
    tagged.owner = tag_for(h.owner);
    if (const auto it = at.find(key); it != at.end())
      rows[it->second] = std::move(tagged);
    else
      rows.push_back(std::move(tagged));
  }
  return rows;
}

KeptOrders::Pass KeptOrders::set_damaged_aside(const std::string& why, bool opened) {
  std::size_t read = 0;
  const std::vector<KeptOrder> rows = successor_rows(opened, read);
  const bool had_id = db_ && db_->opened_id().has_value();
  const FileId damaged_id = had_id ? *db_->opened_id() : FileId{};
  if (db_) db_->close();
  struct stat seen {};
  const bool not_a_file = ::lstat(file_.c_str(), &seen) == 0 && !S_ISREG(seen.st_mode);

  // One process at a time sets a database aside; one another process set
  // aside meanwhile is not set aside again.
  const std::string lock_path = file_ + ".set-aside.lock";
  files::PathLock lock = files::PathLock::take(lock_path, O_RDWR | O_CREAT, 0600, Clock::now() + std::chrono::seconds(2));
  if (!lock.held()) return db_fault("set it aside: " + lock.error().message(), lock.state() == files::PathLock::State::Busy);
  const std::optional<FileId> now_id = file_id_of(file_);
  if (!not_a_file && had_id && (!now_id || !(*now_id == damaged_id))) {
    lock.remove();
    return Pass::Busy;
  }
  const std::string aside = free_name(file_ + ".damaged");
  const auto cannot = [&](const std::string& reason) {
    remove_database_files(file_ + ".new");
    lock.remove();
    return db_fault(why + ", and it cannot be set aside (" + reason + ")", false);
  };
  if (aside.empty()) return cannot("every .damaged name is taken");
  if (not_a_file) {
    if (::rename(file_.c_str(), aside.c_str()) != 0) return cannot(errno_text(errno));
    (void)files::sync_folder_of(file_);
    lock.remove();
    warn(file_ + " is " + files::kind_of(seen.st_mode) + ", not a file; it is set aside as " + aside +
         " and the orders to ask for after a run are written in its place: the orders of a database it stood for, "
         "if any, are not asked for (this process's own are written anew)");
    return Pass::Done;
  }
  // The successor, whole in one file and on the disk, before the damaged
  // database leaves its name.
  const std::string next = file_ + ".new";
  if (const std::string failed = write_successor(next, rows, options_.vfs); !failed.empty()) return cannot(failed);
  if (const std::string failed = swap_in_successor(file_, next, aside); !failed.empty()) return cannot(failed);
  (void)files::sync_folder_of(file_);
  lock.remove();
  {
    std::lock_guard g(mu_);
    for (const auto& o : rows) reached_disk_.insert(Key{o.exchange, o.client_order_id});
  }
  warn(file_ + " does not pass SQLite's check (" + why + "); it is set aside as " + aside + " and a new one holds the " +
       std::to_string(read) + " order(s) that read from it and this process's" +
       (read == 0 ? std::string("; any orders it held do not read, and are not asked for") : std::string()));
  return Pass::Done;
}

KeptOrders::Pass KeptOrders::carry_over_legacy() {
  const std::string& legacy = options_.legacy_file;
  if (legacy.empty() || legacy_done_) return Pass::Done;
  const std::string journal = legacy + ".journal";
  std::string why;
  LegacyFile file = read_legacy_file(legacy, kMaxLegacyFileBytes, why);
  LegacyFile records = why.empty() ? read_legacy_file(journal, kMaxLegacyJournalBytes, why) : LegacyFile{};
  if (!why.empty()) {
    tell_fault("Cannot read " + why + ", the orders an earlier version kept, to carry them over into " + file_ +
                   ": it is tried again",
               legacy + " reads again", why);
    return Pass::Failed;
  }
  legacy_done_ = true;
  if (!file.found && !records.found) return Pass::Done;
  std::vector<KeptOrdersDb::Carried> carried;
  if (file.found) carried.push_back(file.id);
  if (records.found) carried.push_back(records.id);
  const LegacyRead read = read_legacy_orders(file.text, records.text);
  bool already = false;
  if (const DbStatus st = db_->carry_over(read.orders, carried, already); !st.ok()) {
    legacy_done_ = false;
    return db_fault("carry over " + legacy + ": " + st.what, st.kind == DbStatus::Busy, st.call);
  }
  {
    std::lock_guard g(mu_);
    for (const auto& o : read.orders) reached_disk_.insert(Key{o.exchange, o.client_order_id});
  }
  // Renamed aside once the database holds them; a name that cannot be
  // moved is not read again (the database records what it carried over).
  std::string set_aside, left;
  set_carried_aside({&file, &records}, set_aside, left);
  (void)::unlink((legacy + ".lock").c_str());
  (void)files::sync_folder_of(legacy);
  if (already) return Pass::Done;
  if (!read.skipped.empty()) {
    const std::string named = first_named(read.skipped, read.skipped.size(), "; ");
    warn("The orders an earlier version kept in " + legacy + " do not all read (" + named + "); the " +
         std::to_string(read.orders.size()) + " that do are carried over");
  }
  out_of_sqlite([&] {
    LX_INFO(kTarget, "The " + std::to_string(read.orders.size()) + " order(s) an earlier version kept in " + legacy +
                         (records.found ? " and its journal" : "") + " are carried over into " + file_ +
                         (set_aside.empty() ? "" : "; the old files are set aside as " + set_aside) +
                         (left.empty() ? "" : "; " + left + " could not be set aside, and is not read again"));
  });
  return Pass::Done;
}

}  // namespace orvane::trader::exchange_trader
