// The writes of the backtest cache under their locks: the temporary file a
// cache file is made in, its placing, the lock a write holds on the file it
// replaces, and the clearing of what dead writers left.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include "lx_core/log/log.hpp"
#include "lx_core/utils/files.hpp"
#include "lx_core/utils/time.hpp"
#include "orvane/runtime/backtest/cache_files.hpp"
#include "orvane/runtime/backtest/cache_internal.hpp"
#include "orvane/runtime/backtest/cache_parts.hpp"
#include "orvane/runtime/candle_check.hpp"

namespace orvane::runtime {
namespace {

namespace files = lx_core::utils::files;
using cache_internal::keep_readable_rows;
using cache_internal::kTarget;
using cache_internal::read_open_file;
using cache_internal::write_text;

std::string next_temporary_name(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  return path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// The file a cache file is written to, locked from before it has a name of
// its own until it is renamed (or linked) into place: a temporary file
// nobody holds the lock of was left by a writer that died (see
// remove_left_temporaries). Made without a name where the file system
// allows (a writer killed before it is named leaves nothing behind), else
// under its temporary name from the start.
class Temporary {
 public:
  Temporary() = default;
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  ~Temporary() {
    if (made_ >= 0) ::close(made_);
  }

  // Makes the file beside `path`; the system's error when none can be made.
  std::error_code make(const std::string& path) {
    made_ = make_unnamed(path);
    if (made_ >= 0) return {};
    // A cleaner that took the new name for a dead writer's removes it and
    // lets it go at once: the file is then made again under that name.
    const auto until = std::chrono::steady_clock::now() + kCacheLockWait;
    for (int attempt = 0; attempt < 64; ++attempt) {
      named_ = files::PathLock::take(next_temporary_name(path), O_WRONLY | O_CREAT | O_EXCL, 0666, until);
      // Where the file system keeps no locks, the file is written unlocked
      // (and no cleaner can take it for a dead writer's either).
      if (named_.held() || named_.state() == files::PathLock::State::Unsupported) {
        name_ = named_.path();
        return {};
      }
      // A name a writer of another process with this pid left: the next one.
      if (named_.error() != std::errc::file_exists) break;
    }
    return named_.error() ? named_.error() : std::make_error_code(std::errc::device_or_resource_busy);
  }

  int fd() const { return made_ >= 0 ? made_ : named_.fd(); }
  // The temporary name; empty while it has none.
  const std::string& name() const { return name_; }
  // Where a failure happened: the temporary name, else `path`.
  const std::string& where(const std::string& path) const { return name_.empty() ? path : name_; }

  // Gives a file without a name a temporary name beside `path` (it stays
  // locked).
  std::error_code name_it(const std::string& path) {
    if (!name_.empty()) return {};
    for (int attempt = 0; attempt < 64; ++attempt) {
      std::string temp = next_temporary_name(path);
      if (::linkat(AT_FDCWD, self().c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        name_ = std::move(temp);
        return {};
      }
      if (errno != EEXIST) return {errno, std::generic_category()};
    }
    return std::make_error_code(std::errc::file_exists);
  }

  // Links the file to `path` where nothing has that name; false with errno
  // set when it cannot (EEXIST: another writer's file came first).
  bool link_to(const std::string& path) const {
    if (!name_.empty()) return ::link(name_.c_str(), path.c_str()) == 0;
    return ::linkat(AT_FDCWD, self().c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
  }

  // Removes the temporary name, if it has one.
  void drop_name() {
    if (!name_.empty()) ::unlink(name_.c_str());
    name_.clear();
  }

 private:
  // A new file without a name in the folder of `path`, locked; -1 where the
  // file system makes none (or it could not be named: no /proc).
  static int make_unnamed(const std::string& path) {
    if (::access("/proc/self/fd", X_OK) != 0) return -1;
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    // Nobody else can reach a file without a name: its lock is had at once.
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno != ENOLCK && errno != EOPNOTSUPP) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  std::string self() const { return "/proc/self/fd/" + std::to_string(made_); }

  int made_ = -1;           // the file made without a name
  files::PathLock named_;   // the file made under its temporary name
  std::string name_;
};

// The name of a temporary file of a cache file: "." + topic + "@" + the
// source's 16 hexadecimal digits (+ "." + digits, of a part) + ".json.tmp-"
// + digits + "-" + digits (no other program's file in a shared folder is
// taken for one).
bool is_cache_temporary(std::string_view name) {
  constexpr std::string_view kTail = ".json.tmp-";
  constexpr std::size_t kTag = 16;
  if (name.empty() || name.front() != '.') return false;
  const auto tail_at = name.rfind(kTail);
  if (tail_at == std::string_view::npos) return false;
  auto at = tail_at;
  // A part's number before ".json".
  if (const auto dot = name.substr(0, at).rfind('.'); dot != std::string_view::npos && dot + 1 < at &&
      std::all_of(name.begin() + static_cast<std::ptrdiff_t>(dot + 1), name.begin() + static_cast<std::ptrdiff_t>(at),
                  [](char c) { return c >= '0' && c <= '9'; })) {
    at = dot;
  }
  if (at < kTag + 2 || name[at - kTag - 1] != '@') return false;
  const std::string_view tag = name.substr(at - kTag, kTag);
  if (!std::all_of(tag.begin(), tag.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
    return false;
  }
  std::string_view tail = name.substr(tail_at + kTail.size());
  const auto dash = tail.find('-');
  auto digits = [](std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return dash != std::string_view::npos && digits(tail.substr(0, dash)) && digits(tail.substr(dash + 1));
}

// Where a written file goes: over the file at its path, or to its path only
// when nothing has that name yet.
enum class Placing { Replace, CreateOnly };
enum class Placed { Written, NameTaken };
// A file written whole, its folder's flush failed with `unflushed`: the file
// is there, but a power loss may yet undo its name.
struct Placement {
  Placed placed = Placed::Written;
  std::error_code unflushed;
};

// "its write failed: No space left on device (<the file>)": the step and
// the file as it stands on the disk.
lx_core::Err<WriteFailure> write_failure(std::string_view step, std::error_code ec, const std::string& where) {
  return lx_core::err(WriteFailure{"its " + std::string(step) + " failed: " + ec.message() + " (" + where + ")"});
}

// Writes the text into `temp` (made beside `path`) and flushes it: on the
// disk before it has the file's name, a crash leaves the old file or the
// new one, never a new name on a file not yet written.
lx_core::Result<void, WriteFailure> fill(Temporary& temp, const std::string& path, const RowList& rows, bool earliest,
                                         std::int64_t empty_from, const Coverage* covered) {
  const int fd = temp.fd();
  std::error_code ec = write_text(fd, rows, earliest, empty_from, covered);
  std::string_view step = "write";
  if (!ec && ::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
    ec = {errno, std::generic_category()};
    step = "flush";
  }
  if (!ec) return {};
  temp.drop_name();
  return write_failure(step, ec, temp.where(path));
}

// Links `temp` to `path` where nothing has that name yet. A link never
// replaces a name: another writer's file that came first stays.
lx_core::Result<Placed, WriteFailure> place_new(Temporary& temp, const std::string& path) {
  if (!temp.link_to(path)) {
    const int why = errno;
    temp.drop_name();
    if (why == EEXIST) return Placed::NameTaken;
    return write_failure("link", {why, std::generic_category()}, path);
  }
  temp.drop_name();
  return Placed::Written;
}

// Renames `temp` over `path`, while still locked: a cleaner never sees
// this name unlocked.
lx_core::Result<void, WriteFailure> place_over(Temporary& temp, const std::string& path) {
  if (const auto named = temp.name_it(path)) return write_failure("link", named, path);
  if (::rename(temp.name().c_str(), path.c_str()) != 0) {
    const int why = errno;
    temp.drop_name();
    return write_failure("rename", {why, std::generic_category()}, path);
  }
  return {};
}

// Writes the file at `path` whole (see write_rows_file); `before_placing`,
// when given, runs once the text is on the disk, before it has the name.
lx_core::Result<Placement, WriteFailure> write_file(const std::string& path, const RowList& rows, bool earliest,
                                                    std::int64_t empty_from, const Coverage* covered,
                                                    Placing placing, void (*before_placing)(const std::string&) = nullptr) {
  Temporary temp;
  if (const auto ec = temp.make(path)) return write_failure("make", ec, path);
  if (auto filled = fill(temp, path, rows, earliest, empty_from, covered); !filled) {
    return lx_core::err(std::move(filled).error());
  }
  if (before_placing != nullptr) before_placing(path);
  if (placing == Placing::CreateOnly) {
    auto placed = place_new(temp, path);
    if (!placed) return lx_core::err(std::move(placed).error());
    if (*placed == Placed::NameTaken) return Placement{Placed::NameTaken, {}};
  } else if (auto placed = place_over(temp, path); !placed) {
    return lx_core::err(std::move(placed).error());
  }
  // The new name made durable with the file it names; a folder that cannot be
  // flushed leaves the file written, said so by the caller.
  return Placement{Placed::Written, files::sync_folder_of(path)};
}

using files::kind_of;

// Removes the parts of the file at `path` (see cache_internal.hpp), the
// last first: a reader meanwhile sees the file with fewer of them, never a
// part after a gap. Parts that cannot be removed are passed over by
// readers once the file is written whole (their rows no longer follow).
void remove_parts(const std::string& path) {
  for (std::size_t n = cache_internal::parts_there(path); n > 0; --n) {
    const std::string part = cache_internal::part_path(path, n);
    if (::unlink(part.c_str()) != 0 && errno != ENOENT) {
      LX_WARN(kTarget, "The part " + part + " of the cache file " + path + " cannot be removed (" +
                           std::strerror(errno) + "); it is passed over");
    }
  }
}

// What became of a name that is not a regular file in a cache file's place.
enum class Aside { Done, Gone, Kept };

// Sets the name `path` (not a regular file, nor a folder: `seen` as lstat
// saw it) aside, renamed to `path` + ".set-aside-<n>" under the first n
// that no name has (no run takes such a name for a cache file or a
// temporary one), so the cache file can be written in its place; told by
// one warning naming both. Gone: something else has the name by now, and
// nothing was moved. Kept: it cannot be set aside, and the reason is in
// `why`.
Aside set_aside(const std::string& path, std::string_view topic_key, const struct stat& seen, std::string& why) {
  std::string aside;
  for (unsigned n = 1;; ++n) {
    aside = path + ".set-aside-" + std::to_string(n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) break;
    if (errno == ENOENT) return Aside::Gone;
    if (errno != EEXIST || n >= 1000) {
      why = std::strerror(errno);
      return Aside::Kept;
    }
  }
  // Another run may have set the same name aside and written the cache file
  // in its place between the look and the rename: that file goes back.
  struct stat moved {};
  if (::lstat(aside.c_str(), &moved) == 0 && (moved.st_dev != seen.st_dev || moved.st_ino != seen.st_ino)) {
    if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
      (void)files::sync_folder_of(path);
      return Aside::Gone;
    }
    why = "the file that took its place meanwhile was moved to " + aside + " and cannot be put back: " +
          std::strerror(errno);
    return Aside::Kept;
  }
  (void)files::sync_folder_of(path);
  LX_WARN(kTarget, "The cache file " + path + " of " + std::string(topic_key) + " is " + kind_of(seen.st_mode) +
                       ", not a file; it is set aside as " + aside + " and the file is written in its place");
  return Aside::Done;
}

}  // namespace

lx_core::Result<void, WriteFailure> write_rows_file(const std::string& path, const RowList& rows, bool earliest,
                                                    std::int64_t empty_from, const Coverage* covered) {
  auto written = write_file(path, rows, earliest, empty_from, covered, Placing::Replace);
  if (!written) return lx_core::err(std::move(written).error());
  return {};
}

namespace {

// One write of a cache file: its name, this run's rows, and what it tells.
class CacheWrite {
 public:
  // Whether the write is done, or tries the name again.
  enum class Next { Done, Again };

  CacheWrite(std::string path, std::string_view topic_key, CacheContent ours, std::chrono::milliseconds lock_wait,
             std::uint32_t vouched_below, const CacheSeen* seen, bool judged)
      : path_(std::move(path)),
        topic_key_(topic_key),
        topic_(topic_key),
        ours_(std::move(ours)),
        check_(ours_.covered ? CachedRowCheck::Series : CachedRowCheck::Candle),
        grid_(ours_.covered ? 0 : datasource::candle_grid_millis(topic_key).value_or(0)),
        lock_wait_(lock_wait),
        vouched_below_(vouched_below),
        seen_(seen != nullptr ? std::optional<CacheSeen>(*seen) : std::nullopt) {
    if (!judged) keep_readable_rows(ours_, check_, grid_, topic_key_, vouched_below);
    deadline_ = std::chrono::steady_clock::now() + lock_wait_;
  }

  void run() {
    using State = files::PathLock::State;
    for (;;) {
      const bool late = std::chrono::steady_clock::now() >= deadline_;
      // Opened without waiting and never through a link; locked, or given up
      // on at the deadline. A writer that finds the file replaced while it
      // waited takes the new one's lock.
      files::PathLock lock = files::PathLock::take(path_, O_RDONLY, 0, deadline_);
      Next next = Next::Done;
      switch (lock.state()) {
        case State::Missing:
          next = create(late);
          break;
        case State::NotAFile:
          next = replace_other_kind(late);
          break;
        case State::Busy:
          held_too_long();
          return;
        case State::Failed:
          // Never replaced blindly: what other runs wrote there stays.
          left(std::string(lock.step() == std::string_view("open")   ? "cannot be opened"
                           : lock.step() == std::string_view("stat") ? "cannot be looked at"
                                                                     : "cannot be locked") +
               " (" + lock.error().message() + ")");
          return;
        case State::Held:
        case State::Unsupported:  // a file system without locks: written unlocked
          merge_with(lock.fd());
          return;
      }
      if (next == Next::Done) return;
    }
  }

 private:
  // No file yet: this run's rows make it, unless another writer's file gets
  // the name first (then it is merged with).
  Next create(bool late) {
    if (ours_.rows.empty()) return Next::Done;
    auto placed = write_file(path_, ours_.rows, ours_.earliest, ours_.empty_from,
                             ours_.covered ? &*ours_.covered : nullptr, Placing::CreateOnly);
    if (!placed) return failed(placed.error().message);
    if (placed->placed == Placed::Written) return wrote(*placed);
    if (late) return held_too_long();
    return Next::Again;
  }

  // A name that is not a regular file. A folder is the user's: left alone.
  // A pipe, a socket, a device or a link is set aside once, and the file
  // written in its place.
  Next replace_other_kind(bool late) {
    struct stat seen {};
    if (::lstat(path_.c_str(), &seen) != 0) {
      if (errno == ENOENT && !late) return Next::Again;  // gone since
      return left("cannot be looked at (" + std::string(std::strerror(errno)) + ")");
    }
    if (S_ISREG(seen.st_mode)) {  // a file by now
      if (late) return held_too_long();
      return Next::Again;
    }
    if (S_ISDIR(seen.st_mode)) return left("is a folder, not a file");
    if (set_aside_once_) return left("is " + kind_of(seen.st_mode) + ", not a file");
    std::string why;
    const Aside aside = set_aside(path_, topic_key_, seen, why);
    if (aside == Aside::Kept) {
      return left("is " + kind_of(seen.st_mode) + ", not a file, and cannot be set aside (" + why + ")");
    }
    set_aside_once_ = aside == Aside::Done;
    if (late) return held_too_long();
    return Next::Again;
  }

  // Merges this run's rows with what the file open as `fd` holds, read
  // under the lock: what every writer before this one left. Written only
  // when the merge differs from it.
  void merge_with(int fd) {
    if (seen_ && still_as_seen(fd) && add_later_part()) return;
    CacheRead now = read_open_file(fd, path_, nullptr, check_, grid_);
    // A file that does not read is never replaced: its rows are not known.
    if (now.status == CacheRead::Status::Failed) {
      left("cannot be read (its " + now.step + " failed: " + now.reason + ")");
      return;
    }
    CacheContent disk;
    if (now.status == CacheRead::Status::Ok) {
      disk = CacheContent{std::move(now.rows), now.earliest, now.empty_from, std::move(now.covered)};
    }
    const CacheContent merged = merge_cache_content(ours_, disk);
    if (merged.rows.empty()) return;
    Coverage held = disk.covered.value_or(Coverage{});
    held.tidy();
    // The file's form, its flag and spans as they are.
    const bool head_same = now.status == CacheRead::Status::Ok && now.damaged == 0 && !now.unchecked &&
                           now.part_fault.empty() && merged.earliest == disk.earliest &&
                           (!merged.earliest || merged.empty_from == disk.empty_from) &&
                           merged.covered.has_value() == disk.covered.has_value() &&
                           (!merged.covered || *merged.covered == held);
    if (head_same && merged.rows == disk.rows) return;  // nothing new: the file stays as it is
    if (head_same && now.as_written && now.parts < cache_internal::kMaxParts && add_part(merged, disk, now.parts)) {
      return;
    }
    if (const auto spans = cache_internal::series_part_spans(now, disk, merged);
        spans && add_part(merged, disk, now.parts, &*spans)) {
      return;
    }
    auto written = write_file(path_, merged.rows, merged.earliest, merged.empty_from,
                              merged.covered ? &*merged.covered : nullptr, Placing::Replace, remove_parts);
    if (!written) {
      failed(written.error().message);
      return;
    }
    wrote(*written);
  }

  // Whether the file open as `fd` and its parts are as this run's reading
  // saw them: none written or removed since.
  bool still_as_seen(int fd) const {
    if (identity_of(fd) != seen_->file || cache_internal::parts_there(path_) != seen_->parts) return false;
    return seen_->parts == 0 || identity_of(cache_internal::part_path(path_, seen_->parts)) == seen_->last_part;
  }

  // Of this run's rows, where they are the file's (numbered below
  // `vouched_below_`) and rows after its last, those written as its next
  // part (or nothing, when there are none): whether that was done (else
  // the file is merged with as it is read now).
  bool add_later_part() {
    if (ours_.covered || ours_.earliest) return false;
    const auto& ids = ours_.rows.ids();
    std::size_t k = 0;
    while (k < ids.size() && ids[k] < vouched_below_) ++k;
    for (std::size_t i = k; i < ids.size(); ++i) {
      const rows::RowView v = ours_.rows.view(i);
      auto s = row_start_time(v);
      auto e = row_end_time(v);
      if (!s || !e || *s <= seen_->last_start || *e <= seen_->last_end) return false;
    }
    if (k == ids.size()) return true;  // nothing new
    const RowList later(ours_.rows.store(),
                        std::vector<std::uint32_t>(ids.begin() + static_cast<std::ptrdiff_t>(k), ids.end()));
    return place_part(later, seen_->parts + 1);
  }

  // Writes `later` as part `n` of the file, with the spans it adds to the
  // file's (of a data series), when given; false when another writer's
  // part came first.
  bool place_part(const RowList& later, std::size_t n, const Coverage* spans = nullptr) {
    const std::string part = cache_internal::part_path(path_, n);
    auto placed = write_file(part, later, false, kSeriesFirstRow, spans, Placing::CreateOnly);
    if (!placed) {
      failed(placed.error().message);
      return true;
    }
    if (placed->placed == Placed::NameTaken) return false;
    if (placed->unflushed) {
      wrote(*placed);
      return true;
    }
    LX_INFO(kTarget, "Added " + std::to_string(later.size()) + " rows to the cache file " + path_ + " of " + topic_ +
                         " as its part " + part);
    return true;
  }

  // The rows of `merged` after those of `disk` (the file's rows as they
  // are, with `parts` parts), written as its next part when `merged` holds
  // the file's rows first: whether that was done (else the file is written
  // whole). A part another writer made first is no part of this file's.
  // `spans`: those the part adds to the file's.
  bool add_part(const CacheContent& merged, const CacheContent& disk, std::size_t parts,
                const Coverage* spans = nullptr) {
    const auto& ids = merged.rows.ids();
    const std::size_t held = disk.rows.size();
    if (ids.size() <= held) return false;
    // Of rows alike this run's are merged in: the file's are compared as rows.
    for (std::size_t i = 0; i < held; ++i) {
      if (ids[i] != disk.rows.ids()[i] || merged.rows.store() != disk.rows.store()) {
        if (!(merged.rows.view(i) == disk.rows.view(i))) return false;
      }
    }
    const RowList later(merged.rows.store(),
                        std::vector<std::uint32_t>(ids.begin() + static_cast<std::ptrdiff_t>(held), ids.end()));
    return place_part(later, parts + 1, spans);
  }

  Next failed(const std::string& message) const {
    LX_ERROR(kTarget, "Failed to write cache file " + path_ + " of " + topic_ + ": " + message +
                          "; the file is left as it was");
    return Next::Done;
  }
  Next wrote(const Placement& placed) const {
    if (!placed.unflushed) {
      LX_INFO(kTarget, "Wrote the cache file " + path_ + " of " + topic_);
      return Next::Done;
    }
    LX_WARN(kTarget, "The cache file " + path_ + " of " + topic_ + " was written whole, but its folder could not be "
                         "flushed to the disk (" + placed.unflushed.message() + "): a power loss may yet undo the "
                         "write");
    return Next::Done;
  }
  // The file is left as it is: told once, why.
  Next left(const std::string& why) const {
    LX_WARN(kTarget, "The cache file " + path_ + " of " + topic_ + " " + why +
                         "; it is left as it was, without the rows this run fetched");
    return Next::Done;
  }
  Next held_too_long() const {
    return left("was held by another writer for longer than " + lx_core::utils::time::seconds_text(lock_wait_));
  }

  const std::string path_;
  const std::string_view topic_key_;
  const std::string topic_;
  CacheContent ours_;
  const CachedRowCheck check_;
  const std::int64_t grid_;
  const std::chrono::milliseconds lock_wait_;
  const std::uint32_t vouched_below_;
  const std::optional<CacheSeen> seen_;
  std::chrono::steady_clock::time_point deadline_;
  bool set_aside_once_ = false;
};

}  // namespace

void write_cache_file(const std::string& directory, std::string_view topic_key, const std::string& file_name,
                      const RowList& rows, bool earliest, std::int64_t empty_from, const Coverage* covered,
                      std::chrono::milliseconds lock_wait, std::uint32_t vouched_below, const CacheSeen* seen,
                      bool judged) {
  CacheContent ours{rows, earliest, empty_from, covered ? std::optional<Coverage>(*covered) : std::nullopt};
  CacheWrite(cache_file_path(directory, file_name), topic_key, std::move(ours), lock_wait, vouched_below, seen, judged)
      .run();
}

std::size_t remove_left_temporaries(const std::string& directory) {
  const std::string folder = directory.empty() ? std::string(".") : directory;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return 0;
  std::size_t removed = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!is_cache_temporary(name)) continue;
    const std::string path = cache_file_path(directory, name);
    // Held by a live writer (or where no lock can be had), or not a file:
    // kept. Taken: its writer is gone, and no writer takes a file a cleaner
    // holds (see Temporary).
    files::PathLock lock = files::PathLock::take(path, O_RDONLY);
    if (lock.held() && lock.remove()) {
      ++removed;
      LX_INFO(kTarget, "Removed " + path + ", a cache file a writer that stopped left half written");
    }
  }
  return removed;
}

lx_core::Res<void> make_cache_directory(const std::string& directory) {
  if (directory.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return lx_core::fail("The cache folder " + directory + " cannot be made: " + ec.message());
  // What is there now: the error of its stat, or not a folder.
  const bool folder = std::filesystem::is_directory(directory, ec);
  if (ec) return lx_core::fail("The cache folder " + directory + " cannot be looked at after it was made: " + ec.message());
  if (!folder) {
    return lx_core::fail("The cache folder " + directory + " cannot be made: " +
                         std::make_error_code(std::errc::not_a_directory).message());
  }
  return {};
}

}  // namespace orvane::runtime
