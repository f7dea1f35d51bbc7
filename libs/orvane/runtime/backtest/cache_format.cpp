// The backtest cache's file format: the names of its files, and their text
// read into rows and spans and written from them.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <boost/url/parse.hpp>

#include "lx_core/serde/read.hpp"
#include "lx_core/serde/write.hpp"
#include "lx_core/utils/crc32c.hpp"
#include "lx_core/utils/files.hpp"
#include "lx_exchanges/common/signing.hpp"
#include "orvane/datasource/row_times.hpp"
#include "orvane/datasource/topic.hpp"
#include "orvane/runtime/backtest/cache_files.hpp"
#include "orvane/runtime/backtest/cache_internal.hpp"
#include "orvane/runtime/backtest/cache_parts.hpp"
#include "orvane/runtime/row_order.hpp"

namespace orvane::runtime {
namespace {

namespace files = lx_core::utils::files;
using cache_internal::kSumRows;
using cache_internal::kSumsMember;
using cache_internal::permute;

// A file from this size on holds rows enough to be worth a call to give
// back memory before it is read.
constexpr std::size_t kLargeFile = std::size_t{16} << 20;

// Somewhat fewer bytes than a candle takes as written (about 165): the list
// of a file's rows is given room for that many rows at once, and grows only
// for a file of shorter rows.
constexpr std::size_t kLeastRowBytes = 128;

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
  static constexpr std::size_t kReleaseStep = std::size_t{1} << 20;
  void* map_ = nullptr;
  std::size_t size_ = 0;
  std::size_t released_ = 0;
  std::string owned_;
};

// Row numbers of the file's rows, giving back the text behind the reader,
// and the checksum of each stretch of kSumRows rows as the text reads (see
// write_text), taken before its text is given back.
struct FileRowSink {
  using value_type = rows::StoredRow;
  // The number of a row passed over unstored (see `skip_before`).
  static constexpr std::uint32_t kPassed = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> ids;
  FileText* file;
  const lx_core::serde::Reader* reader;
  // Rows written as this engine writes them that end before this, ahead
  // of the first row stored, are summed but not stored (a reading of later
  // rows wants none of them).
  std::optional<std::int64_t> skip_before = std::nullopt;
  std::size_t skipped = 0;
  std::optional<std::pair<std::int64_t, std::int64_t>> first_passed;  // the times of the first, when passed over
  std::size_t count = 0;  // rows read, those passed over among them
  std::vector<std::uint32_t> sums;
  std::uint32_t sum = 0;
  std::size_t summed_to = 0;
  void push_back(rows::StoredRow r) {
    if (r.id == kPassed) {
      ++skipped;
    } else {
      ids.push_back(r.id);
    }
    ++count;
    const std::size_t at = reader->index();
    sum = lx_core::utils::crc32c(file->text().substr(summed_to, at - summed_to), sum);
    summed_to = at;
    if (count % cache_internal::kSumRows == 0) {
      sums.push_back(sum);
      sum = 0;
    }
    file->release_before(at);
  }
  // The sums of every stretch, the last one's too when it is short.
  std::vector<std::uint32_t> take_sums() {
    if (count % cache_internal::kSumRows != 0) sums.push_back(sum);
    return std::move(sums);
  }
};

// What a file holds: its rows (read into a store), for the object form
// with spans its spans, and the checksums it carries and those its text
// reads as (one per stretch of kSumRows rows).
struct FileContent {
  std::vector<std::uint32_t> ids;
  std::optional<Coverage> covered;
  std::optional<std::vector<std::string>> carried;
  std::vector<std::uint32_t> read;
  std::size_t skipped = 0;  // rows passed over ahead of `rows`
  // The start and end of the first row, when it was passed over.
  std::optional<std::pair<std::int64_t, std::int64_t>> first_passed;
};

using lx_core::serde::Reader;

// Where a string of the form this engine writes a row's names and values
// in ends, its opening quote just before `p`: its closing quote, with only
// printable ASCII before it and neither a quote nor a backslash; null for
// any other (the general reader reads it). Eight bytes at a time: in each
// test below, the first byte flagged is one that holds, so the first quote
// and the first odd byte are told apart exactly.
static_assert(std::endian::native == std::endian::little, "the first byte of a word is its lowest");
const char* plain_string_end(const char* p, const char* end) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  const auto below = [](std::uint64_t w, std::uint64_t n) { return (w - kOnes * n) & ~w & kHighs; };
  const auto equal = [&](std::uint64_t w, std::uint64_t c) { return below(w ^ (kOnes * c), 1); };
  for (; end - p >= 8; p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t quote = equal(w, '"');
    const std::uint64_t odd = below(w, 0x20) | (w & kHighs) | equal(w, 0x7f) | equal(w, '\\');
    if ((quote | odd) == 0) continue;
    const int q = quote != 0 ? std::countr_zero(quote) : 64;
    const int o = odd != 0 ? std::countr_zero(odd) : 64;
    return o < q ? nullptr : p + q / 8;
  }
  for (; p != end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') return p;
    if (c < 0x20 || c > 0x7e || c == '\\') return nullptr;
  }
  return nullptr;
}

