#include "models/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "orvane/datasource/topic.hpp"

namespace orvane::bindings::models {

// ---------------------------------------------------------------------------
// Calendar

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<std::int64_t>(y - era * 400);
  const std::int64_t mp = m > 2 ? m - 3 : m + 9;
  const std::int64_t doy = (153 * mp + 2) / 5 + static_cast<std::int64_t>(d) - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilTime civil_from_secs(std::int64_t secs) noexcept {
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return CivilTime{y, m, d, static_cast<unsigned>(rem / 3600),
                   static_cast<unsigned>(rem % 3600 / 60), static_cast<unsigned>(rem % 60)};
}

DateTime datetime_from_civil(std::int64_t year, unsigned month, unsigned day, unsigned hour,
                             unsigned minute, unsigned second, std::uint32_t nanos) noexcept {
  return DateTime{days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second,
                  nanos};
}

std::optional<std::int64_t> unix_nanos(const DateTime& t) noexcept {
  // Before the epoch, count from the next second down so that the earliest
  // representable instant does not overflow on the way.
  std::int64_t secs = t.secs;
  std::int64_t nanos = t.nanos;
  if (secs < 0 && nanos > 0) {
    secs += 1;
    nanos -= 1'000'000'000;
  }
  std::int64_t scaled = 0;
  std::int64_t total = 0;
  if (__builtin_mul_overflow(secs, std::int64_t{1'000'000'000}, &scaled)) return std::nullopt;
  if (__builtin_add_overflow(scaled, nanos, &total)) return std::nullopt;
  return total;
}

// ---------------------------------------------------------------------------
// Numbers

namespace {

// The shortest round-trip digits of a finite value: value = digits * 10^exp.
struct Digits {
  bool negative = false;
  std::string digits;  // no leading zeros, "0" for zero
  int exp = 0;         // power of ten of the last digit
};

Digits shortest_digits(double v) {
  std::array<char, 64> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  std::string_view text(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  Digits d;
  std::size_t i = 0;
  if (!text.empty() && text[0] == '-') {
    d.negative = true;
    i = 1;
  }
  for (; i < text.size() && text[i] != 'e'; ++i)
    if (text[i] != '.') d.digits += text[i];
  int sci = 0;
  if (i < text.size()) {
    std::string_view e = text.substr(i + 1);
    if (!e.empty() && e[0] == '+') e.remove_prefix(1);
    std::from_chars(e.data(), e.data() + e.size(), sci);
  }
  // Shortest form never carries trailing zeros in the mantissa, except "0".
  while (d.digits.size() > 1 && d.digits.back() == '0') {
    d.digits.pop_back();
  }
  d.exp = sci - static_cast<int>(d.digits.size()) + 1;
  return d;
}

// Positional text of `d`; `min_fraction` adds ".0" to whole values.
std::string positional(const Digits& d, bool min_fraction) {
  std::string out;
  if (d.negative) out += '-';
  const int n = static_cast<int>(d.digits.size());
  const int point = n + d.exp;  // digits before the decimal point
  if (d.exp >= 0) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.exp), '0');
    if (min_fraction) out += ".0";
  } else if (point > 0) {
    out.append(d.digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(d.digits, static_cast<std::size_t>(point));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += d.digits;
  }
  return out;
}

std::string exponential(const Digits& d) {
  std::string out;
  if (d.negative) out += '-';
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  out += 'e';
  out += std::to_string(static_cast<int>(d.digits.size()) + d.exp - 1);
  return out;
}

}  // namespace

namespace json {

void write_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  const Digits d = shortest_digits(v);
  const int point = static_cast<int>(d.digits.size()) + d.exp;
  if ((d.exp >= 0 && point <= 16) || (point > 0 && point <= 16) || (point > -5 && point <= 0))
    out += positional(d, true);
  else
    out += exponential(d);
}

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void write_datetime(std::string& out, const DateTime& t) {
  const CivilTime c = civil_from_secs(t.secs);
  std::uint32_t nanos = t.nanos;
  unsigned second = c.second;
  if (nanos >= 1'000'000'000) {  // leap second
    nanos -= 1'000'000'000;
    second += 1;
  }
  char buf[64];
  std::string year;
  if (c.year >= 0 && c.year <= 9999) {
    std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(c.year));
    year = buf;
  } else {
    std::snprintf(buf, sizeof buf, "%c%04lld", c.year < 0 ? '-' : '+',
                  static_cast<long long>(c.year < 0 ? -c.year : c.year));
    year = buf;
  }
  out += '"';
  out += year;
  std::snprintf(buf, sizeof buf, "-%02u-%02uT%02u:%02u:%02u", c.month, c.day, c.hour, c.minute, second);
  out += buf;
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0)
      std::snprintf(buf, sizeof buf, ".%03u", nanos / 1'000'000);
    else if (nanos % 1'000 == 0)
      std::snprintf(buf, sizeof buf, ".%06u", nanos / 1'000);
    else
      std::snprintf(buf, sizeof buf, ".%09u", nanos);
    out += buf;
  }
  out += "Z\"";
}

}  // namespace json

std::string plain_float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return positional(shortest_digits(v), false);
}

