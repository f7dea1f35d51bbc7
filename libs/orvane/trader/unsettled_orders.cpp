#include "orvane/trader/unsettled_orders.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <utility>

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lx_core/fmt/escape.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/describe/enum_table.hpp"
#include "lx_core/utils/files.hpp"
#include "lx_core/utils/time.hpp"
#include "orvane/trader/kept_orders_db.hpp"
#include "orvane/trader/kept_orders_legacy.hpp"

namespace orvane::trader::exchange_trader {

namespace entities = lx_core::domain::exchanges::entities;
namespace files = lx_core::utils::files;

namespace {

constexpr const char* kTarget = "orvane::trader::exchange_trader";
using Clock = std::chrono::steady_clock;
// The waits between tries while the database cannot be written.
constexpr std::chrono::milliseconds kFirstRetry{10};
constexpr std::chrono::milliseconds kLastRetry{1000};
// The same while another process holds its write lock past the busy timeout.
constexpr std::chrono::milliseconds kFirstBusyRetry{1};
constexpr std::chrono::milliseconds kLastBusyRetry{50};
// How long SQLite waits for another process's write lock, on the writer's
// thread alone.
constexpr std::chrono::milliseconds kBusyTimeout{200};
// How long the writer, woken by a change, waits for the rest of its burst:
// the changes of that span are one transaction. What comes while a pass
// commits goes with the next pass, which follows at once.
constexpr std::chrono::milliseconds kGather{5};
// How often an idle writer looks whether its path still names the database
// it has open.
constexpr std::chrono::milliseconds kIdleLook{1000};
// The most changes one pass commits.
constexpr std::size_t kMaxPassChanges = 4096;
// How long a closing store goes on trying while another process holds the
// write lock; a moment only once a stop's flush has run out of time.
constexpr std::chrono::seconds kCloseWait{5};
constexpr std::chrono::milliseconds kHurriedClose{500};
// The waits between a run starting's tries at reading the database.
constexpr std::chrono::milliseconds kReadRetries[] = {std::chrono::milliseconds{50}, std::chrono::milliseconds{100},
                                                      std::chrono::milliseconds{200}, std::chrono::milliseconds{400},
                                                      std::chrono::milliseconds{800}, std::chrono::milliseconds{1600}};
// How long a run starting waits for the writer to read the database.
constexpr std::chrono::seconds kAdoptWait{10};
// The most orders a warning names; the rest are counted.
constexpr std::size_t kNamedOrders = 20;

constexpr const char* kKeptMeanwhile =
    ": the orders whose end is not confirmed are kept in memory (asked for by the next run of this process) and "
    "written once it can be";

// A new id: 16 random hexadecimal digits.
std::string new_id() {
  std::random_device device;
  std::uniform_int_distribution<std::uint64_t> any;
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(any(device)));
  return text;
}

bool owner_id_reads(std::string_view id) {
  return !id.empty() && id.size() <= 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string owner_path(const std::string& file, const std::string& owner) { return file + ".owner-" + owner; }

bool running(const std::weak_ptr<const std::atomic<bool>>& owner) {
  const auto stopped = owner.lock();
  return stopped && !stopped->load();
}

// An id as a warning shows it: a long one cut.
std::string shown_id(const std::string& id) {
  constexpr std::size_t kShown = 64;
  if (id.size() <= kShown) return lx_core::fmt::lossy_utf8(id);
  return lx_core::fmt::lossy_utf8(std::string_view(id).substr(0, kShown)) + "... (" + std::to_string(id.size()) +
         " bytes)";
}

std::string order_text(const UnsettledOrder& o) {
  return "Order " + shown_id(o.client_order_id) + " on " + std::string(lx_core::serde::enum_text(o.exchange));
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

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

// The earlier file beside a database named `<keys file>.unsettled.db`.
std::string legacy_beside(const std::string& db) {
  constexpr std::string_view kSuffix = ".db";
  if (db.size() <= kSuffix.size() || db.compare(db.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) return {};
  return db.substr(0, db.size() - kSuffix.size()) + ".json";
}

}  // namespace

EntryFit entry_fit(const UnsettledOrder& order) {
  const auto fits = [](std::string_view text, bool may_be_empty) -> std::string {
    if (text.empty()) return may_be_empty ? std::string() : "is empty";
    if (text.size() > kMaxUnsettledText)
      return "is " + std::to_string(text.size()) + " bytes long, more than the " + std::to_string(kMaxUnsettledText) +
             " an entry holds";
    if (lx_core::fmt::lossy_utf8(text) != text) return "is not UTF-8 text";
    return {};
  };
  EntryFit out;
  if (auto why = fits(order.exchange_order_id, true); !why.empty()) out.exchange_id = "its exchange order id " + why;
  if (auto why = fits(order.client_order_id, false); !why.empty()) {
    out.rest = "its client order id " + why;
  } else {
    const std::string pair = order.symbol.to_string();
    if (auto pair_why = fits(pair, false); !pair_why.empty()) {
      out.rest = "its pair " + pair_why;
    } else {
      const auto back = entities::CurrencyPair::from_text(pair);
      if (!back || !(*back == order.symbol)) out.rest = "its pair " + pair + " does not read back";
    }
  }
  return out;
}

lx_core::Res<std::vector<UnsettledOrder>> read_unsettled(const std::string& path, const std::string& vfs) {
  // A look, not a write: a moment's wait at most for another's lock.
  KeptOrdersDb db(path, {vfs, std::chrono::milliseconds{100}});
  bool missing = false;
  if (auto st = db.open(false, &missing); !st.ok()) {
    if (missing) return std::vector<UnsettledOrder>{};
    return lx_core::fail(path + ": " + st.what);
  }
  std::vector<UnsettledOrder> rows;
  std::vector<std::string> skipped;
  if (auto st = db.read_all(rows, skipped); !st.ok()) return lx_core::fail(path + ": " + st.what);
  return rows;
}

UnsettledOrders::Fitted UnsettledOrders::fit_entry(UnsettledOrder& order) const {
  const EntryFit fit = entry_fit(order);
  if (!fit.rest.empty())
    return {false, order_text(order) + " cannot be kept in " + file_ + " (" + fit.rest +
                       "): this process asks for it, a later one does not"};
  if (fit.exchange_id.empty()) return {true, {}};
  order.exchange_order_id.clear();
  return {true, order_text(order) + " is kept in " + file_ + " without its exchange order id (" + fit.exchange_id +
                    "); a later run asks for it by its client order id"};
}

namespace {

// The stores `beside` made, one per database. Traders may outlive the
// process's exit (a Python object never freed): the stores are closed as it
// exits whoever still holds them, so that what they have not committed yet
// reaches the database (and what cannot is told). They are never freed: a
// writer stuck on a slow disk past its close ends with the process.
struct Stores {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<UnsettledOrders>> by_file;
  void close_all() {
    std::vector<std::shared_ptr<UnsettledOrders>> open;
    {
      std::lock_guard g(mu);
      for (const auto& [_, store] : by_file) open.push_back(store);
    }
    for (const auto& store : open) store->close();
  }
};

Stores& stores() {
  static Stores* const made = new Stores;
  struct CloseAtExit {
    ~CloseAtExit() { made->close_all(); }
  };
  static CloseAtExit closer;
  return *made;
}

}  // namespace

void UnsettledOrders::close_all() { stores().close_all(); }

std::shared_ptr<UnsettledOrders> UnsettledOrders::beside(const std::string& keys_path) {
  Stores& stores = ::orvane::trader::exchange_trader::stores();
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(keys_path, ec);
  if (ec) path = keys_path;
  const std::string keys = path.lexically_normal().string();
  const std::string file = keys + ".unsettled.db";
  std::lock_guard g(stores.mu);
  auto& store = stores.by_file[file];
  if (!store) {
    UnsettledStoreOptions options;
    options.legacy_file = keys + ".unsettled.json";
    store = std::make_shared<UnsettledOrders>(file, std::move(options));
  }
  return store;
}

UnsettledOrders::UnsettledOrders(std::string path, UnsettledStoreOptions options)
    : file_(std::move(path)), options_(std::move(options)), owner_id_(new_id()) {
  if (options_.legacy_file.empty()) options_.legacy_file = legacy_beside(file_);
}

UnsettledOrders::~UnsettledOrders() {
  close();
  // A writer left to a slow disk by close() still uses this store.
  std::unique_lock lk(mu_);
  written_cv_.wait(lk, [&] { return writer_done_ || !writer_started_; });
}

void UnsettledOrders::warn(const std::string& line) const {
  if (!silent_.load()) LX_WARN(kTarget, line);
}

void UnsettledOrders::start_writer_locked() {
  if (writer_started_ || closing_) return;
  writer_started_ = true;
  writer_ = std::thread([this] { write_loop(); });
}

void UnsettledOrders::close() {
  std::unique_lock lk(mu_);
  if (std::exchange(closing_, true) || !writer_.joinable()) {
    silent_ = true;
    return;
  }
  wake_.notify_all();
  const auto within = hurried_ ? std::chrono::milliseconds(kHurriedClose) + std::chrono::milliseconds(500)
                               : std::chrono::milliseconds(kCloseWait) + std::chrono::milliseconds(1000);
  const bool done = written_cv_.wait_for(lk, within, [&] { return writer_done_; });
  std::thread writer = std::move(writer_);
  if (done) {
    lk.unlock();
    writer.join();
  } else {
    // Stuck on the disk (a commit's flush): what the database lacks is
    // told now, and the commit is left to the process's end.
    const std::map<Key, Change> pending = pending_;
    const std::string cause = cause_.empty() ? std::string("its commit is still on its way to the disk") : cause_;
    const bool tell = !std::exchange(end_told_, true);
    lk.unlock();
    writer.detach();
    if (tell)
      if (const std::string lost = lacking(pending, cause); !lost.empty())
        warn("As the process ends, " + lost + "; a later process does not know of them");
  }
  silent_ = true;
  // The process's rows left in the database are anyone's from now on.
  if (done)
    if (auto held = std::static_pointer_cast<files::PathLock>(std::exchange(owner_lock_, nullptr))) held->remove();
}

std::string UnsettledOrders::tag_for(const Owner& owner) const { return running(owner) ? owner_id_ : std::string(); }

void UnsettledOrders::record(Change::Kind kind, const UnsettledOrder& order) {
  const std::uint64_t seq = ++seq_;
  const auto [it, added] =
      pending_.try_emplace(Key{order.exchange, order.client_order_id}, Change{kind, order, seq, seq});
  Change& c = it->second;
  if (!added) {
    // An update of an order put and not committed yet goes with the put.
    const bool with_put = kind == Change::Update && c.kind == Change::Put;
    c = Change{with_put ? Change::Put : kind, order, seq, with_put ? c.since : seq};
  }
  // A writer gathering or writing takes this change with its next pass:
  // only an idle one is woken.
  start_writer_locked();
  if (std::exchange(writer_idle_, false)) wake_.notify_one();
}

void UnsettledOrders::tell_fault(std::string fault, std::string ended, std::string cause) {
  {
    std::lock_guard g(mu_);
    cause_ = std::move(cause);
  }
  if (fault == fault_told_) {
    LX_DEBUG(kTarget, fault);
    return;
  }
  warn(fault);
  fault_told_ = std::move(fault);
  fault_ended_ = std::move(ended);
}

void UnsettledOrders::clear_fault() {
  {
    std::lock_guard g(mu_);
    cause_.clear();
  }
  busy_since_.reset();
  if (!fault_told_) return;
  warn(fault_ended_);
  fault_told_.reset();
}

UnsettledOrders::Pass UnsettledOrders::db_fault(const std::string& what, bool busy) {
  if (busy) {
    const auto now = Clock::now();
    if (!busy_since_) busy_since_ = now;
    const std::string cause = file_ + " is being written by another process";
    {
      std::lock_guard g(mu_);
      cause_ = cause;
    }
    if (now - *busy_since_ >= options_.lock_warn_after)
      tell_fault(file_ + " has been held by another process's write for more than " +
                     lx_core::utils::time::seconds_text(options_.lock_warn_after) +
                     ": the orders whose end is not confirmed are kept in memory and written once it is let go",
                 file_ + " is free again and up to date", cause);
    return Pass::Busy;
  }
  busy_since_.reset();
  // What a failed step left is read afresh: the connection opens again.
  if (db_) db_->close();
  tell_fault("Cannot write " + file_ + " (" + what + ")" + kKeptMeanwhile, file_ + " is written again", what);
  return Pass::Failed;
}

UnsettledOrders::Pass UnsettledOrders::hold_owner_lock() {
  if (owner_lock_) return Pass::Done;
  auto lock = std::make_shared<files::PathLock>(files::PathLock::take(owner_path(file_, owner_id_), O_RDWR | O_CREAT));
  if (lock->held()) {
    owner_lock_ = std::move(lock);
    return Pass::Done;
  }
  const std::string why = lock->state() == files::PathLock::State::Unsupported
                              ? std::string("the file system keeps no locks")
                              : lock->error().message();
  return db_fault("its owner file " + owner_path(file_, owner_id_) + ": " + why, false);
}

bool UnsettledOrders::owner_lives(const std::string& owner) const {
  // Opened without waiting: a named pipe in an owner file's place would
  // hold the writer until something opened it to write. No owner file, or
  // a name there that is not a file (which no store locks): its process
  // has ended. One that cannot be opened is taken as held: nothing is taken
  // from a process that may live.
  const files::RegularFile opened = files::open_regular(owner_path(file_, owner), O_RDONLY);
  if (opened.state != files::RegularFile::State::Open) return opened.state == files::RegularFile::State::Failed;
  int locked;
  do {
    locked = ::flock(opened.fd, LOCK_SH | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  ::close(opened.fd);
  return locked != 0;
}

void UnsettledOrders::sweep_owners() {
  swept_ = true;
  const std::filesystem::path path(file_);
  const std::string prefix = path.filename().string() + ".owner-";
  std::error_code ec;
  std::vector<std::string> ended;
  for (std::filesystem::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    const std::string id = name.substr(prefix.size());
    if (id != owner_id_ && owner_id_reads(id)) ended.push_back(it->path().string());
  }
  for (const auto& file : ended) {
    files::PathLock lock = files::PathLock::take(file, O_RDWR);
    if (lock.held()) lock.remove();
  }
}

void UnsettledOrders::rewrite_held(const std::string& why) {
  std::size_t n = 0;
  {
    std::lock_guard g(mu_);
    for (const auto& [_, h] : held_) {
      if (!h.written) continue;
      UnsettledOrder tagged = h.order;
      tagged.owner = running(h.owner) ? owner_id_ : std::string();
      record(Change::Put, tagged);
      ++n;
    }
  }
  warn(file_ + " " + why + " under this process: the " + std::to_string(n) +
       " order(s) it holds are written to it anew");
}

UnsettledOrders::Pass UnsettledOrders::set_damaged_aside(const std::string& why, bool opened) {
  // Every row that reads, and this process's orders over them.
  std::vector<UnsettledOrder> rows;
  if (opened && db_ && db_->is_open()) {
    std::vector<std::string> skipped;
    (void)db_->read_all(rows, skipped);
  }
  const std::size_t read = rows.size();
  {
    std::lock_guard g(mu_);
    std::map<Key, std::size_t> at;
    for (std::size_t i = 0; i < rows.size(); ++i) at[Key{rows[i].exchange, rows[i].client_order_id}] = i;
    for (const auto& [key, h] : held_) {
      if (!h.written) continue;
      UnsettledOrder tagged = h.order;
      tagged.owner = running(h.owner) ? owner_id_ : std::string();
      if (const auto it = at.find(key); it != at.end())
        rows[it->second] = std::move(tagged);
      else
        rows.push_back(std::move(tagged));
    }
  }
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
    lock.remove();
    return db_fault(why + ", and it cannot be set aside (" + reason + ")", false);
  };
  if (aside.empty()) return cannot("every .damaged name is taken");
  if (not_a_file) {
    if (::rename(file_.c_str(), aside.c_str()) != 0) return cannot(errno_text(errno));
    (void)files::sync_folder_of(file_);
    lock.remove();
    warn(file_ + " is " + files::kind_of(seen.st_mode) + ", not a file; it is set aside as " + aside +
         " and the orders to ask for after a run are written in its place");
    return Pass::Done;
  }
  // The successor, whole in one file and on the disk, before the damaged
  // database leaves its name.
  const std::string next = file_ + ".new";
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) (void)::unlink((next + suffix).c_str());
  {
    KeptOrdersDb successor(next, {options_.vfs, kBusyTimeout});
    std::vector<DbChange> puts;
    puts.reserve(rows.size());
    for (const auto& o : rows) puts.push_back(DbChange{DbChange::Put, o});
    DbStatus st = successor.open(true);
    if (st.ok()) st = successor.apply(puts);
    if (st.ok()) st = successor.into_one_file();
    successor.close();
    if (!st.ok() || exists(next + "-wal")) return cannot(st.ok() ? std::string("its successor's WAL stays") : st.what);
  }
  if (::rename(file_.c_str(), aside.c_str()) != 0) return cannot(errno_text(errno));
  if (exists(file_ + "-wal")) (void)::rename((file_ + "-wal").c_str(), (aside + "-wal").c_str());
  (void)::unlink((file_ + "-shm").c_str());
  if (::rename(next.c_str(), file_.c_str()) != 0) {
    const int e = errno;
    (void)::rename(aside.c_str(), file_.c_str());
    return cannot(errno_text(e));
  }
  (void)files::sync_folder_of(file_);
  lock.remove();
  {
    std::lock_guard g(mu_);
    for (const auto& o : rows) reached_disk_.insert(Key{o.exchange, o.client_order_id});
  }
  warn(file_ + " does not pass SQLite's check (" + why + "); it is set aside as " + aside + " and a new one holds the " +
       std::to_string(read) + " order(s) that read from it and this process's");
  return Pass::Done;
}

UnsettledOrders::Pass UnsettledOrders::carry_over_legacy() {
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
    return db_fault("carry over " + legacy + ": " + st.what, st.kind == DbStatus::Busy);
  }
  {
    std::lock_guard g(mu_);
    for (const auto& o : read.orders) reached_disk_.insert(Key{o.exchange, o.client_order_id});
  }
  // Renamed aside once the database holds them; a name that cannot be
  // moved is not read again (the database records what it carried over).
  std::string set_aside, left;
  for (const LegacyFile* f : {&file, &records}) {
    if (!f->found) continue;
    const std::string to = free_name(f->id.path + ".carried-over");
    if (!to.empty() && ::rename(f->id.path.c_str(), to.c_str()) == 0)
      set_aside += (set_aside.empty() ? "" : " and ") + to;
    else
      left += (left.empty() ? "" : " and ") + f->id.path;
  }
  (void)::unlink((legacy + ".lock").c_str());
  (void)files::sync_folder_of(legacy);
  if (already) return Pass::Done;
  if (!read.skipped.empty()) {
    std::string named;
    for (std::size_t i = 0; i < read.skipped.size() && i < kNamedOrders; ++i)
      named += (i ? "; " : "") + read.skipped[i];
    if (read.skipped.size() > kNamedOrders) named += "; and " + std::to_string(read.skipped.size() - kNamedOrders) + " more";
    warn("The orders an earlier version kept in " + legacy + " do not all read (" + named + "); the " +
         std::to_string(read.orders.size()) + " that do are carried over");
  }
  LX_INFO(kTarget, "The " + std::to_string(read.orders.size()) + " order(s) an earlier version kept in " + legacy +
                       (records.found ? " and its journal" : "") + " are carried over into " + file_ +
                       (set_aside.empty() ? "" : "; the old files are set aside as " + set_aside) +
                       (left.empty() ? "" : "; " + left + " could not be set aside, and is not read again"));
  return Pass::Done;
}

UnsettledOrders::Pass UnsettledOrders::open_db() {
  if (!db_) db_ = std::make_unique<KeptOrdersDb>(file_, KeptOrdersDb::Options{options_.vfs, kBusyTimeout});
  for (int tries = 0;; ++tries) {
    DbStatus st = db_->open(true);
    bool opened = st.ok();
    if (st.ok()) st = db_->quick_check();
    if (st.ok()) return Pass::Done;
    if (st.kind == DbStatus::Damaged && tries < 2) {
      const Pass aside = set_damaged_aside(st.what, opened);
      if (aside == Pass::Done) continue;
      return aside;
    }
    return db_fault(st.what, st.kind == DbStatus::Busy);
  }
}

UnsettledOrders::Pass UnsettledOrders::ensure_open() {
  if (db_ && db_->is_open()) {
    if (db_->path_holds_open_file()) return Pass::Done;
    db_->close();
    rewrite_held(exists(file_) ? "was replaced" : "was removed or moved (or its folder was)");
  }
  if (const Pass p = open_db(); p != Pass::Done) return p;
  if (const Pass p = carry_over_legacy(); p != Pass::Done) return p;
  if (const Pass p = hold_owner_lock(); p != Pass::Done) return p;
  if (!swept_) sweep_owners();
  return Pass::Done;
}

UnsettledOrders::Pass UnsettledOrders::write_pass(const std::vector<Change>& changes) {
  if (const Pass p = ensure_open(); p != Pass::Done) return p;
  std::vector<DbChange> out;
  out.reserve(changes.size());
  for (const auto& c : changes)
    out.push_back(DbChange{c.kind == Change::Put      ? DbChange::Put
                           : c.kind == Change::Update ? DbChange::Update
                                                      : DbChange::Remove,
                           c.order});
  const DbStatus st = db_->apply(out);
  if (st.ok()) {
    clear_fault();
    return Pass::Done;
  }
  if (st.kind == DbStatus::Damaged) {
    (void)set_damaged_aside(st.what, true);
    return Pass::Failed;
  }
  return db_fault(st.what, st.kind == DbStatus::Busy);
}

UnsettledOrders::Lack UnsettledOrders::lack_of(const std::map<Key, Change>& pending) const {
  Lack out;
  if (pending.empty()) return out;
  // The database at the path, as a later process reads it. Where it cannot
  // be read, every change not committed is named, but the settling of an
  // order whose keeping never reached a disk: there is nothing of it there
  // to tell again.
  const auto rows = read_unsettled(file_, options_.vfs);
  const bool read = rows && exists(file_);
  std::map<Key, const UnsettledOrder*> on_disk;
  if (read)
    for (const auto& o : *rows) on_disk[Key{o.exchange, o.client_order_id}] = &o;
  std::set<Key> reached;
  {
    std::lock_guard g(mu_);
    reached = reached_disk_;
  }
  for (const auto& [key, c] : pending) {
    const auto it = on_disk.find(key);
    const UnsettledOrder* row = it == on_disk.end() ? nullptr : it->second;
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

std::size_t UnsettledOrders::not_on_disk(const std::vector<UnsettledOrder>& orders) const {
  std::map<Key, Change> pending;
  std::set<Key> alone;
  {
    std::lock_guard g(mu_);
    for (const auto& o : orders) {
      const Key key{o.exchange, o.client_order_id};
      if (const auto it = held_.find(key); it != held_.end() && !it->second.written) alone.insert(key);
      if (const auto it = pending_.find(key); it != pending_.end()) pending.insert(*it);
    }
  }
  const Lack lack = lack_of(pending);
  std::size_t n = alone.size();
  for (const Change* c : lack.kept)
    if (!alone.contains(Key{c->order.exchange, c->order.client_order_id})) ++n;
  return n;
}

std::string UnsettledOrders::lacking(const std::map<Key, Change>& pending, const std::string& cause) const {
  Lack lack = lack_of(pending);
  auto& [kept, told, settled] = lack;
  const auto ids = [](std::vector<const Change*>& changes) {
    std::sort(changes.begin(), changes.end(), [](const Change* a, const Change* b) { return a->since < b->since; });
    std::string out;
    for (std::size_t i = 0; i < changes.size() && i < kNamedOrders; ++i)
      out += (i ? ", " : "") + shown_id(changes[i]->order.client_order_id) + " on " +
             std::string(lx_core::serde::enum_text(changes[i]->order.exchange));
    if (changes.size() > kNamedOrders) out += " and " + std::to_string(changes.size() - kNamedOrders) + " more";
    return out;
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
  if (!cause.empty()) out += " (" + cause + ")";
  return out;
}

std::string UnsettledOrders::unwritten() const {
  std::map<Key, Change> pending;
  std::string cause;
  {
    std::lock_guard g(mu_);
    pending = pending_;
    cause = cause_;
  }
  return lacking(pending, cause);
}

void UnsettledOrders::wait_for_changes(std::unique_lock<std::mutex>& lk) {
  const auto woken = [&] { return closing_ || !pending_.empty() || !adopts_.empty(); };
  writer_idle_ = true;
  while (!wake_.wait_for(lk, kIdleLook, woken)) {
    // The path looked at within a second while idle: a database removed,
    // replaced or moved under the process is written anew.
    lk.unlock();
    const bool moved = db_ && db_->is_open() && !db_->path_holds_open_file();
    if (moved) (void)ensure_open();
    lk.lock();
  }
  writer_idle_ = false;
  // The rest of a burst joins this change in one transaction, unless
  // someone waits for it (a stop, a run starting).
  if (!closing_ && adopts_.empty())
    wake_.wait_for(lk, kGather, [&] { return closing_ || flushing_ > 0 || !adopts_.empty(); });
}

std::vector<UnsettledOrders::Change> UnsettledOrders::next_changes_locked() const {
  std::vector<Change> changes;
  changes.reserve(pending_.size());
  for (const auto& [_, c] : pending_) changes.push_back(c);
  std::sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.since < b.since; });
  if (changes.size() > kMaxPassChanges) changes.resize(kMaxPassChanges);
  return changes;
}

void UnsettledOrders::written_locked(const std::vector<Change>& changes) {
  // What changed again meanwhile goes with the next pass.
  for (const auto& c : changes) {
    const Key key{c.order.exchange, c.order.client_order_id};
    const auto it = pending_.find(key);
    if (it != pending_.end() && it->second.seq == c.seq) pending_.erase(it);
    if (c.kind == Change::Remove)
      reached_disk_.erase(key);
    else
      reached_disk_.insert(key);
  }
}

void UnsettledOrders::write_loop() {
  std::unique_lock lk(mu_);
  auto delay = kFirstRetry;
  auto busy_delay = kFirstBusyRetry;
  std::optional<Clock::time_point> give_up;
  for (;;) {
    if (!adopts_.empty()) {
      const auto request = adopts_.front();
      adopts_.pop_front();
      lk.unlock();
      serve_adopt(request);
      lk.lock();
      continue;
    }
    if (pending_.empty()) {
      written_cv_.notify_all();
      if (closing_) break;
      wait_for_changes(lk);
      continue;
    }
    const std::vector<Change> changes = next_changes_locked();
    const bool closing = closing_;
    lk.unlock();
    const Pass pass = write_pass(changes);
    lk.lock();
    if (pass == Pass::Done) {
      written_locked(changes);
      delay = kFirstRetry;
      busy_delay = kFirstBusyRetry;
      continue;
    }
    if (closing) {
      // A store closing waits a little for another process's write, not
      // for a fault of the system.
      if (!give_up) give_up = Clock::now() + (hurried_ ? std::chrono::milliseconds(kHurriedClose) : kCloseWait);
      if (pass != Pass::Busy || Clock::now() >= *give_up) {
        const std::map<Key, Change> pending = pending_;
        const std::string cause = cause_;
        const bool tell = !std::exchange(end_told_, true);
        lk.unlock();
        const std::string lost = tell ? lacking(pending, cause) : std::string();
        if (!lost.empty()) warn("As the process ends, " + lost + "; a later process does not know of them");
        lk.lock();
        pending_.clear();
        break;
      }
    }
    auto& wait = pass == Pass::Busy ? busy_delay : delay;
    wake_.wait_for(lk, wait, [&] { return (closing_ && !closing) || !adopts_.empty(); });
    wait = std::min(wait * 2, pass == Pass::Busy ? kLastBusyRetry : kLastRetry);
  }
  writer_done_ = true;
  written_cv_.notify_all();
}

bool UnsettledOrders::flush(std::chrono::milliseconds within) {
  std::unique_lock lk(mu_);
  ++flushing_;
  wake_.notify_all();
  const bool done = written_cv_.wait_for(lk, within, [&] { return pending_.empty(); });
  --flushing_;
  if (!done) hurried_ = true;
  return done;
}

UnsettledOrders::Seen UnsettledOrders::read_db() {
  Seen seen;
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
      const DbStatus st = db_->read_all(seen.orders, seen.skipped);
      if (st.ok()) {
        seen.fault.clear();
        break;
      }
      seen.fault = st.what;
      if (st.kind == DbStatus::Damaged)
        (void)set_damaged_aside(st.what, true);
      else
        (void)db_fault(st.what, st.kind == DbStatus::Busy);
    } else {
      std::lock_guard g(mu_);
      seen.fault = cause_.empty() ? std::string("it cannot be opened") : cause_;
    }
    if (tries == std::size(kReadRetries)) break;
    std::unique_lock lk(mu_);
    if (wake_.wait_for(lk, kReadRetries[tries], [&] { return closing_; })) break;
  }
  if (!seen.fault.empty()) seen.orders.clear();
  for (const auto& o : seen.orders)
    if (!o.owner.empty() && o.owner != owner_id_ && !seen.living.contains(o.owner) && owner_lives(o.owner))
      seen.living.insert(o.owner);
  return seen;
}

void UnsettledOrders::serve_adopt(const std::shared_ptr<AdoptRequest>& request) {
  Seen seen = read_db();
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
    std::string named;
    for (std::size_t i = 0; i < seen.skipped.size() && i < kNamedOrders; ++i)
      named += (i ? "; " : "") + seen.skipped[i];
    const std::string line = "The orders to ask for after a run, in " + file_ + ", do not all read (" + named +
                             "); the " + std::to_string(seen.orders.size()) + " that do are asked for";
    if (line != skipped_told_) warn(line);
    skipped_told_ = line;
  }
}