// The length of such a string opening at text[at] (a quote), quotes
// included; 0 for a string of any other form.
std::size_t plain_string(std::string_view text, std::size_t at) noexcept {
  if (at >= text.size() || text[at] != '"') return 0;
  const char* const close = plain_string_end(text.data() + at + 1, text.data() + text.size());
  return close == nullptr ? 0 : static_cast<std::size_t>(close - (text.data() + at)) + 1;
}

// A row written as this engine writes one ({"name":"value",...}, no blank
// and no escape) into the store without the general reader; its length in
// `text` from `at`, or 0 when the row is of any other form (nothing is then
// kept, and the general reader reads it, with its own errors).
std::size_t read_plain_row(std::string_view text, std::size_t at, rows::RowStore& store) {
  std::size_t i = at;
  if (i >= text.size() || text[i] != '{') return 0;
  ++i;
  for (;;) {
    const std::size_t name = plain_string(text, i);
    if (name == 0 || i + name >= text.size() || text[i + name] != ':') break;
    const std::size_t value_at = i + name + 1;
    const std::size_t value = plain_string(text, value_at);
    if (value == 0 || value_at + value >= text.size()) break;
    store.field(text.substr(i + 1, name - 2), text.substr(value_at + 1, value - 2));
    i = value_at + value;
    if (text[i] == '}') return i + 1 - at;
    if (text[i] != ',') break;
    ++i;
  }
  store.discard();
  return 0;
}

// Whether the `n` bytes at `a` and `b` are the same; inline for the few
// bytes of a name.
inline bool same_bytes(const char* a, const char* b, std::size_t n) noexcept {
  std::uint64_t x = 0, y = 0;
  for (; n >= 8; n -= 8, a += 8, b += 8) {
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x != y) return false;
  }
  for (; n > 0; --n) {
    if (*a++ != *b++) return false;
  }
  return true;
}

