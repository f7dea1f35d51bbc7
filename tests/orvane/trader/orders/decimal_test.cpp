/*
 * Checks arithmetic that treats each double as the short decimal it prints as. sub, add, mul and
 * div return an optional that is empty when the decimals give no answer, while sum, product and
 * quotient return a plain double. Each operation has a table of known values or single checks, and
 * seeded random runs follow. For sub the random runs compare against text_sub, a slow second
 * implementation kept here that shares no code with it; for mul and div they compare against
 * integer products read back from text.
 */
#include "orvane/trader/orders/decimal.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>

namespace orvane::trader::decimal {
namespace {

using lx_core::utils::decimal::add;
using lx_core::utils::decimal::div;
using lx_core::utils::decimal::mul;

__extension__ typedef __int128 i128;

// The plain reading of the rule, through texts: both numbers as their
// shortest decimals, subtracted exactly, the difference read back.
std::optional<double> text_sub(double a, double b) {
  // This must come first: NaN and infinity print without an 'e', so the parser below would find no
  // exponent to split at.
  if (!std::isfinite(a) || !std::isfinite(b)) return std::nullopt;
  // Splits v into mantissa * 10^exponent. 42.5 prints as 4.25e+01, so the mantissa is 425, frac is
  // 2 and the exponent is 1 - 2 = -1.
  auto dec = [](double v, i128& mantissa, int& exponent) {
    char buf[64];
    // With no precision given, to_chars writes the shortest digits that read back as the same
    // double. It adds no terminating null, so the string is built from the two pointers.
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
  // A zero has no scale of its own and takes the other number's. Otherwise 1e40 - 0 would be
  // scaled up by 40 digits and refused for nothing.
  if (ma == 0) ea = eb;
  if (mb == 0) eb = ea;
  // The bound is 1e28, written as a product because there is no 128-bit literal. A value below it
  // can be multiplied by ten once more without overflowing i128, so checking after each step is
  // enough.
  const i128 bound = static_cast<i128>(10'000'000'000'000LL) * 1'000'000'000'000'000LL;
  const int target = std::min(ea, eb);
  // Lowers the larger exponent to the smaller one, adding a zero to the mantissa each time. For
  // 1e20 - 1e-20 that would take 40 steps; the 28th reaches 1e28 and gives up.
  for (; ea > target; --ea)
    if ((ma *= 10) >= bound || ma <= -bound) return std::nullopt;
  for (; eb > target; --eb)
    if ((mb *= 10) >= bound || mb <= -bound) return std::nullopt;
  const i128 diff = ma - mb;
  // Two operands inside the bound can still leave it when their signs differ, so the difference is
  // checked too.
  if (diff >= bound || diff <= -bound) return std::nullopt;
  // Without this the digit loop would produce no digits and stod would throw. It also makes every
  // zero difference a positive zero.
  if (diff == 0) return 0.0;
  std::string digits;
  for (i128 m = diff < 0 ? -diff : diff; m > 0; m /= 10) digits.insert(digits.begin(), char('0' + int(m % 10)));
  const std::string text = (diff < 0 ? "-" : "") + digits + "e" + std::to_string(target);
  return std::stod(text);
}

// The comparisons are exact, not within a tolerance: binary 0.3 - 0.1 is 0.19999999999999998 and
// would fail the first row.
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
  // EXPECT_EQ takes 0.0 and -0.0 as equal, so the sign is checked apart. Binary -0.0 - 0.0 would
  // keep the minus.
  EXPECT_FALSE(std::signbit(*sub(-0.0, 0.0)));
  EXPECT_FALSE(std::signbit(*sub(0.5, 0.5)));
}

TEST(DecimalSub, MatchesTheTextReadingBitForBit) {
  std::mt19937_64 rng(7);
  auto pick = [&]() {
    switch (rng() % 4) {
      case 0:  // prices and quantities with few decimals
        return static_cast<double>(static_cast<std::int64_t>(rng() % 10'000'000)) / std::pow(10.0, rng() % 6);
      case 1:
        return 0.0;
      case 2:  // any magnitude
        // An integer of up to 53 bits converts exactly, then is scaled by 2^-80 to 2^39, so many
        // pairs lie too far apart and exercise the refusal.
        return std::ldexp(static_cast<double>(rng() % (1ULL << 53)), static_cast<int>(rng() % 120) - 80);
      default:
        return std::uniform_real_distribution<double>(-1000, 1000)(rng);
    }
  };
  for (int i = 0; i < 200'000; ++i) {
    double a = pick();
    // About one draw in eight repeats a, so that exact cancellation, and with the sign flip below
    // a doubling, comes up often.
    double b = rng() % 8 == 0 ? a : pick();
    if (rng() % 2) a = -a;
    const auto got = sub(a, b);
    const auto want = text_sub(a, b);
    // Both sides must refuse the same pairs, so a change to the range sub accepts needs the same
    // change to the bound in text_sub.
    ASSERT_EQ(got.has_value(), want.has_value()) << a << " - " << b;
    if (got) {
      ASSERT_EQ(*got, *want) << a << " - " << b;
      ASSERT_EQ(std::signbit(*got), std::signbit(*want)) << a << " - " << b;
    }
  }
}

// Products and quotients are those of the decimals the numbers read as:
// what a price times a quantity costs, and an average of fills, carry no
// noise of binary arithmetic.
TEST(DecimalProductAndQuotient, KnownResults) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double a, b;
    std::optional<double> product, quotient;
  };
  for (const Case& c : std::initializer_list<Case>{
           {0.3, 40000.1, 12000.03, 0.3 / 40000.1},  // binary: 12000.029999999999
           {0.1, 0.2, 0.02, 0.5},                    // binary: 0.020000000000000004
           {1.1, 1.1, 1.21, 1.0},                    // binary: 1.2100000000000002
           {40000.1, 1.0, 40000.1, 40000.1},
           {120000.3, 3.0, 360000.9, 40000.1},
           {0.3, 0.1, 0.03, 3.0},  // binary quotient: 2.9999999999999996
           {1.0, 3.0, 3.0, 1.0 / 3.0},
           {-2.0, 3.0, -6.0, -2.0 / 3.0},
           {1e200, 1e200, std::nullopt, std::nullopt},  // no short decimals: the binary result stands
           {0.1234567890123456, 2.0, std::nullopt, std::nullopt},
           {5.0, 0.0, 0.0, std::nullopt},
           {nan, 1.0, std::nullopt, std::nullopt},
           {1.0, inf, std::nullopt, std::nullopt},
       }) {
    SCOPED_TRACE(std::to_string(c.a) + ", " + std::to_string(c.b));
    const auto p = mul(c.a, c.b);
    ASSERT_EQ(p.has_value(), c.product.has_value());
    if (p) {
      EXPECT_EQ(*p, *c.product);
    }
    // Checked apart from the product, since one can exist without the other: 5.0 and 0.0 multiply
    // to 0 but have no quotient.
    const auto q = div(c.a, c.b);
    ASSERT_EQ(q.has_value(), c.quotient.has_value());
    if (q) {
      EXPECT_EQ(*q, *c.quotient);
    }
  }
  // Unlike sub, mul and div keep the sign of a zero result, as binary arithmetic does.
  EXPECT_TRUE(std::signbit(*mul(-0.0, 5.0)));
  EXPECT_TRUE(std::signbit(*div(0.0, -5.0)));
  EXPECT_EQ(*add(0.1, 0.2), 0.3);  // binary: 0.30000000000000004
  EXPECT_EQ(*add(40000.1, -0.1), 40000.0);
  EXPECT_EQ(*add(0.7, 0.6), 1.3);  // binary: 1.2999999999999998
  // The range of add is narrower than that of sub: text_sub would take these operands, whose 21
  // digits stay below 1e28.
  EXPECT_FALSE(add(1e20, 1.0));
  // Where the decimals give no answer, the binary one stands.
  EXPECT_EQ(product(1e200, 1e200), inf);
  EXPECT_EQ(quotient(1.0, 0.0), inf);
}

