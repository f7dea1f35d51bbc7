#include "orvane/runtime/backtest/cache_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>
#include <numeric>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/url/parse.hpp>

#include "lx_core/log/log.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/serde/write.hpp"
#include "lx_core/utils/files.hpp"
#include "lx_core/utils/time.hpp"
#include "lx_exchanges/common/signing.hpp"
#include "orvane/datasource/topic.hpp"
#include "orvane/runtime/candle_check.hpp"
#include "orvane/runtime/row_order.hpp"

namespace orvane::runtime {
namespace {

namespace files = lx_core::utils::files;

constexpr std::string_view kTarget = "orvane::runtime";
// Why a name holds no rows when it is not a regular file.
constexpr std::string_view kNotAFile = "not a regular file";

// The order that sorts `n` items stably by the end time `end_of(i)` gives;
// nothing when they are in order already.
template <class EndOf>
lx_core::Res<std::optional<std::vector<std::size_t>>> end_time_order(std::size_t n, EndOf end_of) {
  std::vector<std::pair<std::uint64_t, std::size_t>> keys;
  keys.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto end = end_of(i);
    if (!end) return lx_core::err(std::move(end).error());
    keys.emplace_back(*end, i);
  }
  if (std::is_sorted(keys.begin(), keys.end())) return std::optional<std::vector<std::size_t>>{};
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::size_t> order;
  order.reserve(n);
  for (const auto& k : keys) order.push_back(k.second);
  return std::optional<std::vector<std::size_t>>(std::move(order));
}

template <class T>
void permute(std::vector<T>& items, const std::vector<std::size_t>& order) {
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (auto i : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

// Stable sort of `items` by the end time of the row that `row_of` gives.
template <class T, class RowOf>
lx_core::Res<void> sort_items(std::vector<T>& items, RowOf row_of) {
  auto order = end_time_order(items.size(), [&](std::size_t i) { return row_end_time(row_of(items[i])); });
  if (!order) return lx_core::err(std::move(order).error());
  if (*order) permute(items, **order);
  return {};
}

bool has_control_char(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

}  // namespace

lx_core::Res<void> sort_by_end_time(datasource::Rows& rows) {
  return sort_items(rows, [](const datasource::Row& r) -> const datasource::Row& { return r; });
}

lx_core::Res<void> sort_by_end_time(std::vector<TaggedRow>& rows) {
  return sort_items(rows, [](const TaggedRow& r) -> const datasource::Row& { return r.row; });
}

lx_core::Res<void> sort_by_end_time(TaggedRows& rows) {
  auto order = end_time_order(rows.size(), [&](std::size_t i) { return row_end_time(rows.view(i)); });
  if (!order) return lx_core::err(std::move(order).error());
  if (*order) permute(rows.items(), **order);
  return {};
}

std::optional<CacheSource> cache_source(std::string_view address) {
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
  auto lower = [](std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
  };
  const std::string scheme = lower(parsed->scheme());
  std::string text = scheme + "://" + lower(parsed->encoded_host());
  const std::string_view port = parsed->port();
  const bool default_port = (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
  if (!port.empty() && !default_port) text += ":" + std::string(port);
  std::string_view path = parsed->encoded_path();
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  text += path;
  std::string tag = lx_exchanges::common::sha512_hex(text).substr(0, 16);
  return CacheSource{std::move(text), std::move(tag)};
}

std::optional<std::string> cache_file_name(std::string_view topic_key, std::string_view source_tag) {
  std::string name = "." + datasource::DatasourceTopicHijacker::create_file_topic(topic_key) + "@" +
                     std::string(source_tag) + ".json";
  if (has_control_char(name)) return std::nullopt;
  return name;
}

std::string cache_file_path(const std::string& directory, const std::string& file_name) {
  return (directory.empty() ? std::string(".") : directory) + "/" + file_name;
}

namespace {

// A file's text, mapped when it can be (pages already read are given back as
// the reader moves on), read into memory otherwise.
class FileText {
 public:
  ~FileText() {
    if (map_ != nullptr) ::munmap(map_, size_);
  }
  // Takes the text of the regular file open as `fd` (which stays open);
  // the error of a read that fails, and which call it was ("stat" or
  // "read") in `step`.
  std::error_code load(int fd, std::string* step = nullptr) {
    struct stat st {};
    if (step != nullptr) *step = "stat";
    if (::fstat(fd, &st) != 0) return {errno, std::generic_category()};
    if (step != nullptr) *step = "read";
    if (st.st_size > 0) {
      void* m = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (m != MAP_FAILED) {
        map_ = m;
        size_ = static_cast<std::size_t>(st.st_size);
        ::madvise(map_, size_, MADV_SEQUENTIAL);
        return {};
      }
    }
    return files::read_up_to(fd, 0, std::numeric_limits<std::size_t>::max(), owned_);
  }
  std::string_view text() const {
    return map_ != nullptr ? std::string_view(static_cast<const char*>(map_), size_) : std::string_view(owned_);
  }
  // Gives back the whole pages before `offset` (they are read again from the
  // file should they be needed).
  void release_before(std::size_t offset) {
    if (map_ == nullptr) return;
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t upto = offset / page * page;
    if (upto < released_ + kReleaseStep) return;
    ::madvise(static_cast<char*>(map_) + released_, upto - released_, MADV_DONTNEED);
    released_ = upto;
  }

 private:
  static constexpr std::size_t kReleaseStep = std::size_t{8} << 20;
  void* map_ = nullptr;
  std::size_t size_ = 0;
  std::size_t released_ = 0;
  std::string owned_;
};

// Row numbers of the file's rows, giving back the text behind the reader.
struct FileRowSink {
  using value_type = rows::StoredRow;
  std::vector<std::uint32_t> ids;
  FileText* file;
  const lx_core::serde::Reader* reader;
  void push_back(rows::StoredRow r) {
    ids.push_back(r.id);
    file->release_before(reader->index());
  }
};

// What a file holds: its rows (read into a store) and, for the object
// form, its spans.
struct FileContent {
  RowList rows;
  std::optional<Coverage> covered;
};

using lx_core::serde::Reader;

bool read_rows_array(Reader& r, FileRowSink& sink) {
  const int c = r.peek_ws();
  if (c == Reader::kEof) return r.fail_peek("EOF while parsing a value");
  if (c != '[') return r.peek_invalid_type("a sequence");
  return lx_core::serde::detail::read_sequence_elements(
      r, sink, [](Reader& rr, rows::StoredRow& v) { return lx_core::serde::read_value(rr, v); });
}

// A list of spans [first, second]; `open_start` admits null as the first
// (a span from the series' first row). A span that ends before it starts
// does not read.
bool read_spans(Reader& r, std::vector<std::pair<std::int64_t, std::int64_t>>& out, bool open_start) {
  std::vector<std::pair<std::optional<std::int64_t>, std::int64_t>> spans;
  if (!lx_core::serde::read_value(r, spans)) return false;
  for (const auto& [first, second] : spans) {
    if (!first && !open_start) return r.fail_custom("a window span without its start");
    const std::int64_t from = first.value_or(kSeriesFirstRow);
    if (from > second) return r.fail_custom("a span that ends before it starts");
    out.emplace_back(from, second);
  }
  return true;
}

// The questions asked: {"windows": [...], "latest": [...]}; other members
// are passed over.
bool read_asked(Reader& r, Coverage::Asked& asked) {
  return lx_core::serde::read_object(r, [&](const std::string& name, bool& taken) {
    if (name != "windows" && name != "latest") return true;
    taken = true;
    return name == "windows" ? read_spans(r, asked.windows, false) : read_spans(r, asked.latest, true);
  });
}

// The object form: {"rows": [...], "windows": [...], "closed": [...],
// "asked": {...}}; other members are passed over, "rows" is required.
bool read_rows_object(Reader& r, FileRowSink& sink, Coverage& covered) {
  bool rows = false;
  const bool ok = lx_core::serde::read_object(r, [&](const std::string& name, bool& taken) {
    if (name == "rows") {
      if (rows) return r.fail_custom("duplicate field `rows`");
      rows = taken = true;
      return read_rows_array(r, sink);
    }
    if (name == "windows" || name == "closed") {
      taken = true;
      return name == "windows" ? read_spans(r, covered.windows, false) : read_spans(r, covered.closed, true);
    }
    if (name == "asked") {
      taken = true;
      return read_asked(r, covered.asked);
    }
    return true;
  });
  if (!ok) return false;
  if (!rows) return r.fail_custom("missing field `rows`");
  return true;
}

// The rows of the file (a JSON array of rows, or the object form) into
// `store`.
lx_core::Result<FileContent, lx_core::serde::JsonError> read_file_rows(FileText& file,
                                                                       const std::shared_ptr<rows::RowStore>& store) {
  rows::StoreScope scope(store);
  Reader r(file.text());
  FileRowSink sink{{}, &file, &r};
  std::optional<Coverage> covered;
  bool ok = false;
  if (r.peek_ws() == '{') {
    covered.emplace();
    ok = read_rows_object(r, sink, *covered);
  } else {
    ok = read_rows_array(r, sink);
  }
  if (!ok || !r.end()) return lx_core::Err<lx_core::serde::JsonError>{r.take_error()};
  return FileContent{RowList(store, std::move(sink.ids)), std::move(covered)};
}

// `row` without the flag.
std::uint32_t without_flag(rows::RowStore& store, std::uint32_t id) {
  const rows::RowView v = store.view(id);
  for (std::size_t k = 0; k < v.size(); ++k) {
    if (v.name(k) != kEarliestFlag) store.field(v.name(k), v.value(k));
  }
  return store.commit();
}

}  // namespace

namespace {

// The times of a row that reads.
struct RowTimes {
  std::int64_t start = 0;
  std::uint64_t end = 0;
};

// A time of a row as UTC text, as the damage texts write it.
template <class Int>
std::string time_text(Int ms) {
  return datasource::candle_time_text(std::to_string(ms));
}

// Why a cached row cannot be played, its grid aside; nothing for a sound
// one, whose times are then in `times`.
std::optional<std::string> row_damage(const rows::RowView& row, CachedRowCheck check, RowTimes& times) {
  auto start = row_start_time(row);
  if (!start) return "a row without a readable start_time (" + start.error().to_string() + ")";
  auto end = row_end_time(row);
  if (!end) return "the row starting at " + datasource::candle_time_text(row.start_time()) + " has no readable end_time (" +
                   end.error().to_string() + ")";
  std::optional<CandleFault> fault;
  if (check == CachedRowCheck::Candle) fault = candle_fault(row);
  if (check == CachedRowCheck::Series) fault = series_fault(row.start_time(), row.end_time());
  if (fault) {
    const char* what = check == CachedRowCheck::Candle ? " is not a candle: " : " is not a row: ";
    return "the row starting at " + datasource::candle_time_text(row.start_time()) + what + fault->reason;
  }
  times = RowTimes{*start, *end};
  return std::nullopt;
}

// Why a candle of a topic with a grid (`grid` ms, 0 for none) is not played
// from a file: it must start on the grid and last one interval.
std::optional<std::string> grid_damage(const RowTimes& times, std::int64_t grid) {
  if (grid <= 0) return std::nullopt;
  if (!datasource::on_grid(times.start, grid)) return "the row starting at " + time_text(times.start) + " is off its interval's grid";
  // Times of any file: worked out wide enough never to overflow.
  __extension__ using Wide = __int128;
  if (static_cast<Wide>(times.end) != static_cast<Wide>(times.start) + grid)
    return "the row starting at " + time_text(times.start) + " ends at " + time_text(times.end) +
           ", not one interval after it starts";
  return std::nullopt;
}

// Why a cached row cannot be played (see row_damage and grid_damage).
std::optional<std::string> cached_row_damage(const rows::RowView& row, CachedRowCheck check, std::int64_t grid,
                                             RowTimes& times) {
  if (auto damage = row_damage(row, check, times)) return damage;
  if (check == CachedRowCheck::Candle) return grid_damage(times, grid);
  return std::nullopt;
}

// Rows that share a start time with another row of the file: the file holds
// one row per start, so which of them is the series' own cannot be told
// (rows of one end time and other starts are all the series' own). Marks them in `doubled` (by position in `times`) and returns the
// damage text of the one that comes first in the file; nothing when no row
// is doubled.
std::optional<std::string> doubled_rows(const std::vector<RowTimes>& times, std::vector<char>& doubled) {
  // A file of rows in order of their starts holds no such rows.
  bool ascending = true;
  for (std::size_t i = 1; i < times.size() && ascending; ++i) ascending = times[i - 1].start < times[i].start;
  if (ascending) return std::nullopt;
  doubled.assign(times.size(), 0);
  std::size_t first = times.size();
  std::string text;
  auto mark = [&](auto key_of, const char* verb) {
    std::vector<std::pair<decltype(key_of(times[0])), std::size_t>> keys;
    keys.reserve(times.size());
    for (std::size_t i = 0; i < times.size(); ++i) keys.emplace_back(key_of(times[i]), i);
    std::sort(keys.begin(), keys.end());
    for (std::size_t i = 0; i < keys.size();) {
      std::size_t j = i + 1;
      while (j < keys.size() && keys[j].first == keys[i].first) ++j;
      if (j - i > 1) {
        for (std::size_t k = i; k < j; ++k) doubled[keys[k].second] = 1;
        // Sorted by key then position: keys[i] is the first of them in the file.
        if (keys[i].second < first) {
          first = keys[i].second;
          text = std::to_string(j - i) + " rows " + verb + " at " + time_text(keys[i].first);
        }
      }
      i = j;
    }
  };
  mark([](const RowTimes& t) { return t.start; }, "start");
  if (first == times.size()) return std::nullopt;
  return text;
}

}  // namespace

namespace {

// What the regular file open as `fd` holds (see read_cache_file).
// The rows of a file that can be played: their numbers, their times and
// their places in the file.
struct SoundRows {
  std::vector<std::uint32_t> ids;
  std::vector<RowTimes> times;
  std::vector<std::uint32_t> positions;
  std::size_t first_damage_at = 0;  // the place of the first damaged row
};

// The rows of `rows` that can be played, each without the earliest flag;
// the damaged ones counted in `out`, the first of them told.
SoundRows sound_rows(const RowList& rows, rows::RowStore& store, CachedRowCheck check, std::int64_t candle_grid,
                     CacheRead& out) {
  SoundRows sound;
  sound.ids.reserve(rows.size());
  sound.times.reserve(rows.size());
  sound.positions.reserve(rows.size());
  const rows::RowLayout* seen = nullptr;  // rows of one layout in a row: looked at once
  bool flagged = false;
  for (std::size_t at = 0; at < rows.size(); ++at) {
    std::uint32_t id = rows.ids()[at];
    const rows::RowView v = store.view(id);
    if (&v.layout() != seen) {
      seen = &v.layout();
      flagged = v.find(kEarliestFlag).has_value();
    }
    if (flagged) id = without_flag(store, id);
    RowTimes t;
    if (auto damage = cached_row_damage(store.view(id), check, candle_grid, t)) {
      // Without its first row the file no longer shows where the series begins.
      if (sound.ids.empty()) out.earliest = false;
      if (out.damaged++ == 0) {
        out.first_damage = std::move(*damage);
        sound.first_damage_at = at;
      }
      continue;
    }
    sound.ids.push_back(id);
    sound.times.push_back(t);
    sound.positions.push_back(static_cast<std::uint32_t>(at));
  }
  return sound;
}

// Leaves out the rows that share a start time with another (see
// doubled_rows), counted in `out` as damaged.
void drop_doubled(SoundRows& sound, CacheRead& out) {
  auto& ids = sound.ids;
  auto& times = sound.times;
  std::vector<char> doubled;
  auto damage = doubled_rows(times, doubled);
  if (!damage) return;
  std::size_t kept = 0, first_doubled = times.size();
  std::uint64_t first_kept_end = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t first_doubled_end = std::numeric_limits<std::uint64_t>::max();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (doubled[i]) {
      first_doubled = std::min(first_doubled, i);
      first_doubled_end = std::min(first_doubled_end, times[i].end);
      continue;
    }
    first_kept_end = std::min(first_kept_end, times[i].end);
    ids[kept] = ids[i];
    times[kept] = times[i];
    ++kept;
  }
  if (out.damaged == 0 || sound.positions[first_doubled] < sound.first_damage_at) out.first_damage = std::move(*damage);
  out.damaged += ids.size() - kept;
  ids.resize(kept);
  times.resize(kept);
  // The first of the series left out: the flag no longer holds.
  if (first_doubled_end < first_kept_end) out.earliest = false;
}

// Puts the rows in play order. Each start time is the file's only one: the
// rows sorted by their end, then their start, are the rows in play order.
void put_in_play_order(SoundRows& sound) {
  const auto& times = sound.times;
  const auto before = [](const RowTimes& a, const RowTimes& b) { return std::tie(a.end, a.start) < std::tie(b.end, b.start); };
  bool sorted = true;
  for (std::size_t i = 1; i < times.size() && sorted; ++i) sorted = before(times[i - 1], times[i]);
  if (sorted) return;
  std::vector<std::size_t> order(sound.ids.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return before(times[a], times[b]); });
  permute(sound.ids, order);
}

CacheRead read_open_file(int fd, std::shared_ptr<rows::RowStore> store, CachedRowCheck check, std::int64_t candle_grid) {
  CacheRead out;
  FileText file;
  if (const auto failed = file.load(fd, &out.step)) {
    out.status = CacheRead::Status::Failed;
    out.reason = failed.message();
    return out;
  }
  out.step.clear();
  if (!store) store = std::make_shared<rows::RowStore>();
  auto content = read_file_rows(file, store);
  if (!content) {
    out.status = CacheRead::Status::Unusable;
    out.reason = content.error().to_string();
    return out;
  }
  const RowList& rows = content->rows;
  if (rows.empty()) {
    out.status = CacheRead::Status::Empty;
    return out;
  }
  if (const auto flag = rows.view(0).find(kEarliestFlag)) {
    out.earliest = true;
    auto from = read_signed_time(*flag);
    out.empty_from = from ? *from : kSeriesFirstRow;
  }
  SoundRows sound = sound_rows(rows, *store, check, candle_grid, out);
  drop_doubled(sound, out);
  if (sound.ids.empty()) {
    out.status = CacheRead::Status::Empty;
    return out;
  }
  put_in_play_order(sound);
  out.status = CacheRead::Status::Ok;
  out.rows = RowList(store, std::move(sound.ids));
  // Rows left out: the spans no longer tell what the file holds.
  if (out.damaged == 0) out.covered = std::move(content->covered);
  return out;
}

}  // namespace

CacheRead read_cache_file(const std::string& path, std::shared_ptr<rows::RowStore> store, CachedRowCheck check,
                          std::int64_t candle_grid) {
  // Opened without waiting, never through a link: a pipe in the file's
  // place is never waited on, and a name that is not a file holds no rows.
  const files::RegularFile opened = files::open_regular(path, O_RDONLY);
  CacheRead out;
  out.status = CacheRead::Status::Missing;
  if (opened.state == files::RegularFile::State::NotAFile) {
    out.reason = kNotAFile;
  } else if (opened.state == files::RegularFile::State::Missing) {
    out.reason = std::strerror(ENOENT);
  } else if (opened.state != files::RegularFile::State::Open) {
    out.status = CacheRead::Status::Failed;
    out.reason = opened.error.message();
    out.step = opened.step;
  } else {
    out = read_open_file(opened.fd, std::move(store), check, candle_grid);
    ::close(opened.fd);
  }
  return out;
}

namespace {

// A row as a JSON object; `flag` adds the earliest flag among its members,
// with the text `flag_text`.
void write_row(lx_core::serde::Writer& w, const rows::RowView& v, bool flag, std::string_view flag_text) {
  w.begin_object();
  bool first = true;
  auto member = [&](std::string_view name, std::string_view value) {
    if (!first) w.comma();
    first = false;
    w.string(name);
    w.raw(":");
    w.string(value);
  };
  for (std::size_t k = 0; k < v.size(); ++k) {
    if (flag && v.name(k) >= kEarliestFlag) {
      member(kEarliestFlag, flag_text);
      flag = false;
      if (v.name(k) == kEarliestFlag) continue;
    }
    member(v.name(k), v.value(k));
  }
  if (flag) member(kEarliestFlag, flag_text);
  w.end_object();
}

void write_spans(lx_core::serde::Writer& w, const std::vector<std::pair<std::int64_t, std::int64_t>>& spans) {
  w.raw("[");
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (i != 0) w.comma();
    const auto& [first, second] = spans[i];
    w.raw("[" + (first == kSeriesFirstRow ? std::string("null") : std::to_string(first)) + "," +
          std::to_string(second) + "]");
  }
  w.raw("]");
}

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
// source's 16 hexadecimal digits + ".json.tmp-" + digits + "-" + digits
// (no other program's file in a shared folder is taken for one).
bool is_cache_temporary(std::string_view name) {
  constexpr std::string_view kTail = ".json.tmp-";
  constexpr std::size_t kTag = 16;
  if (name.empty() || name.front() != '.') return false;
  const auto at = name.rfind(kTail);
  if (at == std::string_view::npos || at < kTag + 2 || name[at - kTag - 1] != '@') return false;
  const std::string_view tag = name.substr(at - kTag, kTag);
  if (!std::all_of(tag.begin(), tag.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
    return false;
  }
  std::string_view tail = name.substr(at + kTail.size());
  const auto dash = tail.find('-');
  auto digits = [](std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return dash != std::string_view::npos && digits(tail.substr(0, dash)) && digits(tail.substr(dash + 1));
}

}  // namespace

bool Coverage::holds_window(std::int64_t lo, std::int64_t hi) const {
  for (const auto& [a, b] : windows) {
    if (a <= lo && hi <= b) return true;
  }
  // Rows that start at or after `lo` end at or after it too.
  for (const auto& [x, y] : closed) {
    if (x <= lo && hi <= y) return true;
  }
  return false;
}

void Coverage::add(const Coverage& other) {
  const auto append = [](auto& into, const auto& from) { into.insert(into.end(), from.begin(), from.end()); };
  append(windows, other.windows);
  append(closed, other.closed);
  append(asked.windows, other.asked.windows);
  append(asked.latest, other.asked.latest);
}

void Coverage::tidy() {
  // Closed spans that meet or touch are one: the ends of the rows between
  // them are whole milliseconds.
  std::sort(closed.begin(), closed.end());
  std::vector<std::pair<std::int64_t, std::int64_t>> joined;
  for (const auto& span : closed) {
    if (!joined.empty() && (joined.back().second == std::numeric_limits<std::int64_t>::max() ||
                            span.first <= joined.back().second + 1)) {
      joined.back().second = std::max(joined.back().second, span.second);
    } else {
      joined.push_back(span);
    }
  }
  closed = std::move(joined);
  // A window [a, b] and the closed span [x, y] with x <= b + 1 hold every row
  // from a up to y: one that ends after b ends in the closed span. (Two
  // windows that overlap do not make one: a row may start before the second
  // and end after the first.)
  for (auto& [a, b] : windows) {
    for (const auto& [x, y] : closed) {
      if (y > b && (b == std::numeric_limits<std::int64_t>::max() || x <= b + 1)) b = y;
    }
  }
  std::sort(windows.begin(), windows.end());
  windows.erase(std::unique(windows.begin(), windows.end()), windows.end());
  std::vector<std::pair<std::int64_t, std::int64_t>> kept;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const auto [a, b] = windows[i];
    bool inside = false;
    for (std::size_t j = 0; j < windows.size() && !inside; ++j) {
      inside = j != i && windows[j].first <= a && b <= windows[j].second;
    }
    for (const auto& [x, y] : closed) inside = inside || (x <= a && b <= y);
    if (!inside) kept.push_back(windows[i]);
  }
  windows = std::move(kept);
  // A question the spans hold needs no serving of its own; of questions for
  // the latest rows by one time, the answer that holds the most serves.
  std::sort(asked.windows.begin(), asked.windows.end());
  asked.windows.erase(std::unique(asked.windows.begin(), asked.windows.end()), asked.windows.end());
  std::erase_if(asked.windows, [&](const auto& q) { return holds_window(q.first, q.second); });
  std::sort(asked.latest.begin(), asked.latest.end(),
            [](const auto& a, const auto& b) { return std::tie(a.second, a.first) < std::tie(b.second, b.first); });
  asked.latest.erase(std::unique(asked.latest.begin(), asked.latest.end(),
                                 [](const auto& a, const auto& b) { return a.second == b.second; }),
                     asked.latest.end());
}

namespace {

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

lx_core::Result<Placement, WriteFailure> write_file(const std::string& path, const RowList& rows, bool earliest,
                                                 std::int64_t empty_from, const Coverage* covered, Placing placing) {
  // "its write failed: No space left on device (<the file>)": the step and
  // the file as it stands on the disk.
  const auto failure = [](std::string_view step, std::error_code ec, const std::string& where) {
    return lx_core::err(WriteFailure{"its " + std::string(step) + " failed: " + ec.message() + " (" + where + ")"});
  };
  Temporary temp;
  if (const auto ec = temp.make(path)) return failure("make", ec, path);
  const int fd = temp.fd();
  const std::string flag_text = empty_from == kSeriesFirstRow ? std::string("true") : std::to_string(empty_from);
  // The text is written as it is made, a block at a time.
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  lx_core::serde::Writer w;
  std::error_code ec;
  if (covered != nullptr) {
    w.raw("{\"closed\":");
    write_spans(w, covered->closed);
    w.raw(",\"windows\":");
    write_spans(w, covered->windows);
    if (!covered->asked.empty()) {
      w.raw(",\"asked\":{\"windows\":");
      write_spans(w, covered->asked.windows);
      w.raw(",\"latest\":");
      write_spans(w, covered->asked.latest);
      w.raw("}");
    }
    w.raw(",\"rows\":");
  }
  w.begin_array();
  for (std::size_t i = 0; i < rows.size() && !ec; ++i) {
    if (i != 0) w.comma();
    write_row(w, rows.view(i), earliest && i == 0, flag_text);
    if (w.out().size() >= kBlock) {
      ec = files::write_all(fd, w.out());
      w.out().clear();
    }
  }
  w.end_array();
  if (covered != nullptr) w.raw("}");
  if (!ec) ec = files::write_all(fd, w.out());
  std::string_view step = "write";
  // On the disk before it has the file's name: a crash leaves the old file
  // or the new one, never a new name on a file not yet written.
  if (!ec && ::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
    ec = {errno, std::generic_category()};
    step = "flush";
  }
  if (ec) {
    temp.drop_name();
    return failure(step, ec, temp.where(path));
  }
  if (placing == Placing::CreateOnly) {
    // A link never replaces a name: another writer's file that came first stays.
    if (!temp.link_to(path)) {
      const int why = errno;
      temp.drop_name();
      if (why == EEXIST) return Placement{Placed::NameTaken, {}};
      return failure("link", {why, std::generic_category()}, path);
    }
    temp.drop_name();
  } else {
    if (const auto named = temp.name_it(path)) return failure("link", named, path);
    // Renamed while still locked: a cleaner never sees this name unlocked.
    if (::rename(temp.name().c_str(), path.c_str()) != 0) {
      const int why = errno;
      temp.drop_name();
      return failure("rename", {why, std::generic_category()}, path);
    }
  }
  // The new name made durable with the file it names; a folder that cannot be
  // flushed leaves the file written, said so by the caller.
  return Placement{Placed::Written, files::sync_folder_of(path)};
}

using files::kind_of;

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

// The rows of `content` the reader of its file keeps (see read_cache_file),
// checked as `check` with the grid `grid`: a row it would leave out as
// damaged is never written. A candle off its grid (or not one interval
// long) is one the set-up does not play either; the file's flag stays with
// its first row kept. Of any other row left out, one before the first kept
// row takes the flag with it (the file no longer shows where the series
// begins), and one of a data series the spans its rows were answered in
// (they no longer tell what the file holds).
void keep_readable_rows(CacheContent& content, CachedRowCheck check, std::int64_t grid,
                        std::string_view topic_key) {
  const RowList& rows = content.rows;
  std::vector<std::uint32_t> kept;
  std::size_t left_out = 0;
  std::string first_damage;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const rows::RowView v = rows.view(i);
    RowTimes times;
    auto damage = row_damage(v, check, times);
    const bool hard = damage.has_value();
    if (!damage && check == CachedRowCheck::Candle) damage = grid_damage(times, grid);
    if (!damage) {
      if (left_out > 0) kept.push_back(rows.ids()[i]);
      continue;
    }
    if (left_out++ == 0) {
      kept.assign(rows.ids().begin(), rows.ids().begin() + static_cast<std::ptrdiff_t>(i));
      first_damage = std::move(*damage);
    }
    if (hard && kept.empty()) content.earliest = false;
    if (hard && content.covered) *content.covered = Coverage{};
  }
  if (left_out == 0) return;
  LX_DEBUG(kTarget, "Rows of " + std::string(topic_key) + " not cached: " + std::to_string(left_out) + " (" +
                        first_damage + ")");
  content.rows = RowList(rows.store(), std::move(kept));
}

}  // namespace


lx_core::Result<void, WriteFailure> write_rows_file(const std::string& path, const RowList& rows, bool earliest,
                                                    std::int64_t empty_from, const Coverage* covered) {
  auto written = write_file(path, rows, earliest, empty_from, covered, Placing::Replace);
  if (!written) return lx_core::err(std::move(written).error());
  return {};
}

CacheContent merge_cache_content(const CacheContent& ours, const CacheContent& disk) {
  struct Entry {
    std::int64_t start;
    std::uint64_t end;
    bool from_disk;
    std::uint32_t id;
  };
  std::vector<Entry> entries;
  entries.reserve(ours.rows.size() + disk.rows.size());
  // Each side's rows, and the start of its first row (by end time).
  auto add = [&](const RowList& rows, bool from_disk) -> std::optional<std::int64_t> {
    std::optional<std::int64_t> first;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const rows::RowView v = rows.view(i);
      auto s = row_start_time(v);
      auto e = row_end_time(v);
      if (!s || !e) continue;
      if (!first) first = *s;
      entries.push_back(Entry{*s, *e, from_disk, rows.ids()[i]});
    }
    return first;
  };
  const auto ours_first = add(ours.rows, false);
  const std::size_t ours_count = entries.size();
  const auto disk_first = add(disk.rows, true);
  // One row per start: the one that ends first, ours before the file's.
  const auto by_start = [](const Entry& a, const Entry& b) {
    return std::tie(a.start, a.end, a.from_disk) < std::tie(b.start, b.end, b.from_disk);
  };
  const auto middle = entries.begin() + static_cast<std::ptrdiff_t>(ours_count);
  if (std::is_sorted(entries.begin(), middle, by_start) && std::is_sorted(middle, entries.end(), by_start)) {
    std::inplace_merge(entries.begin(), middle, entries.end(), by_start);
  } else {
    std::sort(entries.begin(), entries.end(), by_start);
  }
  std::vector<Entry> kept;
  kept.reserve(entries.size());
  for (const Entry& e : entries) {
    if (kept.empty() || kept.back().start != e.start) kept.push_back(e);
  }
  const auto by_end = [](const Entry& a, const Entry& b) { return std::tie(a.end, a.start) < std::tie(b.end, b.start); };
  if (!std::is_sorted(kept.begin(), kept.end(), by_end)) std::sort(kept.begin(), kept.end(), by_end);

