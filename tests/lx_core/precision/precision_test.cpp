/*
 * Tests rounding of doubles by their decimal digits instead of their binary value. A double is
 * first read as a decimal of at most 28 places and a magnitude below 2^96; the cut toward zero,
 * the round up and the count of decimals all work on that reading. Tables fix known results and
 * refusals, seeded random runs check the relations between the functions, and a slow reference
 * written out here is compared with the real code bit for bit. Refusals are logged as well as
 * returned, so tests that provoke them hold a LogCapture.
 */
#include "lx_core/precision/precision.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <limits>
#include <random>
#include <utility>

#include "testing/log_capture.hpp"

namespace lx_core::precision {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kTiniest = std::numeric_limits<double>::denorm_min();
// The largest double the decimal type accepts. Doubles this size lie 2^43 apart, so it is 2^96 -
// 2^43, and 2^96 itself is refused.
const double kBelow2Pow96 = std::nextafter(0x1p96, 0.0);

TEST(RoundWithPrecision, CutsTheDecimalTowardZero) {
  struct Case {
    double value;
    std::uint32_t precision;
    double expected;
  };
  const Case cases[] = {
      {1.239, 2, 1.23},
      {-1.239, 2, -1.23},
      {0.29, 2, 0.29},  // 0.29 * 100 floored in binary gives 28
      {0.3, 1, 0.3},
      {19.99, 1, 19.9},
      {123.456, 0, 123.0},
      {-123.9, 0, -123.0},
      {1.005, 2, 1.0},
      {2.0 / 3.0, 5, 0.66666},
      {0.1 + 0.2, 1, 0.3},
      {0.1 + 0.2, 17, 0.3},
      {0.12345678901234, 10, 0.123456789},
      // A fraction keeps 16 significant digits at most: this double is 1.
      {0.9999999999999999, 2, 1.0},
      {0.9999999999999999, 16, 1.0},
      {2.0 / 3.0, 16, 0.666666666666667},
      {1.0 / 3.0, 16, 0.3333333333333333},
      {1e-9, 9, 1e-9},
      {1e-9, 8, 0.0},
      {1e-28, 28, 1e-28},
      {1e20, 8, 1e20},
      {1.0, 28, 1.0},
      {7.9e28, 0, 7.9e28},
      {-7.9e28, 0, -7.9e28},
      {kBelow2Pow96, 0, kBelow2Pow96},
      {123456789.12345679, 4, 123456789.1234},
      {5e-5, 4, 0.0},
  };
  for (const auto& c : cases) {
    auto r = round_with_precision(c.value, c.precision);
    ASSERT_TRUE(r) << c.value << " @" << c.precision << ": " << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.value << " @" << c.precision;
  }
}

TEST(RoundUpWithPrecision, MovesDroppedDigitsOneUnitUp) {
  struct Case {
    double value;
    std::uint32_t precision;
    double expected;
  };
  // Up means toward plus infinity. 50000.09 at one decimal is cut to 50000.0, and since a digit
  // was dropped one unit of 0.1 is added, giving 50000.1. For -1.239 the cut to -1.23 already
  // moves up, so nothing is added.
  const Case cases[] = {
      {50000.09, 1, 50000.1},
      {35041.8, 0, 35042.0},
      {1.231, 2, 1.24},
      {1.23, 2, 1.23},       // nothing dropped: unchanged
      {0.29, 2, 0.29},       // the decimal 0.29, not the binary fraction below it
      {0.1 + 0.2, 1, 0.3},   // read as 0.3
      {0.30000000000001, 1, 0.4},
      {-1.239, 2, -1.23},    // up is toward plus infinity
      {-0.001, 2, 0.0},
      {1e-9, 8, 1e-8},
      {9.99, 1, 10.0},
      {99999.999, 2, 100000.0},
      {123456789.12345679, 4, 123456789.1235},
  };
  for (const auto& c : cases) {
    auto r = round_up_with_precision(c.value, c.precision);
    ASSERT_TRUE(r) << c.value << " @" << c.precision << ": " << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.value << " @" << c.precision;
    // EXPECT_EQ takes -0.0 and 0.0 as equal, so the sign needs a check of its own; -0.001 at two
    // decimals rounds up to zero and must lose its minus.
    EXPECT_FALSE(std::signbit(*r) && *r == 0.0) << c.value << " @" << c.precision;
  }
  // Refused as the cut toward zero is.
  testing_support::LogCapture quiet;
  // One of each kind of refusal: a value with no decimal reading, more than 28 decimals, and 10 *
  // 10^28, which passes 2^96, about 7.9e28.
  for (const auto& [v, p] : {std::pair{kNaN, 2u}, {0.5, 29u}, {10.0, 28u}}) {
    EXPECT_FALSE(round_up_with_precision(v, p)) << v << " @" << p;
  }
}

// Up and down agree where nothing is dropped and are one unit of the last
// decimal apart where something is.
TEST(RoundUpWithPrecision, IsTheCutTowardZeroPlusOneUnitWhenDigitsAreDropped) {
  // A fixed seed keeps the drawn values the same from run to run, so a failure can be repeated.
  std::mt19937_64 rng(20250601);
  std::uniform_int_distribution<std::uint64_t> mantissa(1, 99999999999ull);
  std::uniform_int_distribution<int> places(0, 8);
  std::uniform_int_distribution<std::uint32_t> prec(0, 8);
  for (int i = 0; i < 5000; ++i) {
    const int k = places(rng);
    // At least 1 before the division, so v is positive and rounding up moves away from zero; the
    // one-unit relation below depends on that.
    const double v = static_cast<double>(mantissa(rng)) / std::pow(10.0, k);
    const std::uint32_t p = prec(rng);
    const auto down = round_with_precision(v, p);
    const auto up = round_up_with_precision(v, p);
    ASSERT_TRUE(down && up) << v << " @" << p;
    const auto decimals = get_decimal_place(v).value();
    if (decimals <= p) {
      EXPECT_EQ(*up, *down) << v << " @" << p;
    } else {
      // Counts in units of the last kept decimal, by decimal division, because 1.3 - 1.2 in binary
      // is not exactly 0.1. For 1.23 at one decimal, down is 12 units and up is 13.
      const auto step = Decimal::from_double(std::pow(10.0, -static_cast<int>(p))).value();
      const auto units_up = Decimal::from_double(*up).value().div(step).value().to_double();
      const auto units_down = Decimal::from_double(*down).value().div(step).value().to_double();
      EXPECT_EQ(units_up, units_down + 1.0) << v << " @" << p;
    }
    EXPECT_LE(get_decimal_place(*up).value(), p) << v << " @" << p;
  }
}

TEST(RoundWithPrecision, ZeroResultsArePositive) {
  // Two ways to reach zero: the cut drops every digit, as for -0.001 at two decimals, or the value
  // is too small for 28 decimals and already reads as zero, as 1e-29 does.
  const std::pair<double, std::uint32_t> cases[] = {
      {-0.001, 2}, {-0.999, 0}, {-0.0, 3}, {0.0, 0}, {-0.0, 28},
      {kTiniest, 0}, {kTiniest, 28}, {-kTiniest, 28}, {1e-29, 28}, {-4e-29, 28}};
  for (auto [v, p] : cases) {
    auto r = round_with_precision(v, p);
    ASSERT_TRUE(r) << v << " @" << p;
    EXPECT_EQ(*r, 0.0) << v << " @" << p;
    EXPECT_FALSE(std::signbit(*r)) << v << " @" << p;
  }
}

TEST(RoundWithPrecision, NeverGrowsPastTheDecimalReading) {
  std::mt19937_64 rng(20240628);
  std::uniform_real_distribution<double> mag(-12.0, 12.0);
  std::uniform_int_distribution<std::uint32_t> prec(0, 12);
  for (int i = 0; i < 5000; ++i) {
    double v = std::pow(10.0, mag(rng)) * (i % 2 ? -1 : 1);
    std::uint32_t p = prec(rng);
    // No draw may be refused: values stay below about 1e12 and precisions at 12 or less, so the
    // scaled value stays near 1e24, well under 2^96.
    auto r = round_with_precision(v, p);
    ASSERT_TRUE(r) << v << " @" << p;
    // Only the 16-digit reading of v can lie above v, by one unit in its last digit.
    EXPECT_LE(std::fabs(*r), std::fabs(v) * (1 + 1e-15)) << v << " @" << p;
    EXPECT_LE(get_decimal_place(*r).value(), p) << v << " @" << p;
  }
}

TEST(RoundWithPrecision, RefusesWhatTheDecimalTypeCannotHold) {
  struct Case {
    double value;
    std::uint32_t precision;
    const char* message;
  };
  const Case cases[] = {
      {kNaN, 2, "could not convert NaN into the decimal type"},
      {kInf, 2, "could not convert inf into the decimal type"},
      {-kInf, 0, "could not convert -inf into the decimal type"},
      {1e30, 0, "could not convert 1e+30 into the decimal type"},
      {0x1p96, 0, "could not convert 7.922816251426434e+28 into the decimal type"},
      {-0x1p96, 0, "could not convert -7.922816251426434e+28 into the decimal type"},
      {0.5, 29, "could not cut 0.5 to 29 decimals: the decimal type holds at most 28 decimals"},
      {0.0, 4000000000u, "could not cut 0 to 4000000000 decimals: the decimal type holds at most 28 decimals"},
      {10.0, 28, "could not cut 10 to 28 decimals: the scaled value exceeds the decimal type"},
      {1e20, 9, "could not cut 1e+20 to 9 decimals: the scaled value exceeds the decimal type"},
      {kBelow2Pow96, 1, "could not cut 7.922816251426433e+28 to 1 decimals: the scaled value exceeds the decimal type"},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so that the count of one below covers this call alone.
    testing_support::LogCapture cap;
    auto r = round_with_precision(c.value, c.precision);
    ASSERT_FALSE(r) << c.value << " @" << c.precision;
    EXPECT_EQ(r.error().message(), c.message);
    auto recs = cap.records();
    ASSERT_EQ(recs.size(), 1u) << c.message;
    // The refusal is returned for the caller to report: logged at debug level only.
    EXPECT_EQ(recs[0].level, log::Level::Debug);
    EXPECT_EQ(recs[0].target, "lx_core::precision");
    EXPECT_EQ(recs[0].message, c.message);
  }
}

// The plain digit-at-a-time form of the cut (128-bit divisions, the decimal
// text read back), kept as the reference the fast one must match bit for bit.
namespace reference {

__extension__ typedef unsigned __int128 U128;
// Exclusive bound of a decimal's mantissa, which has 96 bits. The 128-bit type leaves room to
// multiply by 5 or 10 before comparing with it.
constexpr U128 kLimit = U128(1) << 96;

// Callers pass at most 28, as both scale and precision are bounded by it; 10^38 is the last power
// that fits in 128 bits.
U128 pow10(std::uint32_t n) {
  U128 r = 1;
  while (n-- > 0) r *= 10;
  return r;
}

// Stands for mantissa / 10^scale, with the sign apart. A zero can therefore still be negative, and
// callers have to deal with that.
struct Raw {
  bool negative = false;
  U128 mantissa = 0;
  std::uint32_t scale = 0;
};

// Turns m * 2^e into a decimal by rewriting 2^e as 5^-e * 10^e and applying the fives one at a
// time, then trims the digits. For 0.5, m is 2^52 and e is -53: 52 halvings leave 1 with x at -1,
// and the last step multiplies by 5, giving 5 / 10^1.
std::optional<Raw> to_decimal(double value) {
  if (!std::isfinite(value) || std::fabs(value) >= 0x1p96) return std::nullopt;
  Raw d;
  d.negative = std::signbit(value);
  if (value == 0) return d;
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const auto biased = static_cast<int>((bits >> 52) & 0x7ff);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  d.mantissa = biased == 0 ? fraction : (fraction | (std::uint64_t{1} << 52));
  // The stored exponent has a bias of 1023, and 52 more makes the mantissa a whole number.
  // Subnormals lack the implied top bit and share the exponent -1074.
  const int e = biased == 0 ? -1074 : biased - 1075;
  int x = e;
  if (e < 0) {
    for (int i = 0; i < -e; ++i) {
      // Each pass owes one factor of 5. Halving an even mantissa while raising x does the same as
      // multiplying by 5, without loss and with a smaller number.
      if (d.mantissa % 2 == 0) {
        d.mantissa /= 2;
        ++x;
      } else if (d.mantissa * 5 < kLimit) {
        d.mantissa *= 5;
      } else {
        // No room left to multiply: the halving now drops the lowest bit, which is where the
        // reading stops being exact.
        d.mantissa /= 2;
        ++x;
      }
    }
  } else {
    for (int i = 0; i < e; ++i) {
      // The mirror case, one division by 5 per pass. Doubling with x lowered is exact and stays
      // under 2^96 while bit 95 is clear; after that the division may lose a remainder.
      if ((d.mantissa & (U128(1) << 95)) == 0) {
        d.mantissa *= 2;
        --x;
      } else {
        d.mantissa /= 5;
      }
    }
  }
  for (; x > 0; --x) d.mantissa *= 10;
  // Rounds half up on each digit removed, so several drops can add up: 446 becomes 45 and then 5,
  // where one cut by a hundred would give 4. The order of drops is thus part of the result.
  auto drop_digit = [&d] {
    const bool up = d.mantissa % 10 >= 5;
    d.mantissa = d.mantissa / 10 + (up ? 1 : 0);
  };
  // Brings the scale down to 28. A value that vanishes on the way returns at once as zero with
  // scale 0 and its sign kept.
  for (; x < -28; ++x) {
    drop_digit();
    if (d.mantissa == 0) return Raw{d.negative, 0, 0};
  }
  // Keeps the mantissa of a fraction below 2^52, about 4.5e15. One third therefore keeps 16
  // digits, while two thirds, whose 16 digits 6666666666666667 are above the bound, keeps 15. The
  // loop stops at x = 0, so digits of the whole part are not dropped.
  for (; x < 0 && d.mantissa >= (U128(1) << 52); ++x) drop_digit();
  // Trailing zeros would count as decimals: 0.1 + 0.2 arrives here as 3000000000000000 with 16
  // places and leaves as 3 with one.
  for (; x < 0 && d.mantissa % 10 == 0; ++x) d.mantissa /= 10;
  d.scale = static_cast<std::uint32_t>(-x);
  return d;
}

// Writes the decimal out as text and parses it, so that the result is the double nearest to the
// decimal; dividing the mantissa by a power of ten could round twice.
double to_double(const Raw& d) {
  // A 128-bit number has at most 39 digits. They are stored lowest first, which is why the loops
  // below run backwards.
  char digits[40];
  int n = 0;
  U128 m = d.mantissa;
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(m % 10));
    m /= 10;
  } while (m != 0);
  std::string text;
  if (d.negative) text.push_back('-');
  const int scale = static_cast<int>(d.scale);
  // All digits lie behind the point, so zeros fill the gap: mantissa 5 with scale 3 gives 0.005.
  // Otherwise the point follows the digit at index scale, and 1234 with scale 2 gives 12.34.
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

std::optional<double> round_with_precision(double value, std::uint32_t precision) {
  auto d = to_decimal(value);
  if (!d || precision > 28) return std::nullopt;
  if (d->scale > precision) {
    // Whole division is the cut toward zero: 1.239 is 1239 with scale 3, and at precision 2 it
    // becomes 123 with scale 2.
    d->mantissa /= pow10(d->scale - precision);
    d->scale = precision;
  }
  // Asks whether the mantissa scaled up to the full precision would still be under 2^96, dividing
  // the bound so that the product is not formed. At 28 decimals the quotient is 7: the value 1
  // passes and 10 is refused.
  if (d->mantissa > (kLimit - 1) / pow10(precision - d->scale)) return std::nullopt;
  // Returns a plain zero so that the minus of a value cut to nothing is lost.
  if (d->mantissa == 0) return 0.0;
  return to_double(*d);
}

std::optional<std::uint32_t> get_decimal_place(double value) {
  if (value == 0) return 0u;
  auto d = to_decimal(value);
  if (!d) return std::nullopt;
  return d->mantissa == 0 ? 0u : d->scale;
}

}  // namespace reference

