#pragma once
// Reading and writing backtest cache files from fuzz input, for the cache
// targets: the bytes written to a file of the process's scratch folder and
// read as the set-up reads a topic's file, and what a reading holds written
// back and read again.

#include <fstream>
#include <string>
#include <string_view>

#include "harness.hpp"
#include "orvane/runtime/backtest/cache_files.hpp"

namespace fuzz {

namespace backtest = orvane::runtime;

inline std::string scratch_file(std::string_view name) { return (scratch() / std::string(name)).string(); }

inline backtest::CacheRead read_as_file(std::string_view bytes, std::string_view name,
                                        backtest::CachedRowCheck row_check = backtest::CachedRowCheck::Any,
                                        std::int64_t candle_grid = 0) {
  const std::string path = scratch_file(name);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  return backtest::read_cache_file(path, nullptr, row_check, candle_grid);
}

// All a reading holds, as one text (its spans left out on request).
inline std::string shown(const backtest::CacheContent& c, bool with_spans = true) {
  std::string out = c.earliest ? "earliest from " + std::to_string(c.empty_from) + "\n" : "";
  for (const auto& row : c.rows.to_rows()) {
    for (const auto& [k, v] : row) out += k + "=" + v + ";";
    out += "\n";
  }
  if (c.covered && with_spans) {
    for (const auto& [a, b] : c.covered->windows) out += "w " + std::to_string(a) + " " + std::to_string(b) + "\n";
    for (const auto& [a, b] : c.covered->closed) out += "c " + std::to_string(a) + " " + std::to_string(b) + "\n";
    for (const auto& [a, b] : c.covered->asked.windows) out += "aw " + std::to_string(a) + " " + std::to_string(b) + "\n";
    for (const auto& [a, b] : c.covered->asked.latest) out += "al " + std::to_string(a) + " " + std::to_string(b) + "\n";
  }
  return out;
}

inline backtest::CacheContent content_of(const backtest::CacheRead& r) {
  return {r.rows, r.earliest, r.empty_from, r.covered};
}

// `content` written as the set-up writes a topic's file, then read back with
// `row_check`: it reads back Ok, holding what was written.
inline void written_reads_back(const backtest::CacheContent& content, backtest::CachedRowCheck row_check,
                               std::int64_t candle_grid = 0) {
  if (content.rows.empty()) return;  // a file of no row reads as Empty
  const std::string path = scratch_file("written.json");
  const auto written = backtest::write_rows_file(path, content.rows, content.earliest, content.empty_from,
                                                 content.covered ? &*content.covered : nullptr);
  check(static_cast<bool>(written), "a cache file could not be written", written ? "" : written.error().message);
  const auto again = backtest::read_cache_file(path, nullptr, row_check, candle_grid);
  check(again.status == backtest::CacheRead::Status::Ok, "a written cache file does not read back", again.reason);
  check(again.damaged == 0, "a written cache file reads back with damaged rows", again.first_damage);
  same(shown(content), shown(content_of(again)), "a written cache file reads back otherwise");
}

}  // namespace fuzz
