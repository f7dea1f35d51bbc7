#include "lx_core/utils/decimal.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

namespace lx_core::utils::decimal {

namespace {

__extension__ typedef __int128 i128;

// 10^28: the exclusive bound of a 28-digit mantissa.
constexpr i128 kBound = static_cast<i128>(10'000'000'000'000LL) * 1'000'000'000'000'000LL;

struct Dec {
  i128 mantissa = 0;
  int exponent = 0;  // value = mantissa * 10^exponent
};

std::optional<Dec> to_dec(double v) {
  if (!std::isfinite(v)) return std::nullopt;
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

}  // namespace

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
  // Write "[-]digits e exponent" and read it back.
  char text[80];
  char* q = text + 40;  // the digits end here, right to left
  i128 m = diff < 0 ? -diff : diff;
  while (m > 0) {
    *--q = static_cast<char>('0' + static_cast<int>(m % 10));
    m /= 10;
  }
  if (diff < 0) *--q = '-';
  text[40] = 'e';
  char* const end = std::to_chars(text + 41, text + sizeof text, target).ptr;
  double out = 0.0;
  std::from_chars(q, end, out);
  return out;
}

}  // namespace lx_core::utils::decimal
