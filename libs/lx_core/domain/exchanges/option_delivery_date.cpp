#include "lx_core/domain/exchanges/option_delivery_date.hpp"

#include <date/date.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "lx_core/log/log.hpp"
#include "lx_core/utils/time.hpp"

namespace lx_core::domain::exchanges {

namespace {

// The log target is the time helpers' own, where this was first written.
constexpr std::string_view kTarget = "lx_core::utils::time";

using entities::Exchange;
using utils::time::get_datetime_from_millis;
using utils::time::UtcDateTime;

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

}  // namespace lx_core::domain::exchanges
