/*
 * Turns cached series rows into JSON files and back, with end time as both the sort key and the
 * identity of a row. Reading parses the text, takes the flag off, checks the start times and then
 * runs the rows through the same merge that joins two row sets, so both paths order and
 * deduplicate alike. Writing goes to a temporary file that is renamed into place, and a missing
 * target directory diverts the write to the working directory. Failures travel as results or as a
 * status until the outermost write, which logs them.
 */
#include "orvane/runtime/cache_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numeric>
#include <sstream>
#include <utility>

#include "lx_core/log/log.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/serde/write.hpp"
#include "orvane/datasource/topic.hpp"

namespace orvane::runtime {
namespace {

constexpr std::string_view kTarget = "orvane::runtime";

// The whole text must be one number that fits Int: "12a" stops before the end, "" has no digits,
// and "-5" is refused for the unsigned end time but accepted for the signed start time.
template <class Int>
lx_core::Res<Int> read_time(const Row& row, const char* field, const char* missing) {
  auto it = row.find(field);
  if (it == row.end()) return lx_core::err(lx_core::Error(missing));
  const std::string& text = it->second;
  Int value{};
  const char* first = text.data();
  const char* last = first + text.size();
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (text.empty() || ec != std::errc() || ptr != last) return lx_core::err(lx_core::Error("Received NaN time in data"));
  return value;
}

// Stable sort of `items` by the end time of the row that `row_of` gives.
template <class T, class RowOf>
lx_core::Res<void> sort_items(std::vector<T>& items, RowOf row_of) {
  // Each key is paired with its row's position, so rows are moved once, after the order is known,
  // and a failed read returns before any has moved.
  std::vector<std::pair<std::uint64_t, std::size_t>> keys;
  keys.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto end = row_end_time(row_of(items[i]));
    if (!end) return lx_core::err(std::move(end).error());
    keys.emplace_back(*end, i);
  }
  // Pairs compare by time, then position. Positions grow, so equal end times still count as sorted
  // and ordered input is left untouched.
  if (std::is_sorted(keys.begin(), keys.end())) return {};
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (const auto& k : keys) sorted.push_back(std::move(items[k.second]));
  items = std::move(sorted);
  return {};
}

bool has_control_char(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// "a/b.json" gives "a", and a bare "b.json" gives "." so that the later stat looks at the working
// directory.
std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

lx_core::Res<std::uint64_t> row_end_time(const Row& row) {
  return read_time<std::uint64_t>(row, "end_time", "End time not present in data.");
}

lx_core::Res<std::int64_t> row_start_time(const Row& row) {
  return read_time<std::int64_t>(row, "start_time", "Start time not present in data.");
}

lx_core::Res<void> sort_by_end_time(Rows& rows) {
  return sort_items(rows, [](const Row& r) -> const Row& { return r; });
}

lx_core::Res<void> sort_by_end_time(std::vector<TaggedRow>& rows) {
  return sort_items(rows, [](const TaggedRow& r) -> const Row& { return r.row; });
}

lx_core::Res<Rows> merge_rows(Rows first, Rows second) {
  // Rows of `first` must go in front: the stable sort keeps them ahead on equal end times, and the
  // loop below keeps the earliest it meets. With ends 10, 20 in `first` and 20, 30 in `second`,
  // the result is 10, 20 from `first`, and 30.
  first.insert(first.end(), std::make_move_iterator(second.begin()), std::make_move_iterator(second.end()));
  auto sorted = sort_by_end_time(first);
  if (!sorted) return lx_core::err(std::move(sorted).error());
  Rows out;
  out.reserve(first.size());
  // Unset until a row is kept, so a first end time of 0 isn't taken for a duplicate.
  std::optional<std::uint64_t> last_end;
  for (auto& row : first) {
    const std::uint64_t end = *row_end_time(row);  // every key was read by the sort
    if (last_end && *last_end == end) continue;
    last_end = end;
    out.push_back(std::move(row));
  }
  return out;
}

std::optional<std::string> cache_file_name(std::string_view topic_key) {
  std::string name = "." + datasource::DatasourceTopicHijacker::create_file_topic(topic_key) + ".json";
  // The finished name is checked, so a control character from the topic key is caught in whatever
  // form it reaches the file name.
  if (has_control_char(name)) return std::nullopt;
  return name;
}

CacheRead read_cache_file(const std::string& path) {
  CacheRead out;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    out.status = CacheRead::Status::Missing;
    out.reason = std::strerror(errno);
    return out;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto rows = lx_core::serde::from_str<Rows>(text);
  if (!rows) {
    out.status = CacheRead::Status::Unusable;
    out.reason = rows.error().to_string();
    return out;
  }
  if (rows->empty()) {
    out.status = CacheRead::Status::Empty;
    return out;
  }
  // Looked up before the merge, because sorting may put another row in front. The member's
  // presence counts, whatever its value.
  out.earliest = rows->front().contains(std::string(kEarliestFlag));
  for (auto& row : *rows) row.erase(std::string(kEarliestFlag));
  // The merge reads end times only, so a bad start time has to be caught here. One such row makes
  // the whole file Unusable.
  for (const auto& row : *rows) {
    auto start = row_start_time(row);
    if (!start) {
      out.status = CacheRead::Status::Unusable;
      out.reason = start.error().to_string();
      return out;
    }
  }
  // Merging with nothing sorts the rows and drops repeated end times.
  auto merged = merge_rows(std::move(*rows), {});
  if (!merged) {
    out.status = CacheRead::Status::Unusable;
    out.reason = merged.error().to_string();
    return out;
  }
  out.status = CacheRead::Status::Ok;
  out.rows = std::move(*merged);
  return out;
}

lx_core::Result<void, WriteFailure> write_rows_file(const std::string& path, const Rows& rows, bool earliest) {
  std::string text;
  if (earliest && !rows.empty()) {
    // The flag goes into a copy, so the caller's rows stay without it. With no rows there is
    // nothing to carry it, and "earliest" is not recorded.
    Rows copy = rows;
    copy.front()[std::string(kEarliestFlag)] = "true";
    text = lx_core::serde::to_json(copy);
  } else {
    text = lx_core::serde::to_json(rows);
  }

  static std::atomic<unsigned> counter{0};
  // The process id and counter keep concurrent writers apart, and O_EXCL refuses a name that
  // already exists. Staying beside `path` keeps the rename within one directory.
  const std::string temp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int e = errno;
    struct stat st {};
    // ENOENT alone doesn't settle the cause, so the directory itself is checked; the caller's
    // fallback depends on this answer.
    const bool missing_dir = e == ENOENT && ::stat(directory_of(path).c_str(), &st) != 0;
    return lx_core::err(WriteFailure{std::string(std::strerror(e)) + " (" + temp + ")", missing_dir});
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close and unlink may overwrite errno.
      const int e = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return lx_core::err(WriteFailure{std::string(std::strerror(e)) + " (" + temp + ")", false});
    }
    // A write may take only part of the text, so the next one resumes after the bytes already
    // accepted.
    done += static_cast<std::size_t>(n);
  }
  // The rename runs only if close succeeded, as close can still report a write error. On either
  // failure the old file at `path` stays.
  if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return lx_core::err(WriteFailure{std::string(std::strerror(e)) + " (" + path + ")", false});
  }
  return {};
}

void write_cache_file(const std::string& directory, std::string_view topic_key, const std::string& file_name,
                      const Rows& rows, bool earliest) {
  auto written = write_rows_file(directory + "/" + file_name, rows, earliest);
  if (written) {
    LX_INFO(kTarget, "Writing to file `." + std::string(topic_key) + ".json` at " + directory);
    return;
  }
  // Only a missing directory leads to the fallback; other errors, such as a full disk, are logged
  // and end the attempt.
  if (!written.error().missing_directory) {
    LX_ERROR(kTarget, "Failed to write cache file " + file_name + " at " + directory + ": " + written.error().message);
    return;
  }
  LX_WARN(kTarget, "Failed to create file at " + directory + ". Appending cache at working directory");
  auto fallback = write_rows_file("./" + file_name, rows, earliest);
  if (!fallback) {
    LX_ERROR(kTarget, "Failed to write cache file " + file_name + " at the working directory: " +
                          fallback.error().message);
  }
}

}  // namespace orvane::runtime
