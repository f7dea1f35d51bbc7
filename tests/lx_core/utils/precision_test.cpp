/*
 * Pins how doubles are cut to a number of decimals, how their decimals are counted, and how
 * Decimal computes. The functions work on a double's decimal reading, so 0.29 counts as exactly 29
 * hundredths and not as the nearby binary value. Refused conversions and cuts are checked twice:
 * in the returned error and in the one error record logged beside it. Two limits of the decimal
 * type shape the cases: magnitudes below 2^96 and at most 28 decimals.
 */
#include "lx_core/utils/precision.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <utility>

#include "testing/log_capture.hpp"

namespace lx_core::utils::precision {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kTiniest = std::numeric_limits<double>::denorm_min();
// The largest double under 2^96. It is accepted while 0x1p96 itself is refused, so the two pin the
// upper bound from both sides.
const double kBelow2Pow96 = std::nextafter(0x1p96, 0.0);

TEST(RoundWithPrecision, CutsTheDecimalTowardZero) {
  struct Case {
    double value;
    std::uint32_t precision;
    double expected;
  };
  // The cut drops digits without rounding: 19.99 at 1 gives 19.9, and -1.239 at 2 gives -1.23, not
  // -1.24. The sum 0.1 + 0.2 reads as 0.3, so even 17 decimals bring back no binary tail.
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

TEST(RoundWithPrecision, ZeroResultsArePositive) {
  // Values cut to nothing, such as -0.001 at 2 decimals, stand beside values too small for the
  // type, such as 1e-29, which give zero and not an error.
  const std::pair<double, std::uint32_t> cases[] = {
      {-0.001, 2}, {-0.999, 0}, {-0.0, 3}, {0.0, 0}, {-0.0, 28},
      {kTiniest, 0}, {kTiniest, 28}, {-kTiniest, 28}, {1e-29, 28}, {-4e-29, 28}};
  for (auto [v, p] : cases) {
    auto r = round_with_precision(v, p);
    ASSERT_TRUE(r) << v << " @" << p;
    EXPECT_EQ(*r, 0.0) << v << " @" << p;
    // Since -0.0 == 0.0 holds, the comparison above cannot see a negative zero; only the sign bit
    // shows it.
    EXPECT_FALSE(std::signbit(*r)) << v << " @" << p;
  }
}

TEST(RoundWithPrecision, NeverGrowsPastTheDecimalReading) {
  std::mt19937_64 rng(20240628);
  // Exponent and precision both stay within 12, so a scaled value is at most about 1e12 * 1e12 =
  // 1e24, far under 2^96 (about 7.9e28), and no draw may be refused.
  std::uniform_real_distribution<double> mag(-12.0, 12.0);
  std::uniform_int_distribution<std::uint32_t> prec(0, 12);
  for (int i = 0; i < 5000; ++i) {
    double v = std::pow(10.0, mag(rng)) * (i % 2 ? -1 : 1);
    std::uint32_t p = prec(rng);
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
  // The scaled value has to fit too: 10 at 28 decimals needs 1e29, above 7.9e28, while 1.0 at 28
  // fits. In the same way 1e20 passes at 8 decimals and fails at 9. A precision past 28 is refused
  // even for zero.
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
    testing_support::LogCapture cap;
    auto r = round_with_precision(c.value, c.precision);
    ASSERT_FALSE(r) << c.value << " @" << c.precision;
    EXPECT_EQ(r.error().message(), c.message);
    auto recs = cap.records();
    ASSERT_EQ(recs.size(), 1u) << c.message;
    EXPECT_EQ(recs[0].level, log::Level::Error);
    EXPECT_EQ(recs[0].target, "lx_core::utils::precision");
    EXPECT_EQ(recs[0].message, c.message);
  }
}

TEST(GetDecimalPlace, CountsDecimalsOfTheDecimalReading) {
  struct Case {
    double value;
    std::uint32_t expected;
  };
  // 1.5e-28 rounds to 2e-28 and 9.6e-29 to 1e-28, so both count 28 decimals; 4e-29 rounds to zero,
  // which has none.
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
    EXPECT_EQ(recs[0].level, log::Level::Error);
    EXPECT_EQ(recs[0].target, "lx_core::utils::precision");
  }
}

TEST(Decimal, ArithmeticOnTheDecimalsOfDoubles) {
  const auto dec = [](double v) { return Decimal::from_double(v).value(); };
  // Binary division gives 28.999...; the decimals give 29.
  EXPECT_EQ(dec(0.29).div(dec(0.01))->trunc().to_double(), 29.0);
  // The quotients are 5.9 and -5.9. trunc() drops the fraction toward zero, where a floor would
  // make the second -6.
  EXPECT_EQ(dec(0.059).div(dec(0.01))->trunc().to_double(), 5.0);
  EXPECT_EQ(dec(-0.059).div(dec(0.01))->trunc().to_double(), -5.0);
  EXPECT_EQ(dec(-3).mul(dec(0.1))->to_double(), -0.3);
  EXPECT_EQ(dec(10).div(dec(4))->to_double(), 2.5);
  EXPECT_EQ(dec(1).div(dec(3))->to_double(), 1.0 / 3.0);
  EXPECT_TRUE(dec(0.0).is_zero());
  EXPECT_EQ(Decimal::from_int(-7).to_double(), -7.0);

  auto by_zero = dec(1).div(dec(0));
  ASSERT_FALSE(by_zero);
  EXPECT_EQ(by_zero.error().message(), "decimal division by zero");
  // The product, 1e40, is far past 2^96 and comes back as an error, never as an infinity.
  auto overflow = dec(1e20).mul(dec(1e20));
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message(), "decimal overflow");
  testing_support::LogCapture cap;
  EXPECT_FALSE(Decimal::from_double(kNaN));
}

}  // namespace
}  // namespace lx_core::utils::precision
