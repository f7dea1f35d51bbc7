/*
 * Holds the number and duration formatters to exact text. A double goes through three styles that
 * part on the same value: display writes plain decimals however long, debug gives whole numbers a
 * .0 and turns to an exponent at 1e16 and below 1e-4, and JSON follows debug except that it still
 * writes 1e-5 plainly and gives null for NaN and the infinities. Floats, integers and durations
 * then get their own cases, chosen around the points where the form changes or a narrower type
 * would overflow.
 */
#include "lx_core/fmt/number.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace lx_core::fmt {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMax = 1.7976931348623157e308;
constexpr double kMinSub = 5e-324;

struct F64Case {
  double value;
  // Null where the plain text would run to hundreds of characters; the test of the extremes builds
  // those strings instead.
  const char* display;
  const char* debug;
  const char* json;
};

// One row per value: the three styles side by side show where they part.
const F64Case kF64Cases[] = {
    {0.0, "0", "0.0", "0.0"},
    {-0.0, "-0", "-0.0", "-0.0"},
    {1.0, "1", "1.0", "1.0"},
    {-1.5, "-1.5", "-1.5", "-1.5"},
    {0.1, "0.1", "0.1", "0.1"},
    {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
    {123.456, "123.456", "123.456", "123.456"},
    {100.0, "100", "100.0", "100.0"},
    {1e15, "1000000000000000", "1000000000000000.0", "1000000000000000.0"},
    {9999999999999998.0, "9999999999999998", "9999999999999998.0", "9999999999999998.0"},
    {1e16, "10000000000000000", "1e16", "1e16"},
    {-1e16, "-10000000000000000", "-1e16", "-1e16"},
    {1e17, "100000000000000000", "1e17", "1e17"},
    {123456789012345680.0, "123456789012345680", "1.2345678901234568e17", "1.2345678901234568e17"},
    {1.5e16, "15000000000000000", "1.5e16", "1.5e16"},
    {1e21, "1000000000000000000000", "1e21", "1e21"},
    {1e-4, "0.0001", "0.0001", "0.0001"},
    {1.5e-4, "0.00015", "0.00015", "0.00015"},
    {9.9e-5, "0.000099", "9.9e-5", "0.000099"},
    {1e-5, "0.00001", "1e-5", "0.00001"},
    {1e-6, "0.000001", "1e-6", "1e-6"},
    {1e-7, "0.0000001", "1e-7", "1e-7"},
    {-1.5e-7, "-0.00000015", "-1.5e-7", "-1.5e-7"},
    {kMax, nullptr, "1.7976931348623157e308", "1.7976931348623157e308"},
    {kMinSub, nullptr, "5e-324", "5e-324"},
    {kNaN, "NaN", "NaN", "null"},
    {kInf, "inf", "inf", "null"},
    {-kInf, "-inf", "-inf", "null"},
};

TEST(FloatText, F64StylesTable) {
  for (const auto& c : kF64Cases) {
    SCOPED_TRACE(c.debug);
    if (c.display) {
      EXPECT_EQ(f64_display(c.value), c.display);
    }
    EXPECT_EQ(f64_debug(c.value), c.debug);
    EXPECT_EQ(f64_json(c.value), c.json);
  }
}

TEST(FloatText, DisplayNeverUsesExponentAtTheExtremes) {
  // The 17 digits stand for 1.7976931348623157e308, whose whole part has 309 digits, so 292 zeros
  // follow them.
  EXPECT_EQ(f64_display(kMax), "17976931348623157" + std::string(292, '0'));
  // In 5e-324 the 5 is the 324th decimal, which puts 323 zeros between the point and it.
  EXPECT_EQ(f64_display(kMinSub), "0." + std::string(323, '0') + "5");
  EXPECT_EQ(f64_display(-kMinSub), "-0." + std::string(323, '0') + "5");
}

TEST(FloatText, EveryStyleReadsBackToTheSameValue) {
  const double values[] = {0.1 + 0.2, 1.0 / 3.0, 2.5e-300, 6.02214076e23, 1e-5, 9.999999999999999e15, 4.35};
  for (double v : values) {
    // Compared with no tolerance: the text must carry enough digits to name this very double, so
    // one digit too few fails here.
    EXPECT_EQ(std::stod(f64_display(v)), v) << f64_display(v);
    EXPECT_EQ(std::stod(f64_debug(v)), v) << f64_debug(v);
    EXPECT_EQ(std::stod(f64_json(v)), v) << f64_json(v);
  }
}

TEST(FloatText, AppendKeepsExistingText) {
  std::string out = "price=";
  append_f64_debug(out, 2.0);
  out += ';';
  // The append forms add to the end of the string, so null lands after the semicolon and the
  // earlier text stays.
  append_f64_json(out, kNaN);
  EXPECT_EQ(out, "price=2.0;null");
}

TEST(FloatText, F32UsesSingleWidthDigits) {
  // The float nearest 0.1 prints as 0.1, not as its widened double digits.
  EXPECT_EQ(f32_display(0.1f), "0.1");
  EXPECT_EQ(f32_debug(0.1f), "0.1");
  EXPECT_EQ(f32_json(0.1f), "0.1");
  EXPECT_EQ(f32_debug(16777216.0f), "16777216.0");
  EXPECT_EQ(f32_debug(1e16f), "1e16");
  EXPECT_EQ(f32_debug(1e-5f), "1e-5");
  EXPECT_EQ(f32_display(-0.0f), "-0");
  // Floats have JSON bounds of their own: 1e-6 is still plain here, while the double 1e-6 takes an
  // exponent. At the large end 1e13 already takes one, where a double stays plain up to 1e16.
  EXPECT_EQ(f32_json(1e-6f), "0.000001");
  EXPECT_EQ(f32_json(1e-7f), "1e-7");
  EXPECT_EQ(f32_json(1e12f), "1000000000000.0");
  EXPECT_EQ(f32_json(1e13f), "1e13");
  EXPECT_EQ(f32_json(std::numeric_limits<float>::infinity()), "null");
}

TEST(IntText, ExtremesOfEveryWidth) {
  // The magnitude of this minimum does not fit in int64_t, so negating first and printing
  // afterwards would overflow.
  EXPECT_EQ(int_string(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(int_string(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  // Eight-bit integers are character types in C++ streams; here they must come out as numbers.
  EXPECT_EQ(int_string(std::int8_t{-128}), "-128");
  EXPECT_EQ(int_string(std::uint8_t{255}), "255");
  EXPECT_EQ(int_string(0), "0");
}

TEST(DurationText, UnitsAndDecimals) {
  struct Case {
    std::uint64_t secs;
    // May exceed 999,999,999; the last two rows rely on that. With the largest seconds count,
    // 4'000'000'000 ns carry 4 s and give a total beyond 64 bits.
    std::uint32_t nanos;
    // The micro sign is spelled as its two UTF-8 bytes, C2 B5.
    const char* text;
  };
  const Case cases[] = {
      {0, 0, "0ns"},
      {0, 1, "1ns"},
      {0, 800, "800ns"},
      {0, 999, "999ns"},
      {0, 1'000, "1\xC2\xB5s"},
      {0, 1'500, "1.5\xC2\xB5s"},
      {0, 250'000'000, "250ms"},
      {0, 1'250'000, "1.25ms"},
      {0, 1'000'001, "1.000001ms"},
      {0, 999'999'999, "999.999999ms"},
      {1, 0, "1s"},
      {1, 500'000'000, "1.5s"},
      {1, 1, "1.000000001s"},
      {1800, 0, "1800s"},
      {std::numeric_limits<std::uint64_t>::max(), 999'999'999, "18446744073709551615.999999999s"},
      // Nanoseconds beyond one second carry into the seconds, exactly.
      {0, 2'500'000'000u, "2.5s"},
      {std::numeric_limits<std::uint64_t>::max(), 4'000'000'000u, "18446744073709551619s"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_debug(c.secs, c.nanos), c.text) << c.secs << "/" << c.nanos;
}

TEST(DurationText, ChronoSpans) {
  using namespace std::chrono_literals;
  EXPECT_EQ(duration_debug(std::chrono::nanoseconds(1800s)), "1800s");
  EXPECT_EQ(duration_debug(std::chrono::nanoseconds(1500ms)), "1.5s");
  EXPECT_EQ(duration_debug(std::chrono::nanoseconds(250ms)), "250ms");
  EXPECT_EQ(duration_debug(0ns), "0ns");
  EXPECT_EQ(duration_debug(-1500ms), "-1.5s");
  // The minimum count has no positive counterpart in 64 bits, so the sign cannot be split off by
  // plain negation.
  EXPECT_EQ(duration_debug(std::chrono::nanoseconds::min()), "-9223372036.854775808s");
}

}  // namespace
}  // namespace lx_core::fmt
