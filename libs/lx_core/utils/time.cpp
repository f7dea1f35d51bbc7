/*
 * Converts between clock instants, millisecond counts and UTC text. The clock readers call the
 * pure conversions, and get_current_timestamp chains both kinds.
 */
#include "lx_core/utils/time.hpp"

#include <date/date.h>

#include <cstdio>
#include <string_view>

namespace lx_core::utils::time {

namespace {

template <class Duration>
std::uint64_t count_since_epoch(std::chrono::system_clock::time_point t) noexcept {
  // floor, not a cast: half a millisecond before the epoch becomes -1, which the next line turns
  // into 0.
  auto d = std::chrono::floor<Duration>(t.time_since_epoch()).count();
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

}  // namespace

std::uint64_t unix_millis(std::chrono::system_clock::time_point t) noexcept {
  return count_since_epoch<std::chrono::milliseconds>(t);
}

std::uint64_t unix_nanos(std::chrono::system_clock::time_point t) noexcept {
  return count_since_epoch<std::chrono::nanoseconds>(t);
}

std::uint64_t get_current_milliseconds() { return unix_millis(std::chrono::system_clock::now()); }

std::uint64_t get_current_nanoseconds() { return unix_nanos(std::chrono::system_clock::now()); }

std::string get_current_timestamp() {
  std::uint64_t ms = get_current_milliseconds();
  // A clock beyond year 9999 still formats, just not in 24 characters.
  auto signed_ms = ms > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(ms);
  return format_rfc3339_millis(UtcDateTime(std::chrono::milliseconds(signed_ms)));
}

Res<UtcDateTime> get_datetime_from_millis(std::int64_t millis) {
  if (millis < kMinDateTimeMillis || millis > kMaxDateTimeMillis)
    return fail("timestamp " + std::to_string(millis) +
                " ms is outside the supported date range (years 0000 to 9999)");
  return UtcDateTime(std::chrono::milliseconds(millis));
}

std::string format_rfc3339_millis(UtcDateTime t) {
  // floor keeps the time of day non-negative before the epoch: -1 ms falls on day -1 at
  // 23:59:59.999.
  auto day = std::chrono::floor<date::days>(t);
  date::year_month_day ymd{day};
  date::hh_mm_ss<std::chrono::milliseconds> tod{t - day};
  int year = static_cast<int>(ymd.year());
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", year,
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()), static_cast<int>(tod.subseconds().count()));
  return buf;
}

std::string seconds_text(std::chrono::milliseconds span) {
  const auto ms = span.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  // Adding 1000 keeps the leading zeros of the fraction: 1050 ms gives 1050, cut to "050", so
  // "1.050" and finally "1.05 s". The trimming loop stops in time because the remainder is not
  // zero here.
  std::string text = std::to_string(ms / 1000) + "." + std::to_string(1000 + ms % 1000).substr(1);
  while (text.back() == '0') text.pop_back();
  return text + " s";
}

}  // namespace lx_core::utils::time
