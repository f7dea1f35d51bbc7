#pragma once
// Interpreter-free pieces of the data model: the UTC instant the records
// store, the JSON writers of the text forms, the number texts, the hash of
// hashable enumeration members and the topic checks of the run
// configuration.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::bindings::models {

// A UTC instant: whole seconds since the Unix epoch and the nanoseconds of
// that second. `nanos` is below 1e9, except for a leap second, which is kept
// as second 59 with `nanos` from 1e9 up to 2e9.
struct DateTime {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;

  friend bool operator==(const DateTime&, const DateTime&) = default;
};

struct CivilTime {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept;
CivilTime civil_from_secs(std::int64_t secs) noexcept;
DateTime datetime_from_civil(std::int64_t year, unsigned month, unsigned day, unsigned hour,
                             unsigned minute, unsigned second, std::uint32_t nanos) noexcept;
// Nanoseconds since the epoch, if they fit a signed 64-bit count.
std::optional<std::int64_t> unix_nanos(const DateTime& t) noexcept;

namespace json {

// A JSON string literal: quote and backslash escaped, \b \t \n \f \r, other
// control characters as \u00xx; everything else as it is.
void write_string(std::string& out, std::string_view s);
// Shortest round-trip number: plain decimals for magnitudes in [1e-5, 1e16)
// with ".0" after whole values, exponent form otherwise ("1e16", "1.5e-7");
// NaN and the infinities as null.
void write_f64(std::string& out, double v);
// RFC 3339 in UTC with "Z"; a fraction of 3, 6 or 9 digits only when the
// nanoseconds are not zero.
void write_datetime(std::string& out, const DateTime& t);

}  // namespace json

// Positional shortest round-trip text, never with an exponent and without a
// fraction when whole: "1", "0.1", "0.0000001", "-0", "NaN", "inf", "-inf".
std::string plain_float_text(double v);

// Topic checks of the run configuration: the whole text holds the form,
// case-sensitive (see candle_topic_form and datasource_topic_form). A candle
// topic's pair is letters and digits (a lower-case one is refused apart, see
// upper_case_pair_topic); a data-series topic's path is not empty, and
// nothing in it is white space or a control character.
bool is_candle_topic(std::string_view topic) noexcept;
bool is_datasource_topic(std::string_view topic) noexcept;
// Why a topic is refused for white space or a control character at its
// start, at its end or inside it; nothing for a topic without any.
std::optional<std::string> topic_space_flaw(std::string_view topic);
// What the two kinds of topic look like, for the texts refusing a topic:
// the form, an example and the intervals, sources or providers allowed.
std::string candle_topic_form();
std::string datasource_topic_form();
// The candle topic with its pair (the text between its second and third
// '-', holding a '/') in upper case, when that pair has a lower-case letter:
// the markets name their pairs in upper case ("BTC/USDT"). Nothing
// otherwise.
std::optional<std::string> upper_case_pair_topic(std::string_view topic);
// Why the configuration refuses a topic of its kind ("Invalid topic passed
// in for candle topic: <topic>: ..."); nothing for a topic of the form. A
// data-series topic of the form is refused too when its interval parameter
// is none of the engine's (datasource::check_series_interval).
std::optional<std::string> refused_candle_topic(const std::string& topic);
std::optional<std::string> refused_datasource_topic(const std::string& topic);

}  // namespace orvane::bindings::models
