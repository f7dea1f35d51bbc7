/*
 * Builds a VFS that forwards to another SQLite VFS and notes what fails on the way. vfs_over()
 * copies the base VFS and replaces its open and sleep; x_open then gives each file a method table
 * whose entries call the base's file methods. Most of these take the count of noted failures
 * first, make the call, and pass the result through noted() or locked(), which join the file's
 * path to the step's record. Meanwhile a Calling object shows the call in the thread's Watch,
 * where another thread can read it with current().
 */
#include "orvane/trader/kept_orders/kept_orders_vfs.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include <sqlite3.h>

#include "orvane/trader/kept_orders/kept_orders_sys.hpp"

namespace orvane::trader::exchange_trader::kept_orders_vfs {

namespace sys = kept_orders_sys;

namespace {

// Not owned: the Watch must outlive its use by this thread, or be unset with
// watch_this_thread(nullptr).
thread_local Watch* t_watch = nullptr;

// `base` must stay first, because SQLite hands back a sqlite3_file* that is cast to File*. `real`
// points just behind this struct in the same allocation. `name` is SQLite's own pointer, which it
// keeps valid until the file is closed, and is null for a temporary file.
struct File {
  sqlite3_file base;
  sqlite3_file* real;
  const char* name;
};
struct Vfs {
  sqlite3_vfs vfs;
  sqlite3_vfs* real;
  std::string name;
};

sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
const sqlite3_io_methods* real_methods(sqlite3_file* f) { return real(f)->pMethods; }

const char* name_of(sqlite3_file* f) { return reinterpret_cast<File*>(f)->name; }

// `rc` of `call` on `f`: a failure is noted with the file (and the errno
// of the system call beneath it, where one was noted).
int noted(sqlite3_file* f, const char* call, int rc, unsigned calls_before, int err, bool shm = false) {
  if (rc != SQLITE_OK) sys::note_file_failure(call, name_of(f), shm, err, calls_before);
  return rc;
}

// Null methods mean there is no real file open, so there is nothing to close.
int x_close(sqlite3_file* f) { return real_methods(f) ? real_methods(f)->xClose(real(f)) : SQLITE_OK; }

int x_read(sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
  const Calling watched("read", name_of(f));
  // Must be taken before the call: only failures counted after it belong to this method.
  const unsigned before = sys::calls_noted();
  const int rc = real_methods(f)->xRead(real(f), p, n, at);
  // A short read is no failure: SQLite meets it when it reads past the end of a file, as with a
  // new, empty database.
  return rc == SQLITE_IOERR_SHORT_READ ? rc : noted(f, "read", rc, before, errno);
}
int x_write(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
  const Calling watched("write", name_of(f));
  const unsigned before = sys::calls_noted();
  const int rc = real_methods(f)->xWrite(real(f), p, n, at);
  // SQLITE_FULL can come without a failed system call, when a write stores fewer bytes than asked,
  // so errno may be stale and ENOSPC is given. The mask takes off the extended part:
  // SQLITE_IOERR_WRITE, 778, gives 10 (SQLITE_IOERR), not 13 (SQLITE_FULL). An errno noted by the
  // wrapped write still goes first.
  return noted(f, "write", rc, before, (rc & 0xff) == SQLITE_FULL ? ENOSPC : errno);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  const Calling watched("truncate", name_of(f));
  const unsigned before = sys::calls_noted();
  const int rc = real_methods(f)->xTruncate(real(f), size);
  return noted(f, "truncate", rc, before, errno);
}
int x_sync(sqlite3_file* f, int flags) {
  const Calling watched("flush", name_of(f));
  const unsigned before = sys::calls_noted();
  // The flush's system call is not wrapped, so errno is all there is to tell its cause; cleared
  // first, it cannot carry over an older call's error.
  errno = 0;
  const int rc = real_methods(f)->xSync(real(f), flags);
  return noted(f, "flush", rc, before, errno);
}
int x_size(sqlite3_file* f, sqlite3_int64* size) {
  const unsigned before = sys::calls_noted();
  return noted(f, "size", real_methods(f)->xFileSize(real(f), size), before, errno);
}
// A lock refused is another's, unless the system call beneath failed for
// its own reasons (noted as it failed).
int locked(sqlite3_file* f, int rc, unsigned before, bool shm = false) {
  // The mask catches extended busy codes too: 517 & 0xff is 5, SQLITE_BUSY. The code goes back
  // unchanged, so SQLite still treats the lock as busy.
  if ((rc & 0xff) == SQLITE_BUSY) {
    sys::note_lock_refused(name_of(f), shm, before);
    return rc;
  }
  return noted(f, "lock", rc, before, errno, shm);
}
int x_lock(sqlite3_file* f, int l) {
  const Calling watched("lock", name_of(f));
  const unsigned before = sys::calls_noted();
  return locked(f, real_methods(f)->xLock(real(f), l), before);
}
int x_unlock(sqlite3_file* f, int l) {
  const Calling watched("unlock", name_of(f));
  const unsigned before = sys::calls_noted();
  return noted(f, "unlock", real_methods(f)->xUnlock(real(f), l), before, errno);
}
// Forwarded without being watched or joined to a file. Within a step, a wrapped system call
// failing beneath is still recorded, but with no path.
int x_check(sqlite3_file* f, int* out) { return real_methods(f)->xCheckReservedLock(real(f), out); }
int x_control(sqlite3_file* f, int op, void* arg) { return real_methods(f)->xFileControl(real(f), op, arg); }
int x_sector(sqlite3_file* f) { return real_methods(f)->xSectorSize(real(f)); }
int x_caps(sqlite3_file* f) { return real_methods(f)->xDeviceCharacteristics(real(f)); }
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** p) {
  const Calling watched("map", name_of(f), true);
  const unsigned before = sys::calls_noted();
  return noted(f, "map", real_methods(f)->xShmMap(real(f), region, size, extend, p), before, errno, true);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  const Calling watched("lock", name_of(f), true);
  const unsigned before = sys::calls_noted();
  return locked(f, real_methods(f)->xShmLock(real(f), offset, n, flags), before, true);
}
void x_shm_barrier(sqlite3_file* f) { real_methods(f)->xShmBarrier(real(f)); }
int x_shm_unmap(sqlite3_file* f, int del) { return real_methods(f)->xShmUnmap(real(f), del); }
int x_fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** p) { return real_methods(f)->xFetch(real(f), at, n, p); }
int x_unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) { return real_methods(f)->xUnfetch(real(f), at, p); }