// Same bits as the reference: prices and quantities as a strategy writes
// them, results of arithmetic, random bit patterns over the whole range, and
// the edges (subnormals, the 2^96 bound, 28 decimals, negative zero).
TEST(RoundWithPrecision, MatchesTheDigitAtATimeReference) {
  // Edge values put in by hand. One of them, 4503599627370495.5, has a mantissa above 2^52 as a
  // fraction, so its last digit is rounded away and it reads as 4503599627370496, even at
  // precision 0.
  std::vector<double> values = {0.0,  -0.0, kTiniest, -kTiniest, 0x1p-1022, kBelow2Pow96, -kBelow2Pow96,
                                0x1p95, 0x1p53, 0x1p53 + 2, 0x1p52 - 0.5, 1e-28, 1.5e-28, 9.6e-29, 4e-29,
                                1e22, 1e23, 0.1 + 0.2, 2.0 / 3.0, 1.0 / 3.0, 0.9999999999999999, 123456789.12345679,
                                1.005, 0.29, 100.37, 99999.99999999999, 4503599627370495.5};
  std::mt19937_64 rng(20261214);
  std::uniform_int_distribution<int> digits(1, 17);
  std::uniform_int_distribution<int> places(0, 30);
  std::uniform_int_distribution<std::uint64_t> any;
  for (int i = 0; i < 20000; ++i) {
    // A decimal text of up to 17 digits with up to 30 places, read as a double.
    std::uint64_t mant = any(rng) % 100000000000000000ull;
    // Shortens the 17-digit draw to the drawn length: with 3 from digits, 14 divisions leave three
    // digits at most.
    for (int k = digits(rng); k < 17; ++k) mant /= 10;
    const double written = static_cast<double>(mant) / std::pow(10.0, places(rng));
    values.push_back(i % 2 ? -written : written);
    // Any finite bit pattern.
    const double raw = std::bit_cast<double>(any(rng));
    if (std::isfinite(raw)) values.push_back(raw);
    // Products and sums as fills make them.
    values.push_back(written * 1.0001 + 0.1);
  }
  for (double v : values) {
    // 29 is one past the limit, so every value also checks that both sides refuse.
    for (std::uint32_t p : {0u, 1u, 2u, 3u, 4u, 6u, 8u, 12u, 16u, 22u, 28u, 29u}) {
      const auto expected = reference::round_with_precision(v, p);
      testing_support::LogCapture quiet;
      const auto got = round_with_precision(v, p);
      ASSERT_EQ(bool(got), bool(expected)) << v << " @" << p;
      if (got) {
        // Compared as bits because == would let -0.0 pass for 0.0.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(*got), std::bit_cast<std::uint64_t>(*expected)) << v << " @" << p;
      }
    }
    testing_support::LogCapture quiet;
    const auto places_expected = reference::get_decimal_place(v);
    const auto places_got = get_decimal_place(v);
    ASSERT_EQ(bool(places_got), bool(places_expected)) << v;
    if (places_got) {
      ASSERT_EQ(*places_got, *places_expected) << v;
    }
    // The decimal reading read back as a double.
    const auto raw = reference::to_decimal(v);
    const auto dec = Decimal::from_double(v);
    ASSERT_EQ(bool(dec), bool(raw)) << v;
    // A zero mantissa is left out, since the reference keeps the sign of a negative value that
    // vanished and would write it as -0.
    if (dec && raw->mantissa != 0) {
      const double expected = reference::to_double(*raw);
      ASSERT_EQ(std::bit_cast<std::uint64_t>(dec->to_double()), std::bit_cast<std::uint64_t>(expected)) << v;
    }
  }
}

