// The backtest cache files: a file read as rows of any kind, as candles
// (on an hour's grid and on none) and as a data series' rows, and what each
// reading holds written back and read again the same. Against an
// independent reading of the same bytes (Boost.JSON; the rows a JSON array
// of objects of texts, or the "rows" of an object; of a file that is not
// JSON, each object a scan comes to): each row taken is one of the file's
// rows as it stands, the flag "is_earliest" taken off, and no more rows are
// taken than the file holds. A line of its own beside the JSON (a
// checksum, say) is passed over.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "backtest_cache.hpp"
#include "independent.hpp"

ORVANE_FUZZ_QUIET_START

namespace {

namespace json = boost::json;
using Row = std::map<std::string, std::string>;

// The file's JSON: the whole of it, or else the first of its lines that is
// JSON.
std::optional<json::value> json_of(std::string_view text) {
  if (auto v = fuzz::independent::parse(text)) return v;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    if (auto v = fuzz::independent::parse(text.substr(at, end - at)); v && (v->is_array() || v->is_object())) return v;
    at = end + 1;
  }
  return std::nullopt;
}

Row row_of(const json::value& r) {
  Row row;
  if (const auto* o = r.if_object()) {
    for (const auto& [k, v] : *o)
      if (k != orvane::runtime::kEarliestFlag && v.is_string()) row[std::string(k)] = std::string(v.get_string());
  }
  return row;
}

// The file's rows as they stand (without the flag); none where its rows
// are no list of objects of texts.
std::optional<std::vector<Row>> rows_of(const json::value& file) {
  const json::value* rows = file.is_object() ? fuzz::independent::member(file, "rows") : &file;
  if (rows == nullptr || !rows->is_array()) return std::nullopt;
  std::vector<Row> out;
  for (const auto& r : rows->get_array()) out.push_back(row_of(r));
  return out;
}

std::string shown(const Row& row) {
  std::string out;
  for (const auto& [k, v] : row) out += k + "=" + v + ";";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Check = fuzz::backtest::CachedRowCheck;
  struct Reading {
    Check check;
    std::int64_t grid;
  };
  static constexpr Reading kReadings[] = {{Check::Any, 0}, {Check::Candle, 0}, {Check::Candle, 3'600'000}, {Check::Series, 0}};
  const std::string_view text = fuzz::text_of(data, size);
  const bool decidable = fuzz::independent::decidable(text);
  const auto file = json_of(text);
  auto file_rows = file ? rows_of(*file) : std::nullopt;
  const bool whole = file_rows.has_value();
  if (!file) {
    file_rows.emplace();
    for (const auto& found : fuzz::independent::objects_in(text, text.size())) file_rows->push_back(row_of(found.value));
  }
  for (const auto& reading : kReadings) {
    const auto read = fuzz::read_as_file(text, "file.json", reading.check, reading.grid);
    if (read.status != fuzz::backtest::CacheRead::Status::Ok) continue;
    const auto taken = read.rows.to_rows();
    if (decidable && !taken.empty()) {
      fuzz::check(file_rows.has_value(), "rows taken from a file that holds no list of rows");
      fuzz::check(!whole || taken.size() <= file_rows->size(), "more rows taken than the file holds");
      for (const auto& row : taken)
        fuzz::check(std::find(file_rows->begin(), file_rows->end(), row) != file_rows->end(),
                    "a row taken that the file does not hold as it stands", shown(row));
    }
    fuzz::written_reads_back(fuzz::content_of(read), reading.check, reading.grid);
  }
  return 0;
}
