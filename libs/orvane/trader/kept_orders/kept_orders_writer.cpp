// The kept-orders store's writer: its own thread, which gathers the changes
// of a few milliseconds, commits them in one transaction, keeps the
// database open at its path, and tells a fault once as it begins and once
// as it ends.

#include "orvane/trader/kept_orders/kept_orders.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <utility>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include "lx_core/log/log.hpp"
#include "lx_core/utils/files.hpp"
#include "lx_core/utils/time.hpp"
#include "orvane/trader/kept_orders/kept_orders_db.hpp"
#include "orvane/trader/kept_orders/kept_orders_shared.hpp"

namespace orvane::trader::exchange_trader {

using namespace kept_orders_shared;
namespace files = lx_core::utils::files;

namespace {

// The waits between tries while the database cannot be written.
constexpr std::chrono::milliseconds kFirstRetry{10};
constexpr std::chrono::milliseconds kLastRetry{1000};
// The same while another process holds its write lock past the busy timeout.
constexpr std::chrono::milliseconds kFirstBusyRetry{1};
constexpr std::chrono::milliseconds kLastBusyRetry{50};
// How long the writer, woken by a change, waits for the rest of its burst:
// the changes of that span are one transaction. What comes while a pass
// commits goes with the next pass, which follows at once.
constexpr std::chrono::milliseconds kGather{5};
// How often an idle writer looks whether its path still names the database
// it has open.
constexpr std::chrono::milliseconds kIdleLook{1000};
// The most changes one pass commits.
constexpr std::size_t kMaxPassChanges = 4096;
// What a write fault's warning says becomes of the orders meanwhile.
constexpr const char* kKeptMeanwhile =
    ": the orders whose end is not confirmed are kept in memory (asked for by the next run of this process) and "
    "written once it can be";

// The file whose lock says the process of owner `owner` lives.
std::string owner_path(const std::string& file, const std::string& owner) { return file + ".owner-" + owner; }

}  // namespace

namespace {
// The store whose writer this thread is, while it is in a call to the
// database.
thread_local const KeptOrders* t_in_call = nullptr;
}  // namespace

void KeptOrders::enter_sqlite() const {
  std::unique_lock l(gate_mu_);
  gate_cv_.wait(l, [&] { return fork_holds_ == 0; });
  in_sqlite_ = true;
}

void KeptOrders::leave_sqlite() const {
  {
    std::lock_guard l(gate_mu_);
    in_sqlite_ = false;
  }
  gate_cv_.notify_all();
}

void KeptOrders::out_of_sqlite(const std::function<void()>& say) const {
  if (t_in_call != this) {
    say();
    return;
  }
  leave_sqlite();
  say();
  enter_sqlite();
}

void KeptOrders::in_call(bool done) {
  if (done) {
    call_since_ns_ = 0;
    t_in_call = nullptr;
    leave_sqlite();
    return;
  }
  if (const long long waited = fork_waited_ms_.exchange(0); waited > 0)
    warn("A fork of this process waited " + lx_core::utils::time::seconds_text(std::chrono::milliseconds(waited)) +
         " for the write to " + file_ + " in progress to end: a child forked in its midst could not have written it");
  enter_sqlite();
  t_in_call = this;
  call_since_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

namespace {
// The writer in a call to the database for its scope.
struct InCall {
  explicit InCall(const std::function<void(bool)>& mark) : mark_(mark) { mark_(false); }
  ~InCall() { mark_(true); }
  const std::function<void(bool)>& mark_;
};
}  // namespace

void KeptOrders::tend_wal(bool idle) {
  if (!db_ || !db_->is_open()) return;
  if (idle && wal_dirty_ && db_->path_holds_open_file()) {
    // Moved into the database and cut to nothing unless a reader holds some
    // of it: then again at the next idle moment.
    bool held = false;
    if (const DbStatus st = db_->give_back_wal(held); !st.ok())
      out_of_sqlite([&] { LX_DEBUG(kTarget, file_ + ": " + st.what); });
    else if (!held)
      wal_dirty_ = false;
  }
  const std::int64_t bytes = db_->wal_bytes();
  if (bytes < options_.wal_warn_bytes) {
    wal_told_ = false;
  } else if (!std::exchange(wal_told_, true)) {
    warn(file_ + "-wal has grown to " + std::to_string(bytes >> 20) +
         " MiB: another connection holds a read of the database open (an SQLite client in a transaction), and "
         "SQLite cannot reuse the WAL's space until it ends; end that read (commit, or close the client) and the "
         "space is given back within a second");
  }
}

void KeptOrders::wait_for_changes(std::unique_lock<std::mutex>& lk) {
  const auto woken = [&] { return closing_ || !pending_.empty() || !adopts_.empty() || asked_to_leave_locked(); };
  const std::function<void(bool)> mark = [this](bool done) { in_call(done); };
  writer_idle_ = true;
  while (!wake_.wait_for(lk, kIdleLook, woken)) {
    // The path looked at within a second while idle: a database removed,
    // replaced or moved under the process is written anew; the WAL's space
    // is given back.
    lk.unlock();
    {
      const InCall call(mark);
      const bool moved = db_ && db_->is_open() && !db_->path_holds_open_file();
      if (moved) (void)ensure_open();
      tend_wal(true);
    }
    lk.lock();
  }
  writer_idle_ = false;
  // The rest of a burst joins this change in one transaction, unless
  // someone waits for it (a stop, a run starting).
  if (!closing_ && adopts_.empty() && !asked_to_leave_locked())
    wake_.wait_for(lk, kGather,
                   [&] { return closing_ || flushing_ > 0 || !adopts_.empty() || asked_to_leave_locked(); });
}

std::vector<KeptOrders::Change> KeptOrders::next_changes_locked() const {
  std::vector<Change> changes;
  changes.reserve(pending_.size());
  for (const auto& [_, c] : pending_) changes.push_back(c);
  std::sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.since < b.since; });
  if (changes.size() > kMaxPassChanges) changes.resize(kMaxPassChanges);
  return changes;
}