// ---------------------------------------------------------------------------
// Topics

namespace {

constexpr std::array<std::string_view, 15> kIntervals{"1m", "3m",  "5m", "10m", "15m",
                                                      "30m", "1h", "2h", "4h",  "6h",
                                                      "12h", "1d", "3d", "1w",  "1M"};
constexpr std::array<std::string_view, 5> kCandleExchanges{"bybit", "binance", "okx", "bitget",
                                                           "zoomex"};
constexpr std::array<std::string_view, 3> kProviders{"coinglass", "cryptoquant", "glassnode"};

bool starts_with_at(std::string_view s, std::size_t pos, std::string_view prefix) noexcept {
  return pos <= s.size() && s.substr(pos).starts_with(prefix);
}

}  // namespace

namespace {

// The length of the first of `names` that `s` has at `pos`; 0 for none (no
// name of a list is the start of another).
template <std::size_t N>
std::size_t name_at(std::string_view s, std::size_t pos, const std::array<std::string_view, N>& names) noexcept {
  for (const auto name : names) {
    if (starts_with_at(s, pos, name)) return name.size();
  }
  return 0;
}

bool is_pair_char(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The length of the run of pair characters at `pos`.
std::size_t pair_part_at(std::string_view s, std::size_t pos) noexcept {
  std::size_t n = 0;
  while (pos + n < s.size() && is_pair_char(s[pos + n])) ++n;
  return n;
}

// The length of the interval text at `pos` that `sep` follows; 0 for none.
std::size_t interval_at(std::string_view s, std::size_t pos, char sep) noexcept {
  for (const auto interval : kIntervals) {
    const std::size_t end = pos + interval.size();
    if (starts_with_at(s, pos, interval) && end < s.size() && s[end] == sep) return interval.size();
  }
  return 0;
}

}  // namespace

std::optional<std::string> topic_space_flaw(std::string_view topic) {
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; };
  if (topic.empty()) return std::nullopt;
  if (blank(topic.front())) return std::string("it begins with white space or a control character");
  if (blank(topic.back())) return std::string("it ends with white space or a control character");
  if (std::any_of(topic.begin(), topic.end(), blank)) return std::string("it holds white space or a control character");
  return std::nullopt;
}

