#include "lx_core/utils/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "testing/log_capture.hpp"

namespace lx_core::utils::time {
namespace {

using domain::exchanges::entities::Exchange;
using namespace std::chrono;
using log::Level;

constexpr std::int64_t kJun28_0800 = 1719561600000;  // 2024-06-28T08:00:00.000Z
constexpr std::int64_t kJul05_0000 = 1720137600000;  // 2024-07-05T00:00:00.000Z

std::string iso(std::int64_t millis) {
  auto dt = get_datetime_from_millis(millis);
  return dt ? format_rfc3339_millis(*dt) : "error: " + dt.error().message();
}

TEST(TimeConversion, MillisToUtcText) {
  struct Case {
    std::int64_t millis;
    const char* text;
  };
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
  EXPECT_GE(stamp, iso(static_cast<std::int64_t>(before)));
  EXPECT_LE(stamp, iso(static_cast<std::int64_t>(after)));
}

TEST(OptionDeliveryDate, FormatsPerMarket) {
  struct Case {
    std::int64_t millis;
    Exchange exchange;
    const char* date;
  };
  const Case cases[] = {
      {kJun28_0800, Exchange::BinanceOption, "240628"},
      {kJun28_0800, Exchange::OkxOption, "240628"},
      {kJun28_0800, Exchange::BybitOption, "28JUN24"},
      {kJun28_0800, Exchange::GateIoOption, "20240628"},
      {kJul05_0000, Exchange::BinanceOption, "240705"},
      {kJul05_0000, Exchange::BybitOption, "5JUL24"},
      {kJul05_0000, Exchange::GateIoOption, "20240705"},
      {kJul05_0000 - 1, Exchange::OkxOption, "240704"},
      {kJul05_0000 - 1, Exchange::BybitOption, "4JUL24"},
      {951'782'400'000, Exchange::BybitOption, "29FEB00"},
      {0, Exchange::GateIoOption, "19700101"},
      {-1, Exchange::BinanceOption, "691231"},
      {kMaxDateTimeMillis, Exchange::BybitOption, "31DEC99"},
      {kMinDateTimeMillis, Exchange::GateIoOption, "00000101"},
  };
  for (const auto& c : cases) {
    auto r = get_option_delivery_date(std::to_string(c.millis), c.exchange);
    ASSERT_TRUE(r) << c.millis << ": " << r.error().message();
    EXPECT_EQ(*r, c.date) << c.millis;
  }
  auto plus = get_option_delivery_date("+" + std::to_string(kJun28_0800), Exchange::OkxOption);
  ASSERT_TRUE(plus);
  EXPECT_EQ(*plus, "240628");
}

TEST(OptionDeliveryDate, DateIsUtcWhateverTheLocalZone) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  for (const char* zone : {"Pacific/Kiritimati", "America/Los_Angeles", "UTC"}) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    auto r = get_option_delivery_date(std::to_string(kJun28_0800 - 8 * 3'600'000 - 1), Exchange::OkxOption);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "240627") << zone;
  }
  if (old) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
}

TEST(OptionDeliveryDate, OtherMarketsWarnAndAnswerNotImplemented) {
  testing_support::LogCapture cap;
  auto r = get_option_delivery_date(std::to_string(kJun28_0800), Exchange::BinanceSpot);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "NOTIMPLEMENTED");
  auto recs = cap.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, Level::Warn);
  EXPECT_EQ(recs[0].target, "lx_core::utils::time");
  EXPECT_EQ(recs[0].message, "Only option need delivery date");
}

TEST(OptionDeliveryDate, BadTextIsRefused) {
  testing_support::LogCapture cap;
  const std::string bad[] = {"",   "+",         "-",    "abc", "1719561600000.0", " 1719561600000",
                             "1719561600000 ", "1e12", "0x10", "--1", "+-1",
                             "9223372036854775808",    // one past the signed 64-bit range
                             "-9223372036854775809",
                             "99999999999999999999999",
                             "253402300800000"};       // year 10000
  for (const auto& text : bad) {
    for (Exchange ex : {Exchange::BybitOption, Exchange::BinanceSpot}) {
      auto r = get_option_delivery_date(text, ex);
      EXPECT_FALSE(r) << '"' << text << '"';
    }
  }
  EXPECT_TRUE(cap.records().empty());
  // The extremes of the 64-bit range are integers, only out of the date range.
  auto r = get_option_delivery_date("-9223372036854775808", Exchange::OkxOption);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("outside the supported date range"), std::string::npos);
}

}  // namespace
}  // namespace lx_core::utils::time
