#pragma once
// Current time and the few time conversions shared by the connectors.
//
// Current-time counts are unsigned counts since the Unix epoch, cut toward
// zero (never rounded up). Timestamps handed in by callers are signed
// milliseconds since the epoch. Every date is UTC.
//
// The clock readers are thin wrappers over pure conversions
// (`unix_millis`, `unix_nanos`, `format_rfc3339_millis`) so that the
// conversions can be exercised with fixed instants.

#include <chrono>
#include <cstdint>
#include <string>

#include "lx_core/utils/error.hpp"

namespace lx_core::utils::time {

// A UTC instant with millisecond resolution (a proleptic Gregorian date and
// the time of day, always at offset zero).
using UtcDateTime = std::chrono::sys_time<std::chrono::milliseconds>;

// The supported range of date-times: 0000-01-01T00:00:00.000Z to
// 9999-12-31T23:59:59.999Z, the years that four-digit RFC 3339 text can show.
inline constexpr std::int64_t kMinDateTimeMillis = -62'167'219'200'000;
inline constexpr std::int64_t kMaxDateTimeMillis = 253'402'300'799'999;

// --- Clock readers -------------------------------------------------------

// Wall-clock milliseconds since the epoch (0 if the clock reads earlier).
std::uint64_t get_current_milliseconds();
// Wall-clock nanoseconds since the epoch (0 if the clock reads earlier).
std::uint64_t get_current_nanoseconds();
// The current time as 24 characters of RFC 3339, e.g. "2024-06-28T08:00:00.000Z".
std::string get_current_timestamp();

// --- Pure conversions ----------------------------------------------------

// Whole milliseconds / nanoseconds between the epoch and `t`, cut toward zero.
// Instants before the epoch give 0.
std::uint64_t unix_millis(std::chrono::system_clock::time_point t) noexcept;
std::uint64_t unix_nanos(std::chrono::system_clock::time_point t) noexcept;

// The UTC date-time of a millisecond timestamp. Negative input counts back
// from the epoch (-1 is 1969-12-31T23:59:59.999Z). Input outside
// [kMinDateTimeMillis, kMaxDateTimeMillis] is refused.
Res<UtcDateTime> get_datetime_from_millis(std::int64_t millis);

// RFC 3339 text with exactly three fraction digits and "Z":
// "YYYY-MM-DDTHH:MM:SS.mmmZ". Years outside 0..9999 are written with a sign
// or more digits, so only in-range values have 24 characters.
std::string format_rfc3339_millis(UtcDateTime t);

// A span as the system's messages say it: "60 s", "0.25 s", to the
// millisecond.
std::string seconds_text(std::chrono::milliseconds span);
// Any other span the same way, rounded up to the millisecond: a wait with a
// moment left never reads as over ("0.001 s", not "0 s").
template <class Rep, class Period>
std::string seconds_text(std::chrono::duration<Rep, Period> span) {
  return seconds_text(std::chrono::ceil<std::chrono::milliseconds>(span));
}

}  // namespace lx_core::utils::time
