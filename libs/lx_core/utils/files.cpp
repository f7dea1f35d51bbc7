/*
 * Opens, reads, writes and locks files through raw POSIX descriptors and reports failed system
 * calls as error codes. open_regular and PathLock::take both open through open_unwaited and then
 * check the descriptor with fstat, because the open flags alone do not refuse every name that is
 * not a file. open_regular leaves its descriptor to the caller, while a PathLock keeps its own
 * until release, which the destructor and move assignment also call. take goes in a fixed order:
 * open, check, lock, then compare the name with the locked file, starting over when they differ.
 */
#include "lx_core/utils/files.hpp"

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lx_core::utils::files {

namespace {

// Reads errno, so it has to run before a ::close or other call that could overwrite it.
std::error_code last_error() { return {errno, std::generic_category()}; }

// The one opening of a name as a file: never through a link, never waiting
// on a pipe in a file's place, not inherited. The descriptor, or -1 with
// errno set (an interrupted open is tried again).
int open_unwaited(const std::string& path, int open_flags, int mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), open_flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

class FilesCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "lx_core::files"; }
  std::string message(int) const override { return "not a regular file"; }
};

}  // namespace

std::error_code not_a_file() {
  // Error categories compare by address, so one static object makes the codes returned here equal
  // to each other. The value is 1 because 0 would read as no error.
  static const FilesCategory category;
  return {1, category};
}

std::string kind_of(unsigned mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISDIR(mode)) return "a folder";
  // Also the answer for mode 0, which open_regular leaves when its lstat fails.
  return "not a regular file";
}

RegularFile open_regular(const std::string& path, int open_flags, int mode) {
  RegularFile out;
  const int fd = open_unwaited(path, open_flags, mode);
  if (fd < 0) {
    const int why = errno;
    // A link (O_NOFOLLOW), a folder opened for writing, a pipe or socket
    // with nobody at the other end: a name that is not a file.
    if (why == ENOENT) {
      out.state = RegularFile::State::Missing;
    } else if (why == ELOOP || why == EISDIR || why == ENXIO) {
      out.state = RegularFile::State::NotAFile;
      out.error = not_a_file();
      // lstat describes a link itself, not its target. The name is looked up a second time here,
      // so the mode is only a description and the state does not depend on it.
      struct stat seen {};
      if (::lstat(path.c_str(), &seen) == 0) out.mode = seen.st_mode;
    } else {
      out.error = {why, std::generic_category()};
    }
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.error = last_error();
    out.step = "stat";
    ::close(fd);
    return out;
  }
  // Some names open without error and are caught only here, such as a folder opened read-only or a
  // pipe opened for reading with O_NONBLOCK.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    out.state = RegularFile::State::NotAFile;
    out.error = not_a_file();
    out.mode = st.st_mode;
    return out;
  }
  out.state = RegularFile::State::Open;
  out.fd = fd;
  return out;
}

std::error_code write_all(int fd, std::string_view text, std::size_t* done) {
  std::size_t written = 0;
  std::error_code ec;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ec = last_error();
      break;
    }
    // No progress and no errno: going round again could loop forever, so it ends as an I/O error.
    if (n == 0) {
      ec = std::make_error_code(std::errc::io_error);
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (done != nullptr) *done = written;
  return ec;
}