const sqlite3_io_methods& methods_v3() {
  static const sqlite3_io_methods m = {3,       x_close,   x_read,     x_write,       x_truncate,  x_sync,
                                       x_size,  x_lock,    x_unlock,   x_check,       x_control,   x_sector,
                                       x_caps,  x_shm_map, x_shm_lock, x_shm_barrier, x_shm_unmap, x_fetch,
                                       x_unfetch};
  return m;
}
// The same for a file whose methods have no shared memory (version 1).
const sqlite3_io_methods& methods_v1() {
  // Version 1 tells SQLite not to look at the null entries. x_open gives this table to version 2
  // files as well, so their shared memory is not offered.
  static const sqlite3_io_methods m = {1,      x_close, x_read,   x_write,   x_truncate, x_sync,  x_size,
                                       x_lock, x_unlock, x_check, x_control, x_sector,   x_caps,  nullptr,
                                       nullptr, nullptr, nullptr, nullptr,   nullptr};
  return m;
}

int x_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  sqlite3_vfs* base = reinterpret_cast<Vfs*>(vfs->pAppData)->real;
  auto* file = reinterpret_cast<File*>(f);
  // After a failed open SQLite calls xClose only where pMethods is set, so it stays null until the
  // base is known to have set its own.
  file->base.pMethods = nullptr;
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  file->name = name;
  std::memset(file->real, 0, static_cast<std::size_t>(base->szOsFile));
  // A local, because the caller's out_flags may be null while the check for a read-only open below
  // needs the flags.
  int got = 0;
  const unsigned before = sys::calls_noted();
  const Calling watched("open", name);
  const int rc = base->xOpen(base, name, file->real, flags, &got);
  if (out_flags) *out_flags = got;
  // Done before the result is looked at: a base open that failed but left its methods set still
  // has to be closed, and SQLite does that through ours.
  if (file->real->pMethods != nullptr)
    file->base.pMethods = file->real->pMethods->iVersion >= 3 ? &methods_v3() : &methods_v1();
  if (rc != SQLITE_OK) return noted(f, "open", rc, before, errno);
  // Asked to write, opened only to read: the open to write failed.
  if ((flags & SQLITE_OPEN_READWRITE) != 0 && (got & SQLITE_OPEN_READONLY) != 0)
    (void)noted(f, "open to write", SQLITE_CANTOPEN, before, errno);
  // A read-only open stays a success for SQLite; only the record tells of it. Where the wrapped
  // open had noted the refusal, the path is added and the recorded call stays "open".
  return rc;
}

