/*
 * Checks the readers for Bybit tickers and order books and the conversions that turn both into
 * unified types. Replies are loaded as fixtures, one fragment of text is swapped, and the result
 * or the error message is compared. The two readers differ on purpose in what the tests accept: a
 * ticker that does not read is skipped with a warning, while one bad level refuses the whole order
 * book. The conversions take the read values together with an exchange and a symbol map, and fail
 * when the symbol is not in the map.
 */
#include "lx_exchanges/bybit/models/market.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "lx_core/fmt/debug.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_exchanges/bybit/models.hpp"
#include "lx_exchanges/bybit/models/fixtures.hpp"

namespace lx_exchanges::bybit::models {
namespace {

using lx_core::domain::exchanges::entities::CurrencyPair;
using lx_core::domain::exchanges::entities::Exchange;
using lx_core::domain::exchanges::entities::LevelAction;
using lx_core::domain::exchanges::entities::UnifiedLevel;
using lx_core::utils::time::format_rfc3339_millis;
using testing::edit;
using testing::load_reply;

using testing::expect_refused;
using testing::expect_skipped;

// ---------------------------------------------------------------- tickers

TEST(BybitTickerReader, StringAndNumberFormsReadAlike) {
  auto r = Response<GetFundingRateResult>::parse(load_reply("tickers.json"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->result.category, "linear");
  ASSERT_EQ(r->result.list.size(), 2u);
  // The two records hold the same kinds of numbers in different JSON forms, so several members are
  // compared with each other as well as with fixed values.
  const RecentFundingRate& text = r->result.list[0];
  const RecentFundingRate& num = r->result.list[1];
  EXPECT_EQ(text.symbol, "BTCUSDT");
  EXPECT_EQ(text.lastPrice, 16597.0);
  EXPECT_EQ(text.fundingRate, -0.000212);
  EXPECT_EQ(text.turnover24h, 1234567.8);  // "1,234,567.8"
  EXPECT_EQ(text.volume24h, 390000.0);     // "3.9E+5"
  EXPECT_EQ(text.turnover24h, num.turnover24h);
  EXPECT_EQ(text.volume24h, num.volume24h);
  EXPECT_EQ(text.nextFundingTime, 1672387200000u);
  EXPECT_EQ(text.nextFundingTime, num.nextFundingTime);
  EXPECT_EQ(num.fundingRate, 0.0001);
  // A bare 3 in the reply reads as the double 3.0.
  EXPECT_EQ(num.bid1Size, 3.0);
  // The delivery and basis fields are texts, kept as sent.
  EXPECT_EQ(text.predictedDeliveryPrice, "");
  EXPECT_EQ(text.basis, "");
  EXPECT_EQ(text.deliveryTime, "0");
  EXPECT_EQ(num.basis, "1.5");
  EXPECT_EQ(num.deliveryTime, "1672387200000");
}

TEST(BybitTickerReader, SkipsATickerThatDoesNotRead) {
  const std::string base = load_reply("tickers.json");
  // Each row is the fragment to find, its replacement and the expected reader error, so the
  // spacing must match the fixture exactly. Floats and integers follow different rules: ","
  // separators are accepted in the turnover, yet "1,672" is refused as a funding time. An empty
  // string is refused by both, but stays valid in text members such as basis.
  expect_skipped<GetFundingRateResult>(
      base, {
                {R"("basis": "1.5")", R"("basis": 1.5)", "invalid type: floating point `1.5`, expected a string"},
                {R"("fundingRate": "-0.000212")", R"("fundingRate": "")", "error while parsing a float"},
                {R"("markPrice": 1200,)", R"("markPrice": null,)",
                 "data did not match any variant of untagged enum StringOrFloat"},
                {R"("nextFundingTime": "1672387200000")", R"("nextFundingTime": "")",
                 "cannot parse integer from empty string"},
                {R"("nextFundingTime": "1672387200000")", R"("nextFundingTime": "1,672")",
                 "invalid digit found in string"},
                {R"("nextFundingTime": 1672387200000)", R"("nextFundingTime": -1)",
                 "data did not match any variant of untagged enum StringOrU64"},
                {R"("bid1Size": 3)", R"("x": 3)", "missing field `bid1Size`"},
                {R"("symbol": "ETHUSDT",)", R"("symbol": "ETHUSDT", "symbol": "ETHUSDT",)",
                 "duplicate field `symbol`"},
            });
  // The category belongs to the reply and not to one ticker, so losing it refuses everything
  // instead of skipping a record.
  expect_refused<GetFundingRateResult>(base, {{R"("category": "linear",)", "", "missing field `category`"}});
  // The first missing key in declared order is named.
  testing_support::LogCapture logs(lx_core::log::Level::Warn);
  // Two keys are removed from one ticker, symbol and basis. Only the first is to be named, and the
  // ticker must cause one warning, not two.
  auto r = Response<GetFundingRateResult>::parse(
      edit(edit(base, R"("symbol": "BTCUSDT",)", ""), R"("bid1Size": "1",
        "basis": "")",
           R"("bid1Size": "1")"));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_NE(logs.records()[0].message.find("missing field `symbol`"), std::string::npos) << logs.records()[0].message;

  // Reads a ticker directly, without the reply around it, so the error comes back to the caller
  // instead of ending in a warning. The array form needs as many elements as the struct has
  // members.
  auto short_form = lx_core::serde::from_str<RecentFundingRate>(R"(["BTCUSDT", 1, 2])");
  ASSERT_FALSE(short_form);
  EXPECT_EQ(short_form.error().message, "invalid length 3, expected struct RecentFundingRate with 24 elements");
  auto wrong = lx_core::serde::from_str<GetFundingRateResult>(R"({"category": "linear", "list": {}})");
  ASSERT_FALSE(wrong);
  // to_string() adds the position that `message` leaves out. Column 31 is the space before the
  // brace, the last character passed before the wrong type was seen.
  EXPECT_EQ(wrong.error().to_string(), "invalid type: map, expected a sequence at line 1 column 31");
}

TEST(BybitTickerReader, ExtraKeysAndInfiniteTime) {
  const std::string base = load_reply("tickers.json");
  // The unknown key has a nested value, which must be passed over whole for the next member to be
  // found. Its name, category, is a known key one level up and must not be mistaken for that one
  // here.
  auto r = Response<GetFundingRateResult>::parse(
      edit(edit(base, R"("bid1Size": 3)", R"("bid1Size": 3, "category": {"a": [1, {"b": null}]})"),
           R"("nextFundingTime": 1672387200000)", R"("nextFundingTime": "INF")"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->result.list[1].nextFundingTime, std::numeric_limits<std::uint64_t>::max());
}

// ---------------------------------------------------------------- order book

TEST(BybitOrderBookReader, ReadsLevelsInOrder) {
  auto r = Response<OrderBookSnapShotData>::parse(load_reply("orderbook.json"));
  ASSERT_TRUE(r) << r.error();
  const auto& book = r->result;
  EXPECT_EQ(book.s, "BTCUSDT");
  // Levels keep the order of the reply, and sizes of 0 and -1 are read as they stand; giving them
  // a meaning is left to the conversion.
  EXPECT_EQ(book.a, (std::vector<Level>{{65000.5, 1.25}, {65001, 0}}));
  EXPECT_EQ(book.b, (std::vector<Level>{{64999, 0.5}, {64998.5, -1}, {64990, 2}}));
  EXPECT_EQ(book.ts, 1716863719031u);
  EXPECT_EQ(book.u, 230704u);
  // A level prints like a tuple, without member names, and the doubles keep a decimal point.
  EXPECT_EQ(lx_core::fmt::debug_string(OrderBookSnapShotData{"X", {{1.5, 2}}, {}, 3, 4}),
            R"(OrderBookSnapShotData { s: "X", b: [Level(1.5, 2.0)], a: [], ts: 3, u: 4 })");
}

// Levels are stricter than tickers: both parts must be quoted, "," separators are refused, and
// there must be exactly two elements. The same fragment is replaced in most rows, so the rest of
// the reply stays readable.
TEST(BybitOrderBookReader, RefusesBadLevels) {
  const char* first_ask = R"(["65000.5", "1.25"])";
  expect_refused<OrderBookSnapShotData>(
      load_reply("orderbook.json"),
      {
          {first_ask, R"([65000.5, 1.25])", "invalid type: floating point `65000.5`, expected a string"},
          {first_ask, R"(["65000.5"])", "invalid length 1, expected tuple struct Level with 2 elements"},
          {first_ask, R"([])", "invalid length 0, expected tuple struct Level with 2 elements"},
          {first_ask, R"(["65000.5", "1.25", "3"])", "trailing characters"},
          {first_ask, R"(["", "1.25"])", "cannot parse float from empty string"},
          {first_ask, R"(["65,000.5", "1.25"])", "invalid float literal"},
          {first_ask, R"({"price": "65000.5"})", "invalid type: map, expected tuple struct Level"},
          {first_ask, R"("65000.5")", R"(invalid type: string "65000.5", expected tuple struct Level)"},
          {R"("ts": 1716863719031)", R"("ts": "1716863719031")",
           R"(invalid type: string "1716863719031", expected u64)"},
          {R"("u": 230704,)", "", "missing field `u`"},
      });
}

// Too few elements are found at the closing bracket, column 18 in the first text. One too many is
// found where the third element starts, column 13 in the second.
TEST(BybitOrderBookReader, LevelErrorPositions) {
  auto r = lx_core::serde::from_str<std::vector<Level>>(R"([["1", "2"], ["3"]])");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid length 1, expected tuple struct Level with 2 elements at line 1 column 18");
  r = lx_core::serde::from_str<std::vector<Level>>(R"([["1", "2", "3"]])");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "trailing characters at line 1 column 13");
}

// ---------------------------------------------------------------- conversions

TEST(BybitFundingRateConversion, LooksUpSymbolAndCopiesRates) {
  auto r = Response<GetFundingRateResult>::parse(load_reply("tickers.json"));
  ASSERT_TRUE(r) << r.error();
  // Maps the exchange's symbol to the unified pair. ETHUSDT, the symbol of the second ticker, is
  // left out so that the failed lookup below can be tested.
  const auto map = testing::symbols({{"BTCUSDT", "BTC/USDT"}});

  auto f = into_unified(r->result.list[0], Exchange::BybitLinear, map);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->symbol, CurrencyPair("BTC", "USDT"));
  EXPECT_EQ(f->funding_rate, -0.000212);
  // The funding time 1672387200000 is in milliseconds since the epoch.
  EXPECT_EQ(format_rfc3339_millis(f->next_funding_time), "2022-12-30T08:00:00.000Z");
  EXPECT_EQ(f->mark_price, 16596.0);
  EXPECT_EQ(f->index_price, 16598.54);
  EXPECT_EQ(f->exchange, Exchange::BybitLinear);