// pread takes its own offset, so the descriptor's position stays put. From 100 to 70000 it asks
// for 65536 bytes, then 4364. Reaching the end early is not an error, and after a failure the
// bytes already read stay in `out`.
std::error_code read_up_to(int fd, std::size_t from, std::size_t limit, std::string& out) {
  char chunk[65536];
  for (std::size_t at = from; at < limit;) {
    const ssize_t n = ::pread(fd, chunk, std::min(sizeof chunk, limit - at), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
    at += static_cast<std::size_t>(n);
  }
  return {};
}

std::error_code sync_folder_of(const std::string& path) {
  // "a/b" gives "a", "b" gives "." and "/b" gives "/"; without its own case the last would give an
  // empty folder name.
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/")
                                                                                         : path.substr(0, slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  std::error_code ec;
  if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) ec = last_error();
  ::close(fd);
  return ec;
}

bool names_open_file(const std::string& path, int fd) {
  struct stat open_file {};
  struct stat named {};
  // Device and inode together identify a file. A failed lookup counts as a mismatch.
  return ::fstat(fd, &open_file) == 0 && ::lstat(path.c_str(), &named) == 0 && open_file.st_dev == named.st_dev &&
         open_file.st_ino == named.st_ino;
}

PathLock PathLock::take(const std::string& path, int open_flags, int mode,
                        std::optional<std::chrono::steady_clock::time_point> until) {
  PathLock out;
  out.path_ = path;
  // Doubles after each wait up to 50 ms (1, 2, 4 ... 32, 50) and is not reset when the file is
  // opened again.
  auto pause = std::chrono::milliseconds(1);
  // A name renamed over or removed between the open and the lock is opened
  // again; a name that keeps changing under it counts as busy.
  for (int attempt = 0; attempt < 64; ++attempt) {
    const int fd = open_unwaited(path, open_flags, mode);
    if (fd < 0) {
      const int why = errno;
      out.error_ = {why, std::generic_category()};
      // A link (O_NOFOLLOW), a folder opened for writing, a pipe or socket
      // with nobody at the other end: a name that is not a file.
      out.state_ = why == ENOENT                                   ? State::Missing
                   : why == ELOOP || why == EISDIR || why == ENXIO ? State::NotAFile
                                                                   : State::Failed;
      return out;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      out.error_ = last_error();
      ::close(fd);
      out.state_ = State::Failed;
      out.step_ = "stat";
      return out;
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      out.error_ = std::make_error_code(std::errc::invalid_argument);
      out.state_ = State::NotAFile;
      return out;
    }
    bool busy = false;
    for (;;) {
      // LOCK_NB keeps the waiting in this loop, since a blocking flock knows no deadline.
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
      const int why = errno;
      if (why == EINTR) continue;
      if (why == ENOLCK || why == EOPNOTSUPP) {
        out.fd_ = fd;
        out.state_ = State::Unsupported;
        return out;
      }
      if (why != EWOULDBLOCK) {
        ::close(fd);
        out.error_ = {why, std::generic_category()};
        out.state_ = State::Failed;
        out.step_ = "lock";
        return out;
      }
      const auto now = std::chrono::steady_clock::now();
      if (!until || now >= *until) {
        busy = true;
        break;
      }
      // The sleep is cut to the time left: with a pause of 32 ms and 10 ms to go it sleeps about
      // 10, then tries the lock once more before giving up.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, *until - now));
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    if (busy) {
      ::close(fd);
      out.state_ = State::Busy;
      return out;
    }
    // Checked only once the lock is held: a lock on a file that has lost its name would not keep
    // out a process that opens the name now.
    if (names_open_file(path, fd)) {
      out.fd_ = fd;
      out.state_ = State::Held;
      return out;
    }
    ::close(fd);
  }
  out.state_ = State::Busy;
  return out;
}

PathLock::PathLock(PathLock&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      state_(std::exchange(other.state_, State::Failed)),
      error_(other.error_),
      step_(other.step_) {}

PathLock& PathLock::operator=(PathLock&& other) noexcept {
  if (this != &other) {
    // Closes this object's own descriptor before it is overwritten, which would otherwise leak it
    // and keep its lock.
    release();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    state_ = std::exchange(other.state_, State::Failed);
    error_ = other.error_;
    step_ = other.step_;
  }
  return *this;
}

PathLock::~PathLock() { release(); }

// Unsupported is refused too, as no lock then protects the name. The descriptor stays open and
// locked until release.
bool PathLock::remove() { return state_ == State::Held && ::unlink(path_.c_str()) == 0; }

void PathLock::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Busy, Missing and NotAFile stay readable after release; a state that came with a descriptor
  // must not outlive it, or remove could still unlink the name.
  if (state_ == State::Held || state_ == State::Unsupported) state_ = State::Failed;
}

}  // namespace lx_core::utils::files