void KeptOrders::committed_locked(const std::vector<Change>& changes) {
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

void KeptOrders::write_loop() {
  kept_orders_vfs::watch_this_thread(&watch_);
  const std::function<void(bool)> mark = [this](bool done) { in_call(done); };
  std::unique_lock lk(mu_);
  auto delay = kFirstRetry;
  auto busy_delay = kFirstBusyRetry;
  std::optional<Clock::time_point> give_up;
  for (;;) {
    // A fork asks it to leave: it does, out of SQLite, what is left to write
    // kept for its come-back (kept_orders_fork.cpp).
    if (asked_to_leave_locked()) {
      writer_left_ = true;
      written_cv_.notify_all();
      return;
    }
    if (!adopts_.empty()) {
      const auto request = adopts_.front();
      adopts_.pop_front();
      lk.unlock();
      {
        const InCall call(mark);
        serve_adopt(request);
      }
      lk.lock();
      continue;
    }
    if (pending_.empty()) {
      written_cv_.notify_all();
      if (closing_) {
        // The WAL's space given back as the store closes (never waiting for
        // a reader), the database left whole in its file where it can be.
        lk.unlock();
        {
          const InCall call(mark);
          tend_wal(true);
        }
        lk.lock();
        break;
      }
      wait_for_changes(lk);
      continue;
    }
    const std::vector<Change> changes = next_changes_locked();
    const bool closing = closing_;
    lk.unlock();
    Pass pass;
    {
      const InCall call(mark);
      pass = write_pass(changes);
      if (pass == Pass::Done) tend_wal(false);
    }
    lk.lock();
    if (pass == Pass::Done) {
      committed_locked(changes);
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
        const std::string lost = tell ? lacking(pending, cause, true) : std::string();
        if (!lost.empty()) warn("As the process ends, " + lost);
        lk.lock();
        pending_.clear();
        break;
      }
    }
    auto& wait = pass == Pass::Busy ? busy_delay : delay;
    wake_.wait_for(lk, wait, [&] { return (closing_ && !closing) || !adopts_.empty() || asked_to_leave_locked(); });
    wait = std::min(wait * 2, pass == Pass::Busy ? kLastBusyRetry : kLastRetry);
  }
  writer_done_ = true;
  written_cv_.notify_all();
}

KeptOrders::Pass KeptOrders::write_pass(const std::vector<Change>& changes) {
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
    wal_dirty_ = true;
    clear_fault();
    return Pass::Done;
  }
  if (st.kind == DbStatus::Damaged) {
    (void)set_damaged_aside(st.what, true);
    return Pass::Failed;
  }
  return db_fault(st);
}

KeptOrders::Pass KeptOrders::ensure_open() {
  if (db_ && db_->is_open()) {
    if (db_->path_holds_open_file()) return Pass::Done;
    db_->close();
    // An owner file gone with the database's folder is taken again at the
    // path: without it the rows written anew would read as an ended
    // process's.
    if (owner_lock_ && !exists(owner_path(file_, owner_id_))) owner_lock_.reset();
    rewrite_held(exists(file_) ? "was replaced" : "was removed or moved (or its folder was)");
  }
  if (const Pass p = open_db(); p != Pass::Done) return p;
  if (const Pass p = carry_over_legacy(); p != Pass::Done) return p;
  if (const Pass p = hold_owner_lock(); p != Pass::Done) return p;
  if (!swept_) sweep_owners();
  return Pass::Done;
}

