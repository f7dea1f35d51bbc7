#pragma once
// Rows of a series and the backtest cache files that hold them between runs.
//
// A cache file holds the rows of one topic as one compact JSON array of
// objects whose members are all strings, sorted by "end_time" with one row
// per start time (rows of one end time and other starts are all the
// series' own), and only rows its reader keeps (see read_cache_file). Its
// name is "." + the topic's file form + "@" + the tag of the data service
// that filled it + ".json" inside
// the configured cache directory: a run reads only files of its own data
// service, and files of several services lie side by side (names without a
// tag, written before files knew their source, are never read). The first
// row may carry the member "is_earliest": "true", meaning the series has no
// rows before it, or "is_earliest": "<ms>", meaning no row of the series
// starts from <ms> up to the first row; the flag is taken off the rows when
// the file is read and put back when it is written.
//
// The file of a data series holds a JSON object instead: {"rows": [the
// rows], "windows": [[a, b], ...], "closed": [[x, y], ...], "asked":
// {"windows": [[a, b], ...], "latest": [[x, y], ...]}}, the spans the data
// service's answers held whole and the questions it answered (see
// Coverage; "asked" is left out when it holds none, and read as none when
// missing); a file without them (an array, as earlier versions wrote)
// covers nothing but its rows.
//
// A file may go on in parts beside it (".<n>" before ".json"), each of rows
// that come after those before it (and, of a data series, the spans they
// add): a write of later rows adds the next part rather than writing the
// file again (see cache_internal.hpp).

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lx_core/utils/error.hpp"
#include "orvane/runtime/backtest_data.hpp"
#include "orvane/runtime/row_order.hpp"

