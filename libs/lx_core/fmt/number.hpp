#pragma once
// Text forms of numbers and durations.
//
// Floating-point texts are laid out from the shortest digits that read back to
// the same value (never from printf-style rounding), in three styles:
//
//   display  plain decimal, never an exponent, no ".0" on whole numbers:
//            1, 0.1, -0, 1000000000000000000000, 0.0000001, NaN, inf, -inf
//   debug    ".0" on whole numbers; exponent form below 1e-4 or from 1e16 on
//            in magnitude: 1.0, -0.0, 0.0001, 1e-5, 1.5e-7, 1e16, NaN, inf
//   json     decimal for magnitudes in [1e-5, 1e16) (floats: [1e-6, 1e13)),
//            exponent form otherwise,
//            ".0" on whole decimals: 1.0, 0.00001, 1e-6, 1e16,
//            1.2345678901234568e17; non-finite values are "null"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <string>
#include <type_traits>

namespace lx_core::fmt {

void append_f64_display(std::string& out, double v);
void append_f64_debug(std::string& out, double v);
void append_f64_json(std::string& out, double v);
void append_f32_display(std::string& out, float v);
void append_f32_debug(std::string& out, float v);
void append_f32_json(std::string& out, float v);

std::string f64_display(double v);
std::string f64_debug(double v);
std::string f64_json(double v);
std::string f32_display(float v);
std::string f32_debug(float v);
std::string f32_json(float v);

// Decimal text of any integer (bool excluded).
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
void append_int(std::string& out, I v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
std::string int_string(I v) {
  std::string out;
  append_int(out, v);
  return out;
}

// Debug text of a span of time: the largest unit of s, ms, µs and ns in which
// the span is at least one, with as many decimals as the exact value needs
// ("1800s", "1.5s", "250ms", "1.25ms", "1µs", "800ns", "0ns").
// `nanos` above 999'999'999 carries into the seconds.
void append_duration_debug(std::string& out, std::uint64_t secs, std::uint32_t nanos);
std::string duration_debug(std::uint64_t secs, std::uint32_t nanos);
// A negative span prints its magnitude after "-".
std::string duration_debug(std::chrono::nanoseconds d);

}  // namespace lx_core::fmt