TEST(GetDecimalPlace, CountsDecimalsOfTheDecimalReading) {
  struct Case {
    double value;
    std::uint32_t expected;
  };
  // Counts follow the reading, not the binary expansion: 0.29 has 2. 9.6e-29 rounds up to one unit
  // of the 28th decimal, while 4e-29 rounds down to zero and has none.
  const Case cases[] = {
      {0.001, 3}, {0.0005, 4}, {0.5, 1}, {12.5, 1}, {1.0, 0}, {100.0, 0}, {-0.01, 2},
      {1e-9, 9}, {0.29, 2}, {1.0 / 3.0, 16}, {2.0 / 3.0, 15}, {0.1 + 0.2, 1}, {1.239, 3},
      {0.0, 0}, {-0.0, 0}, {1e20, 0}, {kBelow2Pow96, 0}, {123456789.12345679, 7},
      // The 28th decimal is the last: beyond it digits are rounded half up away.
      {1e-28, 28}, {1.5e-28, 28}, {9.6e-29, 28}, {1e-29, 0}, {4e-29, 0}, {kTiniest, 0},
  };
  for (const auto& c : cases) {
    auto r = get_decimal_place(c.value);
    ASSERT_TRUE(r) << c.value << ": " << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.value;
  }
}

TEST(GetDecimalPlace, RefusesNonFiniteAndHugeValues) {
  for (double v : {kNaN, kInf, -kInf, 1e30, 0x1p96, std::numeric_limits<double>::max()}) {
    testing_support::LogCapture cap;
    auto r = get_decimal_place(v);
    ASSERT_FALSE(r) << v;
    EXPECT_NE(r.error().message().find("into the decimal type"), std::string::npos);
    auto recs = cap.records();
    ASSERT_EQ(recs.size(), 1u) << v;
    // The refusal is returned for the caller to report: logged at debug level only.
    EXPECT_EQ(recs[0].level, log::Level::Debug);
    EXPECT_EQ(recs[0].target, "lx_core::precision");
  }
}