  CacheContent out;
  // Rows of this run alone stay in its store; rows of both are copied into
  // the file's.
  const bool any_from_disk = std::any_of(kept.begin(), kept.end(), [](const Entry& e) { return e.from_disk; });
  std::shared_ptr<rows::RowStore> store = any_from_disk ? disk.rows.store() : ours.rows.store();
  if (!store) store = std::make_shared<rows::RowStore>();
  std::vector<std::uint32_t> ids;
  ids.reserve(kept.size());
  for (const Entry& e : kept) {
    ids.push_back(e.from_disk || !any_from_disk ? e.id : store->add(ours.rows.store()->view(e.id)));
  }
  out.rows = RowList(std::move(store), std::move(ids));

  // The flag tells that no row starts from its time up to the first row: a
  // side whose first row is not the first of the whole says nothing of it.
  if (!kept.empty()) {
    const std::int64_t first = kept.front().start;
    const bool row_before = std::any_of(kept.begin(), kept.end(), [&](const Entry& e) { return e.start < first; });
    for (const auto& [side, side_first] : {std::pair{&ours, ours_first}, std::pair{&disk, disk_first}}) {
      if (!side->earliest || side_first != first || row_before) continue;
      out.empty_from = out.earliest ? std::min(out.empty_from, side->empty_from) : side->empty_from;
      out.earliest = true;
    }
  }
  if (ours.covered) {
    Coverage covered = *ours.covered;
    if (disk.covered) covered.add(*disk.covered);
    covered.tidy();
    out.covered = std::move(covered);
  }
  return out;
}

