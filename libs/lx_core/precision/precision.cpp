#include "lx_core/precision/precision.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <system_error>

#include "lx_core/log/log.hpp"
#include "lx_core/utils/plain_number.hpp"

namespace lx_core::precision {

namespace {

constexpr std::string_view kTarget = "lx_core::precision";

__extension__ typedef unsigned __int128 U128;

constexpr U128 kMantissaLimit = U128(1) << 96;  // exclusive
constexpr double kMagnitudeLimit = 0x1p96;

constexpr U128 pow10(std::uint32_t n) {
  U128 r = 1;
  while (n-- > 0) r *= 10;
  return r;
}

// 10^n for every scale the decimal type can hold.
constexpr auto kPow10 = [] {
  std::array<U128, kMaxPrecision + 1> t{};
  for (std::uint32_t n = 0; n <= kMaxPrecision; ++n) t[n] = pow10(n);
  return t;
}();

// The largest mantissa that stays below 2^96 when scaled by 10^n.
constexpr auto kScaleLimit = [] {
  std::array<U128, kMaxPrecision + 1> t{};
  for (std::uint32_t n = 0; n <= kMaxPrecision; ++n) t[n] = (kMantissaLimit - 1) / pow10(n);
  return t;
}();

using lx_core::utils::plain_number::kExactPow10;

constexpr U128 kLow64 = ~std::uint64_t{0};

// m / 10 in place, returning m % 10: 64-bit divisions by a constant on
// 32-bit pieces instead of a 128-bit library division.
inline unsigned divmod10(U128& m) noexcept {
  if (m <= kLow64) {
    const auto v = static_cast<std::uint64_t>(m);
    const std::uint64_t q = v / 10;
    m = q;
    return static_cast<unsigned>(v - q * 10);
  }
  const auto hi = static_cast<std::uint64_t>(m >> 64);
  const auto lo = static_cast<std::uint64_t>(m);
  const std::uint64_t q2 = hi / 10;
  std::uint64_t t = ((hi - q2 * 10) << 32) | (lo >> 32);
  const std::uint64_t q1 = t / 10;
  t = ((t - q1 * 10) << 32) | (lo & 0xffff'ffffu);
  const std::uint64_t q0 = t / 10;
  m = (U128(q2) << 64) | (q1 << 32) | q0;
  return static_cast<unsigned>(t - q0 * 10);
}

// 5^k, and the largest mantissa whose product with 5^k stays below 2^96,
// for every k with 5^k below 2^96.
constexpr auto kPow5 = [] {
  std::array<U128, 42> t{};
  U128 r = 1;
  for (auto& v : t) {
    v = r;
    r *= 5;
  }
  return t;
}();
constexpr auto kFiveLimit = [] {
  std::array<U128, kPow5.size()> t{};
  for (std::size_t k = 0; k < t.size(); ++k) t[k] = (kMantissaLimit - 1) / kPow5[k];
  return t;
}();
static_assert(kFiveLimit.back() >= 1 && kPow5.back() * 5 >= kMantissaLimit);

// The number of significant bits of a non-zero m.
inline int bit_length(U128 m) noexcept {
  const auto hi = static_cast<std::uint64_t>(m >> 64);
  return hi != 0 ? 128 - std::countl_zero(hi) : 64 - std::countl_zero(static_cast<std::uint64_t>(m));
}

// 10^n up to the largest power below 2^128, and 55...5 (n fives).
constexpr auto kWidePow10 = [] {
  std::array<U128, 39> t{};
  for (std::uint32_t n = 0; n < t.size(); ++n) t[n] = pow10(n);
  return t;
}();
constexpr auto kFives = [] {
  std::array<U128, 39> t{};
  for (std::size_t n = 1; n < t.size(); ++n) t[n] = t[n - 1] * 10 + 5;
  return t;
}();

// The number of decimal digits of a non-zero m: from its bit length
// (log10(2) ~ 1233 / 4096), corrected by one comparison.
inline int decimal_digits(U128 m) noexcept {
  const int t = (bit_length(m) * 1233) >> 12;
  return t + (m >= kWidePow10[static_cast<std::size_t>(t)] ? 1 : 0);
}

// m with its last k digits dropped one at a time, each rounding half up:
// the same as one rounding with 55...5 added, since the sequence of
// floor((v + 5) / 10) steps composes to floor((v + 55...5) / 10^k).
// m < 2^96 and 1 <= k <= 38, so the sum stays within 128 bits.
inline U128 half_up_drops(U128 m, int k) noexcept {
  return (m + kFives[static_cast<std::size_t>(k)]) / kWidePow10[static_cast<std::size_t>(k)];
}

// The number of trailing zero bits of a non-zero m.
inline int trailing_zeros(U128 m) noexcept {
  const auto lo = static_cast<std::uint64_t>(m);
  return lo != 0 ? std::countr_zero(lo) : 64 + std::countr_zero(static_cast<std::uint64_t>(m >> 64));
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
    // Returned to the caller, whose error reports it.
    LX_DEBUG(kTarget, msg);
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
  U128 m = biased == 0 ? fraction : (fraction | (std::uint64_t{1} << 52));
  const int e = biased == 0 ? -1074 : biased - 1075;
  int x = e;
  if (e < 0) {
    // Each of the -e steps halves an even mantissa (exactly), else multiplies
    // it by 5 while that stays below 2^96, else halves it dropping the odd
    // bit. The mantissa never reaches zero. The first steps go at once: the
    // exact halvings, then the multiplications (an odd mantissa stays odd)
    // up to the largest power of 5 that keeps it below 2^96.
    int n = -e;
    const int exact = std::min(n, trailing_zeros(m));
    m >>= exact;
    x += exact;
    n -= exact;
    if (n > 0) {
      // log5(2) ~ 441 / 1024, rounded down: an estimate at or below the count.
      int k = std::min(n, ((96 - bit_length(m)) * 441) >> 10);
      k = std::min(k, static_cast<int>(kFiveLimit.size()) - 1);
      while (k > 0 && m > kFiveLimit[static_cast<std::size_t>(k)]) --k;
      const int most = std::min(n, static_cast<int>(kFiveLimit.size()) - 1);
      while (k < most && m <= kFiveLimit[static_cast<std::size_t>(k) + 1]) ++k;
      m *= kPow5[static_cast<std::size_t>(k)];
      n -= k;
    }
    while (n > 0) {
      if ((m & 1) == 0) {
        const int k = std::min(n, trailing_zeros(m));
        m >>= k;
        x += k;
        n -= k;
      } else if (m * 5 < kMantissaLimit) {
        m *= 5;
        --n;
      } else {
        m >>= 1;
        ++x;
        --n;
      }
    }
  } else {
    for (int i = 0; i < e; ++i) {
      if ((m & (U128(1) << 95)) == 0) {
        m *= 2;
        --x;
      } else {
        m /= 5;
      }
    }
  }
  for (; x > 0; --x) m *= 10;  // below 2^96: the magnitude was checked
  auto drop_digit = [&m] {
    if (divmod10(m) >= 5) ++m;
  };
  // Beyond 28 decimals: drop digits one at a time, each rounding half up.
  for (; x < -static_cast<int>(kMaxPrecision); ++x) {
    drop_digit();
    if (m == 0) return RawDecimal{d.negative, 0, 0};
  }
  constexpr U128 kSignificandLimit = U128(1) << 52;
  if (x < 0 && m >= kSignificandLimit) {
    // The fewest drops that bring the mantissa below 2^52 (at most -x), in
    // one division each tried. With 17 digits left it is still above 2^52.
    const int most = -x;
    int k = std::max(1, decimal_digits(m) - 16);
    if (k > most) k = most;
    U128 kept = half_up_drops(m, k);
    while (k < most && kept >= kSignificandLimit) kept = half_up_drops(m, ++k);
    m = kept;
    x += k;
  }
  if (x < 0) {
    // Below 2^52 now: trailing zeros go in 64 bits, eight or four at a time
    // where they can.
    auto small = static_cast<std::uint64_t>(m);
    for (; x <= -8 && small % 100'000'000 == 0; x += 8) small /= 100'000'000;
    for (; x <= -4 && small % 10'000 == 0; x += 4) small /= 10'000;
    for (; x < 0 && small % 10 == 0; ++x) small /= 10;
    m = small;
  }
  d.mantissa = m;
  d.scale = static_cast<std::uint32_t>(-x);
  return d;
}

// RawDecimal text such as "-12.034", read back as the nearest double.
double to_double(const RawDecimal& d) {
  // Both the mantissa and 10^scale are exact doubles: one correctly rounded
  // division gives the nearest double to the decimal.
  if (d.mantissa <= (U128(1) << 53) && d.scale < kExactPow10.size()) {
    const double v = static_cast<double>(static_cast<std::uint64_t>(d.mantissa)) / kExactPow10[d.scale];
    return d.negative ? -v : v;
  }
  // U128 has no to_chars: write the digits by hand, least significant first.
  char digits[40];
  int n = 0;
  U128 m = d.mantissa;
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(divmod10(m)));
  } while (m != 0);
  // At most a sign, "0.", 28 zeros and 39 digits.
  char text[80];
  char* out = text;
  if (d.negative) *out++ = '-';
  int scale = static_cast<int>(d.scale);
  if (n <= scale) {
    *out++ = '0';
    *out++ = '.';
    for (int i = 0; i < scale - n; ++i) *out++ = '0';
    for (int i = n - 1; i >= 0; --i) *out++ = digits[i];
  } else {
    for (int i = n - 1; i >= 0; --i) {
      *out++ = digits[i];
      if (i == scale && scale > 0) *out++ = '.';
    }
  }
  double result = 0;
  std::from_chars(text, out, result);
  return result;
}

Err<Error> refuse_cut(double value, std::uint32_t precision, std::string_view why) {
  std::string msg = "could not cut " + double_text(value) + " to " + std::to_string(precision) +
                    " decimals: " + std::string(why);
  LX_DEBUG(kTarget, msg);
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

namespace {

// `value` to `precision` decimals: cut toward zero, or (`up`) toward plus
// infinity, which moves a positive value with dropped digits one unit up.
Res<double> cut_to_precision(double value, std::uint32_t precision, bool up) {
  LX_TRY(RawDecimal d, to_decimal(value));
  if (precision > kMaxPrecision)
    return refuse_cut(value, precision, "the decimal type holds at most 28 decimals");
  if (d.scale > precision) {
    const U128 divisor = kPow10[d.scale - precision];
    U128 kept;
    if (d.mantissa <= kLow64 && divisor <= kLow64)
      kept = static_cast<std::uint64_t>(d.mantissa) / static_cast<std::uint64_t>(divisor);
    else
      kept = d.mantissa / divisor;
    const bool dropped = kept * divisor != d.mantissa;
    d.mantissa = kept + (up && dropped && !d.negative ? 1 : 0);
    d.scale = precision;
  }
  // The integer part of value * 10^precision must stay below 2^96.
  if (d.mantissa > kScaleLimit[precision - d.scale])
    return refuse_cut(value, precision, "the scaled value exceeds the decimal type");
  if (d.mantissa == 0) return 0.0;
  return to_double(d);
}

}  // namespace

Res<double> round_with_precision(double value, std::uint32_t precision) {
  return cut_to_precision(value, precision, false);
}

Res<double> round_up_with_precision(double value, std::uint32_t precision) {
  return cut_to_precision(value, precision, true);
}

Res<std::uint32_t> get_decimal_place(double value) {
  if (value == 0) return std::uint32_t{0};
  LX_TRY(RawDecimal d, to_decimal(value));
  return d.mantissa == 0 ? 0u : d.scale;
}

}  // namespace lx_core::precision
