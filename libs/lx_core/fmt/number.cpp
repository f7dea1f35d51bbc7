#include "lx_core/fmt/number.hpp"

#include <cmath>
#include <cstdlib>
#include <string_view>

namespace lx_core::fmt {
namespace {

// Shortest round-trip digits of a finite value: the significant digits
// without sign or point, and the position of the decimal point relative to
// their start (value = 0.DIGITS * 10^point). Zero gives "0" with point 1.
struct Digits {
  char buf[32];
  int len = 0;
  int point = 0;
  std::string_view digits() const { return {buf, static_cast<std::size_t>(len)}; }
};

template <class F>
Digits shortest_digits(F v) {
  // Shortest scientific form: "d[.ddd]e[+-]XX"; the sign was stripped by the caller.
  char sci[48];
  auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  Digits d;
  const char* p = sci;
  while (p != res.ptr && *p != 'e') {
    if (*p != '.') d.buf[d.len++] = *p;
    ++p;
  }
  int exp10 = 0;
  if (p != res.ptr) {
    ++p;  // 'e'
    bool neg = false;
    if (*p == '+' || *p == '-') neg = (*p++ == '-');
    for (; p != res.ptr; ++p) exp10 = exp10 * 10 + (*p - '0');
    if (neg) exp10 = -exp10;
  }
  // Drop trailing zeros of the significand (to_chars does not emit any for
  // shortest output, but keep the layout code independent of that).
  while (d.len > 1 && d.buf[d.len - 1] == '0') --d.len;
  d.point = exp10 + 1;
  return d;
}

// Plain decimal layout. `min_frac` adds ".0" to whole numbers.
void layout_decimal(std::string& out, const Digits& d, bool min_frac) {
  const std::string_view digits = d.digits();
  const int len = d.len;
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += digits;
  } else if (d.point >= len) {
    out += digits;
    out.append(static_cast<std::size_t>(d.point - len), '0');
    if (min_frac) out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(d.point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(d.point));
  }
}

// Exponent layout: "1e16", "1.5e-7".
void layout_exponent(std::string& out, const Digits& d) {
  const std::string_view digits = d.digits();
  out += digits[0];
  if (d.len > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  append_int(out, d.point - 1);
}

bool is_zero_digits(const Digits& d) { return d.len == 1 && d.buf[0] == '0'; }

template <class F>
bool write_non_finite(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

template <class F>
void display_impl(std::string& out, F v) {
  if (write_non_finite(out, v)) return;
  if (std::signbit(v)) out += '-';
  layout_decimal(out, shortest_digits(std::fabs(v)), false);
}

template <class F>
void debug_impl(std::string& out, F v) {
  if (write_non_finite(out, v)) return;
  if (std::signbit(v)) out += '-';
  const F a = std::fabs(v);
  const Digits d = shortest_digits(a);
  if (a == F(0) || (a >= F(1e-4) && a < F(1e16)))
    layout_decimal(out, d, true);
  else
    layout_exponent(out, d);
}

template <class F>
void json_impl(std::string& out, F v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (std::signbit(v)) out += '-';
  const Digits d = shortest_digits(std::fabs(v));
  // Decimal form while the point lies within the window: magnitudes in
  // [1e-5, 1e16) for doubles and [1e-6, 1e13) for floats.
  constexpr bool kDouble = std::is_same_v<F, double>;
  constexpr int kMinPoint = kDouble ? -5 : -6;
  constexpr int kMaxPoint = kDouble ? 16 : 13;
  if (is_zero_digits(d) || (d.point > kMinPoint && d.point <= kMaxPoint))
    layout_decimal(out, d, true);
  else
    layout_exponent(out, d);
}

template <class F, void (*Impl)(std::string&, F)>
std::string to_text(F v) {
  std::string out;
  Impl(out, v);
  return out;
}

}  // namespace

void append_f64_display(std::string& out, double v) { display_impl(out, v); }
void append_f64_debug(std::string& out, double v) { debug_impl(out, v); }
void append_f64_json(std::string& out, double v) { json_impl(out, v); }
void append_f32_display(std::string& out, float v) { display_impl(out, v); }
void append_f32_debug(std::string& out, float v) { debug_impl(out, v); }
void append_f32_json(std::string& out, float v) { json_impl(out, v); }

std::string f64_display(double v) { return to_text<double, display_impl<double>>(v); }
std::string f64_debug(double v) { return to_text<double, debug_impl<double>>(v); }
std::string f64_json(double v) { return to_text<double, json_impl<double>>(v); }
std::string f32_display(float v) { return to_text<float, display_impl<float>>(v); }
std::string f32_debug(float v) { return to_text<float, debug_impl<float>>(v); }
std::string f32_json(float v) { return to_text<float, json_impl<float>>(v); }

namespace {

// `whole` + `frac` / 10^9 * unit, printed with `frac_digits` fractional
// places at most and trailing zeros removed.
void append_decimal_unit(std::string& out, std::string_view whole, std::uint32_t frac,
                         int frac_digits, std::string_view suffix) {
  out += whole;
  if (frac != 0) {
    char buf[9];
    for (int i = frac_digits - 1; i >= 0; --i) {
      buf[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    int n = frac_digits;
    while (n > 0 && buf[n - 1] == '0') --n;
    out += '.';
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += suffix;
}

}  // namespace

void append_duration_debug(std::string& out, std::uint64_t secs, std::uint32_t nanos) {
  constexpr std::uint32_t kNanosPerSec = 1'000'000'000;
  std::string whole;
  if (nanos >= kNanosPerSec) {
    // Carry whole seconds out of the nanoseconds, in decimal so that a carry
    // past the largest 64-bit count still prints exactly.
    std::uint32_t carry = nanos / kNanosPerSec;
    nanos %= kNanosPerSec;
    append_int(whole, secs);
    for (auto it = whole.rbegin(); it != whole.rend() && carry != 0; ++it) {
      const std::uint32_t digit = static_cast<std::uint32_t>(*it - '0') + carry;
      *it = static_cast<char>('0' + digit % 10);
      carry = digit / 10;
    }
    if (carry != 0) whole.insert(0, 1, static_cast<char>('0' + carry));
    append_decimal_unit(out, whole, nanos, 9, "s");
  } else if (secs > 0) {
    append_int(whole, secs);
    append_decimal_unit(out, whole, nanos, 9, "s");
  } else if (nanos >= 1'000'000) {
    append_int(whole, nanos / 1'000'000);
    append_decimal_unit(out, whole, nanos % 1'000'000, 6, "ms");
  } else if (nanos >= 1'000) {
    append_int(whole, nanos / 1'000);
    append_decimal_unit(out, whole, nanos % 1'000, 3, "\xC2\xB5s");  // µs
  } else {
    append_int(out, nanos);
    out += "ns";
  }
}

std::string duration_debug(std::uint64_t secs, std::uint32_t nanos) {
  std::string out;
  append_duration_debug(out, secs, nanos);
  return out;
}

std::string duration_debug(std::chrono::nanoseconds d) {
  const std::int64_t count = d.count();
  std::uint64_t mag = static_cast<std::uint64_t>(count);
  std::string out;
  if (count < 0) {
    out += '-';
    mag = 0 - mag;
  }
  append_duration_debug(out, mag / 1'000'000'000u, static_cast<std::uint32_t>(mag % 1'000'000'000u));
  return out;
}

}  // namespace lx_core::fmt
