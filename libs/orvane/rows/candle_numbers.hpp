#pragma once
// The numbers a trader takes from every candle, read once from its texts.

#include <cstdint>
#include <string_view>

namespace orvane::rows {

struct CandleNumbers {
  // When the candle closed: its "end_time", or its "start_time" when it has
  // none.
  std::int64_t close_millis = 0;
  double volume = 0.0;  // 0.0 when the candle has none
  double close = 0.0;
};

// Reads the start time, the end time and the volume (null: absent) and the
// close of a candle with the quick readers alone, exactly as a market record
// reads them. False when a text needs the general readers or the record
// would refuse the candle (a time out of range, an end before the start, a
// close that is not finite): such a candle takes the full way, with its
// errors.
bool quick_candle_numbers(std::string_view start, const std::string_view* end, const std::string_view* volume,
                          std::string_view close, CandleNumbers& out) noexcept;

}  // namespace orvane::rows
