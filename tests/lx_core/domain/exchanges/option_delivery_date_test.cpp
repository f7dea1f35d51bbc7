/*
 * Checks how epoch milliseconds, given as text, become a short delivery date whose form depends on
 * the option market. The tests separate three stages of get_option_delivery_date: parsing a signed
 * 64-bit integer, checking it against the supported date range, and formatting the UTC day. A
 * failure in the first two comes back as an error, while a market without a delivery date gets a
 * success value and a log warning. LogCapture records that warning, so it is created before the
 * calls it watches.
 */
#include "lx_core/domain/exchanges/option_delivery_date.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "lx_core/utils/time.hpp"
#include "testing/log_capture.hpp"

namespace lx_core::domain::exchanges {
namespace {

using entities::Exchange;
using log::Level;
using utils::time::kMaxDateTimeMillis;
using utils::time::kMinDateTimeMillis;

constexpr std::int64_t kJun28_0800 = 1719561600000;  // 2024-06-28T08:00:00.000Z
constexpr std::int64_t kJul05_0000 = 1720137600000;  // 2024-07-05T00:00:00.000Z

TEST(OptionDeliveryDate, FormatsPerMarket) {
  struct Case {
    std::int64_t millis;
    Exchange exchange;
    const char* date;
  };
  // Neighbouring instants pin the day boundary: kJul05_0000 is 5 July, and one millisecond less is
  // 4 July, which Bybit writes without a leading zero. The values 0 and -1 straddle the epoch, so
  // a division that rounds toward zero would put -1 on 1 January 1970 instead of 691231.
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
  // A later setenv may overwrite the text getenv points to, so it is copied; old then only tells
  // whether TZ was set.
  std::string saved = old ? old : "";
  for (const char* zone : {"Pacific/Kiritimati", "America/Los_Angeles", "UTC"}) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    // This is 2024-06-27T23:59:59.999Z. In Kiritimati, 14 hours ahead, it is already 28 June, so
    // local time would give 240628.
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
    // BinanceSpot has no date format, yet bad text must fail there too and not give
    // NOTIMPLEMENTED. The empty log below shows that the refusal comes before the warning.
    for (Exchange ex : {Exchange::BybitOption, Exchange::BinanceSpot}) {
      auto r = get_option_delivery_date(text, ex);
      EXPECT_FALSE(r) << '"' << text << '"';
    }
  }
  EXPECT_TRUE(cap.records().empty());
  // The extremes of the 64-bit range are integers, only out of the date range.
  auto r = get_option_delivery_date("-9223372036854775808", Exchange::OkxOption);
  ASSERT_FALSE(r);
  // The wording proves that the value got past parsing and failed at the second stage.
  EXPECT_NE(r.error().message().find("outside the supported date range"), std::string::npos);
}

}  // namespace
}  // namespace lx_core::domain::exchanges