namespace orvane::runtime {

inline constexpr std::string_view kEarliestFlag = "is_earliest";
// A flag that reaches back to the series' first row: no row before it.
inline constexpr std::int64_t kSeriesFirstRow = std::numeric_limits<std::int64_t>::min();

// What a file of a data series is known to hold, as the data service
// answered it (times in ms). A series' rows need not follow its grid nor
// last its interval: no row tells what lies between two rows or after the
// last, only the spans asked for do.
struct Coverage {
  // Every row of the series that starts at or after `first` and ends by
  // `second` (what a window question answers).
  std::vector<std::pair<std::int64_t, std::int64_t>> windows;
  // Every row of the series that ends from `first` to `second` (what a
  // question for the latest rows by a time answers); `first` is
  // kSeriesFirstRow when the series has no earlier row.
  std::vector<std::pair<std::int64_t, std::int64_t>> closed;
  // Questions the data service answered, whose answers the spans above need
  // not hold whole (an answer its cap cut may miss a row across the cut): a
  // file serves one only when the same question is asked again, but for a
  // series whose rows all last its interval, whose questions answered whole
  // are spans it holds (see hold_asked_windows). `windows`:
  // questions for the rows that start at or after `first` and end by
  // `second`; `latest`: questions for the latest rows that end by `second`,
  // whose answer held every row that starts at or after `first`
  // (kSeriesFirstRow: every row) and ends by then.
  struct Asked {
    std::vector<std::pair<std::int64_t, std::int64_t>> windows;
    std::vector<std::pair<std::int64_t, std::int64_t>> latest;
    bool empty() const { return windows.empty() && latest.empty(); }
    friend bool operator==(const Asked&, const Asked&) = default;
  };
  Asked asked;
  // Whether the rows that start at or after `lo` and end by `hi` are all held
  // (by the spans: the questions asked serve only themselves).
  bool holds_window(std::int64_t lo, std::int64_t hi) const;
  // The spans and questions of `other` added to these.
  void add(const Coverage& other);
  // Spans joined where that stays true, and each span held in another
  // dropped; of the questions, each once, those the spans hold dropped, and
  // of those by one time the one whose answer holds the most.
  void tidy();
  friend bool operator==(const Coverage&, const Coverage&) = default;
};

// Stable sort by end time. Every key is read before anything moves; a
// malformed row fails the sort and leaves the rows as they were.
lx_core::Res<void> sort_by_end_time(datasource::Rows& rows);
lx_core::Res<void> sort_by_end_time(std::vector<TaggedRow>& rows);
lx_core::Res<void> sort_by_end_time(TaggedRows& rows);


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

// A file as the system tells it apart: a file and its parts are never
// changed in place (each is written whole and given its name), so one
// still so is the one that was read.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// What a reading saw of a sound candle file read to its last part: under
// the lock of a write, a file and parts still so hold what it read, ending
// with the row of `last_start` and `last_end` (see write_cache_file).
struct CacheSeen {
  FileIdentity file;
  std::size_t parts = 0;
  FileIdentity last_part;  // of part `parts`, when there is one
  std::int64_t last_start = 0;
  std::uint64_t last_end = 0;
};

// Outcome of reading a cache file.
struct CacheRead {
  // Failed: the file is there but the system refused a call on it (its
  // open, stat or read: `step`), for `reason`.
  enum class Status { Missing, Unusable, Failed, Empty, Ok };
  Status status = Status::Missing;
  RowList rows;           // Ok: sorted by end time, one row per start time, no flag
  bool earliest = false;  // Ok: the first row carried the flag
  // Ok and earliest: from when no row starts up to the first row (the flag's
  // text read as ms; kSeriesFirstRow for "true" or any other text).
  std::int64_t empty_from = kSeriesFirstRow;
  // Ok: the spans of a file written as an object; nothing for an array.
  std::optional<Coverage> covered;
  std::string reason;     // Missing / Unusable / Failed: why
  std::string step;       // Failed: "open", "stat" or "read"
  // Ok / Empty: the rows left out as damaged, and why the first of them in
  // the file was (a row without a decimal "start_time" or "end_time", one the
  // check refuses, or "2 rows start at <time>" / "2 rows end at <time>").
  std::size_t damaged = 0;
  std::string first_damage;
  // Ok / Empty: the file carries no checksums (an earlier form), and its
  // rows were checked as rows alone.
  bool unchecked = false;
  // Ok: the parts read after the file (see cache_internal.hpp), and why the
  // one after them was not (it does not read, carries no checksums, spans
  // after a file without them, or its rows do not all come after those
  // before it); empty when there is none after them.
  std::size_t parts = 0;
  std::string part_fault;
  // Ok: every row of the file and its parts was kept, in their order, and
  // all carry checksums: a write of later rows alone can add a part.
  bool as_written = false;
  // Ok, of a candle file (no spans) whose rows were all kept in their order,
  // read up to its last part: what the reading saw.
  std::optional<CacheSeen> seen;
};

// Reads and checks a cache file: a JSON array of rows, each with a decimal
// "start_time" and "end_time", or the object form above. Never fails and
// never waits: a name that is not there, or is not a regular file (a
// folder, a pipe, a link: reason "not a regular file"), is Missing; one the
// system does not open, stat or read (EIO, EMFILE, EACCES) is Failed; a file
// that does not parse as either form (or whose spans end before they
// start) is Unusable; the rows of a stretch whose checksum does not match
// (see above) are left out and counted as damaged; a row
// whose times do not read, or that `check` refuses, is left out and counted
// as damaged, and so is every row that shares its start time or its end
// time with another (which of them is the series' own cannot be told); a
// file of damaged rows only is Empty. Rows out of order are put in order.
// A row of a stretch whose checksum holds is as its writer checked it: only
// its times are read (`check` and the grid below judge the rows of a file
// without checksums).
// Checked as candles with a `candle_grid` (the bar in ms of a topic whose
// candles start on a grid; 0 for none), a row that starts off the grid or
// does not last one bar is damaged too.
// The rows are read straight into `store` (a new one when none is given).
// With `ends`, only the rows that end within it (ms, both ends held) are
// wanted: parts whose rows all end outside it are not read, and the rows
// of what is read that end outside it are left out (not as damage; the
// flag goes with the first row).
struct EndRange {
  std::int64_t from = 0;
  std::int64_t to = 0;
};
CacheRead read_cache_file(const std::string& path, std::shared_ptr<rows::RowStore> store = nullptr,
                          CachedRowCheck check = CachedRowCheck::Any, std::int64_t candle_grid = 0,
                          std::optional<EndRange> ends = std::nullopt);

// Writes `rows` as a file's JSON object, with their checksums (and the
// spans of `covered`, when given), to a
// temporary file beside `path`, named `path` + ".tmp-<pid>-<n>", flushes it
// to the disk, then renames it over `path` and syncs the folder, so a
// reader never sees a half-written file. The writer holds a lock on the temporary file (flock)
// from before the file has its name (where the file system cannot make a
// file without a name, from right after) until it is renamed: a temporary
// file nobody holds the lock of was left by a writer that died (see
// remove_left_temporaries). `earliest` puts the flag into the first row, its
// text "true" for `empty_from` = kSeriesFirstRow, else the time. Fails with
// the system's text; a folder that cannot be flushed once the file has its
// name is no failure: the file is there, written whole.
struct WriteFailure {
  std::string message;
};
lx_core::Result<void, WriteFailure> write_rows_file(const std::string& path, const RowList& rows, bool earliest,
                                                    std::int64_t empty_from = kSeriesFirstRow,
                                                    const Coverage* covered = nullptr);

// What a cache file holds, or is to hold.
struct CacheContent {
  RowList rows;  // sorted by end time
  bool earliest = false;
  std::int64_t empty_from = kSeriesFirstRow;
  std::optional<Coverage> covered;  // a data series' spans (the object form)
};

// What a file holds once a run that has `ours` writes it while it holds
// `disk`: the rows of both, one per start time (the one that ends first; of
// two alike, ours), sorted by end time; the spans of both (those of `ours`
// decide the form: none, an array); the earliest flag of the side whose
// first row is the first row of the whole, both sides' when both begin
// there, and none where a row of the whole starts before that first row.
// A row of either side whose times do not read is left out.
CacheContent merge_cache_content(const CacheContent& ours, const CacheContent& disk);

// How long a write waits for the lock of a cache file that another writer
// holds before it gives up (see write_cache_file).
inline constexpr std::chrono::milliseconds kCacheLockWait{30'000};

// Writes the cache file of one topic into `directory`, merged with what the
// file holds at that moment: other processes may have written it since this
// run read it. The write holds an exclusive lock (flock) on the file it
// replaces from before it reads it until the new one has its name (a writer
// that finds the file replaced while it waited takes the new one's lock);
// a topic without a file yet gets this run's rows unless another writer
// makes the file first, whose rows are then merged. The file and this run's
// rows are checked as candles (of the topic's grid) or, with `covered`, as
// a data series, as the set-up reads them: rows it would call damaged (a
// candle off its grid among them) are left out, so the next run reads the
// file whole. Written only when the merge differs from what the file holds.
// Never waits on a name that is not a regular file: a folder is left alone,
// and a pipe, socket, device or link is renamed aside once (to the path +
// ".set-aside-<n>", never over an earlier one) and the file written in its
// place. A file that does not open (too many open files, no permission), a
// name that cannot be set aside, or a lock not had within `lock_wait`
// leaves the file as it is, with one warning naming it. Failures are
// logged, never returned: a cache that cannot be written does not fail a
// backtest. Rows numbered below `vouched_below` in the store of `rows` are
// rows read from the cache, checked then: they are not checked again.
// With `seen` (what this run's reading of the file saw), a file and parts
// still as seen are not read again: when `rows` holds, besides rows
// numbered below `vouched_below` (the file's), only rows after its last,
// those are its next part. With `judged`, the other rows were judged as the
// reader judges them too (the set-up's played candles): none is judged again.
void write_cache_file(const std::string& directory, std::string_view topic_key, const std::string& file_name,
                      const RowList& rows, bool earliest, std::int64_t empty_from = kSeriesFirstRow,
                      const Coverage* covered = nullptr, std::chrono::milliseconds lock_wait = kCacheLockWait,
                      std::uint32_t vouched_below = 0, const CacheSeen* seen = nullptr, bool judged = false);

// The identity of the file open as `fd`, or at `path` (not through a
// link); nothing when the system does not tell it.
std::optional<FileIdentity> identity_of(int fd);
std::optional<FileIdentity> identity_of(const std::string& path);

// Removes the temporary files of cache files in `directory` (the name of a
// cache file, with its source's tag, + ".tmp-<pid>-<n>") that no writer holds
// the lock of: those a writer killed while writing left behind. The file another process is writing is kept,
// whatever its pid (a process of another pid namespace, or a pid used
// again). Returns how many it removed; nothing it cannot read fails.
std::size_t remove_left_temporaries(const std::string& directory);

// Makes the cache folder `directory` with its parents when it is missing
// (an empty one is the working directory). Fails with "The cache folder
// <directory> cannot be made: <the system's reason>", also when something
// other than a folder has its name.
lx_core::Res<void> make_cache_directory(const std::string& directory);

}  // namespace orvane::runtime
