// The backtest cache files: a file read as rows of any kind, as candles
// (on an hour's grid and on none) and as a data series' rows, and what each
// reading holds written back and read again the same.

#include "backtest_cache.hpp"

ORVANE_FUZZ_QUIET_START

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Check = fuzz::backtest::CachedRowCheck;
  struct Reading {
    Check check;
    std::int64_t grid;
  };
  static constexpr Reading kReadings[] = {{Check::Any, 0}, {Check::Candle, 0}, {Check::Candle, 3'600'000}, {Check::Series, 0}};
  for (const auto& reading : kReadings) {
    const auto read = fuzz::read_as_file(fuzz::text_of(data, size), "file.json", reading.check, reading.grid);
    if (read.status != fuzz::backtest::CacheRead::Status::Ok) continue;
    fuzz::written_reads_back(fuzz::content_of(read), reading.check, reading.grid);
  }
  return 0;
}
