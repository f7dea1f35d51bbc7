/*
 * Stands between SQLite and the system for threads inside a Step, giving up calls interrupted
 * without end and remembering the first failure with its errno. It works in two layers: the sys_
 * wrappers replace entries of the unix VFS's system-call table and note a failing call without its
 * file, and the x_ methods of a VFS laid over a base one add the file's name as the error comes
 * back up. Both write one thread-local record, so a failure has to be asked for on the thread that
 * met it. A Watch is the part shared between threads: its mutex lets another thread ask which file
 * call is in progress.
 */
#include "orvane/trader/kept_orders_sys.hpp"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/types.h>
#include <unistd.h>

namespace orvane::trader::exchange_trader::kept_orders_sys {

namespace {

// Kept without a destructor (a thread's record is its own, and a forked
// child holds no thread's destructors).
struct Record {
  // The other fields mean something only while this is true; a new outermost step clears just this
  // and `calls`.
  bool set;
  unsigned calls;  // system-call failures noted, to join one to its file
  const char* call;
  char file[4096];
  int err;
  int interrupted;
  bool lock;
};
// How many steps are open on this thread. At 0 the wrappers make a plain call and nothing is
// recorded or watched.
thread_local int t_depth = 0;
thread_local Record t_record{};
thread_local Watch* t_watch = nullptr;

// Counts each failure of a step but stores just the first, since later ones are often its
// consequences. The file is left empty because a system call knows a descriptor at best; noted()
// or locked() fills it in.
void note(const char* call, int err, int interrupted = 0, bool lock = false) {
  if (t_depth == 0) return;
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
  // A path longer than the buffer is cut, never overrun; a null name (SQLite opens temporary files
  // without one) becomes an empty text.
  std::snprintf(t_record.file, sizeof t_record.file, "%s%s", name ? name : "", shm ? "-shm" : "");
}

// A lock refused because another holds it is no failure.
bool held_by_another(int err) { return err == 0 || err == EAGAIN || err == EACCES || err == EBUSY; }

// ---- the unix layer's system calls, bounded on a store's threads ----

struct Next {
  // The functions that stood in the unix layer's table before ours, to which the wrappers pass
  // their calls. One stays null when the table has no such entry, and its wrapper is then not put
  // in place.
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
  if (t_depth == 0) return call();
  const auto start = std::chrono::steady_clock::now();
  for (int n = 1;; ++n) {
    const R r = call();
    // Any result from 0 up is a success, a short read or write included; SQLite deals with those
    // itself.
    if (r >= 0) return r;
    const int err = errno;
    if (err != EINTR) {
      // A lock that another process holds is everyday contention, so it leaves no record; a lock
      // refused with, say, ENOLCK does, marked as a lock failure.
      if (std::strcmp(name, "lock") != 0 || !held_by_another(err)) note(name, err, 0, std::strcmp(name, "lock") == 0);
      // SQLite reads errno once the wrapper returns, so it gets the value of the call itself.
      errno = err;
      return r;
    }
    // A lock call does not wait (F_SETLK): interrupted over and over, it is
    // given up sooner.
    const int most = std::strcmp(name, "lock") == 0 ? kMaxInterrupted / 100 : kMaxInterrupted;
    // Whichever bound comes first ends it: 10000 interruptions (100 for a lock) or 1000 ms since
    // the first try. The clock is looked at only after an interrupted return, so one call that
    // blocks without being interrupted is not cut short.
    if (n >= most ||
        std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(kMaxInterruptedMs)) {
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
  // Only the commands that set a lock go by the name "lock", which brings the lower bound, the
  // leniency towards another's lock and the flag x_sleep() looks at. Other commands count as
  // "control".
  if (cmd != F_SETLK && cmd != F_SETLKW) return t_depth == 0 ? call() : bounded<int>("control", call);
  return bounded<int>("lock", call);
}

void bound_system_calls() {
  sqlite3_vfs* unix_vfs = sqlite3_vfs_find("unix");
  // The system-call methods exist from version 3 of the VFS structure on. Without them SQLite
  // keeps its own calls, and failures are recorded by the x_ methods alone.
  if (unix_vfs == nullptr || unix_vfs->iVersion < 3 || unix_vfs->xSetSystemCall == nullptr) return;
  Next& n = next();
  const auto wrap = [&](const char* name, sqlite3_syscall_ptr& saved, sqlite3_syscall_ptr ours) {
    // The old pointer has to be saved before ours goes in, as our wrapper calls through it from
    // then on.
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

// ---- the VFS over the base one: each failure joined to its file ----

struct File {
  // Has to stay the first member: SQLite hands back a pointer to it, which the x_ methods cast to
  // File.
  sqlite3_file base;
  // The base VFS's own file object, in the same allocation right after this struct (see x_open).
  sqlite3_file* real;
  // SQLite's string, not a copy; SQLite keeps it unchanged until the file is closed.
  const char* name;
};
struct Vfs {
  sqlite3_vfs vfs;
  sqlite3_vfs* real;
  std::string name;
};

sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
const sqlite3_io_methods* real_methods(sqlite3_file* f) { return real(f)->pMethods; }

// `rc` of `call` on `f`: a failure is noted with the file (and the errno
// of the system call beneath it, where one was noted).
int noted(sqlite3_file* f, const char* call, int rc, unsigned calls_before, int err, bool shm = false) {
  if (rc == SQLITE_OK || t_depth == 0) return rc;
  // A system call failed beneath this very call and was the first to do so: its errno is already
  // right and only the file is lacking. For example, `calls` is 0 before a write, pwrite fails and
  // makes it 1, and 1 > 0 ties that record to this file. An earlier failure of the step is left as
  // it is.
  if (t_record.set && t_record.calls > calls_before && t_record.file[0] == '\0') {
    set_file(reinterpret_cast<File*>(f)->name, shm);
    return rc;
  }
  // Nothing was noted beneath, as when the failing call has no wrapper here (fsync has none), so
  // the record is made from the errno the caller passes.
  if (!t_record.set) {
    t_record.set = true;
    t_record.call = call;
    set_file(reinterpret_cast<File*>(f)->name, shm);
    t_record.err = err;
    t_record.interrupted = 0;
    t_record.lock = false;
  }
  return rc;
}

int x_close(sqlite3_file* f) { return real_methods(f) ? real_methods(f)->xClose(real(f)) : SQLITE_OK; }
const char* name_of(sqlite3_file* f) { return reinterpret_cast<File*>(f)->name; }

int x_read(sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
  const Calling watched("read", name_of(f));
  const unsigned before = t_record.calls;
  const int rc = real_methods(f)->xRead(real(f), p, n, at);
  // A read past the end of the file is normal to SQLite, which gets the rest of the buffer zeroed,
  // so it is not recorded.
  return rc == SQLITE_IOERR_SHORT_READ ? rc : noted(f, "read", rc, before, errno);
}
int x_write(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
  const Calling watched("write", name_of(f));
  const unsigned before = t_record.calls;
  const int rc = real_methods(f)->xWrite(real(f), p, n, at);
  // SQLite can report a full disk after a write that merely came up short and set no errno; ENOSPC
  // is given for it so the message still says so. The mask drops the extended part of the result
  // code.
  return noted(f, "write", rc, before, (rc & 0xff) == SQLITE_FULL ? ENOSPC : errno);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  const Calling watched("truncate", name_of(f));
  const unsigned before = t_record.calls;
  const int rc = real_methods(f)->xTruncate(real(f), size);
  return noted(f, "truncate", rc, before, errno);
}
int x_sync(sqlite3_file* f, int flags) {
  const Calling watched("flush", name_of(f));
  const unsigned before = t_record.calls;
  // Cleared because no wrapper notes a failed flush: an errno left from an earlier call would be
  // blamed for it. If it is still 0 afterwards, describe() says there was none.
  errno = 0;
  const int rc = real_methods(f)->xSync(real(f), flags);
  return noted(f, "flush", rc, before, errno);
}
int x_size(sqlite3_file* f, sqlite3_int64* size) {
  const unsigned before = t_record.calls;
  return noted(f, "size", real_methods(f)->xFileSize(real(f), size), before, errno);
}
// A lock refused is another's, unless the system call beneath failed for
// its own reasons (noted as it failed).
int locked(sqlite3_file* f, int rc, unsigned before, bool shm = false) {
  // The result stays SQLITE_BUSY even where the system refused the lock, as SQLite maps errors
  // such as ENOLCK to it; the record's lock flag is what tells the two apart. A plain busy makes
  // no record.
  if ((rc & 0xff) == SQLITE_BUSY) {
    if (t_depth != 0 && t_record.set && t_record.calls > before && t_record.lock && t_record.file[0] == '\0')
      set_file(reinterpret_cast<File*>(f)->name, shm);
    return rc;
  }
  return noted(f, "lock", rc, before, errno, shm);
}
int x_lock(sqlite3_file* f, int l) {
  const Calling watched("lock", name_of(f));
  const unsigned before = t_record.calls;
  return locked(f, real_methods(f)->xLock(real(f), l), before);
}
int x_unlock(sqlite3_file* f, int l) {
  const Calling watched("unlock", name_of(f));
  const unsigned before = t_record.calls;
  return noted(f, "unlock", real_methods(f)->xUnlock(real(f), l), before, errno);
}
// This and the next three go straight to the real file, neither watched nor joined to a file name.
int x_check(sqlite3_file* f, int* out) { return real_methods(f)->xCheckReservedLock(real(f), out); }
int x_control(sqlite3_file* f, int op, void* arg) { return real_methods(f)->xFileControl(real(f), op, arg); }
int x_sector(sqlite3_file* f) { return real_methods(f)->xSectorSize(real(f)); }
int x_caps(sqlite3_file* f) { return real_methods(f)->xDeviceCharacteristics(real(f)); }
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** p) {
  const Calling watched("map", name_of(f), true);
  const unsigned before = t_record.calls;
  return noted(f, "map", real_methods(f)->xShmMap(real(f), region, size, extend, p), before, errno, true);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  const Calling watched("lock", name_of(f), true);
  const unsigned before = t_record.calls;
  return locked(f, real_methods(f)->xShmLock(real(f), offset, n, flags), before, true);
}
void x_shm_barrier(sqlite3_file* f) { real_methods(f)->xShmBarrier(real(f)); }
int x_shm_unmap(sqlite3_file* f, int del) { return real_methods(f)->xShmUnmap(real(f), del); }
int x_fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** p) { return real_methods(f)->xFetch(real(f), at, n, p); }
int x_unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) { return real_methods(f)->xUnfetch(real(f), at, p); }

const sqlite3_io_methods& methods_v3() {
  // Filled by position, so the order has to be that of sqlite3_io_methods.
  static const sqlite3_io_methods m = {3,       x_close,   x_read,     x_write,       x_truncate,  x_sync,
                                       x_size,  x_lock,    x_unlock,   x_check,       x_control,   x_sector,
                                       x_caps,  x_shm_map, x_shm_lock, x_shm_barrier, x_shm_unmap, x_fetch,
                                       x_unfetch};
  return m;
}
// The same for a file whose methods have no shared memory (version 1).
const sqlite3_io_methods& methods_v1() {
  // SQLite looks at the version before it uses the later methods, so the null ones are not called.
  static const sqlite3_io_methods m = {1,      x_close, x_read,   x_write,   x_truncate, x_sync,  x_size,
                                       x_lock, x_unlock, x_check, x_control, x_sector,   x_caps,  nullptr,
                                       nullptr, nullptr, nullptr, nullptr,   nullptr};
  return m;
}

int x_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  sqlite3_vfs* base = reinterpret_cast<Vfs*>(vfs->pAppData)->real;
  auto* file = reinterpret_cast<File*>(f);
  file->base.pMethods = nullptr;
  // Just past our struct; vfs_over() asks SQLite for room for both through szOsFile.
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  file->name = name;
  std::memset(file->real, 0, static_cast<std::size_t>(base->szOsFile));
  int got = 0;
  const unsigned before = t_record.calls;
  const Calling watched("open", name);
  // The base gets itself as the VFS, not our copy: the unix layer reads its own pAppData when
  // opening, and in the copy that points to our Vfs.
  const int rc = base->xOpen(base, name, file->real, flags, &got);
  if (out_flags) *out_flags = got;
  // SQLite calls xClose exactly when the methods are set, even after a failed open, so ours are
  // set only if the real file set its own. Version 2 files are offered as version 1, without
  // shared memory.
  if (file->real->pMethods != nullptr)
    file->base.pMethods = file->real->pMethods->iVersion >= 3 ? &methods_v3() : &methods_v1();
  if (rc != SQLITE_OK) return noted(f, "open", rc, before, errno);
  // Asked to write, opened only to read: the open to write failed.
  if ((flags & SQLITE_OPEN_READWRITE) != 0 && (got & SQLITE_OPEN_READONLY) != 0)
    (void)noted(f, "open to write", SQLITE_CANTOPEN, before, errno);
  // Still a success: the error code passed to noted() just above only serves to get the failed
  // open for writing recorded.
  return rc;
}

// SQLite's waits for a lock (its busy handler, a WAL reader's tries): none
// once a lock call has failed for the system's reasons in this step, which
// no wait mends (tried again from the store's own retries).
int x_sleep(sqlite3_vfs* vfs, int micro) {
  // Claims the whole wait was slept: asked for 5000 microseconds it returns 5000 at once, so
  // SQLite's tries run out without time passing.
  if (t_depth != 0 && t_record.set && t_record.lock) return micro;
  sqlite3_vfs* base = reinterpret_cast<Vfs*>(vfs->pAppData)->real;
  return base->xSleep(base, micro);
}

std::mutex& vfs_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

void install() {
  // A static's initialiser runs once even when threads race for it. A second run would save our
  // own wrappers as the next functions, and each would then call itself without end.
  static const bool bounded_once = (bound_system_calls(), true);
  (void)bounded_once;
}

const char* vfs_over(const std::string& base_name) {
  // Held throughout, so two stores opening at once cannot both register a VFS for the same base.
  std::lock_guard g(vfs_mutex());
  // Never destroyed: a look at a database may still run as the process ends.
  static auto* const made = new std::map<std::string, Vfs*>;
  install();
  if (const auto it = made->find(base_name); it != made->end()) return it->second->name.c_str();
  sqlite3_vfs* base = sqlite3_vfs_find(base_name.empty() ? nullptr : base_name.c_str());
  // A name SQLite does not know is handed back as it is, so opening with it fails in SQLite with
  // its own message. This pointer belongs to the caller's string; the others returned here last as
  // long as the process.
  if (base == nullptr) return base_name.c_str();
  auto* v = new Vfs;  // registered for the process's life
  v->real = base;
  // The default base gives "orvane-kept-orders", and "unix" gives "orvane-kept-orders:unix".
  v->name = "orvane-kept-orders" + (base_name.empty() ? std::string() : ":" + base_name);
  // Copied whole, so methods not replaced below, such as delete and access, remain the base's.
  v->vfs = *base;
  v->vfs.zName = v->name.c_str();
  v->vfs.pAppData = v;
  v->vfs.szOsFile = static_cast<int>(sizeof(File)) + base->szOsFile;
  v->vfs.xOpen = x_open;
  v->vfs.xSleep = x_sleep;
  // The system-call methods are the unix layer's own (bound_system_calls).
  sqlite3_vfs_register(&v->vfs, 0);
  made->emplace(base_name, v);
  return v->name.c_str();
}

std::optional<Watch::Call> Watch::current() const {
  std::lock_guard g(mu_);
  if (call_ == nullptr) return std::nullopt;
  // Call and file are copied under the lock, so the answer stays usable after the watched thread
  // has moved on.
  return Call{call_, file_, std::chrono::steady_clock::now() - since_};
}

// The pointer is kept, not owned: the watch has to outlive this thread's steps, or null be set
// first.
void watch_this_thread(Watch* watch) { t_watch = watch; }

// The watch is picked once here, so the destructor clears the same one even if the thread's watch
// changes meanwhile. Outside a step there is none.
Calling::Calling(const char* call, const char* file, bool shm) : watch_(t_depth != 0 ? t_watch : nullptr) {
  if (watch_ == nullptr) return;
  std::lock_guard g(watch_->mu_);
  watch_->call_ = call;
  std::snprintf(watch_->file_, sizeof watch_->file_, "%s%s", file ? file : "", shm ? "-shm" : "");
  watch_->since_ = std::chrono::steady_clock::now();
}

Calling::~Calling() {
  if (watch_ == nullptr) return;
  std::lock_guard g(watch_->mu_);
  // This alone marks the end; the file and start time go stale, and current() looks here first. An
  // enclosing Calling would not be restored, so they are not to be nested on one watch.
  watch_->call_ = nullptr;
}

Step::Step() {
  // Only the outermost step forgets the last failure; a step inside another adds to the same
  // record.
  if (t_depth++ == 0) {
    t_record.set = false;
    t_record.calls = 0;
  }
}
// The record outlives the step, so failure() can still be asked after it, until the thread's next
// outermost step.
Step::~Step() { --t_depth; }

std::optional<Failure> failure() {
  if (!t_record.set) return std::nullopt;
  return Failure{t_record.call, t_record.file, t_record.err, t_record.interrupted, t_record.lock};
}

std::string errno_words(int err) {
  // Null for a number glibc has no name for; the words then stand alone. ENOSPC gives "No space
  // left on device (ENOSPC)".
  const char* name = ::strerrorname_np(err);
  const std::string said = std::string(std::strerror(err)) + (name ? std::string(" (") + name + ")" : std::string());
  if (err == ENOSPC) return "the disk is full: " + said;
  if (err == EDQUOT) return "the disk quota is used up: " + said;
  return said;
}

std::string known_as(const Failure& f) {
  // Leaves out the file and the number of interruptions, so the same fault met again compares
  // equal: on Linux a write to a full disk is "write 28", a read given up "read 4 interrupted".
  return f.call + " " + std::to_string(f.err) + (f.interrupted > 0 ? " interrupted" : "");
}

std::string describe(const Failure& f) {
  std::string out = f.call;
  if (!f.file.empty()) out += " of " + f.file;
  out += ": ";
  // Told apart first, because the count says more than EINTR's own words would.
  if (f.interrupted > 0)
    return out + "interrupted (EINTR) " + std::to_string(f.interrupted) + " times in a row; given up";
  return out + (f.err != 0 ? errno_words(f.err) : std::string("failed, with no errno"));
}

}  // namespace orvane::trader::exchange_trader::kept_orders_sys