// candles-<interval>-<BASE>/<QUOTE>-<source>, the whole text: the pair's
// parts letters and digits.
bool is_candle_topic(std::string_view topic) noexcept {
  constexpr std::string_view kHead = "candles-";
  if (!topic.starts_with(kHead)) return false;
  std::size_t i = kHead.size();
  const std::size_t interval = interval_at(topic, i, '-');
  if (interval == 0) return false;
  i += interval + 1;
  const std::size_t base = pair_part_at(topic, i);
  if (base == 0 || i + base >= topic.size() || topic[i + base] != '/') return false;
  i += base + 1;
  const std::size_t quote = pair_part_at(topic, i);
  if (quote == 0 || i + quote >= topic.size() || topic[i + quote] != '-') return false;
  i += quote + 1;
  const std::size_t source = name_at(topic, i, kCandleExchanges);
  return source != 0 && i + source == topic.size();
}

namespace {

template <std::size_t N>
std::string listed(const std::array<std::string_view, N>& names) {
  std::string out;
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) out += i + 1 == N ? " or " : ", ";
    out += names[i];
  }
  return out;
}

}  // namespace

std::string candle_topic_form() {
  return "a candle topic is candles-<interval>-<BASE>/<QUOTE>-<source>, for example candles-1m-BTC/USDT-bybit, "
         "with the interval " + listed(kIntervals) + " and the source " + listed(kCandleExchanges);
}

std::optional<std::string> upper_case_pair_topic(std::string_view topic) {
  std::size_t start = 0;
  for (int i = 0; i < 2; ++i) {
    const std::size_t dash = topic.find('-', start);
    if (dash == std::string_view::npos) return std::nullopt;
    start = dash + 1;
  }
  const std::size_t end = std::min(topic.find('-', start), topic.size());
  // Not a pair at all: the run refuses the topic for that.
  if (topic.substr(start, end - start).find('/') == std::string_view::npos) return std::nullopt;
  std::string out(topic);
  bool lower = false;
  for (std::size_t i = start; i < end; ++i) {
    if (out[i] >= 'a' && out[i] <= 'z') {
      out[i] = static_cast<char>(out[i] - 'a' + 'A');
      lower = true;
    }
  }
  if (!lower) return std::nullopt;
  return out;
}

std::string datasource_topic_form() {
  return "a data-series topic is <provider>|<interval>|<path>, for example coinglass|1h|futures/open-interest, "
         "with the provider " + listed(kProviders) + " and the interval " + listed(kIntervals);
}

// <provider>|<interval>|<path>[?<query>], the whole text: the path (up to
// a '?' or '|') is not empty; nothing in the text is white space or a
// control character.
bool is_datasource_topic(std::string_view topic) noexcept {
  const std::size_t provider = name_at(topic, 0, kProviders);
  if (provider == 0 || provider >= topic.size() || topic[provider] != '|') return false;
  std::size_t i = provider + 1;
  const std::size_t interval = interval_at(topic, i, '|');
  if (interval == 0) return false;
  i += interval + 1;
  const std::size_t path_end = std::min(topic.find_first_of("?|", i), topic.size());
  return path_end > i && !topic_space_flaw(topic);
}

namespace {
std::string refused_text(const char* kind, const std::string& topic, const std::string& form) {
  const auto flaw = topic_space_flaw(topic);
  return "Invalid topic passed in for " + std::string(kind) + " topic: " + topic + ": " +
         (flaw ? *flaw + "; " : std::string()) + form + ".";
}
}  // namespace

std::optional<std::string> refused_candle_topic(const std::string& topic) {
  if (!is_candle_topic(topic)) return refused_text("candle", topic, candle_topic_form());
  // Markets name their pairs in upper case: a lower-case pair would pass
  // here and find no market later.
  if (const auto upper = upper_case_pair_topic(topic))
    return "Invalid topic passed in for candle topic: " + topic +
           ": the pair is written in upper case, as the markets name it: " + *upper + ".";
  return std::nullopt;
}

std::optional<std::string> refused_datasource_topic(const std::string& topic) {
  if (!is_datasource_topic(topic)) return refused_text("datasource", topic, datasource_topic_form());
  if (auto checked = datasource::check_series_interval(topic); !checked) return checked.error().message();
  return std::nullopt;
}

}  // namespace orvane::bindings::models