KeptOrders::Pass KeptOrders::open_db() {
  if (!db_) db_ = std::make_unique<KeptOrdersDb>(file_, KeptOrdersDb::Options{options_.vfs, kBusyTimeout});
  for (int tries = 0;; ++tries) {
    DbStatus st = db_->open(true);
    bool opened = st.ok();
    // Checked before anything writes to it: one found damaged is set aside
    // as it was found.
    if (st.ok()) st = db_->quick_check();
    if (st.ok() && db_->found_empty())
      warn(file_ + " was an empty file, no database: the orders a database there held, if any, are not there to "
                   "ask for (this process's own are written to it); the database is made in it");
    if (st.ok()) st = db_->ready_to_write();
    if (st.ok()) return Pass::Done;
    if (st.kind == DbStatus::Damaged && tries < 2) {
      const Pass aside = set_damaged_aside(st.what, opened);
      if (aside == Pass::Done) continue;
      return aside;
    }
    return db_fault(st);
  }
}

void KeptOrders::rewrite_held(const std::string& why) {
  std::size_t n = 0;
  {
    std::lock_guard g(mu_);
    for (const auto& [_, h] : held_) {
      if (!h.writable) continue;
      KeptOrder tagged = h.order;
      tagged.owner = tag_for(h.owner);
      record(Change::Put, tagged);
      ++n;
    }
  }
  warn(file_ + " " + why + " under this process: the " + std::to_string(n) +
       " order(s) it holds are written to it anew");
}

void KeptOrders::tell_fault(std::string fault, std::string ended, std::string cause, std::string same) {
  {
    std::lock_guard g(mu_);
    cause_ = std::move(cause);
  }
  // One fault, however many steps meet it: a call failing for the system's
  // reasons is known by that call.
  if (same.empty()) same = fault;
  if (same == fault_told_) {
    out_of_sqlite([&] { LX_DEBUG(kTarget, fault); });
    return;
  }
  warn(fault);
  fault_told_ = std::move(same);
  fault_ended_ = std::move(ended);
}

void KeptOrders::clear_fault() {
  {
    std::lock_guard g(mu_);
    cause_.clear();
  }
  busy_since_.reset();
  if (!fault_told_) return;
  warn(fault_ended_);
  fault_told_.reset();
}

KeptOrders::Pass KeptOrders::db_fault(const DbStatus& st) {
  return db_fault(st.what, st.kind == DbStatus::Busy, st.call);
}

KeptOrders::Pass KeptOrders::db_fault(const std::string& what, bool busy, const std::string& call) {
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
  tell_fault("Cannot write " + file_ + " (" + what + ")" + kKeptMeanwhile, file_ + " is written again", what, call);
  return Pass::Failed;
}

KeptOrders::Pass KeptOrders::hold_owner_lock() {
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

bool KeptOrders::owner_lives(const std::string& owner) const {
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

namespace {

// The process a temporary database `<database>.new-<pid>-<id>` (or a file of
// its, its -journal) was made by: 0 where the name is not one.
pid_t maker_of(const std::string& name, std::size_t after) {
  const std::size_t at = name.find(".new-", after);
  if (at == std::string::npos) return 0;
  pid_t pid = 0;
  std::size_t i = at + 5;
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9' && pid < 100'000'000; ++i) pid = pid * 10 + (name[i] - '0');
  return i < name.size() && name[i] == '-' ? pid : 0;
}

bool process_lives(pid_t pid) { return pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH; }

}  // namespace

void KeptOrders::sweep_owners() {
  swept_ = true;
  const std::filesystem::path path(file_);
  const std::string base = path.filename().string();
  const std::string prefix = base + ".owner-";
  std::error_code ec;
  std::vector<std::string> ended, temporary, successor;
  for (std::filesystem::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(base + ".new", 0) == 0) {
      // What a process that ended while it made a database left.
      if (const pid_t pid = maker_of(name, base.size()); pid != 0) {
        if (!process_lives(pid)) temporary.push_back(it->path().string());
      } else {
        successor.push_back(it->path().string());
      }
      continue;
    }
    if (name.rfind(prefix, 0) != 0) continue;
    const std::string id = name.substr(prefix.size());
    if (id != owner_id_ && owner_id_reads(id)) ended.push_back(it->path().string());
  }
  for (const auto& file : ended) {
    files::PathLock lock = files::PathLock::take(file, O_RDWR);
    if (lock.held()) lock.remove();
  }
  for (const auto& file : temporary) (void)::unlink(file.c_str());
  // A damaged database's successor is made under the set-aside lock: one
  // there while no process holds it is left over.
  if (!successor.empty()) {
    files::PathLock lock = files::PathLock::take(file_ + ".set-aside.lock", O_RDWR | O_CREAT, 0600);
    if (lock.held()) {
      for (const auto& file : successor) (void)::unlink(file.c_str());
      lock.remove();
    }
  }
}

}  // namespace orvane::trader::exchange_trader
