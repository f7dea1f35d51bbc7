/*
 * Pins the conversions between clock counts, UTC text and spans written for messages. A count of
 * milliseconds goes through get_datetime_from_millis, which refuses what lies outside the years
 * 0000 to 9999, and then through format_rfc3339_millis. Time points are cut down to whole units,
 * while spans are rounded up. The last test compares live clock readings with one another.
 */
#include "lx_core/utils/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "testing/log_capture.hpp"

namespace lx_core::utils::time {
namespace {

using namespace std::chrono;
using log::Level;

constexpr std::int64_t kJun28_0800 = 1719561600000;  // 2024-06-28T08:00:00.000Z

// Joins both conversion steps and turns a refusal into text, so a failing case prints its reason.
std::string iso(std::int64_t millis) {
  auto dt = get_datetime_from_millis(millis);
  return dt ? format_rfc3339_millis(*dt) : "error: " + dt.error().message();
}

TEST(TimeConversion, MillisToUtcText) {
  struct Case {
    std::int64_t millis;
    const char* text;
  };
  // Negative counts split toward the past: -1001 is second -2 plus 999 ms, hence 58.999. A
  // division cut toward zero would leave a negative remainder.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {-1000, "1969-12-31T23:59:59.000Z"},
      {-1001, "1969-12-31T23:59:58.999Z"},
      {-86'400'001, "1969-12-30T23:59:59.999Z"},
      {kJun28_0800, "2024-06-28T08:00:00.000Z"},
      {951'782'400'000, "2000-02-29T00:00:00.000Z"},     // leap day of a century leap year
      {4'107'542'399'999, "2100-02-28T23:59:59.999Z"},   // 2100 is no leap year
      {4'107'542'400'000, "2100-03-01T00:00:00.000Z"},
      {1'719'561'600'123, "2024-06-28T08:00:00.123Z"},
      {kMaxDateTimeMillis, "9999-12-31T23:59:59.999Z"},
      {kMinDateTimeMillis, "0000-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(iso(c.millis), c.text) << c.millis;
}

TEST(TimeConversion, OutOfRangeMillisAreRefused) {
  for (std::int64_t millis : {kMaxDateTimeMillis + 1, kMinDateTimeMillis - 1, INT64_MAX, INT64_MIN}) {
    auto dt = get_datetime_from_millis(millis);
    ASSERT_FALSE(dt) << millis;
    EXPECT_NE(dt.error().message().find(std::to_string(millis)), std::string::npos);
  }
}

TEST(TimeConversion, CountsAreCutNeverRoundedUp) {
  auto t = system_clock::time_point(seconds(1'719'561'600) + microseconds(500));
  EXPECT_EQ(unix_millis(t), 1'719'561'600'000u);
  // 500 us + 999 us makes 1499 us, which counts as 1 ms.
  EXPECT_EQ(unix_millis(t + microseconds(999)), 1'719'561'600'001u);
  EXPECT_EQ(unix_nanos(t + nanoseconds(7)), 1'719'561'600'000'500'007u);
  // Before the epoch there is no unsigned count.
  EXPECT_EQ(unix_millis(system_clock::time_point(-microseconds(500))), 0u);
  EXPECT_EQ(unix_nanos(system_clock::time_point(-nanoseconds(1))), 0u);
}

// Every span of the messages in one text: seconds to the millisecond, a
// finer span rounded up (a moment left never reads as none).
TEST(TimeConversion, SpansReadInSecondsToTheMillisecond) {
  EXPECT_EQ(seconds_text(milliseconds(60'000)), "60 s");
  EXPECT_EQ(seconds_text(milliseconds(250)), "0.25 s");
  EXPECT_EQ(seconds_text(milliseconds(1'400)), "1.4 s");
  EXPECT_EQ(seconds_text(milliseconds(0)), "0 s");
  EXPECT_EQ(seconds_text(seconds(2)), "2 s");
  EXPECT_EQ(seconds_text(nanoseconds(3'999'508'879)), "4 s");
  EXPECT_EQ(seconds_text(nanoseconds(3'997'025'221)), "3.998 s");
  EXPECT_EQ(seconds_text(nanoseconds(1)), "0.001 s");
  // The longest span ends in .854775807 s and still rounds up to .855, so the rounding must not
  // overflow the nanosecond count.
  EXPECT_EQ(seconds_text(nanoseconds::max()), "9223372036.855 s");
}

TEST(CurrentTime, ClockReadersAgree) {
  auto before = get_current_milliseconds();
  auto nanos = get_current_nanoseconds();
  auto stamp = get_current_timestamp();
  auto after = get_current_milliseconds();
  EXPECT_GE(nanos / 1'000'000, before);
  EXPECT_LE(nanos / 1'000'000, after);
  EXPECT_GT(before, 1'700'000'000'000u);
  ASSERT_EQ(stamp.size(), 24u);
  EXPECT_EQ(stamp[19], '.');
  EXPECT_EQ(stamp.back(), 'Z');
  // Stamps of fixed width sort as text in order of time, so comparing strings is enough.
  EXPECT_GE(stamp, iso(static_cast<std::int64_t>(before)));
  EXPECT_LE(stamp, iso(static_cast<std::int64_t>(after)));
}

}  // namespace
}  // namespace lx_core::utils::time