// Rows written as this engine writes them that name the fields of the row
// before them, read with the names matched as they stand in the text
// ({"name":" before the first value, ","name":" before each next one, "}
// after the last) and the values handed to the store where they lie.
class SameNameRows {
 public:
  // Takes the names of `layout` (those of a row read_plain_row read: plain
  // strings all, in ascending order, each once).
  void learn(const rows::RowLayout& layout) {
    if (&layout == layout_) return;
    layout_ = &layout;
    keys_.clear();
    for (std::size_t k = 0; k < layout.names.size(); ++k) {
      keys_.push_back((k == 0 ? "{\"" : "\",\"") + layout.names[k] + "\":\"");
    }
    values_.resize(layout.names.size());
  }
  // The row at text[at] into `store` when it is such a row (its number in
  // `id`); its length, or 0 when it is not (nothing is then kept).
  std::size_t read(std::string_view text, std::size_t at, rows::RowStore& store, std::uint32_t& id) {
    if (layout_ == nullptr || keys_.empty()) return 0;
    const char* const begin = text.data() + at;
    const char* const end = text.data() + text.size();
    const char* p = begin;
    for (std::size_t k = 0; k < keys_.size(); ++k) {
      const std::string& key = keys_[k];
      if (static_cast<std::size_t>(end - p) < key.size() || !same_bytes(p, key.data(), key.size())) return 0;
      p += key.size();
      const char* const close = plain_string_end(p, end);
      if (close == nullptr) return 0;
      values_[k] = std::string_view(p, static_cast<std::size_t>(close - p));
      p = close;
    }
    if (end - p < 2 || p[1] != '}') return 0;
    id = store.add(*layout_, values_);
    return static_cast<std::size_t>(p + 2 - begin);
  }

 private:
  const rows::RowLayout* layout_ = nullptr;
  std::vector<std::string> keys_;
  std::vector<std::string_view> values_;
};

// The length of a row of the form read_plain_row reads from text[at], found
// by its closing brace alone: no escape, no object or list inside, and no
// brace inside a string (an even count of quotes before it); 0 when it is
// not so plain (read_plain_row tells then).
std::size_t plain_row_span(std::string_view text, std::size_t at) noexcept {
  if (at >= text.size() || text[at] != '{') return 0;
  const char* begin = text.data() + at;
  const char* end = text.data() + text.size();
  const auto* close = static_cast<const char*>(std::memchr(begin, '}', static_cast<std::size_t>(end - begin)));
  if (close == nullptr || close + 1 >= end || (close[1] != ',' && close[1] != ']')) return 0;
  const auto inside = static_cast<std::size_t>(close - begin - 1);
  if (std::memchr(begin + 1, '\\', inside) != nullptr || std::memchr(begin + 1, '{', inside) != nullptr ||
      std::memchr(begin + 1, '[', inside) != nullptr || std::count(begin + 1, close, '"') % 2 != 0) {
    return 0;
  }
  return static_cast<std::size_t>(close - begin) + 1;
}

// The end time (or the time named `kKey`) of a row of the form
// read_plain_row reads (`row` its text); nothing when it has none that reads. No value holds a quote: the name is
// found as it stands.
std::optional<std::int64_t> plain_row_time(std::string_view row, std::string_view kKey = "\"end_time\":\"") {
  const void* found = ::memmem(row.data(), row.size(), kKey.data(), kKey.size());
  if (found == nullptr) return std::nullopt;
  const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - row.data());
  if (at == 0 || (row[at - 1] != '{' && row[at - 1] != ',')) return std::nullopt;
  std::int64_t end = 0;
  const char* digits = row.data() + at + kKey.size();
  const auto [ptr, ec] = std::from_chars(digits, row.data() + row.size(), end);
  if (ec != std::errc() || ptr == digits || ptr == row.data() + row.size() || *ptr != '"') return std::nullopt;
  return end;
}

