#pragma once
// What the engine's own files share: writing and reading a descriptor
// whole, an exclusive lock on the file a path names, and making a new name
// durable. The engine keeps two kinds of file that several processes may
// write at once (the backtest cache files and the orders to ask for after a
// live run); both take their turns and write through these.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace lx_core::utils::files {

// Writes all of `text` to `fd`, going on after a short write or a signal;
// `done` (when given) says how much was written, also when it fails.
std::error_code write_all(int fd, std::string_view text, std::size_t* done = nullptr);

// Appends to `out` what `fd` holds from byte `from` up to byte `limit` (or
// its end).
std::error_code read_up_to(int fd, std::size_t from, std::size_t limit, std::string& out);

// Makes the names in the folder of `path` durable: a rename over `path`, a
// new name linked there, a name removed. A file system whose folders cannot
// be synced (EINVAL) counts as done.
std::error_code sync_folder_of(const std::string& path);

// A name that is not a regular file where a file is looked for (a named
// pipe, a socket, a device, a folder, a symbolic link): the error a read of
// it answers.
std::error_code not_a_file();
// What a name that is not a regular file is, as a warning says it ("a named
// pipe", "a folder", ...), from its mode as lstat gives it.
std::string kind_of(unsigned mode);

// A file opened to read or write, never waited on and never through a link.
struct RegularFile {
  enum class State { Open, Missing, NotAFile, Failed };
  State state = State::Failed;
  int fd = -1;                // Open: the file, the caller's to close
  unsigned mode = 0;          // NotAFile: what the name is (its st_mode), where known
  std::error_code error;      // Failed (and NotAFile: not_a_file())
  const char* step = "open";  // Failed: the call that failed ("open" or "stat")
};
// Opens `path` with `open_flags` (O_CLOEXEC, O_NOFOLLOW and O_NONBLOCK are
// added: a named pipe in a file's place is never waited on) and `mode`
// where it creates it, and checks that what opened is a regular file.
RegularFile open_regular(const std::string& path, int open_flags, int mode = 0600);

// Whether `path` names the file open as `fd` (not one that replaced it).
bool names_open_file(const std::string& path, int fd);

// An exclusive flock on the file that `path` names when it is held: one
// taken on a file that was renamed over or removed meanwhile is let go and
// taken again on the file there now. The lock goes with the object (and
// with the process, however it ends).
class PathLock {
 public:
  enum class State {
    Held,         // the lock is this object's
    Busy,         // another holds it (and it was not let go by `until`)
    Missing,      // nothing has the name (only without O_CREAT)
    NotAFile,     // the name is not a regular file (a folder, a pipe, a device)
    Unsupported,  // the file system keeps no locks: the file is open, unlocked
    Failed,       // the name does not open or lock: see error()
  };
  // Opens `path` with `open_flags` (O_CLOEXEC and O_NOFOLLOW are added;
  // O_NONBLOCK too, so that a pipe in a file's place is never waited on) and
  // `mode` where it creates it, and takes the lock: at once, or, with
  // `until`, trying again until then.
  static PathLock take(const std::string& path, int open_flags, int mode = 0600,
                       std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

  PathLock() = default;
  PathLock(PathLock&& other) noexcept;
  PathLock& operator=(PathLock&& other) noexcept;
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;
  ~PathLock();

  State state() const { return state_; }
  bool held() const { return state_ == State::Held; }
  // The open file (Held or Unsupported); -1 otherwise.
  int fd() const { return fd_; }
  const std::error_code& error() const { return error_; }
  // Failed: the call that failed ("open", "stat" or "lock").
  const char* step() const { return step_; }
  const std::string& path() const { return path_; }
  // Removes the name while the lock is held: the next to lock makes the
  // file anew. Whether it was removed.
  bool remove();
  // Lets the lock go and closes the file.
  void release();

 private:
  std::string path_;
  int fd_ = -1;
  State state_ = State::Failed;
  std::error_code error_;
  const char* step_ = "open";
};

}  // namespace lx_core::utils::files
