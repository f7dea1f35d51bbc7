#pragma once
// What the sources of the backtest cache (see cache_files.hpp) share: the
// reader of a file open already, the rows a reader keeps, and the text a
// file is written as.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "orvane/runtime/backtest/cache_files.hpp"

namespace orvane::runtime::cache_internal {

inline constexpr std::string_view kTarget = "orvane::runtime";

// A file carries a checksum (CRC-32C, as eight hexadecimal digits) of each
// stretch of kSumRows rows in its member "sums": of the text from the end
// of the stretch before (the first: from the file's first byte) to the end
// of the stretch's last row.
inline constexpr std::size_t kSumRows = 1000;
inline constexpr std::string_view kSumsMember = "sums";

// A file's rows may go on in parts: files beside it named as it is with
// ".<n>" before ".json" (n = 1, 2, ...), each the object form of rows that
// all come after those before it, with checksums of its own (and, of a
// data series, the spans they add: see cache_parts.hpp). A write that
// brings only later rows adds the next part; any other writes the file
// whole, without parts. A file goes on in at most kMaxParts parts.
inline constexpr std::size_t kMaxParts = 64;

// The path of part `n` of the cache file at `path`.
std::string part_path(const std::string& path, std::size_t n);

// The parts that follow the file at `path` as regular files, however many
// there are (up to a limit well past kMaxParts).
std::size_t parts_there(const std::string& path);

// A stretch of rows with one checksum: its first row's place among the
// rows read (of a file and its parts), and whether its checksum failed.
struct Stretch {
  std::size_t first = 0;
  bool failed = false;
};

// `items` in the order of the positions `order` gives.
template <class T>
void permute(std::vector<T>& items, const std::vector<std::size_t>& order) {
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (auto i : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

// What the regular file open as `fd`, at `path`, holds with its parts (see
// read_cache_file).
CacheRead read_open_file(int fd, const std::string& path, std::shared_ptr<rows::RowStore> store, CachedRowCheck check,
                         std::int64_t candle_grid, std::optional<EndRange> ends = std::nullopt);

// The rows `ids` (a file's, as read into `store`) that can be played,
// each without the earliest flag, in play order: those of a stretch marked
// failed in `stretches` (its checksum does not match), those `check`
// refuses and those that share a start time with another are counted in
// `out` as damaged, the first of them in the file told, and `out.earliest`
// is dropped where the first of the series is left out (see
// read_cache_file). With `stretches` (a file that carries checksums) a row
// of a stretch whose checksum holds is not checked: only its times are
// read. `out.as_written` tells whether every row was kept in its place.
std::vector<std::uint32_t> playable_rows(std::vector<std::uint32_t> ids, rows::RowStore& store, CachedRowCheck check,
                                         std::int64_t candle_grid, CacheRead& out,
                                         const std::vector<Stretch>& stretches = {});

// The rows of `content` the reader of its file keeps (see read_cache_file),
// checked as `check` with the grid `grid`: a row it would leave out as
// damaged is never written; rows numbered below `vouched_below` (read from
// files whose checks or checksums held) are not checked again. A candle
// off its grid (or not one interval long) is one the set-up does not play
// either; the file's flag stays with
// its first row kept. Of any other row left out, one before the first kept
// row takes the flag with it (the file no longer shows where the series
// begins), and one of a data series the spans its rows were answered in
// (they no longer tell what the file holds).
void keep_readable_rows(CacheContent& content, CachedRowCheck check, std::int64_t grid,
                        std::string_view topic_key, std::uint32_t vouched_below = 0);

// Writes the text of a cache file (see write_rows_file) to `fd` as it is
// made, a block at a time; the error of the write that failed.
std::error_code write_text(int fd, const RowList& rows, bool earliest, std::int64_t empty_from,
                           const Coverage* covered);

}  // namespace orvane::runtime::cache_internal
