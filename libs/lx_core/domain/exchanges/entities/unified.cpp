/*
 * Converts symbol information to and from JSON and debug text, with hand-written RFC 3339 handling
 * for the option delivery time. Formatting splits an instant into a calendar day and a time of
 * day; parsing checks the shape of the whole text first, then the ranges, and only then computes
 * the instant. The date hooks link both directions to the JSON field description, while the JSON
 * entry points delegate to the generic serializer.
 */
#include "lx_core/domain/exchanges/entities/unified.hpp"

#include <date/date.h>

#include <cstddef>
#include <cstdint>

#include "lx_core/serde/read.hpp"
#include "lx_core/serde/write.hpp"

namespace lx_core::domain::exchanges::entities {

// ---------------------------------------------------------------- RFC 3339

namespace {

// The width is a minimum and does not count the sign: 7 at width 2 gives 07, and -5 at width 4
// gives -0005.
void append_digits(std::string& out, std::int64_t v, int width) {
  std::string digits = std::to_string(v < 0 ? -v : v);
  if (v < 0) out += '-';
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out += '0';
  out += digits;
}

// Walks the text once, left to right, and keeps the message of a failed step. Neither peek nor
// skip checks the bounds, so callers must test at_end before using them.
class TextCursor {
 public:
  explicit TextCursor(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void skip() { ++pos_; }

  // Exactly `n` digits; false with `error` set otherwise.
  bool digits(int n, int& out) {
    out = 0;
    for (int i = 0; i < n; ++i) {
      if (at_end()) return fail("premature end of input");
      const char c = text_[pos_];
      if (c < '0' || c > '9') return fail("input contains invalid characters");
      out = out * 10 + (c - '0');
      ++pos_;
    }
    return true;
  }
  bool expect(char c) {
    if (at_end()) return fail("premature end of input");
    if (text_[pos_] != c) return fail("input contains invalid characters");
    ++pos_;
    return true;
  }
  // Returns false so that a failing step can record its message and leave in one statement.
  bool fail(const char* message) {
    error = message;
    return false;
  }

  const char* error = nullptr;

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string format_rfc3339(DateTimeUtc t) {
  using namespace std::chrono;
  // Rounding down, not toward zero, keeps the time of day non-negative before 1970: one second
  // before the epoch falls on day -1 with 86399 seconds, giving 1969-12-31T23:59:59Z.
  const auto day = floor<days>(t);
  const date::year_month_day ymd(day);
  const auto tod = t - day;  // non-negative, below one day
  const auto secs_of_day = duration_cast<seconds>(tod).count();
  const auto nanos = (tod - seconds(secs_of_day)).count();

  std::string out;
  // The longest text with a four-digit year: 19 characters to the seconds, a point, nine fraction
  // digits and Z.
  out.reserve(30);
  append_digits(out, static_cast<int>(ymd.year()), 4);
  out += '-';
  append_digits(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  append_digits(out, static_cast<unsigned>(ymd.day()), 2);
  out += 'T';
  append_digits(out, secs_of_day / 3600, 2);
  out += ':';
  append_digits(out, secs_of_day / 60 % 60, 2);
  out += ':';
  append_digits(out, secs_of_day % 60, 2);
  if (nanos != 0) {
    out += '.';
    // Takes the shortest group that loses nothing: 500000000 ns prints as 500, 250000 ns as 000250
    // and 1500 ns as 000001500.
    if (nanos % 1'000'000 == 0)
      append_digits(out, nanos / 1'000'000, 3);
    else if (nanos % 1000 == 0)
      append_digits(out, nanos / 1000, 6);
    else
      append_digits(out, nanos, 9);
  }
  out += 'Z';
  return out;
}

Res<DateTimeUtc> parse_rfc3339(std::string_view text) {
  TextCursor c(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Captures the cursor by reference, so it reports the message set by the step that has just
  // failed.
  auto failed = [&c]() { return fail(c.error); };
  if (!c.digits(4, year) || !c.expect('-') || !c.digits(2, month) || !c.expect('-') || !c.digits(2, day))
    return failed();
  if (c.at_end()) return fail("premature end of input");
  if (c.peek() != 'T' && c.peek() != 't' && c.peek() != ' ') return fail("input contains invalid characters");
  c.skip();
  if (!c.digits(2, hour) || !c.expect(':') || !c.digits(2, minute) || !c.expect(':') || !c.digits(2, second))
    return failed();
  std::int64_t nanos = 0;
  if (!c.at_end() && c.peek() == '.') {
    c.skip();
    int count = 0;
    while (!c.at_end() && c.peek() >= '0' && c.peek() <= '9') {
      // Later digits are still counted and skipped, but not added, which also keeps nanos below
      // one second.
      if (count < 9) nanos = nanos * 10 + (c.peek() - '0');
      ++count;
      c.skip();
    }
    if (count == 0) return c.at_end() ? fail("premature end of input") : fail("input contains invalid characters");
    // Scales a short fraction up to nanoseconds: for .5 the count is 1, so 5 is multiplied by ten
    // eight times to 500000000. With nine or more digits the loop does nothing.
    for (int i = count; i < 9; ++i) nanos *= 10;
  }
  if (c.at_end()) return fail("premature end of input");
  std::int64_t offset_secs = 0;
  const char z = c.peek();
  if (z == 'Z' || z == 'z') {
    c.skip();
  } else if (z == '+' || z == '-') {
    c.skip();
    int oh = 0, om = 0;
    if (!c.digits(2, oh) || !c.expect(':') || !c.digits(2, om)) return failed();
    if (oh > 23 || om > 59) return fail("input is out of range");
    // The sign covers hours and minutes together, and the offset is subtracted later: 12:00 at
    // +02:00 gives 7200 seconds and becomes 10:00 UTC.
    offset_secs = (oh * 3600 + om * 60) * (z == '-' ? -1 : 1);
  } else {
    return fail("input contains invalid characters");
  }
  // Tested before the ranges, so text with both an impossible date and extra characters reports
  // the trailing input.
  if (!c.at_end()) return fail("trailing input");

  const date::year_month_day ymd{date::year(year), date::month(static_cast<unsigned>(month)),
                                 date::day(static_cast<unsigned>(day))};
  // The calendar check knows month lengths and leap years, so 30 February fails here. A leap
  // second written as :60 is refused as well.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return fail("input is out of range");
  const std::int64_t days = date::sys_days(ymd).time_since_epoch().count();
  const std::int64_t secs = days * 86'400 + hour * 3600 + minute * 60 + second - offset_secs;
  // The nanosecond count must fit 64 bits.
  constexpr std::int64_t kMaxSecs = 9'223'372'035;
  // Checked before the multiplication, which could otherwise overflow. The 64-bit limit lies near
  // 9223372036.85 seconds, so the bound leaves room for the fraction added afterwards.
  if (secs > kMaxSecs || secs < -kMaxSecs) return fail("input is out of range");
  return DateTimeUtc(std::chrono::nanoseconds(secs * 1'000'000'000 + nanos));
}

// ---------------------------------------------------------------- JSON hooks

namespace symbol_info_detail {

// Turns a date parsing failure into a JSON error with the same message; out is assigned only on
// success.
bool read_date_time(serde::Reader& r, DateTimeUtc& out) {
  std::string_view text;
  if (!serde::detail::read_string_view(r, text, "an RFC 3339 formatted date and time string")) return false;
  auto t = parse_rfc3339(text);
  if (!t) {
    r.fail_custom(t.error().message());
    r.fix_position();
    return false;
  }
  out = t.value();
  return true;
}

// Reading this text back gives the same instant for four-digit years, since the fraction is
// written without loss.
void write_date_time(serde::Writer& w, const DateTimeUtc& t) { w.string(format_rfc3339(t)); }

}  // namespace symbol_info_detail

// ---------------------------------------------------------------- JSON entry points

std::string to_json(const UnifiedSymbolInfo& info) { return serde::to_json(info); }

Result<UnifiedSymbolInfo, serde::JsonError> symbol_info_from_json(std::string_view text) {
  return serde::from_str<UnifiedSymbolInfo>(text);
}

std::string symbol_info_map_to_json(const SymbolInfoMap& map) { return serde::to_json(map); }

Result<SymbolInfoMap, serde::JsonError> symbol_info_map_from_json(std::string_view text) {
  return serde::from_str<SymbolInfoMap>(text);
}

// ---------------------------------------------------------------- debug texts

void debug_fmt(fmt::DebugWriter& w, const UnifiedOptionInfo& info) {
  w.struct_("UnifiedOptionInfo")
      .field("price", info.price)
      .field("settle_coin", info.settle_coin)
      .field("option_type", info.option_type)
      .field_with("delivery_time", [&](fmt::DebugWriter& o) { o.write(format_rfc3339(info.delivery_time)); })
      .finish();
}

// The fields are listed by hand in the same order as the JSON description, so a new member has to
// be added in both places to appear in both texts.
void debug_fmt(fmt::DebugWriter& w, const UnifiedSymbolInfo& info) {
  w.struct_("UnifiedSymbolInfo")
      .field("symbol", info.symbol)
      .field("quantity_precision", info.quantity_precision)
      .field("price_precision", info.price_precision)
      .field("option_info", info.option_info)
      .field("exchange", info.exchange)
      .field("tick_size", info.tick_size)
      .field("max_qty", info.max_qty)
      .field("min_qty", info.min_qty)
      .field("max_amount", info.max_amount)
      .field("min_amount", info.min_amount)
      .field("quanto_multiplier", info.quanto_multiplier)
      .finish();
}

}  // namespace lx_core::domain::exchanges::entities