bool read_rows_array(Reader& r, FileRowSink& sink) {
  const int c = r.peek_ws();
  if (c == Reader::kEof) return r.fail_peek("EOF while parsing a value");
  if (c != '[') return r.peek_invalid_type("a sequence");
  const std::string_view text = sink.file->text();
  rows::RowStore& store = *rows::StoreScope::current();
  SameNameRows same;
  return lx_core::serde::detail::read_sequence_elements(r, sink, [&](Reader& rr, rows::StoredRow& v) {
    // The file is this engine's own and its rows are written one way: read
    // them so, straight into the store, and any other way as JSON.
    if (sink.skip_before && sink.ids.empty()) {
      const std::size_t n = plain_row_span(text, rr.index());
      const std::string_view row = text.substr(rr.index(), n);
      const auto end = n == 0 ? std::nullopt : plain_row_time(row);
      // The start of the first alone: its part must follow the rows before.
      const auto start =
          end && sink.count == 0 ? plain_row_time(row, "\"start_time\":\"") : std::optional<std::int64_t>(0);
      if (end && start && *start >= 0 && *end >= 0 && *end < *sink.skip_before) {
        if (sink.count == 0) sink.first_passed = {*start, *end};
        v.id = FileRowSink::kPassed;
        for (std::size_t k = 0; k < n; ++k) rr.eat();
        return true;
      }
    }
    std::size_t n = same.read(text, rr.index(), store, v.id);
    if (n == 0 && (n = read_plain_row(text, rr.index(), store)) != 0) {
      v.id = store.commit();
      same.learn(store.view(v.id).layout());
    }
    if (n != 0) {
      for (std::size_t k = 0; k < n; ++k) rr.eat();
      return true;
    }
    return lx_core::serde::read_value(rr, v);
  });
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
// "asked": {...}, "sums": [...]}; other members are passed over, "rows" is
// required. `covered` is left empty when no span member is there (a candle
// file), and `sums` when the file carries no checksums (an earlier form).
bool read_rows_object(Reader& r, FileRowSink& sink, std::optional<Coverage>& covered,
                      std::optional<std::vector<std::string>>& sums) {
  bool rows = false;
  Coverage spans;
  bool any_span = false;
  const bool ok = lx_core::serde::read_object(r, [&](const std::string& name, bool& taken) {
    if (name == "rows") {
      if (rows) return r.fail_custom("duplicate field `rows`");
      rows = taken = true;
      return read_rows_array(r, sink);
    }
    if (name == "windows" || name == "closed") {
      taken = any_span = true;
      return name == "windows" ? read_spans(r, spans.windows, false) : read_spans(r, spans.closed, true);
    }
    if (name == "asked") {
      taken = any_span = true;
      return read_asked(r, spans.asked);
    }
    if (name == kSumsMember) {
      if (sums) return r.fail_custom("duplicate field `sums`");
      taken = true;
      return lx_core::serde::read_value(r, sums.emplace());
    }
    return true;
  });
  if (!ok) return false;
  if (!rows) return r.fail_custom("missing field `rows`");
  if (any_span) covered = std::move(spans);
  return true;
}

// The rows of the file (a JSON array of rows, or the object form) into
// `store`.
lx_core::Result<FileContent, lx_core::serde::JsonError> read_file_rows(
    FileText& file, const std::shared_ptr<rows::RowStore>& store,
    std::optional<std::int64_t> skip_before = std::nullopt) {
  rows::StoreScope scope(store);
  Reader r(file.text());
  FileRowSink sink{{}, &file, &r, skip_before};
  // A list grown by doubling leaves its earlier copies as holes in the heap.
  sink.ids.reserve(file.text().size() / kLeastRowBytes);
  std::optional<Coverage> covered;
  std::optional<std::vector<std::string>> sums;
  bool ok = false;
  if (r.peek_ws() == '{') {
    ok = read_rows_object(r, sink, covered, sums);
  } else {
    ok = read_rows_array(r, sink);
  }
  if (!ok || !r.end()) return lx_core::Err<lx_core::serde::JsonError>{r.take_error()};
  std::vector<std::uint32_t> read = sink.take_sums();
  return FileContent{std::move(sink.ids), std::move(covered), std::move(sums), std::move(read), sink.skipped,
                     sink.first_passed};
}

// A checksum as a file carries it: eight hexadecimal digits.
std::string sum_text(std::uint32_t sum) {
  char text[8];
  for (int i = 7; i >= 0; --i, sum >>= 4) text[i] = "0123456789abcdef"[sum & 0xfu];
  return std::string(text, 8);
}

// The stretches of a file, its first row at `first` among the rows read,
// added to `out`, each marked failed where the checksum it carries does not
// match its text (a stretch it carries none for among them); none of a
// file that carries no checksums.
void add_stretches(const FileContent& content, std::size_t first, std::vector<cache_internal::Stretch>& out) {
  if (!content.carried) return;
  const auto& carried = *content.carried;
  const std::size_t count = content.skipped + content.ids.size();
  for (std::size_t k = 0; k < content.read.size(); ++k) {
    // A stretch of rows passed over alone holds none of those read.
    const std::size_t at = k * kSumRows;
    if (std::min(at + kSumRows, count) <= content.skipped) continue;
    out.push_back({first + (at > content.skipped ? at - content.skipped : 0),
                   k >= carried.size() || carried[k] != sum_text(content.read[k])});
  }
}

// The times of a row, when they read.
std::optional<std::pair<std::int64_t, std::uint64_t>> times_of(const rows::RowView& v) {
  auto s = row_start_time(v);
  auto e = row_end_time(v);
  if (!s || !e) return std::nullopt;
  return std::pair{*s, *e};
}

// The end time of the first row of a part as its writer wrote it (the
// rows' object first, its members in order of their names); nothing when
// the text does not begin so. Only to pass over parts a reading does not
// want: what is read is read whole.
std::optional<std::int64_t> first_end_written(std::string_view text) {
  constexpr std::string_view kHead = "{\"rows\":[{", kKey = "\"end_time\":\"";
  if (text.substr(0, kHead.size()) != kHead) return std::nullopt;
  const std::string_view row = text.substr(0, std::min<std::size_t>(text.size(), 4096));
  const auto close = row.find('}');
  const auto at = row.find(kKey);
  if (close == std::string_view::npos || at == std::string_view::npos || at > close) return std::nullopt;
  if (row[at - 1] != '{' && row[at - 1] != ',') return std::nullopt;
  std::int64_t end = 0;
  const char* from = row.data() + at + kKey.size();
  const auto [ptr, ec] = std::from_chars(from, row.data() + close, end);
  if (ec != std::errc() || ptr == from || *ptr != '"') return std::nullopt;
  return end;
}

// The end time of the last row of a file as its writer wrote it, its
// checksums after its rows; nothing when the text does not end so. Only to
// pass over a file a reading does not want, as first_end_written.
std::optional<std::int64_t> last_end_written(std::string_view text) {
  constexpr std::string_view kSums = "],\"sums\":[", kKey = "\"end_time\":\"";
  const auto sums = text.rfind(kSums);
  if (sums == std::string_view::npos || sums == 0 || !text.ends_with("]}")) return std::nullopt;
  const std::string_view list = text.substr(sums + kSums.size(), text.size() - 2 - sums - kSums.size());
  const auto summed = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == '"' || c == ','; };
  if (!std::all_of(list.begin(), list.end(), summed)) return std::nullopt;
  // No value holds a quote: the last `{"` before the checksums opens the
  // last row.
  const std::string_view rows = text.substr(0, sums);
  const std::size_t from = rows.size() > 4096 ? rows.size() - 4096 : 0;
  const auto open = rows.rfind("{\"");
  if (open == std::string_view::npos || open < from || rows.back() != '}') return std::nullopt;
  const std::string_view row = rows.substr(open);
  const auto at = row.find(kKey);
  if (at == std::string_view::npos || (row[at - 1] != '{' && row[at - 1] != ',')) return std::nullopt;
  std::int64_t end = 0;
  const char* digits = row.data() + at + kKey.size();
  const auto [ptr, ec] = std::from_chars(digits, row.data() + row.size(), end);
  if (ec != std::errc() || ptr == digits || *ptr != '"') return std::nullopt;
  return end;
}