TEST(DecimalProductAndQuotient, ExactOnDecimalsAndNeverWorseThanBinaryElsewhere) {
  std::mt19937_64 rng(11);
  // Hands back the integer and its scale beside the double, so the expected product can be built
  // without floating point: 12345 with 2 decimals is 123.45.
  auto few_decimals = [&](std::int64_t& digits, int& decimals) {
    digits = static_cast<std::int64_t>(rng() % 10'000'000);
    decimals = static_cast<int>(rng() % 5);
    return static_cast<double>(digits) / std::pow(10.0, decimals);
  };
  for (int i = 0; i < 100'000; ++i) {
    std::int64_t da = 0, db = 0;
    int ka = 0, kb = 0;
    const double a = few_decimals(da, ka);
    const double b = few_decimals(db, kb);
    // The product of two decimals of few digits, as its text reads.
    const double exact = std::stod(std::to_string(da * db) + "e-" + std::to_string(ka + kb));
    // The integer product is below 1e14, so it fits an int64. For 0.3 and 0.2 the text is 6e-2.
    ASSERT_EQ(*mul(a, b), exact) << a << " x " << b;
    if (b != 0.0) {
      ASSERT_EQ(*div(exact, b), a) << exact << " / " << b;
    }
    // Any doubles: the result is within an ulp of the binary one.
    const double x = std::ldexp(static_cast<double>(rng() % (1ULL << 53)), static_cast<int>(rng() % 200) - 100);
    // Adding 1 keeps y from being zero, so the quotient below is finite.
    const double y = std::ldexp(static_cast<double>(1 + rng() % (1ULL << 53)), static_cast<int>(rng() % 200) - 100);
    // The gap is measured toward zero and doubled, because at a power of two the gap above is
    // twice the one below.
    for (const auto& [got, binary] :
         {std::pair{product(x, y), x * y}, std::pair{quotient(x, y), x / y}, std::pair{sum(x, y), x + y}})
      ASSERT_LE(std::fabs(got - binary), 2 * std::fabs(std::nextafter(binary, 0.0) - binary)) << x << ", " << y;
  }
}

}  // namespace
}  // namespace orvane::trader::decimal
