#include "lx_core/utils/precision.hpp"

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <system_error>

#include "lx_core/log/log.hpp"

namespace lx_core::utils::precision {

namespace {

constexpr std::string_view kTarget = "lx_core::utils::precision";

__extension__ typedef unsigned __int128 U128;

constexpr U128 kMantissaLimit = U128(1) << 96;  // exclusive
constexpr double kMagnitudeLimit = 0x1p96;

constexpr U128 pow10(std::uint32_t n) {
  U128 r = 1;
  while (n-- > 0) r *= 10;
  return r;
}

// sign * mantissa / 10^scale, mantissa < 2^96, scale <= 28, no trailing zeros
// in the fraction.
struct Decimal {
  bool negative = false;
  U128 mantissa = 0;
  std::uint32_t scale = 0;
};

std::string double_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

Res<Decimal> to_decimal(double value) {
  if (!std::isfinite(value) || std::fabs(value) >= kMagnitudeLimit) {
    std::string msg = "could not convert " + double_text(value) + " into the decimal type";
    LX_ERROR(kTarget, msg);
    return fail(std::move(msg));
  }
  Decimal d;
  d.negative = std::signbit(value);
  if (value == 0) return d;

  // Shortest round-trip digits in the form "d[.ddd]e[+-]xx".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t e_pos = text.find('e');
  int digits = 0;
  for (char c : text.substr(0, e_pos)) {
    if (c == '.') continue;
    d.mantissa = d.mantissa * 10 + static_cast<unsigned>(c - '0');
    ++digits;
  }
  std::string_view exp_text = text.substr(e_pos + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  int exp10 = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  int x = exp10 - (digits - 1);  // value = mantissa * 10^x

  for (; x > 0; --x) d.mantissa *= 10;  // below 2^96: the magnitude was checked
  // Beyond 28 decimals: drop digits one at a time, each rounding half up.
  for (; x < -static_cast<int>(kMaxPrecision); ++x) {
    bool up = d.mantissa % 10 >= 5;
    d.mantissa = d.mantissa / 10 + (up ? 1 : 0);
    if (d.mantissa == 0) return Decimal{d.negative, 0, 0};
  }
  for (; x < 0 && d.mantissa % 10 == 0; ++x) d.mantissa /= 10;
  d.scale = static_cast<std::uint32_t>(-x);
  return d;
}

// Decimal text such as "-12.034", read back as the nearest double.
double to_double(const Decimal& d) {
  // U128 has no to_chars: write the digits by hand, least significant first.
  char digits[40];
  int n = 0;
  U128 m = d.mantissa;
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(m % 10));
    m /= 10;
  } while (m != 0);
  std::string text;
  text.reserve(64);
  if (d.negative) text.push_back('-');
  int scale = static_cast<int>(d.scale);
  if (n <= scale) {
    text += "0.";
    text.append(static_cast<std::size_t>(scale - n), '0');
    for (int i = n - 1; i >= 0; --i) text.push_back(digits[i]);
  } else {
    for (int i = n - 1; i >= 0; --i) {
      text.push_back(digits[i]);
      if (i == scale && scale > 0) text.push_back('.');
    }
  }
  double out = 0;
  std::from_chars(text.data(), text.data() + text.size(), out);
  return out;
}

Err<Error> refuse_cut(double value, std::uint32_t precision, std::string_view why) {
  std::string msg = "could not cut " + double_text(value) + " to " + std::to_string(precision) +
                    " decimals: " + std::string(why);
  LX_ERROR(kTarget, msg);
  return fail(std::move(msg));
}

}  // namespace

Res<double> round_with_precision(double value, std::uint32_t precision) {
  LX_TRY(Decimal d, to_decimal(value));
  if (precision > kMaxPrecision)
    return refuse_cut(value, precision, "the decimal type holds at most 28 decimals");
  if (d.scale > precision) {
    d.mantissa /= pow10(d.scale - precision);
    d.scale = precision;
  }
  // The integer part of value * 10^precision must stay below 2^96.
  if (d.mantissa > (kMantissaLimit - 1) / pow10(precision - d.scale))
    return refuse_cut(value, precision, "the scaled value exceeds the decimal type");
  if (d.mantissa == 0) return 0.0;
  return to_double(d);
}

Res<std::uint32_t> get_decimal_place(double value) {
  if (value == 0) return std::uint32_t{0};
  LX_TRY(Decimal d, to_decimal(value));
  return d.mantissa == 0 ? 0u : d.scale;
}

}  // namespace lx_core::utils::precision
