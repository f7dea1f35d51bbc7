// A backtest cache file that goes on in a part: a sound file of candles and
// one of a data series with its spans, each with, after it, the fuzz input
// as its first part (its second part the input's text after a NUL, when it
// holds one). Read as candles on a minute's grid, as a series and as rows of
// any kind: every row of the sound file is taken as it was written, every
// other row taken is a row of a part as it stands, and the rows come in
// order of their end times; so too, of the candles, when only the rows that
// end from a time on are read; of the series, what the sound file's spans
// hold is held still when spans are read at all, and only they with no part
// read.

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "backtest_cache.hpp"
#include "independent.hpp"

ORVANE_FUZZ_QUIET_START

namespace {

namespace json = boost::json;
using Row = std::map<std::string, std::string>;

// The rows of a part's text as they stand: its "rows" when it is JSON,
// else every object a scan comes to.
std::vector<Row> rows_in(std::string_view text) {
  std::vector<Row> out;
  auto add = [&](const json::value& r) {
    Row row;
    if (const auto* o = r.if_object()) {
      for (const auto& [k, v] : *o)
        if (k != orvane::runtime::kEarliestFlag && v.is_string()) row[std::string(k)] = std::string(v.get_string());
    }
    out.push_back(std::move(row));
  };
  if (auto v = fuzz::independent::parse(text)) {
    const json::value* rows = v->is_object() ? fuzz::independent::member(*v, "rows") : &*v;
    if (rows != nullptr && rows->is_array()) {
      for (const auto& r : rows->get_array()) add(r);
    }
    return out;
  }
  for (const auto& found : fuzz::independent::objects_in(text, text.size())) add(found.value);
  return out;
}

Row candle(long long minute) {
  return {{"start_time", std::to_string(minute * 60'000)}, {"end_time", std::to_string((minute + 1) * 60'000)},
          {"open", "1"}, {"high", "3"}, {"low", "1"}, {"close", "2"}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Check = fuzz::backtest::CachedRowCheck;
  using orvane::runtime::kSeriesFirstRow;
  const std::string_view text = fuzz::text_of(data, size);
  const std::string path = fuzz::scratch_file("parts@0123456789abcdef.json");
  static const std::vector<Row> sound = [] {
    std::vector<Row> rows;
    for (long long m = 0; m < 5; ++m) rows.push_back(candle(m));
    return rows;
  }();
  static bool written = [&] {
    orvane::runtime::RowList rows;
    for (const auto& r : sound) rows.push_back(orvane::datasource::Row(r.begin(), r.end()));
    return static_cast<bool>(fuzz::backtest::write_rows_file(path, rows, false));
  }();
  fuzz::check(written, "the sound file could not be written");
  static const orvane::runtime::Coverage spans{{{0, 300'000}}, {{kSeriesFirstRow, 60'000}}};
  const std::string series = fuzz::scratch_file("series@0123456789abcdef.json");
  static bool series_written = [&] {
    orvane::runtime::RowList rows;
    for (const auto& r : sound) rows.push_back(orvane::datasource::Row(r.begin(), r.end()));
    return static_cast<bool>(fuzz::backtest::write_rows_file(series, rows, false, kSeriesFirstRow, &spans));
  }();
  fuzz::check(series_written, "the sound series file could not be written");
  const std::size_t nul = text.find('\0');
  const std::vector<std::string_view> parts = {text.substr(0, nul),
                                               nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1)};
  std::vector<Row> part_rows;
  for (const auto* file : {&path, &series}) {
    for (std::size_t n = 0; n < parts.size(); ++n) {
      const std::string part = file->substr(0, file->size() - 5) + "." + std::to_string(n + 1) + ".json";
      if (n == 1 && nul == std::string_view::npos) {
        std::remove(part.c_str());
        continue;
      }
      std::ofstream out(part, std::ios::binary | std::ios::trunc);
      out.write(parts[n].data(), static_cast<std::streamsize>(parts[n].size()));
    }
  }
  for (std::size_t n = 0; n < parts.size(); ++n) {
    if (n == 1 && nul == std::string_view::npos) continue;
    for (auto& r : rows_in(parts[n])) part_rows.push_back(std::move(r));
  }
  struct Reading {
    const std::string& file;
    Check check;
    std::int64_t grid;
  };
  for (const auto& [file, check, grid] : {Reading{path, Check::Candle, 60'000}, Reading{path, Check::Any, 0},
                                          Reading{series, Check::Series, 0}, Reading{series, Check::Any, 0}}) {
    const auto read = fuzz::backtest::read_cache_file(file, nullptr, check, grid);
    fuzz::check(read.status == fuzz::backtest::CacheRead::Status::Ok, "a sound file with parts did not read");
    const auto taken = read.rows.to_rows();
    fuzz::check(taken.size() >= sound.size(), "a row of the sound file was not taken");
    std::uint64_t last = 0;
    for (std::size_t i = 0; i < taken.size(); ++i) {
      const Row row(taken[i].begin(), taken[i].end());
      if (i < sound.size()) {
        fuzz::check(row == sound[i], "a row of the sound file taken otherwise than written");
      } else {
        fuzz::check(std::find(part_rows.begin(), part_rows.end(), row) != part_rows.end(),
                    "a row taken that no part holds as it stands");
      }
      const std::uint64_t end = std::stoull(row.at("end_time"));
      fuzz::check(i == 0 || end > last, "rows taken out of the order of their end times");
      last = end;
    }
    if (&file == &series && read.covered) {
      fuzz::check(read.covered->holds_window(0, 300'000) && read.covered->holds_window(kSeriesFirstRow, 60'000),
                  "the spans of a series file with parts hold less than the file's");
      fuzz::check(read.parts > 0 || *read.covered == spans, "the spans of a series file read otherwise than written");
    }
    fuzz::check(&file == &series || !read.covered, "a candle file read with spans");
  }
  // Read for the rows that end from a time on, those before passed over
  // unread (the sound file too, from its last end on): every row taken is
  // still one of the sound file or of a part as it stands, ends in the
  // range and comes in order of the end times.
  for (const long long from : {0LL, 3LL, 6LL, 60LL}) {
    const fuzz::backtest::EndRange ends{from * 60'000, std::numeric_limits<std::int64_t>::max()};
    const auto read = fuzz::backtest::read_cache_file(path, nullptr, Check::Candle, 60'000, ends);
    const auto taken = read.rows.to_rows();
    std::uint64_t last = 0;
    for (std::size_t i = 0; i < taken.size(); ++i) {
      const Row row(taken[i].begin(), taken[i].end());
      fuzz::check(std::find(sound.begin(), sound.end(), row) != sound.end() ||
                      std::find(part_rows.begin(), part_rows.end(), row) != part_rows.end(),
                  "a row taken from a time on that no file holds as it stands");
      const std::uint64_t end = std::stoull(row.at("end_time"));
      fuzz::check(end >= static_cast<std::uint64_t>(from * 60'000), "a row taken that ends before the time asked");
      fuzz::check(i == 0 || end > last, "rows taken from a time on out of the order of their end times");
      last = end;
    }
  }
  return 0;
}
