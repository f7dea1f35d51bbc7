#pragma once
// Rows of a series and the backtest cache files that hold them between runs.
//
// A cache file holds the rows of one topic as one compact JSON array of
// objects whose members are all strings, sorted by "end_time" with one row
// per end time and one per start time. Its name is "." + the topic's file
// form + "@" + the tag of the data service that filled it + ".json" inside
// the configured cache directory: a run reads only files of its own data
// service, and files of several services lie side by side (names without a
// tag, written before files knew their source, are never read). The first
// row may carry the member "is_earliest": "true", meaning the series has no
// rows before it; the flag is taken off the rows when the file is read and
// put back when it is written.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lx_core/utils/error.hpp"
#include "orvane/runtime/backtest_data.hpp"

namespace orvane::runtime {

inline constexpr std::string_view kEarliestFlag = "is_earliest";

// "end_time" of a row as an unsigned decimal integer. Fails with "End time
// not present in data." or "Received NaN time in data".
lx_core::Res<std::uint64_t> row_end_time(const Row& row);
// "start_time" of a row as a signed decimal integer. Fails with "Start time
// not present in data." or "Received NaN time in data".
lx_core::Res<std::int64_t> row_start_time(const Row& row);
lx_core::Res<std::uint64_t> row_end_time(const RowView& row);
lx_core::Res<std::int64_t> row_start_time(const RowView& row);

// Stable sort by end time. Every key is read before anything moves; a
// malformed row fails the sort and leaves the rows as they were.
lx_core::Res<void> sort_by_end_time(Rows& rows);
lx_core::Res<void> sort_by_end_time(std::vector<TaggedRow>& rows);
lx_core::Res<void> sort_by_end_time(TaggedRows& rows);

// `first` followed by `second`, sorted by end time, keeping only the first
// row of each end time (so rows of `first` win over rows of `second`). The
// result lives in the store of `first` (rows of `second` held elsewhere are
// copied into it).
lx_core::Res<RowList> merge_rows(RowList first, RowList second);

// The data service a cache file belongs to. `address` is the service's base
// address reduced to scheme, host, port and path (scheme and host in lower
// case, no default port, no trailing '/'): its user name, password, query and
// fragment are left out, so no credential reaches a file name or a log.
// `tag` is the first 16 hexadecimal digits of the SHA-512 of `address`.
struct CacheSource {
  std::string address;
  std::string tag;
};
// Nothing when `address` is not an absolute address with a host.
std::optional<CacheSource> cache_source(std::string_view address);

// "." + file form of the topic key + "@" + `source_tag` + ".json"; nothing
// when that name would hold a NUL or another control character.
std::optional<std::string> cache_file_name(std::string_view topic_key, std::string_view source_tag);

// Path of a cache file: `directory` + "/" + `file_name`; an empty directory
// is the working directory (never the root).
std::string cache_file_path(const std::string& directory, const std::string& file_name);

// What the rows of a cache file must be to be kept: rows of any kind, candles
// (see candle_fault) or rows of a data series (see series_fault).
enum class CachedRowCheck { Any, Candle, Series };

// Outcome of reading a cache file.
struct CacheRead {
  enum class Status { Missing, Unusable, Empty, Ok };
  Status status = Status::Missing;
  RowList rows;           // Ok: sorted by end time, one row per end time, no flag
  bool earliest = false;  // Ok: the first row carried the flag
  std::string reason;     // Missing / Unusable: why
  // Ok / Empty: the rows left out as damaged, and why the first of them in
  // the file was (a row without a decimal "start_time" or "end_time", one the
  // check refuses, or "2 rows start at <time>" / "2 rows end at <time>").
  std::size_t damaged = 0;
  std::string first_damage;
};

// Reads and checks a cache file: a JSON array of rows, each with a decimal
// "start_time" and "end_time". Never fails: a file that does not open is
// Missing, one that does not parse as such an array is Unusable; a row
// whose times do not read, or that `check` refuses, is left out and counted
// as damaged, and so is every row that shares its start time or its end
// time with another (which of them is the series' own cannot be told); a
// file of damaged rows only is Empty. Rows out of order are put in order.
// Checked as candles with a `candle_grid` (the bar in ms of a topic whose
// candles start on a grid; 0 for none), a row that starts off the grid or
// does not last one bar is damaged too.
// The rows are read straight into `store` (a new one when none is given).
CacheRead read_cache_file(const std::string& path, std::shared_ptr<RowStore> store = nullptr,
                          CachedRowCheck check = CachedRowCheck::Any, std::int64_t candle_grid = 0);

// Writes `rows` as the JSON array to a temporary file beside `path`, then
// renames it over `path`, so a reader never sees a half-written file.
// `earliest` puts the flag into the first row. Fails with the system's text.
struct WriteFailure {
  std::string message;
};
lx_core::Result<void, WriteFailure> write_rows_file(const std::string& path, const RowList& rows, bool earliest);

// Writes the cache file of one topic into `directory`. Failures are logged,
// never returned: a cache that cannot be written does not fail a backtest.
void write_cache_file(const std::string& directory, std::string_view topic_key, const std::string& file_name,
                      const RowList& rows, bool earliest);

// Makes the cache folder `directory` with its parents when it is missing
// (an empty one is the working directory). Fails with "The cache folder
// <directory> cannot be made: <the system's reason>", also when something
// other than a folder has its name.
lx_core::Res<void> make_cache_directory(const std::string& directory);

}  // namespace orvane::runtime
