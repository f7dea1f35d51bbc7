// Reading and showing the times of the data service's rows; a candle
// topic's grid.
#include "orvane/datasource/row_times.hpp"

#include <charconv>
#include <chrono>

#include "lx_core/utils/time.hpp"
#include "orvane/datasource/topic.hpp"

namespace orvane::datasource {

namespace {
constexpr std::int64_t kDayMs = 86'400'000;
}  // namespace

std::optional<std::int64_t> read_signed_time(std::string_view text) noexcept {
  const char* b = text.data();
  const char* e = b + text.size();
  // from_chars reads a leading "-" but no "+", so the plus is skipped by hand and remembered:
  // "+-5" then fails the digit check instead of reading as -5.
  const bool plus = b != e && *b == '+';
  if (plus) ++b;
  const char* digits = (b != e && *b == '-' && !plus) ? b + 1 : b;
  if (digits == e || *digits < '0' || *digits > '9') return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(b, e, v);
  // Overflow sets ec; p short of e means trailing text, so "12x" is refused rather than read as
  // 12.
  if (ec != std::errc{} || p != e) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> read_unsigned_time(std::string_view text) noexcept {
  const char* b = text.data();
  const char* e = b + text.size();
  if (b != e && *b == '+') ++b;
  // A "-" stops here, so even "-0" gives nothing; empty text and a bare "+" do too.
  if (b == e || *b < '0' || *b > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc{} || p != e) return std::nullopt;
  return v;
}

std::string bounded_quote(std::string_view text) {
  constexpr std::size_t kShown = 40;
  std::string out = "\"";
  out += text.substr(0, kShown);
  if (text.size() > kShown) out += "...";
  return out + "\"";
}

std::string candle_time_text(std::optional<std::string_view> start_time) {
  if (!start_time) return "(none)";
  if (auto ms = read_signed_time(*start_time)) {
    // A number that gives no datetime falls through and is quoted like unreadable text.
    if (lx_core::utils::time::get_datetime_from_millis(*ms))
      return lx_core::utils::time::format_rfc3339_millis(
          lx_core::utils::time::UtcDateTime(std::chrono::milliseconds(*ms)));
  }
  return bounded_quote(*start_time);
}

std::optional<std::int64_t> candle_grid_millis(std::string_view candle_topic) {
  auto interval = parse_topic_interval(candle_topic);
  if (!interval) return std::nullopt;
  const std::int64_t bar = lx_core::domain::exchanges::entities::interval_millis(*interval);
  // The zero test must precede the modulo. A 4-hour bar (14,400,000) divides the day six times and
  // passes; 7 hours would leave 10,800,000 over and give nothing.
  if (bar <= 0 || bar > kDayMs || kDayMs % bar != 0) return std::nullopt;
  return bar;
}

}  // namespace orvane::datasource
