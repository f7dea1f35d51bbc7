#include "lx_core/utils/time.hpp"

#include <date/date.h>

#include <charconv>
#include <cstdio>
#include <string_view>

#include "lx_core/log/log.hpp"

namespace lx_core::utils::time {

namespace {

constexpr std::string_view kTarget = "lx_core::utils::time";

using domain::exchanges::entities::Exchange;

template <class Duration>
std::uint64_t count_since_epoch(std::chrono::system_clock::time_point t) noexcept {
  auto d = std::chrono::floor<Duration>(t.time_since_epoch()).count();
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

// Reads "[+-]digits" with nothing around it, within the signed 64-bit range.
bool parse_millis(std::string_view text, std::int64_t& out) {
  std::string_view body = text;
  bool neg = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    neg = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return false;
  for (char c : body)
    if (c < '0' || c > '9') return false;
  // Parse the magnitude as unsigned so that the most negative value fits.
  std::uint64_t mag = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), mag);
  if (ec != std::errc() || ptr != body.data() + body.size()) return false;
  constexpr std::uint64_t kMaxPos = static_cast<std::uint64_t>(INT64_MAX);
  if (neg) {
    if (mag > kMaxPos + 1) return false;
    out = mag == kMaxPos + 1 ? INT64_MIN : -static_cast<std::int64_t>(mag);
  } else {
    if (mag > kMaxPos) return false;
    out = static_cast<std::int64_t>(mag);
  }
  return true;
}

std::string two_digits(unsigned v) {
  char buf[3] = {static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10), 0};
  return buf;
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
  std::string text = std::to_string(ms / 1000) + "." + std::to_string(1000 + ms % 1000).substr(1);
  while (text.back() == '0') text.pop_back();
  return text + " s";
}

Res<std::string> get_option_delivery_date(std::string delivery_date, Exchange exchange) {
  std::int64_t millis = 0;
  if (!parse_millis(delivery_date, millis))
    return fail("option delivery date \"" + delivery_date +
                "\" is not an integer count of milliseconds");
  LX_TRY(UtcDateTime when, get_datetime_from_millis(millis));
  if (exchange != Exchange::BinanceOption && exchange != Exchange::OkxOption &&
      exchange != Exchange::BybitOption && exchange != Exchange::GateIoOption) {
    LX_WARN(kTarget, std::string("Only option need delivery date"));
    return std::string("NOTIMPLEMENTED");
  }
  date::year_month_day ymd{std::chrono::floor<date::days>(when)};
  // In range, so the year is 0..9999.
  auto year = static_cast<unsigned>(static_cast<int>(ymd.year()));
  auto month = static_cast<unsigned>(ymd.month());
  auto day = static_cast<unsigned>(ymd.day());
  switch (exchange) {
    case Exchange::BinanceOption:
    case Exchange::OkxOption:
      return two_digits(year % 100) + two_digits(month) + two_digits(day);
    case Exchange::BybitOption: {
      static constexpr const char* kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
      return std::to_string(day) + kMonths[month - 1] + two_digits(year % 100);
    }
    default:  // GateIoOption
      return two_digits(year / 100) + two_digits(year % 100) + two_digits(month) + two_digits(day);
  }
}

}  // namespace lx_core::utils::time
