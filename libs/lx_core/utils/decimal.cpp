#include "lx_core/utils/decimal.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>

namespace lx_core::utils::decimal {

namespace {

__extension__ typedef __int128 i128;

// 10^28: the exclusive bound of a 28-digit mantissa.
constexpr i128 kBound = static_cast<i128>(10'000'000'000'000LL) * 1'000'000'000'000'000LL;

struct Dec {
  i128 mantissa = 0;
  int exponent = 0;  // value = mantissa * 10^exponent
};

constexpr double kPowers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11,
                              1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The value of `v`'s shortest text without writing it, for a number of at
// most 15 significant digits and 8 decimals (prices and quantities): only
// one decimal of 15 digits reads back as a given double, so the one found
// is the shortest text's value.
std::optional<Dec> short_dec(double v) {
  for (int k = 0; k <= 8; ++k) {
    const double scaled = v * kPowers[k];
    if (!(std::fabs(scaled) < 1e15)) return std::nullopt;
    const double m = std::nearbyint(scaled);
    if (m / kPowers[k] == v) return Dec{static_cast<i128>(static_cast<long long>(m)), -k};
  }
  return std::nullopt;
}

std::optional<Dec> to_dec(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  if (auto quick = short_dec(v)) return quick;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  const auto e = text.find('e');
  const std::string_view digits_part = text.substr(0, e);
  std::string_view exp_text = text.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  int exp = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  Dec d;
  int frac = 0;
  bool after_point = false;
  for (char c : digits_part) {
    if (c == '.') {
      after_point = true;
      continue;
    }
    d.mantissa = d.mantissa * 10 + (c - '0');
    if (after_point) ++frac;
  }
  d.exponent = exp - frac;
  if (negative) d.mantissa = -d.mantissa;
  return d;
}

bool scale_down_exponent(Dec& d, int target) {
  while (d.exponent > target) {
    d.mantissa *= 10;
    --d.exponent;
    if (d.mantissa >= kBound || d.mantissa <= -kBound) return false;
  }
  return true;
}

// The double nearest to m x 10^exponent; absent beyond the doubles' range.
std::optional<double> read_back(i128 m, int exponent) {
  // Both m and the power of ten exact as doubles: one rounding, the
  // correct one.
  constexpr i128 kExact = static_cast<i128>(1) << 53;
  if (m < kExact && m > -kExact && exponent >= -22 && exponent <= 22) {
    const double d = static_cast<double>(static_cast<long long>(m));
    return exponent >= 0 ? d * kPowers[exponent] : d / kPowers[-exponent];
  }
  char text[96];
  char* q = text + 56;  // the digits end here, right to left
  const bool negative = m < 0;
  if (negative) m = -m;
  if (m == 0) *--q = '0';
  while (m > 0) {
    *--q = static_cast<char>('0' + static_cast<int>(m % 10));
    m /= 10;
  }
  if (negative) *--q = '-';
  text[56] = 'e';
  char* const end = std::to_chars(text + 57, text + sizeof text, exponent).ptr;
  double out = 0.0;
  if (std::from_chars(q, end, out).ec != std::errc()) return std::nullopt;
  return out;
}

int digits_of(i128 m) {
  int n = 0;
  for (; m != 0; m /= 10) ++n;
  return n;
}

}  // namespace

std::optional<double> mul(double a, double b) {
  if (a == 0.0 || b == 0.0) return std::isfinite(a) && std::isfinite(b) ? std::optional<double>(a * b) : std::nullopt;
  auto da = short_dec(a);
  auto db = short_dec(b);
  if (!da || !db) return std::nullopt;
  // Two mantissas of at most 15 digits: the product fits.
  return read_back(da->mantissa * db->mantissa, da->exponent + db->exponent);
}

std::optional<double> div(double a, double b) {
  if (b == 0.0) return std::nullopt;
  if (a == 0.0) return std::isfinite(b) ? std::optional<double>(a / b) : std::nullopt;
  auto da = short_dec(a);
  auto db = short_dec(b);
  if (!da || !db) return std::nullopt;
  const bool negative = (da->mantissa < 0) != (db->mantissa < 0);
  i128 num = da->mantissa < 0 ? -da->mantissa : da->mantissa;
  const i128 den = db->mantissa < 0 ? -db->mantissa : db->mantissa;
  // The dividend widened to 37 digits gives a quotient of 22 digits or
  // more; a last digit 1 stands for a remainder, so that reading back
  // rounds the exact quotient.
  const int widen = 37 - digits_of(num);
  for (int i = 0; i < widen; ++i) num *= 10;
  i128 q = num / den;
  int exponent = da->exponent - db->exponent - widen;
  if (num % den != 0) {
    q = q * 10 + 1;
    --exponent;
  }
  return read_back(negative ? -q : q, exponent);
}

std::optional<double> add(double a, double b) {
  if (a == 0.0 || b == 0.0) return std::isfinite(a) && std::isfinite(b) ? std::optional<double>(a + b) : std::nullopt;
  auto da = short_dec(a);
  auto db = short_dec(b);
  if (!da || !db) return std::nullopt;
  // At most 8 decimals and 15 digits each: aligned, the sum fits.
  const int target = std::min(da->exponent, db->exponent);
  for (; da->exponent > target; --da->exponent) da->mantissa *= 10;
  for (; db->exponent > target; --db->exponent) db->mantissa *= 10;
  const i128 sum = da->mantissa + db->mantissa;
  if (sum == 0) return 0.0;
  return read_back(sum, target);
}

std::optional<double> sub(double a, double b) {
  if (!std::isfinite(a) || !std::isfinite(b)) return std::nullopt;
  // A number's shortest text reads back as the number itself, so taking
  // zero away, or a number from itself, needs no decimal work.
  if (a == b) return 0.0;
  if (b == 0.0) return a;
  if (a == 0.0) return -b;
  auto da = to_dec(a);
  auto db = to_dec(b);
  if (!da || !db) return std::nullopt;
  const int target = std::min(da->exponent, db->exponent);
  if (!scale_down_exponent(*da, target) || !scale_down_exponent(*db, target)) return std::nullopt;
  const i128 diff = da->mantissa - db->mantissa;
  if (diff >= kBound || diff <= -kBound) return std::nullopt;
  if (diff == 0) return 0.0;
  return read_back(diff, target);
}

}  // namespace lx_core::utils::decimal
