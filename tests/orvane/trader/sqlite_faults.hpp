/*
 * Wraps each file SQLite opens through the registered VFS in a `File` whose method table passes
 * calls on to the default VFS's file, some after consulting the process-wide `SqliteFaults`. A
 * test calls `faulty_vfs()` once to register and get the name, then changes the switches while
 * connections run; the members are atomics because SQLite may be working on another thread.
 * `x_open` decides whether an open fails, `x_write`, `x_truncate` and `x_sync` whether a change
 * reaches the real file. Locks, sizes and shared memory are forwarded untouched.
 */
#pragma once
// An SQLite VFS over the default one that stands faults in, as SQLite's own
// tests do: opens of a main database that fail, writes and flushes that
// fail, flushes slow as a loaded disk's. Tests set `sqlite_faults()` and
// open through `faulty_vfs()`.

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace orvane::trader::exchange_trader {

struct SqliteFaults {
  std::atomic<int> failed_opens{0};     // the next main-database opens that fail
  std::atomic<bool> failing_writes{false};  // every write and flush fails (I/O error)
  std::atomic<int> sync_ms{0};          // each flush takes this long ...
  std::atomic<bool> release{false};     // ... unless released
  std::atomic<int> opens{0}, syncs{0};  // counted
  std::atomic<long long> synced_at_ns{0};  // when the last flush returned (steady clock)
  // The switches outlive any one test, as `sqlite_faults()` is a single object per process, so a
  // fault left on would hit the next test's connections. `synced_at_ns` keeps its value.
  void reset() {
    failed_opens = 0;
    failing_writes = false;
    sync_ms = 0;
    release = false;
    opens = 0;
    syncs = 0;
  }
};

inline SqliteFaults& sqlite_faults() {
  static SqliteFaults faults;
  return faults;
}

namespace sqlite_faults_detail {

// `base` must stay first: SQLite holds a pointer to it, which `real()` casts back to `File`.
// `real` points into the same allocation, just past this struct, so nothing here is freed
// separately.
struct File {
  sqlite3_file base;
  sqlite3_file* real;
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
inline int x_write(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
  // Checked before the real call, so a failed write leaves the file's bytes as they were.
  if (sqlite_faults().failing_writes) return SQLITE_IOERR_WRITE;
  return real(f)->pMethods->xWrite(real(f), p, n, at);
}
inline int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (sqlite_faults().failing_writes) return SQLITE_IOERR_TRUNCATE;
  return real(f)->pMethods->xTruncate(real(f), size);
}
inline int x_sync(sqlite3_file* f, int flags) {
  SqliteFaults& faults = sqlite_faults();
  ++faults.syncs;
  // `sync_ms` is read once, so changing it does not alter a flush already waiting; `release` is
  // polled and ends the wait within about 5 ms.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(faults.sync_ms.load());
  while (!faults.release && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Tested after the wait, so a fault switched on during a slow flush still fails it. That flush
  // is counted in `syncs` but leaves `synced_at_ns` alone.
  if (faults.failing_writes) return SQLITE_IOERR_FSYNC;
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
  // SQLITE_OK with a null pointer tells SQLite that no mapping is available, and it falls back to
  // xRead.
  return SQLITE_OK;
}
inline int x_unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

inline const sqlite3_io_methods& methods() {
  // Version 3 is what makes SQLite look at the fetch and unfetch slots. The table is static
  // because open files keep pointing to it.
  static const sqlite3_io_methods m = {3,        x_close,   x_read,      x_write,        x_truncate,  x_sync,
                                       x_size,   x_lock,    x_unlock,    x_check,        x_control,   x_sector,
                                       x_caps,   x_shm_map, x_shm_lock,  x_shm_barrier,  x_shm_unmap, x_fetch,
                                       x_unfetch};
  return m;
}

inline int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* file = reinterpret_cast<File*>(f);
  // SQLite calls xClose after a failed open if this is set, so it stays null until the real open
  // has succeeded.
  file->base.pMethods = nullptr;
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  std::memset(file->real, 0, static_cast<std::size_t>(real_vfs()->szOsFile));
  SqliteFaults& faults = sqlite_faults();
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0) {
    ++faults.opens;
    // A failed exchange reloads `left`, so concurrent opens each use up one failure and the count
    // never drops below zero. With `failed_opens` at 2, two opens fail, leaving 1 then 0, and the
    // third goes through.
    for (int left = faults.failed_opens.load(); left > 0;)
      if (faults.failed_opens.compare_exchange_weak(left, left - 1)) return SQLITE_CANTOPEN;
  }
  const int rc = real_vfs()->xOpen(real_vfs(), name, file->real, flags, out_flags);
  if (rc == SQLITE_OK) file->base.pMethods = &methods();
  return rc;
}

}  // namespace sqlite_faults_detail

// The name of the VFS (registered the first time).
inline const char* faulty_vfs() {
  // The static initializer runs once even when threads race here, so the VFS is registered a
  // single time.
  static const char* const name = [] {
    namespace d = sqlite_faults_detail;
    static sqlite3_vfs vfs;
    d::real_vfs() = sqlite3_vfs_find(nullptr);
    // Copying the default VFS keeps its other entries, such as deleting files, working unchanged;
    // only the name, size and open differ.
    vfs = *d::real_vfs();
    vfs.zName = "orvane-faulty";
    // SQLite allocates this many bytes per file, which must cover `File` and the real file
    // `x_open` places behind it.
    vfs.szOsFile = static_cast<int>(sizeof(d::File)) + d::real_vfs()->szOsFile;
    vfs.xOpen = d::x_open;
    // The 0 keeps the default VFS the default: only connections that name this one meet the
    // faults.
    sqlite3_vfs_register(&vfs, 0);
    return vfs.zName;
  }();
  return name;
}

}  // namespace orvane::trader::exchange_trader
