/*
 * Checks sub, which subtracts two doubles as the decimals they print as, in two ways: against a
 * short table of known results, and against text_sub, a slow reference that does the same work
 * through strings. Both give no value for non-finite input or when the digits do not fit. The
 * random comparison also checks the sign bit, since equality alone cannot tell -0.0 from 0.0.
 */
#include "orvane/trader/decimal.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>

namespace orvane::trader::decimal {
namespace {

__extension__ typedef __int128 i128;

// The plain reading of the rule, through texts: both numbers as their
// shortest decimals, subtracted exactly, the difference read back.
std::optional<double> text_sub(double a, double b) {
  if (!std::isfinite(a) || !std::isfinite(b)) return std::nullopt;
  // Splits a value into an integer mantissa and a power of ten: 101.5 prints as 1.015e+02, so the
  // mantissa is 1015 with three fraction digits and the exponent is 2 - 3 = -1.
  auto dec = [](double v, i128& mantissa, int& exponent) {
    char buf[64];
    const auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
    const std::string text(buf, end);
    const auto e = text.find('e');
    mantissa = 0;
    int frac = 0;
    bool after_point = false;
    for (std::size_t i = 0; i < e; ++i) {
      if (text[i] == '-') continue;
      if (text[i] == '.') {
        after_point = true;
        continue;
      }
      mantissa = mantissa * 10 + (text[i] - '0');
      if (after_point) ++frac;
    }
    if (text[0] == '-') mantissa = -mantissa;
    exponent = std::stoi(text.substr(e + 1)) - frac;
  };
  i128 ma = 0, mb = 0;
  int ea = 0, eb = 0;
  dec(a, ma, ea);
  dec(b, mb, eb);
  // A zero takes the other side's exponent. Otherwise 1e300 - 0 would be scaled down to exponent 0
  // and refused for its size.
  if (ma == 0) ea = eb;
  if (mb == 0) eb = ea;
  // The bound is 1e28. A mantissa below it can be multiplied by ten once more without overflowing
  // 128 bits, so checking after each step is enough.
  const i128 bound = static_cast<i128>(10'000'000'000'000LL) * 1'000'000'000'000'000LL;
  const int target = std::min(ea, eb);
  for (; ea > target; --ea)
    if ((ma *= 10) >= bound || ma <= -bound) return std::nullopt;
  for (; eb > target; --eb)
    if ((mb *= 10) >= bound || mb <= -bound) return std::nullopt;
  const i128 diff = ma - mb;
  if (diff >= bound || diff <= -bound) return std::nullopt;
  if (diff == 0) return 0.0;
  std::string digits;
  for (i128 m = diff < 0 ? -diff : diff; m > 0; m /= 10) digits.insert(digits.begin(), char('0' + int(m % 10)));
  const std::string text = (diff < 0 ? "-" : "") + digits + "e" + std::to_string(target);
  // Reading the text back rounds only once: 0.3 - 0.1 becomes 2e-1 and gives 0.2, where binary
  // subtraction gives 0.19999999999999998.
  return std::stod(text);
}

TEST(DecimalSub, KnownDifferences) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double a, b;
    std::optional<double> want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {0.3, 0.1, 0.2},
           {1.0, 0.9, 0.1},
           {0.1, 0.3, -0.2},
           {2.5, 0.0, 2.5},
           {-2.5, -0.0, -2.5},
           {0.0, 2.25, -2.25},
           {-0.0, -0.001, 0.001},
           {7.0, 7.0, 0.0},
           {1e20, 1e-20, std::nullopt},  // 41 digits
           {nan, 1.0, std::nullopt},
           {1.0, inf, std::nullopt},
       }) {
    SCOPED_TRACE(std::to_string(c.a) + " - " + std::to_string(c.b));
    const auto got = sub(c.a, c.b);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
  EXPECT_FALSE(std::signbit(*sub(-0.0, 0.0)));
  EXPECT_FALSE(std::signbit(*sub(0.5, 0.5)));
}

TEST(DecimalSub, MatchesTheTextReadingBitForBit) {
  // The fixed seed makes a failing pair come up again on the next run.
  std::mt19937_64 rng(7);
  auto pick = [&]() {
    switch (rng() % 4) {
      case 0:  // prices and quantities with few decimals
        return static_cast<double>(static_cast<std::int64_t>(rng() % 10'000'000)) / std::pow(10.0, rng() % 6);
      case 1:
        return 0.0;
      case 2:  // any magnitude
        return std::ldexp(static_cast<double>(rng() % (1ULL << 53)), static_cast<int>(rng() % 120) - 80);
      default:
        return std::uniform_real_distribution<double>(-1000, 1000)(rng);
    }
  };
  for (int i = 0; i < 200'000; ++i) {
    double a = pick();
    // b copies a before a's sign may flip, so both equal operands and exact opposites occur.
    double b = rng() % 8 == 0 ? a : pick();
    if (rng() % 2) a = -a;
    const auto got = sub(a, b);
    const auto want = text_sub(a, b);
    ASSERT_EQ(got.has_value(), want.has_value()) << a << " - " << b;
    if (got) {
      ASSERT_EQ(*got, *want) << a << " - " << b;
      ASSERT_EQ(std::signbit(*got), std::signbit(*want)) << a << " - " << b;
    }
  }
}

}  // namespace
}  // namespace orvane::trader::decimal
