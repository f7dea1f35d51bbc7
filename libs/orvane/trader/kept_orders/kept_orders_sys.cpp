/*
 * Puts retrying wrappers in place of some of the system calls of SQLite's unix layer and keeps,
 * per thread, the first failure met. A Step on the thread switches both on; outside one the
 * wrappers make the saved call once and record nothing. The wrappers note a failure without its
 * file, and the VFS methods above them add the path afterwards through note_file_failure() or
 * note_lock_refused(), telling new failures from old by the count they took before the call.
 * failure() then hands out a copy, which describe() and known_as() turn into text.
 */
#include "orvane/trader/kept_orders/kept_orders_sys.hpp"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/types.h>
#include <unistd.h>

namespace orvane::trader::exchange_trader::kept_orders_sys {

namespace {

// Kept without a destructor (a thread's record is its own, and a forked
// child holds no thread's destructors).
struct Record {
  bool set;
  unsigned calls;  // system-call failures noted, to join one to its file
  // Kept as a pointer, not copied, so it must be text that outlives the step, such as a string
  // literal.
  const char* call;
  char file[4096];
  int err;
  int interrupted;
  bool lock;
};
// Steps may nest: only the outermost one resets the record, and bounding lasts until the depth is
// back at 0.
thread_local int t_depth = 0;
thread_local Record t_record{};

void note(const char* call, int err, int interrupted = 0, bool lock = false) {
  if (t_depth == 0) return;
  // Counted even when a failure is already recorded, so a VFS method can tell that something
  // failed beneath it. The record itself keeps the first one, and its empty file means no path has
  // been joined yet.
  ++t_record.calls;
  if (t_record.set) return;
  t_record.set = true;
  t_record.call = call;
  t_record.file[0] = '\0';
  t_record.err = err;
  t_record.interrupted = interrupted;
  t_record.lock = lock;
}

// The file a failure is of: the database's, its -shm's for its
// shared-memory methods (`shm`).
void set_file(const char* name, bool shm = false) {
  std::snprintf(t_record.file, sizeof t_record.file, "%s%s", name ? name : "", shm ? "-shm" : "");
}

// A lock refused because another holds it is no failure.
bool held_by_another(int err) { return err == 0 || err == EAGAIN || err == EACCES || err == EBUSY; }

// ---- the unix layer's system calls, bounded on a store's threads ----

struct Next {
  // SQLite's generic function pointer type: each wrapper casts its pointer back to the call's real
  // signature before using it.
  sqlite3_syscall_ptr open = nullptr, pread = nullptr, pread64 = nullptr, pwrite = nullptr, pwrite64 = nullptr,
                      ftruncate = nullptr, fcntl = nullptr;
};
Next& next() {
  static Next n;
  return n;
}

// Calls `call` again while it is interrupted, up to the bound; then fails it
// with EIO (SQLite would otherwise try it for good), the interruptions noted.
template <typename R, typename Call>
R bounded(const char* name, Call call) {
  // Outside a step an EINTR goes straight back to SQLite, which does its own retrying.
  if (t_depth == 0) return call();
  const auto start = std::chrono::steady_clock::now();
  for (int n = 1;; ++n) {
    const R r = call();
    if (r >= 0) return r;
    // Saved because the steps below may change errno, and put back because SQLite reads it after
    // the return.
    const int err = errno;
    if (err != EINTR) {
      // A lock held by another is left unrecorded, so lock_failed() stays false and SQLite's usual
      // waits for it go on.
      if (std::strcmp(name, "lock") != 0 || !held_by_another(err)) note(name, err, 0, std::strcmp(name, "lock") == 0);
      errno = err;
      return r;
    }
    // A lock call does not wait (F_SETLK): interrupted over and over, it is
    // given up sooner.
    const int most = std::strcmp(name, "lock") == 0 ? kMaxInterrupted / 100 : kMaxInterrupted;
    // Whichever limit comes first ends it: 100 interruptions for a lock (10000 / 100), 10000 for
    // other calls, or 1000 ms. The time is looked at only after a call returns, so one long call
    // is not cut short.
    if (n >= most ||
        std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(kMaxInterruptedMs)) {
      // The record keeps the true cause, EINTR with its count, while SQLite is given EIO, which it
      // does not retry.
      note(name, EINTR, n, std::strcmp(name, "lock") == 0);
      errno = EIO;
      return r;
    }
  }
}

int sys_open(const char* path, int flags, int mode) {
  return bounded<int>("open", [&] { return reinterpret_cast<int (*)(const char*, int, int)>(next().open)(path, flags, mode); });
}
ssize_t sys_pread(int fd, void* buf, size_t n, off_t at) {
  return bounded<ssize_t>("read", [&] {
    return reinterpret_cast<ssize_t (*)(int, void*, size_t, off_t)>(next().pread)(fd, buf, n, at);
  });
}
ssize_t sys_pread64(int fd, void* buf, size_t n, off_t at) {
  return bounded<ssize_t>("read", [&] {
    return reinterpret_cast<ssize_t (*)(int, void*, size_t, off_t)>(next().pread64)(fd, buf, n, at);
  });
}
ssize_t sys_pwrite(int fd, const void* buf, size_t n, off_t at) {
  return bounded<ssize_t>("write", [&] {
    return reinterpret_cast<ssize_t (*)(int, const void*, size_t, off_t)>(next().pwrite)(fd, buf, n, at);
  });
}
ssize_t sys_pwrite64(int fd, const void* buf, size_t n, off_t at) {
  return bounded<ssize_t>("write", [&] {
    return reinterpret_cast<ssize_t (*)(int, const void*, size_t, off_t)>(next().pwrite64)(fd, buf, n, at);
  });
}
int sys_ftruncate(int fd, off_t size) {
  return bounded<int>("truncate", [&] { return reinterpret_cast<int (*)(int, off_t)>(next().ftruncate)(fd, size); });
}
int sys_fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  const auto call = [&] { return reinterpret_cast<int (*)(int, int, ...)>(next().fcntl)(fd, cmd, arg); };
  // Only the commands that set a lock go by the name "lock", which bounded() treats apart. Others,
  // F_GETLK among them, are "control", so even an EACCES from them is noted.
  if (cmd != F_SETLK && cmd != F_SETLKW) return t_depth == 0 ? call() : bounded<int>("control", call);
  return bounded<int>("lock", call);
}

void bound_system_calls() {
  sqlite3_vfs* unix_vfs = sqlite3_vfs_find("unix");
  // Setting system calls needs version 3 of the VFS interface. Without it nothing is replaced, and
  // the record is filled by the VFS methods alone.
  if (unix_vfs == nullptr || unix_vfs->iVersion < 3 || unix_vfs->xSetSystemCall == nullptr) return;
  Next& n = next();
  const auto wrap = [&](const char* name, sqlite3_syscall_ptr& saved, sqlite3_syscall_ptr ours) {
    // Saved before the replacement goes in, since the wrapper calls through this pointer. A name
    // this SQLite build does not have gives null and is left alone.
    saved = unix_vfs->xGetSystemCall(unix_vfs, name);
    if (saved != nullptr) (void)unix_vfs->xSetSystemCall(unix_vfs, name, ours);
  };
  wrap("open", n.open, reinterpret_cast<sqlite3_syscall_ptr>(&sys_open));
  wrap("pread", n.pread, reinterpret_cast<sqlite3_syscall_ptr>(&sys_pread));
  wrap("pread64", n.pread64, reinterpret_cast<sqlite3_syscall_ptr>(&sys_pread64));
  wrap("pwrite", n.pwrite, reinterpret_cast<sqlite3_syscall_ptr>(&sys_pwrite));
  wrap("pwrite64", n.pwrite64, reinterpret_cast<sqlite3_syscall_ptr>(&sys_pwrite64));
  wrap("ftruncate", n.ftruncate, reinterpret_cast<sqlite3_syscall_ptr>(&sys_ftruncate));
  wrap("fcntl", n.fcntl, reinterpret_cast<sqlite3_syscall_ptr>(&sys_fcntl));
}

}  // namespace