namespace {

// One write of a cache file: its name, this run's rows, and what it tells.
class CacheWrite {
 public:
  // Whether the write is done, or tries the name again.
  enum class Next { Done, Again };

  CacheWrite(std::string path, std::string_view topic_key, CacheContent ours, std::chrono::milliseconds lock_wait)
      : path_(std::move(path)),
        topic_key_(topic_key),
        topic_(topic_key),
        ours_(std::move(ours)),
        check_(ours_.covered ? CachedRowCheck::Series : CachedRowCheck::Candle),
        grid_(ours_.covered ? 0 : datasource::candle_grid_millis(topic_key).value_or(0)),
        lock_wait_(lock_wait) {
    keep_readable_rows(ours_, check_, grid_, topic_key_);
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
    CacheRead now = read_open_file(fd, nullptr, check_, grid_);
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
    const bool same = now.status == CacheRead::Status::Ok && now.damaged == 0 && merged.rows == disk.rows &&
                      merged.earliest == disk.earliest && (!merged.earliest || merged.empty_from == disk.empty_from) &&
                      merged.covered.has_value() == disk.covered.has_value() &&
                      (!merged.covered || *merged.covered == held);
    if (same) return;  // nothing new: the file stays as it is
    auto written = write_file(path_, merged.rows, merged.earliest, merged.empty_from,
                              merged.covered ? &*merged.covered : nullptr, Placing::Replace);
    if (!written) {
      failed(written.error().message);
      return;
    }
    wrote(*written);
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
  std::chrono::steady_clock::time_point deadline_;
  bool set_aside_once_ = false;
};

}  // namespace

void write_cache_file(const std::string& directory, std::string_view topic_key, const std::string& file_name,
                      const RowList& rows, bool earliest, std::int64_t empty_from, const Coverage* covered,
                      std::chrono::milliseconds lock_wait) {
  CacheContent ours{rows, earliest, empty_from, covered ? std::optional<Coverage>(*covered) : std::nullopt};
  CacheWrite(cache_file_path(directory, file_name), topic_key, std::move(ours), lock_wait).run();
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
