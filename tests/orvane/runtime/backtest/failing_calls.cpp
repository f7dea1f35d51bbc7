/*
 * Defines functions named like the system's file calls in the test executable, where the dynamic
 * linker finds them before the C library's. Each one asks whether the call is of the armed kind
 * and on the armed path; if so it returns an error with the chosen errno, otherwise it forwards to
 * the next definition of its name. A FailingCall fills the one global record they all consult and
 * switches it off when destroyed. Under ThreadSanitizer only that record and the class are built,
 * so no call fails.
 */
#include "failing_calls.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <mutex>

namespace orvane::runtime::testing_calls {
namespace {

// There is one record for the process, so FailingCalls must not overlap: a second would overwrite
// the first, and the end of either would disarm both.
struct Armed {
  std::atomic<bool> on{false};
  Call call = Call::Open;
  std::string path;
  int error = 0;
  int skip = 0;
  std::atomic<int> failed{0};
};
Armed armed;
// Keeps the skip countdown and the failure count in step when several threads make matching calls.
std::mutex guard;

// The stand-ins' own helpers, unused where they are not built.
#if !defined(__SANITIZE_THREAD__)

// Whether the path `p`, or the file the descriptor `fd` is open on, is the
// armed one.
bool names(const char* p) { return armed.on.load() && p != nullptr && armed.path == p; }
// A descriptor carries no path, so its link under /proc is read. That link holds the resolved
// absolute path, so the armed path must be absolute and free of symbolic links to match. A
// negative descriptor, as anonymous mappings pass, matches nothing.
bool names_fd(int fd) {
  if (fd < 0) return false;
  char link[64];
  char target[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // One byte is held back because readlink does not end its text with a zero.
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  // Written, a file beside it counts as it: its temporary file, which may
  // have no name yet.
  if (armed.call == Call::Write || armed.call == Call::Flush) {
    // For "/tmp/x/a.json" this is "/tmp/x/", and files in deeper folders match too. The path needs
    // a slash: without one the prefix is empty and every open descriptor matches.
    const std::string folder = armed.path.substr(0, armed.path.rfind('/') + 1);
    return std::strncmp(target, folder.c_str(), folder.size()) == 0;
  }
  return armed.path == target;
}

// Whether this call fails, and then errno set.
bool fails(Call call, bool matches) {
  if (!armed.on.load() || armed.call != call || !matches) return false;
  std::lock_guard<std::mutex> lock(guard);
  // With a skip of 2, the first two matching calls go through and the third and later ones fail.
  if (armed.skip > 0) {
    --armed.skip;
    return false;
  }
  ++armed.failed;
  errno = armed.error;
  return true;
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

#endif  // !__SANITIZE_THREAD__

}  // namespace

FailingCall::FailingCall(Call call, std::string path, int error, int skip) {
  std::lock_guard<std::mutex> lock(guard);
  armed.call = call;
  armed.path = std::move(path);
  armed.error = error;
  armed.skip = skip;
  armed.failed = 0;
  // Set last, so a thread that sees it on also sees the fields written above.
  armed.on = true;
}
FailingCall::~FailingCall() { armed.on = false; }
int FailingCall::failed() const { return armed.failed.load(); }

}  // namespace orvane::runtime::testing_calls

#if !defined(__SANITIZE_THREAD__)

using orvane::runtime::testing_calls::Call;
namespace calls = orvane::runtime::testing_calls;

namespace {

using OpenCall = int (*)(const char*, int, ...);
// An open, its mode read when it creates a file.
int open_through(OpenCall real, const char* path, int flags, va_list args) {
  // The mode may be read only if the caller passed one. O_TMPFILE is compared whole because it
  // includes the O_DIRECTORY bit, which a plain open of a folder also sets.
  const mode_t mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
  if (calls::fails(Call::Open, calls::names(path))) return -1;
  return real(path, flags, mode);
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  static const auto real = calls::next<OpenCall>("open");
  va_list args;
  va_start(args, flags);
  const int fd = open_through(real, path, flags, args);
  va_end(args);
  return fd;
}
// The same call on a 64-bit system.
int open64(const char* path, int flags, ...) __attribute__((alias("open")));
int stat(const char* path, struct stat* st) {
  static const auto real = calls::next<int (*)(const char*, struct stat*)>("stat");
  if (calls::fails(Call::Stat, calls::names(path))) return -1;
  return real(path, st);
}
int stat64(const char* path, struct stat64* st) {
  static const auto real = calls::next<int (*)(const char*, struct stat64*)>("stat64");
  if (calls::fails(Call::Stat, calls::names(path))) return -1;
  return real(path, st);
}
int fstat(int fd, struct stat* st) {
  static const auto real = calls::next<int (*)(int, struct stat*)>("fstat");
  // The flag is tested first, so that with nothing armed no call pays for reading the link.
  if (calls::fails(Call::Stat, calls::armed.on && calls::names_fd(fd))) return -1;
  return real(fd, st);
}
int fstat64(int fd, struct stat64* st) {
  static const auto real = calls::next<int (*)(int, struct stat64*)>("fstat64");
  if (calls::fails(Call::Stat, calls::armed.on && calls::names_fd(fd))) return -1;
  return real(fd, st);
}
int flock(int fd, int op) {
  static const auto real = calls::next<int (*)(int, int)>("flock");
  if (calls::fails(Call::Lock, calls::armed.on && calls::names_fd(fd))) return -1;
  return real(fd, op);
}
// A file mapped is read without a call: the reader falls back to pread.
void* mmap(void* at, size_t length, int prot, int flags, int fd, off_t offset) {
  static const auto real = calls::next<void* (*)(void*, size_t, int, int, int, off_t)>("mmap");
  // Does not go through fails(), so a refused mapping neither uses up a skip nor counts in
  // failed(); only the reads that follow do.
  if (calls::armed.on && calls::armed.call == Call::Read && calls::names_fd(fd)) {
    errno = ENODEV;
    return MAP_FAILED;
  }
  return real(at, length, prot, flags, fd, offset);
}
ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  static const auto real = calls::next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  if (calls::fails(Call::Read, calls::armed.on && calls::names_fd(fd))) return -1;
  return real(fd, buffer, count, offset);
}
ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) {
  static const auto real = calls::next<ssize_t (*)(int, void*, size_t, off_t)>("pread64");
  // Shares its kind, and so its skip and count, with pread.
  if (calls::fails(Call::Read, calls::armed.on && calls::names_fd(fd))) return -1;
  return real(fd, buffer, count, offset);
}
ssize_t write(int fd, const void* buffer, size_t count) {
  static const auto real = calls::next<ssize_t (*)(int, const void*, size_t)>("write");
  // Fails before any byte is written, so there is never a partial write.
  if (calls::fails(Call::Write, calls::armed.on && calls::names_fd(fd))) return -1;
  return real(fd, buffer, count);
}
int fsync(int fd) {
  static const auto real = calls::next<int (*)(int)>("fsync");
  // What was written before stays in the file; only the flush reports the error.
  if (calls::fails(Call::Flush, calls::armed.on && calls::names_fd(fd))) return -1;
  return real(fd);
}

}  // extern "C"

#endif  // !__SANITIZE_THREAD__
