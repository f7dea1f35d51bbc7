#include "lx_core/utils/precision.hpp"

#include <bit>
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
struct RawDecimal {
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

Res<RawDecimal> to_decimal(double value) {
  if (!std::isfinite(value) || std::fabs(value) >= kMagnitudeLimit) {
    std::string msg = "could not convert " + double_text(value) + " into the decimal type";
    LX_ERROR(kTarget, msg);
    return fail(std::move(msg));
  }
  RawDecimal d;
  d.negative = std::signbit(value);
  if (value == 0) return d;

  // The double is m * 2^e exactly. Turn the binary exponent into a decimal
  // one while keeping the mantissa below 2^96, then reduce a fraction to at
  // most 16 significant digits (15 when they would reach 2^52), rounding half
  // up one digit at a time. Integral doubles below 2^96 convert exactly.
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const auto biased = static_cast<int>((bits >> 52) & 0x7ff);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  d.mantissa = biased == 0 ? fraction : (fraction | (std::uint64_t{1} << 52));
  const int e = biased == 0 ? -1074 : biased - 1075;
  int x = e;
  if (e < 0) {
    for (int i = 0; i < -e; ++i) {
      if (d.mantissa % 2 == 0) {
        d.mantissa /= 2;
        ++x;
      } else if (d.mantissa * 5 < kMantissaLimit) {
        d.mantissa *= 5;
      } else {
        d.mantissa /= 2;
        ++x;
      }
    }
  } else {
    for (int i = 0; i < e; ++i) {
      if ((d.mantissa & (U128(1) << 95)) == 0) {
        d.mantissa *= 2;
        --x;
      } else {
        d.mantissa /= 5;
      }
    }
  }
  for (; x > 0; --x) d.mantissa *= 10;  // below 2^96: the magnitude was checked
  auto drop_digit = [&d] {
    const bool up = d.mantissa % 10 >= 5;
    d.mantissa = d.mantissa / 10 + (up ? 1 : 0);
  };
  // Beyond 28 decimals: drop digits one at a time, each rounding half up.
  for (; x < -static_cast<int>(kMaxPrecision); ++x) {
    drop_digit();
    if (d.mantissa == 0) return RawDecimal{d.negative, 0, 0};
  }
  constexpr U128 kSignificandLimit = U128(1) << 52;
  for (; x < 0 && d.mantissa >= kSignificandLimit; ++x) drop_digit();
  for (; x < 0 && d.mantissa % 10 == 0; ++x) d.mantissa /= 10;
  d.scale = static_cast<std::uint32_t>(-x);
  return d;
}

// RawDecimal text such as "-12.034", read back as the nearest double.
double to_double(const RawDecimal& d) {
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

Decimal Decimal::from_int(std::int64_t v) {
  Decimal d;
  d.negative_ = v < 0;
  d.mantissa_ = v < 0 ? U128(-(v + 1)) + 1 : U128(v);
  return d;
}

Res<Decimal> Decimal::from_double(double value) {
  LX_TRY(RawDecimal raw, to_decimal(value));
  Decimal d;
  d.negative_ = raw.negative && raw.mantissa != 0;
  d.mantissa_ = raw.mantissa;
  d.scale_ = raw.scale;
  return d;
}

double Decimal::to_double() const {
  if (mantissa_ == 0) return 0.0;
  return precision::to_double(RawDecimal{negative_, mantissa_, scale_});
}

Res<Decimal> Decimal::normalized(bool negative, U128 mantissa, std::int32_t scale) {
  for (; scale < 0; ++scale) {
    if (mantissa >= kMantissaLimit) return fail("decimal overflow");
    mantissa *= 10;
  }
  while (scale > 0 && (mantissa >= kMantissaLimit || scale > static_cast<std::int32_t>(kMaxPrecision))) {
    const bool up = mantissa % 10 >= 5;
    mantissa = mantissa / 10 + (up ? 1 : 0);
    --scale;
  }
  if (mantissa >= kMantissaLimit) return fail("decimal overflow");
  while (scale > 0 && mantissa % 10 == 0) {
    mantissa /= 10;
    --scale;
  }
  Decimal d;
  d.negative_ = negative && mantissa != 0;
  d.mantissa_ = mantissa;
  d.scale_ = static_cast<std::uint32_t>(scale);
  return d;
}

Res<Decimal> Decimal::mul(const Decimal& other) const {
  U128 a = mantissa_;
  U128 b = other.mantissa_;
  auto sa = static_cast<std::int32_t>(scale_);
  auto sb = static_cast<std::int32_t>(other.scale_);
  // Keep the product inside 128 bits by giving up the least significant
  // fraction digits first.
  while (a != 0 && b > ~U128(0) / a) {
    if (sa >= sb && sa > 0) {
      a = a / 10 + (a % 10 >= 5 ? 1 : 0);
      --sa;
    } else if (sb > 0) {
      b = b / 10 + (b % 10 >= 5 ? 1 : 0);
      --sb;
    } else {
      return fail("decimal overflow");
    }
  }
  return normalized(negative_ != other.negative_, a * b, sa + sb);
}

Res<Decimal> Decimal::div(const Decimal& other) const {
  if (other.mantissa_ == 0) return fail("decimal division by zero");
  // Widen the dividend as far as 128 bits allow, so the quotient carries
  // every digit the decimal can hold.
  U128 n = mantissa_;
  auto scale = static_cast<std::int32_t>(scale_) - static_cast<std::int32_t>(other.scale_);
  while (n != 0 && n <= (~U128(0) >> 1) / 10 && scale < 2 * static_cast<std::int32_t>(kMaxPrecision)) {
    n *= 10;
    ++scale;
  }
  return normalized(negative_ != other.negative_, n / other.mantissa_, scale);
}

Decimal Decimal::trunc() const {
  Decimal d = *this;
  d.mantissa_ /= pow10(scale_);
  d.scale_ = 0;
  if (d.mantissa_ == 0) d.negative_ = false;
  return d;
}

Res<double> round_with_precision(double value, std::uint32_t precision) {
  LX_TRY(RawDecimal d, to_decimal(value));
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
  LX_TRY(RawDecimal d, to_decimal(value));
  return d.mantissa == 0 ? 0u : d.scale;
}

}  // namespace lx_core::utils::precision