  // A map without this symbol and a map with nothing in it must give the same error.
  for (const auto& m : {map, testing::SymbolMap{}}) {
    auto missing = into_unified(r->result.list[1], Exchange::BybitInverse, m);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "cannot find symbol info for symbol: ETHUSDT");
  }

  // "INF" reads, but is no date: the conversion fails rather than wrapping.
  RecentFundingRate inf = r->result.list[0];
  // The value the reader gives for "INF". The ticker is a copy with a known symbol, so the date is
  // the only thing that can fail.
  inf.nextFundingTime = std::numeric_limits<std::uint64_t>::max();
  auto bad = into_unified(inf, Exchange::BybitLinear, map);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "timestamp 18446744073709551615 ms is outside the supported date range (years 0000 to 9999)");
}

TEST(BybitOrderBookConversion, LevelsActionsAndSymbol) {
  auto r = Response<OrderBookSnapShotData>::parse(load_reply("orderbook.json"));
  ASSERT_TRUE(r) << r.error();
  const auto map = testing::symbols({{"BTCUSDT", "BTC/USDT"}});

  // Takes the whole reply, where the ticker conversion takes a single record.
  auto book = into_unified(*r, Exchange::BybitSpot, map);
  ASSERT_TRUE(book) << book.error().message();
  EXPECT_EQ(book->symbol, CurrencyPair("BTC", "USDT"));
  // The size decides the action: above zero is an update, while 0 and also -1 mean that the level
  // is removed. The size itself is passed on unchanged, so the -1 is still there in the result.
  EXPECT_EQ(book->asks, (std::vector<UnifiedLevel>{{65000.5, 1.25, LevelAction::Update},
                                                   {65001, 0, LevelAction::Remove}}));
  EXPECT_EQ(book->bids, (std::vector<UnifiedLevel>{{64999, 0.5, LevelAction::Update},
                                                   {64998.5, -1, LevelAction::Remove},
                                                   {64990, 2, LevelAction::Update}}));
  EXPECT_EQ(format_rfc3339_millis(book->last_update_time), "2024-05-28T02:35:19.031Z");
  EXPECT_EQ(book->last_update_id, 230704u);
  EXPECT_EQ(book->book_kind, 0);
  EXPECT_EQ(book->exchange, Exchange::BybitSpot);

  // Works on a copy, because the unchanged reply is needed again for the failed lookup at the end.
  Response<OrderBookSnapShotData> empty_asks = *r;
  empty_asks.result.a.clear();
  // A book with one empty side is valid and converts without an error.
  auto one_sided = into_unified(empty_asks, Exchange::BybitLinear, map);
  ASSERT_TRUE(one_sided);
  EXPECT_TRUE(one_sided->asks.empty());
  EXPECT_EQ(one_sided->bids.size(), 3u);

  auto missing = into_unified(*r, Exchange::BybitSpot, testing::SymbolMap{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "cannot find symbol info for symbol: BTCUSDT");
}

}  // namespace
}  // namespace lx_exchanges::bybit::models