// A part open, its text loaded; or why it is not (in `fault`).
struct OpenPart {
  FileText text;
  bool missing = false;
  std::string fault;
};
void open_part(const std::string& part, OpenPart& out) {
  const files::RegularFile opened = files::open_regular(part, O_RDONLY);
  if (opened.state == files::RegularFile::State::Missing) {
    out.missing = true;
    return;
  }
  if (opened.state != files::RegularFile::State::Open) {
    out.fault = "its part " + part + (opened.state == files::RegularFile::State::NotAFile
                                          ? std::string(" is not a regular file")
                                          : " cannot be opened (" + opened.error.message() + ")");
    return;
  }
  std::string step;
  const auto failed = out.text.load(opened.fd, &step);
  ::close(opened.fd);
  if (failed) out.fault = "its part " + part + " cannot be read (its " + step + " failed: " + failed.message() + ")";
}

// Reads the parts of the file at `path` after its rows `all` (into the
// same store), each as long as it reads and follows them; the rows of each
// added to `all`, its stretches to `stretches`. Why the first part not
// taken was not, in `out.part_fault`. With `ends`, a part whose rows all
// end outside them is passed over unread. `spans`, of a file that carries
// them (a data series'), takes the spans each part adds. Whether the parts
// were read to the last. `opened`: the first part, when the caller opened
// it already.
bool read_parts(const std::string& path, const std::shared_ptr<rows::RowStore>& store, std::vector<std::uint32_t>& all,
                std::vector<cache_internal::Stretch>& stretches, CacheRead& out, const std::optional<EndRange>& ends,
                Coverage* spans = nullptr, std::unique_ptr<OpenPart> opened = nullptr) {
  // The spans of a part passed over unread would be lost: a file with spans
  // is read whole.
  const bool skipping = ends && spans == nullptr;
  auto next = std::move(opened);
  if (!next) {
    next = std::make_unique<OpenPart>();
    open_part(cache_internal::part_path(path, 1), *next);
  }
  for (std::size_t n = 1; n <= cache_internal::kMaxParts; ++n) {
    const std::string part = cache_internal::part_path(path, n);
    std::unique_ptr<OpenPart> here = std::move(next);
    if (here->missing) return true;
    if (!here->fault.empty()) {
      out.part_fault = std::move(here->fault);
      return false;
    }
    if (skipping) {
      // Rows of a part all end before the next part's first row does.
      const auto first = first_end_written(here->text.text());
      if (first && *first > ends->to) return false;
      next = std::make_unique<OpenPart>();
      if (n < cache_internal::kMaxParts) open_part(cache_internal::part_path(path, n + 1), *next);
      const auto after = next->missing || !next->fault.empty() ? std::nullopt : first_end_written(next->text.text());
      if (first && after && *after <= ends->from && *first < *after) {
        out.parts = n;
        continue;
      }
    }
    auto content = read_file_rows(here->text, store, ends ? std::optional<std::int64_t>(ends->from) : std::nullopt);
    std::string why;
    if (!content) {
      why = content.error().to_string();
    } else if (!content->carried || (content->covered && spans == nullptr)) {
      why = "it is not a part of rows alone with their checksums";
    } else if (content->ids.empty() && content->skipped == 0) {
      why = "it holds no rows";
    } else {
      auto first = content->first_passed ? std::optional<std::pair<std::int64_t, std::uint64_t>>(
                                               {content->first_passed->first,
                                                static_cast<std::uint64_t>(content->first_passed->second)})
                                         : times_of(store->view(content->ids.front()));
      const auto last = all.empty() ? std::nullopt : times_of(store->view(all.back()));
      if (!first || (last && (first->second <= last->second || first->first <= last->first))) {
        why = "its rows do not all come after those before it";
      }
    }
    if (!why.empty()) {
      out.part_fault = "its part " + part + " is passed over (" + why + ")";
      return false;
    }
    add_stretches(*content, all.size(), stretches);
    all.insert(all.end(), content->ids.begin(), content->ids.end());
    if (content->covered) cache_internal::add_part_spans(*spans, *content->covered);
    out.parts = n;
    if (!skipping && n < cache_internal::kMaxParts) {
      next = std::make_unique<OpenPart>();
      open_part(cache_internal::part_path(path, n + 1), *next);
    }
  }
  return false;
}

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