void UnsettledOrders::take_over_locked(UnsettledOrder order, const std::string& written_owner, const Owner& owner,
                                       Change::Kind kind, std::vector<UnsettledOrder>& out) {
  // Written anew where its row does not carry the owner it now has.
  const std::string tag = tag_for(owner);
  order.owner.clear();
  if (written_owner != tag || kind == Change::Put) {
    UnsettledOrder tagged = order;
    tagged.owner = tag;
    record(kind, tagged);
  }
  held_[Key{order.exchange, order.client_order_id}] = Held{order, owner, ++held_seq_};
  out.push_back(std::move(order));
}

void UnsettledOrders::merge_adopted_locked(Seen& seen, const Owner& owner, std::vector<UnsettledOrder>& out) {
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
    if (read && it->second.written && !unwritten_put) {
      it = held_.erase(it);
      continue;
    }
    const bool written = it->second.written;
    const bool rewrite = written && (!read || unwritten_put);
    const std::string written_owner = change != pending_.end() ? change->second.order.owner : std::string();
    UnsettledOrder o = it->second.order;
    ++it;
    if (rewrite) {
      take_over_locked(std::move(o), written_owner, owner, Change::Put, out);
    } else {
      held_[key] = Held{o, owner, ++held_seq_, written};
      out.push_back(std::move(o));
    }
  }
}