TEST(Decimal, ArithmeticOnTheDecimalsOfDoubles) {
  const auto dec = [](double v) { return Decimal::from_double(v).value(); };
  // Binary division gives 28.999...; the decimals give 29.
  EXPECT_EQ(dec(0.29).div(dec(0.01))->trunc().to_double(), 29.0);
  EXPECT_EQ(dec(0.059).div(dec(0.01))->trunc().to_double(), 5.0);
  // The quotient is -5.9; trunc drops the fraction toward zero, where a floor would give -6.
  EXPECT_EQ(dec(-0.059).div(dec(0.01))->trunc().to_double(), -5.0);
  EXPECT_EQ(dec(-3).mul(dec(0.1))->to_double(), -0.3);
  EXPECT_EQ(dec(10).div(dec(4))->to_double(), 2.5);
  EXPECT_EQ(dec(1).div(dec(3))->to_double(), 1.0 / 3.0);
  EXPECT_TRUE(dec(0.0).is_zero());
  EXPECT_EQ(Decimal::from_int(-7).to_double(), -7.0);

  auto by_zero = dec(1).div(dec(0));
  ASSERT_FALSE(by_zero);
  EXPECT_EQ(by_zero.error().message(), "decimal division by zero");
  // Both factors fit, but their product 1e40 is far above 2^96, so the failure must come from mul
  // itself.
  auto overflow = dec(1e20).mul(dec(1e20));
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message(), "decimal overflow");
  testing_support::LogCapture cap;
  EXPECT_FALSE(Decimal::from_double(kNaN));
}

}  // namespace
}  // namespace lx_core::precision