FileIdentity identity_from(const struct stat& st) {
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::int64_t>(st.st_size),
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace

std::optional<FileIdentity> identity_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return identity_from(st);
}

std::optional<FileIdentity> identity_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return identity_from(st);
}

namespace cache_internal {

std::string part_path(const std::string& path, std::size_t n) {
  constexpr std::string_view kJson = ".json";
  const bool json = path.size() >= kJson.size() && path.compare(path.size() - kJson.size(), kJson.size(), kJson) == 0;
  return (json ? path.substr(0, path.size() - kJson.size()) : path) + "." + std::to_string(n) + ".json";
}

std::size_t parts_there(const std::string& path) {
  std::size_t n = 0;
  struct stat st {};
  while (n < 4 * kMaxParts && ::lstat(part_path(path, n + 1).c_str(), &st) == 0 && S_ISREG(st.st_mode)) ++n;
  return n;
}

// What the regular file open as `fd` holds (see read_cache_file).
CacheRead read_open_file(int fd, const std::string& path, std::shared_ptr<rows::RowStore> store, CachedRowCheck check,
                         std::int64_t candle_grid, std::optional<EndRange> ends) {
  CacheRead out;
  FileText file;
  if (const auto failed = file.load(fd, &out.step)) {
    out.status = CacheRead::Status::Failed;
    out.reason = failed.message();
    return out;
  }
  out.step.clear();
#if defined(__GLIBC__)
  // What an earlier run freed the allocator may keep, on another thread's
  // heap than this read's: given back first, a run after another does not
  // peak above the first.
  if (file.text().size() >= kLargeFile) ::malloc_trim(0);
#endif
  if (!store) store = std::make_shared<rows::RowStore>();
  // A reading of some rows passes over a file of rows that all end before
  // them, followed by parts, as it passes over such a part. The first part,
  // opened to tell, is the one the parts are then read from.
  std::unique_ptr<OpenPart> first_part;
  const auto passed_over = [&]() {
    if (!ends || !first_end_written(file.text())) return false;
    const auto last = last_end_written(file.text());
    if (!last || *last >= ends->from) return false;
    first_part = std::make_unique<OpenPart>();
    open_part(cache_internal::part_path(path, 1), *first_part);
    const auto after = first_part->missing || !first_part->fault.empty() ? std::nullopt
                                                                         : first_end_written(first_part->text.text());
    return after && *last < *after;
  };
  const bool skipped = passed_over();
  auto content = skipped
                     ? lx_core::Result<FileContent, lx_core::serde::JsonError>(
                           FileContent{{}, std::nullopt, std::vector<std::string>{}, {}})
                     : read_file_rows(file, store);
  if (!content) {
    out.status = CacheRead::Status::Unusable;
    out.reason = content.error().to_string();
    return out;
  }
  if (content->ids.empty() && !skipped) {
    out.status = CacheRead::Status::Empty;
    return out;
  }
  // The flag's text lives in the view: keep it while the flag is read.
  if (!skipped) {
    const rows::RowView first = store->view(content->ids.front());
    if (const auto flag = first.find(kEarliestFlag)) {
      out.earliest = true;
      auto from = datasource::read_signed_time(*flag);
      out.empty_from = from ? *from : kSeriesFirstRow;
    }
  }
  out.unchecked = !content->carried;
  std::vector<cache_internal::Stretch> stretches;
  add_stretches(*content, 0, stretches);
  std::vector<std::uint32_t> all = std::move(content->ids);
  // Parts go on only from a file that carries checksums: one of an earlier
  // form is written whole again, without them.
  const bool to_last = !out.unchecked && read_parts(path, store, all, stretches, out, ends,
                                                    content->covered ? &*content->covered : nullptr,
                                                    std::move(first_part));
  const std::size_t read_count = all.size();
  std::vector<std::uint32_t> playable = playable_rows(std::move(all), *store, check, candle_grid, out, stretches);
  if (to_last && out.as_written && !playable.empty() && playable.size() == read_count && !content->covered) {
    const auto whole = identity_of(fd);
    const auto last = times_of(store->view(playable.back()));
    const auto part = out.parts > 0 ? identity_of(cache_internal::part_path(path, out.parts)) : FileIdentity{};
    if (whole && last && part) out.seen = CacheSeen{*whole, out.parts, *part, last->first, last->second};
  }
  out.as_written = out.as_written && !out.unchecked && out.part_fault.empty() && playable.size() == read_count && !ends;
  if (ends) {
    // Rows in play order: those wanted are one stretch of them.
    const auto end_of = [&](std::uint32_t id) -> lx_core::Res<std::uint64_t> {
      if (const auto held = store->held_times(id); held && held->second >= 0) return static_cast<std::uint64_t>(held->second);
      return row_end_time(store->view(id));
    };
    const auto before = [&](std::uint32_t id) {
      const auto e = end_of(id);
      return e && *e < static_cast<std::uint64_t>(std::max<std::int64_t>(ends->from, 0));
    };
    const auto upto = [&](std::uint32_t id) {
      const auto e = end_of(id);
      return e && (ends->to < 0 || *e <= static_cast<std::uint64_t>(ends->to));
    };
    auto lo = std::find_if_not(playable.begin(), playable.end(), before);
    auto hi = std::find_if_not(lo, playable.end(), upto);
    if (lo != playable.begin()) out.earliest = false;
    if (lo != playable.begin() || hi != playable.end()) playable = std::vector<std::uint32_t>(lo, hi);
  }
  if (playable.empty()) {
    out.status = CacheRead::Status::Empty;
    return out;
  }
  out.status = CacheRead::Status::Ok;
  out.rows = RowList(store, std::move(playable));
  // Rows left out: the spans no longer tell what the file holds.
  if (out.damaged == 0) out.covered = std::move(content->covered);
  return out;
}

std::error_code write_text(int fd, const RowList& rows, bool earliest, std::int64_t empty_from,
                           const Coverage* covered) {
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
  if (covered == nullptr) w.raw("{\"rows\":");
  // Each stretch of kSumRows rows is summed from the end of the one before
  // it (the first from the file's first byte) to the end of its last row.
  std::vector<std::uint32_t> sums;
  std::uint32_t sum = 0;
  std::size_t summed_to = 0;
  auto take = [&]() {
    sum = lx_core::utils::crc32c(std::string_view(w.out()).substr(summed_to), sum);
    summed_to = w.out().size();
  };
  w.begin_array();
  for (std::size_t i = 0; i < rows.size() && !ec; ++i) {
    if (i != 0) w.comma();
    write_row(w, rows.view(i), earliest && i == 0, flag_text);
    if ((i + 1) % kSumRows == 0 || i + 1 == rows.size()) {
      take();
      sums.push_back(sum);
      sum = 0;
    }
    if (w.out().size() >= kBlock) {
      take();
      ec = files::write_all(fd, w.out());
      w.out().clear();
      summed_to = 0;
    }
  }
  w.end_array();
  w.raw(",\"");
  w.raw(kSumsMember);
  w.raw("\":[");
  for (std::size_t k = 0; k < sums.size(); ++k) {
    if (k != 0) w.comma();
    w.raw("\"" + sum_text(sums[k]) + "\"");
  }
  w.raw("]}");
  if (!ec) ec = files::write_all(fd, w.out());
  return ec;
}

}  // namespace cache_internal

CacheRead read_cache_file(const std::string& path, std::shared_ptr<rows::RowStore> store, CachedRowCheck check,
                          std::int64_t candle_grid, std::optional<EndRange> ends) {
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
    out = cache_internal::read_open_file(opened.fd, path, std::move(store), check, candle_grid, ends);
    ::close(opened.fd);
  }
  return out;
}

}  // namespace orvane::runtime