std::vector<UnsettledOrder> UnsettledOrders::adopt(const Owner& owner) {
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

bool UnsettledOrders::keep_locked(const Owner& owner, UnsettledOrder order, const Fitted& fitted) {
  order.owner.clear();
  if (fitted.written) {
    UnsettledOrder tagged = order;
    tagged.owner = tag_for(owner);
    record(Change::Put, tagged);
  }
  Key key{order.exchange, order.client_order_id};
  // What does not fit in its row is told once per order: as it is kept
  // first, or as its exchange order id comes.
  const auto it = held_.find(key);
  const bool told_before = it != held_.end() && it->second.fit_told;
  const bool tell = !fitted.warning.empty() && !told_before;
  held_[std::move(key)] = Held{std::move(order), owner, ++held_seq_, fitted.written, told_before || tell};
  if (held_.size() > kMaxUnsettled)
    held_.erase(std::min_element(held_.begin(), held_.end(),
                                 [](const auto& a, const auto& b) { return a.second.seq < b.second.seq; }));
  return tell;
}

void UnsettledOrders::keep(const Owner& owner, UnsettledOrder order) {
  const Fitted fitted = fit_entry(order);
  bool tell;
  {
    std::lock_guard g(mu_);
    tell = keep_locked(owner, std::move(order), fitted);
  }
  if (tell) warn(fitted.warning);
}

bool UnsettledOrders::keep_new(const Owner& owner, UnsettledOrder order) {
  const Fitted fitted = fit_entry(order);
  bool tell;
  {
    std::lock_guard g(mu_);
    if (held_.contains(Key{order.exchange, order.client_order_id})) return false;
    tell = keep_locked(owner, std::move(order), fitted);
  }
  if (tell) warn(fitted.warning);
  return true;
}

void UnsettledOrders::keep_all(const Owner& owner, std::vector<UnsettledOrder> orders) {
  if (orders.empty()) return;
  std::vector<Fitted> fitted;
  fitted.reserve(orders.size());
  for (auto& o : orders) fitted.push_back(fit_entry(o));
  std::vector<const std::string*> tell;
  {
    std::lock_guard g(mu_);
    for (std::size_t i = 0; i < orders.size(); ++i)
      if (keep_locked(owner, std::move(orders[i]), fitted[i])) tell.push_back(&fitted[i].warning);
  }
  for (const std::string* line : tell) warn(*line);
}

void UnsettledOrders::placed(entities::Exchange exchange, const std::string& client_order_id,
                             const std::string& exchange_order_id) {
  // Only an exchange order id too long for a row changes anything here (a
  // later run asks for a kept order by its client order id): it is told
  // now, not first as the run stops.
  const bool plain = std::none_of(exchange_order_id.begin(), exchange_order_id.end(),
                                  [](char c) { return (static_cast<unsigned char>(c) & 0x80) != 0; });
  if (exchange_order_id.size() <= kMaxUnsettledText &&
      (plain || lx_core::fmt::lossy_utf8(exchange_order_id) == exchange_order_id))
    return;
  std::string warning;
  {
    std::lock_guard g(mu_);
    const auto it = held_.find(Key{exchange, client_order_id});
    if (it == held_.end() || !it->second.written || it->second.fit_told) return;
    UnsettledOrder order = it->second.order;
    order.exchange_order_id = exchange_order_id;
    warning = fit_entry(order).warning;
    it->second.fit_told = !warning.empty();
  }
  if (!warning.empty()) warn(warning);
}

void UnsettledOrders::mark_run(const Owner& owner) {
  std::lock_guard g(mu_);
  const std::string tag = tag_for(owner);
  for (const auto& [_, h] : held_) {
    if (!h.written || h.owner.lock() != owner) continue;
    UnsettledOrder tagged = h.order;
    tagged.owner = tag;
    record(Change::Update, tagged);
  }
}

void UnsettledOrders::told_end(entities::Exchange exchange, const std::string& client_order_id, double filled) {
  std::lock_guard g(mu_);
  const auto it = held_.find(Key{exchange, client_order_id});
  if (it == held_.end()) return;
  it->second.order.end_filled = filled;
  if (!it->second.written) return;
  UnsettledOrder tagged = it->second.order;
  tagged.owner = running(it->second.owner) ? owner_id_ : std::string();
  record(Change::Update, tagged);
}

void UnsettledOrders::settle_locked(HeldMap::iterator it) {
  if (it == held_.end()) return;
  const UnsettledOrder order = std::move(it->second.order);
  const bool written = it->second.written;
  held_.erase(it);
  if (written) record(Change::Remove, order);
}

void UnsettledOrders::settle(entities::Exchange exchange, const std::string& client_order_id) {
  std::lock_guard g(mu_);
  settle_locked(held_.find(Key{exchange, client_order_id}));
}

void UnsettledOrders::settle_told(entities::Exchange exchange, const std::string& client_order_id) {
  std::lock_guard g(mu_);
  const auto it = held_.find(Key{exchange, client_order_id});
  if (it != held_.end() && it->second.order.end_filled) settle_locked(it);
}

bool UnsettledOrders::holds(entities::Exchange exchange, const std::string& client_order_id) const {
  std::lock_guard g(mu_);
  return held_.contains(Key{exchange, client_order_id});
}

std::vector<UnsettledOrder> UnsettledOrders::list() const {
  std::lock_guard g(mu_);
  return held_by_age_locked();
}

std::vector<UnsettledOrder> UnsettledOrders::held_by_age_locked() const {
  std::vector<const Held*> by_age;
  by_age.reserve(held_.size());
  for (const auto& [_, h] : held_) by_age.push_back(&h);
  std::sort(by_age.begin(), by_age.end(), [](const Held* a, const Held* b) { return a->seq < b->seq; });
  std::vector<UnsettledOrder> out;
  out.reserve(by_age.size());
  for (const Held* h : by_age) out.push_back(h->order);
  return out;
}

}  // namespace orvane::trader::exchange_trader