void install() {
  // The static's initializer runs once, even with threads racing to it. A second run would save
  // the wrappers as the calls beneath, and each would then call itself without end.
  static const bool bounded_once = (bound_system_calls(), true);
  (void)bounded_once;
}

Step::Step() {
  if (t_depth++ == 0) {
    t_record.set = false;
    t_record.calls = 0;
  }
}
// The record is not cleared here: failure() can still read it after the step, until the thread's
// next outermost step begins.
Step::~Step() { --t_depth; }

bool in_step() { return t_depth != 0; }

unsigned calls_noted() { return t_record.calls; }

// With `before` 0 and a pwrite failing with ENOSPC, the count is 1 and the file empty, so only the
// path is added and the call's own errno stays. With nothing recorded, the method itself becomes
// the failure, as for a flush, whose system call is not wrapped. A failure already joined to a
// file is left as it is.
void note_file_failure(const char* call, const char* file, bool shm, int err, unsigned before) {
  if (t_depth == 0) return;
  if (t_record.set && t_record.calls > before && t_record.file[0] == '\0') {
    set_file(file, shm);
    return;
  }
  if (!t_record.set) {
    t_record.set = true;
    t_record.call = call;
    set_file(file, shm);
    t_record.err = err;
    t_record.interrupted = 0;
    t_record.lock = false;
  }
}

// For plain contention nothing was noted, so the count still equals `before` and this does
// nothing. A lock call failing with ENOLCK was noted, and gets its file here.
void note_lock_refused(const char* file, bool shm, unsigned before) {
  if (t_depth != 0 && t_record.set && t_record.calls > before && t_record.lock && t_record.file[0] == '\0')
    set_file(file, shm);
}

// Looks at the first failure only: a lock failing after, say, a failed read leaves this false.
bool lock_failed() { return t_depth != 0 && t_record.set && t_record.lock; }

std::optional<Failure> failure() {
  if (!t_record.set) return std::nullopt;
  return Failure{t_record.call, t_record.file, t_record.err, t_record.interrupted, t_record.lock};
}

std::string errno_words(int err) {
  // Null for a number glibc has no name for; the words then stand without the parentheses.
  const char* name = ::strerrorname_np(err);
  const std::string said = std::string(std::strerror(err)) + (name ? std::string(" (") + name + ")" : std::string());
  if (err == ENOSPC) return "the disk is full: " + said;
  if (err == EDQUOT) return "the disk quota is used up: " + said;
  return said;
}

// Leaves out the file and the number of interruptions, so the same fault on the database and on
// its -wal reads alike: "write 28" for both when the disk is full.
std::string known_as(const Failure& f) {
  return f.call + " " + std::to_string(f.err) + (f.interrupted > 0 ? " interrupted" : "");
}

std::string describe(const Failure& f) {
  std::string out = f.call;
  if (!f.file.empty()) out += " of " + f.file;
  out += ": ";
  if (f.interrupted > 0)
    return out + "interrupted (EINTR) " + std::to_string(f.interrupted) + " times in a row; given up";
  // An errno of 0 can come from x_sync, which clears it before the flush.
  return out + (f.err != 0 ? errno_words(f.err) : std::string("failed, with no errno"));
}

}  // namespace orvane::trader::exchange_trader::kept_orders_sys
