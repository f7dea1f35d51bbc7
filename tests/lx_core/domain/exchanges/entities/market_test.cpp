#include "lx_core/domain/exchanges/entities/market.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "lx_core/fmt/debug.hpp"
#include "lx_core/serde/read.hpp"

namespace lx_core::domain::exchanges::entities {
namespace {

using namespace std::chrono_literals;

TEST(LevelAction, ReadsEachAcceptedTextAsStringOrUnitObject) {
  struct Case {
    const char* text;
    LevelAction action;
  };
  const Case cases[] = {
      {"ADD", LevelAction::Add},       {"Add", LevelAction::Add},       {"REMOVE", LevelAction::Remove},
      {"Remove", LevelAction::Remove}, {"UPDATE", LevelAction::Update}, {"Update", LevelAction::Update},
  };
  for (const auto& c : cases) {
    const std::string as_string = std::string("\"") + c.text + "\"";
    const std::string as_object = std::string("{\"") + c.text + "\": null}";
    for (const std::string& json : {as_string, as_object}) {
      auto r = serde::from_str<LevelAction>(json);
      ASSERT_TRUE(r) << json << ": " << r.error();
      EXPECT_EQ(*r, c.action) << json;
    }
  }
}

TEST(LevelAction, RefusesOtherTextsNamingEveryAcceptedText) {
  for (const char* text : {"add", "update", "ADDED", "", " Add"}) {
    const std::string json = std::string("\"") + text + "\"";
    auto r = serde::from_str<LevelAction>(json);
    ASSERT_FALSE(r) << json;
    EXPECT_EQ(r.error().to_string(),
              std::string("unknown variant `") + text +
                  "`, expected one of `ADD`, `Add`, `REMOVE`, `Remove`, `UPDATE`, `Update` at line 1 column " +
                  std::to_string(json.size()));
  }
}

TEST(LevelAction, RefusesOtherJsonTypesAndNonNullPayloads) {
  for (const char* json : {"0", "true", "null", "[\"Add\"]", "{\"Add\": 1}", "{\"Add\": null, \"Remove\": null}",
                           "{}"}) {
    EXPECT_FALSE(serde::from_str<LevelAction>(json)) << json;
  }
}

TEST(UnifiedLevel, ActionFollowsQuantityOfPricePair) {
  struct Case {
    double quantity;
    LevelAction action;
  };
  const Case cases[] = {
      {0.5, LevelAction::Update},
      {1e-12, LevelAction::Update},
      {0.0, LevelAction::Remove},
      {-0.0, LevelAction::Remove},
      {-1.0, LevelAction::Remove},
      {std::numeric_limits<double>::quiet_NaN(), LevelAction::Remove},
  };
  for (const auto& c : cases) {
    const auto level = UnifiedLevel::from_price_quantity(27000.5, c.quantity);
    EXPECT_EQ(level.price, 27000.5);
    EXPECT_EQ(level.price_action, c.action) << c.quantity;
    if (!std::isnan(c.quantity)) {
      EXPECT_EQ(level.quantity, c.quantity);
    }
  }
}

TEST(UnifiedOrderBook, DebugFormShowsLevelsInOrderAndOptionalSequence) {
  UnifiedOrderBook book;
  book.symbol = CurrencyPair("BTC", "USDT");
  book.bids = {UnifiedLevel::from_price_quantity(100.0, 2.0), UnifiedLevel::from_price_quantity(99.5, 0.0)};
  book.asks = {UnifiedLevel::from_price_quantity(101.0, 1.25)};
  book.last_update_time = utils::time::UtcDateTime(1'700'000'000'123ms);
  book.exchange = Exchange::BybitLinear;
  EXPECT_EQ(fmt::debug_string(book),
            "UnifiedOrderBook { symbol: CurrencyPair { base: \"BTC\", quote: \"USDT\" }, last_update_id: None, "
            "bids: [UnifiedLevel { price: 100.0, quantity: 2.0, price_action: Update }, "
            "UnifiedLevel { price: 99.5, quantity: 0.0, price_action: Remove }], "
            "asks: [UnifiedLevel { price: 101.0, quantity: 1.25, price_action: Update }], "
            "last_update_time: 2023-11-14T22:13:20.123Z, book_kind: 0, exchange: BybitLinear }");
  book.last_update_id = 18446744073709551615ULL;
  book.book_kind = kSpreadDashboardBookKind;
  const std::string text = fmt::debug_string(book);
  EXPECT_NE(text.find("last_update_id: Some(18446744073709551615)"), std::string::npos) << text;
  EXPECT_NE(text.find("book_kind: 1,"), std::string::npos) << text;
}

TEST(UnifiedFundingRate, DebugForm) {
  UnifiedFundingRate rate{CurrencyPair("ETH", "USDT"), -0.0001, 3000.0, std::nullopt,
                          utils::time::UtcDateTime(1'700'006'400'000ms), Exchange::OkxLinear};
  EXPECT_EQ(fmt::debug_string(rate),
            "UnifiedFundingRate { symbol: CurrencyPair { base: \"ETH\", quote: \"USDT\" }, funding_rate: -0.0001, "
            "mark_price: Some(3000.0), index_price: None, next_funding_time: 2023-11-15T00:00:00Z, "
            "exchange: OkxLinear }");
}

TEST(UnifiedSpotMarginInfo, UnreportedFiguresDefaultToNoLimitAndZero) {
  const UnifiedSpotMarginInfo info;
  EXPECT_EQ(info.max_borrow_amount, std::numeric_limits<double>::max());
  EXPECT_TRUE(std::isfinite(info.max_borrow_amount));
  EXPECT_EQ(info.min_borrow_amount, 0.0);
  EXPECT_EQ(info.borrowed_amount, 0.0);
  EXPECT_EQ(info.available_amount, 0.0);
  EXPECT_EQ(info.hourly_interest_rate, 0.0);
  EXPECT_EQ(fmt::debug_string(UnifiedSpotMarginInfo{"BTC", 10.0, 0.001, 0.5, 1.5, 0.0001, true,
                                                     Exchange::BinanceSpotMargin}),
            "UnifiedSpotMarginInfo { coin: \"BTC\", max_borrow_amount: 10.0, min_borrow_amount: 0.001, "
            "borrowed_amount: 0.5, available_amount: 1.5, hourly_interest_rate: 0.0001, "
            "borrowable: true, exchange: BinanceSpotMargin }");
}

TEST(Interval, AvailableFromMarketHeaderWithMemberNameAsDebugForm) {
  auto r = interval_from_str("1M");
  ASSERT_TRUE(r);
  EXPECT_EQ(fmt::debug_string(*r), "OneMonth");
  EXPECT_EQ(fmt::debug_string(Interval::Tick), "Tick");
  EXPECT_EQ(fmt::debug_string(Interval::TwelveHour), "TwelveHour");
  EXPECT_EQ(debug_string(static_cast<Interval>(16)), "Interval(16)");
}

}  // namespace
}  // namespace lx_core::domain::exchanges::entities
