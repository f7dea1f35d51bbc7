#include "lx_core/domain/exchanges/entities/interval.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lx_core::domain::exchanges::entities {
namespace {

TEST(IntervalFromStr, AcceptsEveryListedText) {
  struct Case {
    const char* text;
    Interval member;
  };
  const Case cases[] = {
      {"tick", Interval::Tick},          {"1m", Interval::OneMinute},
      {"1", Interval::OneMinute},        {"min", Interval::OneMinute},
      {"3m", Interval::ThreeMinute},     {"3", Interval::ThreeMinute},
      {"5m", Interval::FiveMinute},      {"5", Interval::FiveMinute},
      {"10m", Interval::TenMinute},      {"10", Interval::TenMinute},
      {"15m", Interval::FifteenMinute},  {"15", Interval::FifteenMinute},
      {"30m", Interval::ThirtyMinute},   {"30", Interval::ThirtyMinute},
      {"1h", Interval::OneHour},         {"60", Interval::OneHour},
      {"hour", Interval::OneHour},       {"2h", Interval::TwoHour},
      {"120", Interval::TwoHour},        {"4h", Interval::FourHour},
      {"240", Interval::FourHour},       {"6h", Interval::SixHour},
      {"360", Interval::SixHour},        {"12h", Interval::TwelveHour},
      {"720", Interval::TwelveHour},     {"1d", Interval::OneDay},
      {"1D", Interval::OneDay},          {"d", Interval::OneDay},
      {"D", Interval::OneDay},           {"day", Interval::OneDay},
      {"3d", Interval::ThreeDay},        {"3D", Interval::ThreeDay},
      {"1w", Interval::OneWeek},         {"1W", Interval::OneWeek},
      {"w", Interval::OneWeek},          {"W", Interval::OneWeek},
      {"1week", Interval::OneWeek},      {"1M", Interval::OneMonth},
      {"m", Interval::OneMonth},         {"M", Interval::OneMonth},
      {"1month", Interval::OneMonth},
  };
  for (const auto& c : cases) {
    auto r = interval_from_str(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.member) << c.text;
  }
}

TEST(IntervalFromStr, RefusesOtherTextsWithMessage) {
  for (const char* text : {"1H", "2H", "12H", "1MIN", "Day", "1Week", "TICK", "8h", "", " 1m",
                           "1m ", "1month2"}) {
    auto r = interval_from_str(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), std::string("Invalid interval: ") + text);
  }
}

TEST(IntervalMillis, TickIsAMinuteAndMonthIsThirtyDays) {
  EXPECT_EQ(interval_millis(Interval::Tick), 60'000);
  EXPECT_EQ(interval_millis(Interval::TenMinute), 600'000);
  EXPECT_EQ(interval_millis(Interval::TwelveHour), 43'200'000);
  EXPECT_EQ(interval_millis(Interval::ThreeDay), 259'200'000);
  EXPECT_EQ(interval_millis(Interval::OneWeek), 604'800'000);
  EXPECT_EQ(interval_millis(Interval::OneMonth), 2'592'000'000);
}

}  // namespace
}  // namespace lx_core::domain::exchanges::entities