// SQLite's waits for a lock (its busy handler, a WAL reader's tries): none
// once a lock call has failed for the system's reasons in this step, which
// no wait mends (tried again from the store's own retries).
int x_sleep(sqlite3_vfs* vfs, int micro) {
  // Reports the whole wait as slept, so SQLite's tries for the lock run out without real time
  // passing.
  if (sys::lock_failed()) return micro;
  sqlite3_vfs* base = reinterpret_cast<Vfs*>(vfs->pAppData)->real;
  return base->xSleep(base, micro);
}

std::mutex& vfs_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

const char* vfs_over(const std::string& base_name) {
  // Held over lookup and registration, so two threads opening stores at once cannot make the same
  // VFS twice.
  std::lock_guard g(vfs_mutex());
  // Never destroyed: a look at a database may still run as the process ends.
  static auto* const made = new std::map<std::string, Vfs*>;
  sys::install();
  // The pointer stays good for the life of the process, as a Vfs is neither moved nor freed nor
  // renamed once made.
  if (const auto it = made->find(base_name); it != made->end()) return it->second->name.c_str();
  sqlite3_vfs* base = sqlite3_vfs_find(base_name.empty() ? nullptr : base_name.c_str());
  // No VFS is made for an unknown base. The pointer is into the caller's string and lasts only as
  // long as that does.
  if (base == nullptr) return base_name.c_str();
  auto* v = new Vfs;  // registered for the process's life
  v->real = base;
  // An empty base gives "orvane-kept-orders", and "unix" gives "orvane-kept-orders:unix".
  v->name = "orvane-kept-orders" + (base_name.empty() ? std::string() : ":" + base_name);
  // The copy brings along every method not replaced below. Its pAppData becomes ours, which is why
  // x_open and x_sleep hand `base` itself to the base's methods.
  v->vfs = *base;
  v->vfs.zName = v->name.c_str();
  v->vfs.pAppData = v;
  // SQLite allocates this many bytes per file: they must hold our File and, behind it, the base's
  // own file object.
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
  // Copied into strings under the lock, as the watched thread overwrites file_ with its next call.
  return Call{call_, file_, std::chrono::steady_clock::now() - since_};
}

void watch_this_thread(Watch* watch) { t_watch = watch; }

// The watch is chosen once, so the destructor clears the one set here. The lock is held only while
// the fields are written, not during the call, so current() can still answer while the call hangs.
Calling::Calling(const char* call, const char* file, bool shm) : watch_(sys::in_step() ? t_watch : nullptr) {
  if (watch_ == nullptr) return;
  std::lock_guard g(watch_->mu_);
  watch_->call_ = call;
  std::snprintf(watch_->file_, sizeof watch_->file_, "%s%s", file ? file : "", shm ? "-shm" : "");
  watch_->since_ = std::chrono::steady_clock::now();
}

Calling::~Calling() {
  if (watch_ == nullptr) return;
  std::lock_guard g(watch_->mu_);
  // A null call_ alone means no call is in progress; file_ and since_ keep old values that
  // current() does not read then.
  watch_->call_ = nullptr;
}

}  // namespace orvane::trader::exchange_trader::kept_orders_vfs
