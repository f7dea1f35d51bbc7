// The merge of a topic's rows with its cache file's: two files (the input
// cut at its first NUL byte, else in halves) read and merged both ways and
// each with itself. A file merged with itself is the same file; a merge
// holds one row per start time, sorted by end time, and reads back the same
// once written.

#include <algorithm>
#include <cstring>

#include "backtest_cache.hpp"

ORVANE_FUZZ_QUIET_START

namespace {

using fuzz::backtest::CacheContent;

void check_merge(const CacheContent& merged) {
  std::int64_t last_end = 0;
  std::vector<std::int64_t> starts;
  for (std::size_t i = 0; i < merged.rows.size(); ++i) {
    const auto end = fuzz::backtest::row_end_time(merged.rows.view(i));
    const auto start = fuzz::backtest::row_start_time(merged.rows.view(i));
    fuzz::check(end && start, "a merge holds a row whose times do not read");
    const auto e = static_cast<std::int64_t>(*end);
    fuzz::check(i == 0 || e >= last_end, "a merge not sorted by end time");
    last_end = e;
    starts.push_back(*start);
  }
  std::sort(starts.begin(), starts.end());
  fuzz::check(std::adjacent_find(starts.begin(), starts.end()) == starts.end(), "a merge holds two rows of one start");
  fuzz::written_reads_back(merged, fuzz::backtest::CachedRowCheck::Any);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto* nul = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
  const std::size_t cut = nul != nullptr ? static_cast<std::size_t>(nul - data) : size / 2;
  const std::string_view text = fuzz::text_of(data, size);
  const auto a = fuzz::read_as_file(text.substr(0, cut), "ours.json");
  const auto b = fuzz::read_as_file(text.substr(std::min(size, cut + (nul != nullptr ? 1 : 0))), "disk.json");
  using Status = fuzz::backtest::CacheRead::Status;
  const bool a_ok = a.status == Status::Ok;
  const bool b_ok = b.status == Status::Ok;
  if (a_ok) {
    const auto ours = fuzz::content_of(a);
    fuzz::same(fuzz::shown(fuzz::backtest::merge_cache_content(ours, ours), false), fuzz::shown(ours, false),
               "a file merged with itself holds other rows");
  }
  if (a_ok && b_ok) {
    check_merge(fuzz::backtest::merge_cache_content(fuzz::content_of(a), fuzz::content_of(b)));
    check_merge(fuzz::backtest::merge_cache_content(fuzz::content_of(b), fuzz::content_of(a)));
  }
  return 0;
}
