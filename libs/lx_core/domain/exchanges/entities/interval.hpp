#pragma once
// Candle interval: the length of one bar, read from the texts that topics,
// configurations and exchanges use for it.

#include <cstdint>
#include <string_view>

#include "lx_core/utils/error.hpp"

namespace lx_core::domain::exchanges::entities {

// Declaration order is significant (stored as the ordinal).
enum class Interval : std::uint8_t {
  Tick,
  OneMinute,
  ThreeMinute,
  FiveMinute,
  TenMinute,
  FifteenMinute,
  ThirtyMinute,
  OneHour,
  TwoHour,
  FourHour,
  SixHour,
  TwelveHour,
  OneDay,
  ThreeDay,
  OneWeek,
  OneMonth,
};

inline constexpr std::size_t kIntervalCount = 16;

// Reads an interval text, compared exactly (case-sensitive, no trimming):
//   "tick"; "1m" "1" "min"; "3m" "3"; "5m" "5"; "10m" "10"; "15m" "15";
//   "30m" "30"; "1h" "60" "hour"; "2h" "120"; "4h" "240"; "6h" "360";
//   "12h" "720"; "1d" "1D" "d" "D" "day"; "3d" "3D"; "1w" "1W" "w" "W" "1week";
//   "1M" "m" "M" "1month".
// Any other text fails with "Invalid interval: " followed by the text.
Res<Interval> interval_from_str(std::string_view text);

// Length of one bar in milliseconds; a tick counts as one minute and a month
// as 30 days.
std::int64_t interval_millis(Interval interval) noexcept;

}  // namespace lx_core::domain::exchanges::entities
