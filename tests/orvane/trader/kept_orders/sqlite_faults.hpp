#pragma once
// An SQLite VFS over the default one that stands faults in, as SQLite's own
// tests do: opens of a main database that fail, writes and flushes that
// fail, flushes slow as a loaded disk's, WAL writes stuck. Tests set
// `sqlite_faults()` and open through `faulty_vfs()`. Beneath it, stand-ins
// for the unix layer's system calls (installed as the program starts, under
// anything the store puts over them) fail or slow the calls made on files
// under `sqlite_faults().under` alone.

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <string>
#include <thread>

namespace orvane::trader::exchange_trader {

struct SqliteFaults {
  std::atomic<int> failed_opens{0};     // the next main-database opens that fail
  std::atomic<bool> failing_writes{false};  // every write and flush fails (I/O error)
  std::atomic<int> sync_ms{0};          // each flush takes this long ...
  std::atomic<bool> release{false};     // ... unless released
  std::atomic<int> opens{0}, syncs{0};  // counted
  std::atomic<long long> synced_at_ns{0};  // when the last flush returned (steady clock)
  std::atomic<bool> failing_syncs{false};  // every flush fails (I/O error) ...
  std::atomic<int> sync_errno{0};          // ... leaving this errno
  std::atomic<bool> stuck_wal_writes{false};  // each write to a -wal waits until released
  std::atomic<bool> deny_updates{false};      // a statement that updates `orders` does not prepare
  std::atomic<int> write_ms{0};               // each write takes this long (unless released)
  // The system calls' stand-ins, on files under `under` alone:
  std::atomic<const char*> under{nullptr};
  std::atomic<int> shm_write_ms{0};     // each one-byte write to a -shm (growing it) takes this long
  std::atomic<bool> eintr_open{false}, eintr_read{false}, eintr_write{false};  // EINTR every time
  std::atomic<int> lock_errno{0};       // every lock call fails with it ...
  std::atomic<int> lock_errno_from{0};  // ... from this one on (counted in lock_calls; 0: from the first)
  std::atomic<int> lock_calls{0};
  std::atomic<int> open_errno{0};       // every open of a main database fails with it
  std::atomic<int> wal_open_errno{0};   // every open of a -wal fails with it
  std::atomic<int> shm_write_errno{0};  // each one-byte write to a -shm (growing it) fails with it
  std::atomic<bool> stuck_locks{false};  // each lock call waits until released
  void reset() {
    failed_opens = 0;
    failing_writes = false;
    sync_ms = 0;
    release = false;
    opens = 0;
    syncs = 0;
    failing_syncs = false;
    sync_errno = 0;
    stuck_wal_writes = false;
    deny_updates = false;
    write_ms = 0;
    wal_open_errno = 0;
    shm_write_errno = 0;
    stuck_locks = false;
    shm_write_ms = 0;
    eintr_open = eintr_read = eintr_write = false;
    lock_errno = 0;
    lock_errno_from = 0;
    lock_calls = 0;
    open_errno = 0;
    under = nullptr;
  }
};

inline SqliteFaults& sqlite_faults() {
  static SqliteFaults faults;
  return faults;
}

namespace sqlite_faults_detail {

struct File {
  sqlite3_file base;
  sqlite3_file* real;
  bool wal;
};

inline sqlite3_vfs*& real_vfs() {
  static sqlite3_vfs* vfs = nullptr;
  return vfs;
}

inline sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

inline int x_close(sqlite3_file* f) {
  const int rc = real(f)->pMethods ? real(f)->pMethods->xClose(real(f)) : SQLITE_OK;
  return rc;
}
inline int x_read(sqlite3_file* f, void* p, int n, sqlite3_int64 at) { return real(f)->pMethods->xRead(real(f), p, n, at); }
inline bool ends_with(const char* name, const char* end) {
  const std::size_t a = name ? std::strlen(name) : 0, b = std::strlen(end);
  return a >= b && std::strcmp(name + a - b, end) == 0;
}
inline int x_write(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
  SqliteFaults& faults = sqlite_faults();
  if (faults.stuck_wal_writes && reinterpret_cast<File*>(f)->wal)
    while (!faults.release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (faults.failing_writes) return SQLITE_IOERR_WRITE;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(faults.write_ms.load());
  while (!faults.release && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return real(f)->pMethods->xWrite(real(f), p, n, at);
}
inline int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (sqlite_faults().failing_writes) return SQLITE_IOERR_TRUNCATE;
  return real(f)->pMethods->xTruncate(real(f), size);
}
inline int x_sync(sqlite3_file* f, int flags) {
  SqliteFaults& faults = sqlite_faults();
  ++faults.syncs;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(faults.sync_ms.load());
  while (!faults.release && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (faults.failing_writes || faults.failing_syncs) {
    // As the unix layer leaves it: errno the flush's.
    errno = faults.sync_errno.load();
    return SQLITE_IOERR_FSYNC;
  }
  const int rc = real(f)->pMethods->xSync(real(f), flags);
  faults.synced_at_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
  return rc;
}
inline int x_size(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
inline int x_lock(sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); }
inline int x_unlock(sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); }
inline int x_check(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
inline int x_control(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
inline int x_sector(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
inline int x_caps(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
inline int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** p) {
  return real(f)->pMethods->xShmMap(real(f), region, size, extend, p);
}
inline int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
inline void x_shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
inline int x_shm_unmap(sqlite3_file* f, int del) { return real(f)->pMethods->xShmUnmap(real(f), del); }
inline int x_fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** p) {
  *p = nullptr;  // no memory-mapped reads: every read goes through x_read
  (void)f;
  (void)at;
  (void)n;
  return SQLITE_OK;
}
inline int x_unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

inline const sqlite3_io_methods& methods() {
  static const sqlite3_io_methods m = {3,        x_close,   x_read,      x_write,        x_truncate,  x_sync,
                                       x_size,   x_lock,    x_unlock,    x_check,        x_control,   x_sector,
                                       x_caps,   x_shm_map, x_shm_lock,  x_shm_barrier,  x_shm_unmap, x_fetch,
                                       x_unfetch};
  return m;
}

inline int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* file = reinterpret_cast<File*>(f);
  file->base.pMethods = nullptr;
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  file->wal = (flags & SQLITE_OPEN_WAL) != 0;
  std::memset(file->real, 0, static_cast<std::size_t>(real_vfs()->szOsFile));
  SqliteFaults& faults = sqlite_faults();
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0) {
    ++faults.opens;
    for (int left = faults.failed_opens.load(); left > 0;)
      if (faults.failed_opens.compare_exchange_weak(left, left - 1)) return SQLITE_CANTOPEN;
  }
  const int rc = real_vfs()->xOpen(real_vfs(), name, file->real, flags, out_flags);
  if (rc == SQLITE_OK) file->base.pMethods = &methods();
  return rc;
}

// ---- the system calls' stand-ins ----

struct Calls {
  sqlite3_syscall_ptr open, pread64, pwrite64, fcntl;
};
inline Calls& calls() {
  static Calls c{};
  return c;
}
inline bool under_test(const char* path) {
  const char* under = sqlite_faults().under.load();
  return under != nullptr && path != nullptr && std::strncmp(path, under, std::strlen(under)) == 0;
}
inline std::string path_of(int fd) {
  char link[64], out[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, out, sizeof out - 1);
  return n > 0 ? std::string(out, static_cast<std::size_t>(n)) : std::string();
}
inline int s_open(const char* path, int flags, int mode) {
  SqliteFaults& faults = sqlite_faults();
  if (under_test(path)) {
    if (faults.eintr_open) {
      errno = EINTR;
      return -1;
    }
    const std::size_t n = std::strlen(path);
    const bool main_db = !(n > 4 && (std::strcmp(path + n - 4, "-wal") == 0 || std::strcmp(path + n - 4, "-shm") == 0));
    if (faults.open_errno != 0 && main_db) {
      errno = faults.open_errno;
      return -1;
    }
    if (faults.wal_open_errno != 0 && n > 4 && std::strcmp(path + n - 4, "-wal") == 0) {
      errno = faults.wal_open_errno;
      return -1;
    }
  }
  return reinterpret_cast<int (*)(const char*, int, int)>(calls().open)(path, flags, mode);
}
inline ssize_t s_pread64(int fd, void* buf, size_t n, off_t at) {
  if (sqlite_faults().eintr_read && under_test(path_of(fd).c_str())) {
    errno = EINTR;
    return -1;
  }
  return reinterpret_cast<ssize_t (*)(int, void*, size_t, off_t)>(calls().pread64)(fd, buf, n, at);
}
inline ssize_t s_pwrite64(int fd, const void* buf, size_t n, off_t at) {
  SqliteFaults& faults = sqlite_faults();
  if ((faults.eintr_write || faults.shm_write_ms > 0 || faults.shm_write_errno != 0) && under_test(path_of(fd).c_str())) {
    if (faults.eintr_write) {
      errno = EINTR;
      return -1;
    }
    if (n == 1 && path_of(fd).size() > 4 && path_of(fd).compare(path_of(fd).size() - 4, 4, "-shm") == 0) {
      if (faults.shm_write_errno != 0) {
        errno = faults.shm_write_errno;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(faults.shm_write_ms.load()));
    }
  }
  return reinterpret_cast<ssize_t (*)(int, const void*, size_t, off_t)>(calls().pwrite64)(fd, buf, n, at);
}
inline int s_fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  SqliteFaults& faults = sqlite_faults();
  if ((cmd == F_SETLK || cmd == F_SETLKW) && faults.stuck_locks && under_test(path_of(fd).c_str()))
    while (faults.stuck_locks && !faults.release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if ((cmd == F_SETLK || cmd == F_SETLKW) && faults.lock_errno != 0 &&
      static_cast<struct flock*>(arg)->l_type != F_UNLCK && under_test(path_of(fd).c_str()) &&
      ++faults.lock_calls >= faults.lock_errno_from) {
    errno = faults.lock_errno;
    return -1;
  }
  return reinterpret_cast<int (*)(int, int, ...)>(calls().fcntl)(fd, cmd, arg);
}

// Installed once, as the program starts: before any store opens a database.
inline bool stand_in_system_calls() {
  sqlite3_vfs* unix_vfs = sqlite3_vfs_find("unix");
  Calls& c = calls();
  const auto put = [&](const char* name, sqlite3_syscall_ptr& saved, sqlite3_syscall_ptr ours) {
    saved = unix_vfs->xGetSystemCall(unix_vfs, name);
    unix_vfs->xSetSystemCall(unix_vfs, name, ours);
  };
  put("open", c.open, reinterpret_cast<sqlite3_syscall_ptr>(&s_open));
  put("pread64", c.pread64, reinterpret_cast<sqlite3_syscall_ptr>(&s_pread64));
  put("pwrite64", c.pwrite64, reinterpret_cast<sqlite3_syscall_ptr>(&s_pwrite64));
  put("fcntl", c.fcntl, reinterpret_cast<sqlite3_syscall_ptr>(&s_fcntl));
  return true;
}
inline const bool system_calls_stood_in = stand_in_system_calls();

// A statement updating `orders` refused as it prepares, while deny_updates.
inline int deny_updates(void*, int action, const char* table, const char*, const char*, const char*) {
  return sqlite_faults().deny_updates && action == SQLITE_UPDATE && table != nullptr &&
                 std::strcmp(table, "orders") == 0
             ? SQLITE_DENY
             : SQLITE_OK;
}
inline int on_each_connection(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_set_authorizer(db, &deny_updates, nullptr);
  return SQLITE_OK;
}
inline const bool authorizer_set = [] {
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(&on_each_connection));
  return true;
}();

}  // namespace sqlite_faults_detail

// The name of the VFS (registered the first time).
inline const char* faulty_vfs() {
  static const char* const name = [] {
    namespace d = sqlite_faults_detail;
    static sqlite3_vfs vfs;
    d::real_vfs() = sqlite3_vfs_find(nullptr);
    vfs = *d::real_vfs();
    vfs.zName = "orvane-faulty";
    vfs.szOsFile = static_cast<int>(sizeof(d::File)) + d::real_vfs()->szOsFile;
    vfs.xOpen = d::x_open;
    sqlite3_vfs_register(&vfs, 0);
    return vfs.zName;
  }();
  return name;
}

}  // namespace orvane::trader::exchange_trader
