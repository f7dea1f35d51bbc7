/*
 * Checks how Bybit position replies are read into PositionInfo records and how those records
 * become unified positions. The reader tests load one fixture reply, patch single keys in its text
 * and compare the parsed fields or the exact error text. The conversion tests pass a record, an
 * exchange and a symbol map to into_unified, mostly with hand-built records so that one rule shows
 * at a time. The two stages fail differently: an entry that does not read is dropped from the list
 * and counted, whereas a failed conversion is returned to the caller as an error.
 */
#include "lx_exchanges/bybit/models/position.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lx_core/serde/read.hpp"
#include "lx_exchanges/bybit/models.hpp"
#include "lx_exchanges/bybit/models/fixtures.hpp"

namespace lx_exchanges::bybit::models {
namespace {

using lx_core::domain::exchanges::entities::CurrencyPair;
using lx_core::domain::exchanges::entities::Exchange;
using lx_core::domain::exchanges::entities::PositionMargin;
using lx_core::domain::exchanges::entities::PositionSide;
using testing::edit;
using testing::load_reply;

// Reads through the response envelope instead of the bare list, so a test sees what a caller sees:
// one broken entry shrinks the list, while a broken page turns the whole result into an error.
auto parse(const std::string& text) { return Response<GetPositionResult>::parse(text); }

TEST(BybitPositionReader, ReadsBothKeySpellingsAndBlankValues) {
  auto r = parse(load_reply("position_list.json"));
  ASSERT_TRUE(r) << r.error();
  const auto& res = r->result;
  EXPECT_EQ(res.category, "linear");
  EXPECT_EQ(res.nextPageCursor, "");
  // Asserted, not just expected, because the code below indexes entries 0 and 1.
  ASSERT_EQ(res.list.size(), 2u);

  // The short keys Bybit sends today fill the same fields as the long ones.
  const PositionInfo& hedge = res.list[0];
  EXPECT_EQ(hedge.positionIndex, 1);
  EXPECT_EQ(hedge.riskId, 1u);
  EXPECT_EQ(hedge.riskLimitValue, 2000000.0);
  EXPECT_EQ(hedge.size, 0.5);
  EXPECT_EQ(hedge.markPrice, 27000.5);
  EXPECT_EQ(hedge.averageEntryPrice, 26000.0);
  EXPECT_EQ(hedge.positionIm, 1300.0);
  EXPECT_EQ(hedge.positionMm, 65.0);
  EXPECT_EQ(hedge.autoAddMargin, std::uint8_t{0});
  EXPECT_EQ(hedge.positionStatus, "Normal");
  // The reply holds "0" here. A zero is a value and must not be folded into the absent state that
  // a blank string gives.
  EXPECT_EQ(hedge.trailingStop, 0.0);
  EXPECT_EQ(hedge.cumRealisedPnl, -12.5);
  EXPECT_EQ(hedge.createdTime, 1676538056258u);
  EXPECT_EQ(hedge.updatedTime, 1697673600000u);
  // Blank strings are absent values.
  EXPECT_EQ(hedge.liquidationPrice, std::nullopt);
  EXPECT_EQ(hedge.bankruptcyPrice, std::nullopt);
  EXPECT_EQ(hedge.takeProfit, std::nullopt);
  EXPECT_EQ(hedge.stopLoss, std::nullopt);

  const PositionInfo& closed = res.list[1];
  EXPECT_EQ(closed.side, "None");
  EXPECT_EQ(closed.tradeMode, 1);
  // Size has no absent form, so even a closed position has to send a number; a blank size is
  // refused further down.
  EXPECT_EQ(closed.size, 0.0);
  EXPECT_EQ(closed.leverage, std::nullopt);
  EXPECT_EQ(closed.createdTime, std::nullopt);
  EXPECT_EQ(closed.updatedTime, std::nullopt);
  // The two keys that may be left out.
  EXPECT_EQ(closed.autoAddMargin, std::nullopt);
  EXPECT_EQ(closed.positionStatus, std::nullopt);
}

TEST(BybitPositionReader, ValueForms) {
  const std::string base = load_reply("position_list.json");
  // Returns the first position of a patched reply. The check inside is an EXPECT because gtest's
  // ASSERT macros return void and cannot be used in a lambda that returns a value; after a failed
  // read a default record lets the comparison run and fail on its own.
  auto first = [](const std::string& text) {
    auto r = parse(text);
    EXPECT_TRUE(r) << r.error();
    return r ? r->result.list.at(0) : PositionInfo{};
  };
  // A leading plus sign is accepted in a time string, while the "-5" of the next test is refused
  // because the target is unsigned.
  EXPECT_EQ(first(edit(base, R"("createdTime": "1676538056258")", R"("createdTime": "+5")")).createdTime, 5u);
  // For the two optional keys null means the same as leaving the key out.
  EXPECT_EQ(first(edit(base, R"("autoAddMargin": 0)", R"("autoAddMargin": null)")).autoAddMargin, std::nullopt);
  EXPECT_EQ(first(edit(base, R"("autoAddMargin": 0)", R"("autoAddMargin": 1)")).autoAddMargin, std::uint8_t{1});
  EXPECT_EQ(first(edit(base, R"("positionStatus": "Normal")", R"("positionStatus": null)")).positionStatus,
            std::nullopt);
  // A key differing only in case is someone else's key.
  EXPECT_EQ(first(edit(base, R"("trailingStop": "0",)", R"("trailingStop": "0", "TRAILINGSTOP": 5,)")).trailingStop,
            0.0);
}

TEST(BybitPositionReader, SkipsAPositionThatDoesNotRead) {
  const std::string base = load_reply("position_list.json");
  // Each row gives the text to find, its replacement and the expected error. The width rows sit on
  // the edge: 256 is one past the u8 maximum of 255, and 18446744073709551616 is one past the
  // largest u64. Rows that remove a key also take its comma, so the text stays valid JSON and the
  // failure comes from the missing field and not from the syntax.
  testing::expect_skipped<GetPositionResult>(base, {
      // Integers are JSON numbers only, within their width.
      {R"("positionIdx": 1)", R"("positionIdx": "1")", R"(invalid type: string "1", expected u8)"},
      {R"("tradeMode": 0)", R"("tradeMode": 256)", "invalid value: integer `256`, expected u8"},
      {R"("riskId": 1,)", R"("riskId": -1,)", "invalid value: integer `-1`, expected u64"},
      // Prices and times are strings only.
      {R"("markPrice": "27000.5")", R"("markPrice": 27000.5)",
       "invalid type: floating point `27000.5`, expected a string"},
      {R"("riskLimitValue": "2000000")", R"("riskLimitValue": null)", "invalid type: null, expected a string"},
      {R"("updatedTime": "1697673600000")", R"("updatedTime": 1697673600000)",
       "invalid type: integer `1697673600000`, expected a string"},
      {R"("size": "0.5")", R"("size": "")", "cannot parse float from empty string"},
      {R"("size": "0.5")", R"("size": "0,5")", "invalid float literal"},
      {R"("createdTime": "1676538056258")", R"("createdTime": "-5")", "invalid digit found in string"},
      {R"("createdTime": "1676538056258")", R"("createdTime": "18446744073709551616")",
       "number too large to fit in target type"},
      {R"("symbol": "BTCUSDT")", R"("symbol": 5)", "invalid type: integer `5`, expected a string"},
      // Both spellings of one field are a duplicate, named by its first key.
      {R"("avgPrice": "26000",)", R"("avgPrice": "26000", "averageEntryPrice": "1",)",
       "duplicate field `averageEntryPrice`"},
      {R"("liqPrice": "",)", R"("liqPrice": "", "liquidationPrice": "",)", "duplicate field `liquidationPrice`"},
      {R"("positionIM": "1300",)", R"("positionIM": "1300", "positionIm": "1300",)", "duplicate field `positionIm`"},
      // Every key but two must be there, even when its value may be blank.
      {R"("markPrice": "27000.5",)", "", "missing field `markPrice`"},
      {R"("avgPrice": "26000",)", "", "missing field `averageEntryPrice`"},
      {R"("positionIdx": 1,)", "", "missing field `positionIndex`"},
      {R"("trailingStop": "0",)", "", "missing field `trailingStop`"},
      {R"("tpslMode": "Partial",)", "", "missing field `tpslMode`"},
  });
  // The first missing key in declared order is named; the other position is kept.
  {
    // The capture has to exist before the parse, since the warning is written while the list is
    // being read.
    testing_support::LogCapture logs(lx_core::log::Level::Warn);
    // Two keys are removed but one is reported: symbol comes before size in the declared order, so
    // size is never named.
    auto r = parse(edit(edit(base, R"("symbol": "BTCUSDT",)", ""), R"("size": "0.5",)", ""));
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->result.list.size(), 1u);
    EXPECT_EQ(r->result.list.skipped, 1u);
    // One dropped entry gives one warning. The assertion also guards the access to records()[0]
    // below.
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_NE(logs.records()[0].message.find("missing field `symbol`"), std::string::npos) << logs.records()[0].message;
  }
  // The page around the list must read.
  testing::expect_refused<GetPositionResult>(base, {{R"("nextPageCursor": "",)", "", "missing field `nextPageCursor`"}});
}

// The array form of a position with all 25 elements but no closing bracket, so that a test can
// close it, shorten it or append to it. Elements are matched by place alone: the third fills
// riskId (7), the sixth side ("Sell") and the ninth averageEntryPrice ("100").
constexpr const char* kPositional =
    R"([1, 0, 7, "", "BTCUSDT", "Sell", "2", "", "100", "5", "", null, "", "", "", "", "", "", "", "", "42",)"
    R"( "Full", "", "", null)";

TEST(BybitPositionReader, PositionalForm) {
  // Reads the bare record without envelope or list, so an error reaches the test directly instead
  // of turning into a skipped entry.
  auto ok = lx_core::serde::from_str<PositionInfo>(std::string(kPositional) + "]");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->riskId, 7u);
  EXPECT_EQ(ok->side, "Sell");
  EXPECT_EQ(ok->averageEntryPrice, 100.0);
  EXPECT_EQ(ok->updatedTime, 42u);
  EXPECT_EQ(ok->positionStatus, std::nullopt);

  std::string short_form(kPositional);
  // Cuts at the last comma, which drops the final null and leaves 24 elements.
  short_form.resize(short_form.rfind(','));
  auto r = lx_core::serde::from_str<PositionInfo>(short_form + "]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid length 24, expected struct PositionInfo with 25 elements");

  // A 26th element is not reported as a wrong length: the reader takes its 25 and then expects the
  // closing bracket.
  r = lx_core::serde::from_str<PositionInfo>(std::string(kPositional) + ", 1]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "trailing characters");

  // The quoted string is nine characters long, so column 9 is its closing quote.
  r = lx_core::serde::from_str<PositionInfo>("\"BTCUSDT\"");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), R"(invalid type: string "BTCUSDT", expected struct PositionInfo at line 1 column 9)");
}

// ---------------------------------------------------------------- conversion

PositionInfo position(std::string side, std::uint8_t index, std::uint8_t trade_mode) {
  // Sets just what the side and margin rules need. Leverage, prices and times stay unset, so a
  // test that cares about them fills them in itself. The size of 2 is used in the margin
  // arithmetic below.
  PositionInfo p;
  p.symbol = "BTCUSDT";
  p.side = std::move(side);
  p.positionIndex = index;
  p.tradeMode = trade_mode;
  p.size = 2;
  return p;
}

TEST(BybitPositionConversion, SideAndMarginTable) {
  // One row of the table. When error is set, the two expected enum values are left empty and are
  // not compared.
  struct Case {
    const char* side;
    std::uint8_t index;
    std::uint8_t trade_mode;
    PositionSide expected_side;
    PositionMargin expected_margin;
    const char* error;  // nullptr: converts
  };
  // A blank side or "None" means closed whatever the index, even 7. Otherwise index 0 is one-way
  // and 1 or 2 is hedge, and the side text alone picks long or short, so Buy with index 2 is still
  // HedgeLong. A side that is not recognised, including lower-case "buy", is reported through the
  // index message although the index itself is valid.
  const Case cases[] = {
      {"", 0, 0, PositionSide::Closed, PositionMargin::Cross, nullptr},
      {"None", 7, 1, PositionSide::Closed, PositionMargin::Isolated, nullptr},
      {"Buy", 0, 0, PositionSide::OneWayLong, PositionMargin::Cross, nullptr},
      {"Sell", 0, 0, PositionSide::OneWayShort, PositionMargin::Cross, nullptr},
      {"Buy", 1, 0, PositionSide::HedgeLong, PositionMargin::Cross, nullptr},
      {"Buy", 2, 0, PositionSide::HedgeLong, PositionMargin::Cross, nullptr},
      {"Sell", 2, 1, PositionSide::HedgeShort, PositionMargin::Isolated, nullptr},
      {"Sell", 3, 0, {}, {}, "invalid position index: 3"},
      {"Short", 0, 0, {}, {}, "invalid position index: 0"},
      {"buy", 1, 0, {}, {}, "invalid position index: 1"},
      // The side is checked before the trade mode.
      {"Sell", 3, 2, {}, {}, "invalid position index: 3"},
      {"Buy", 0, 2, {}, {}, "invalid trade mode: 2"},
  };
  // The symbol resolves in each row, so a failure can come from the side, the index or the trade
  // mode only.
  const auto map = testing::symbols({{"BTCUSDT", "BTC/USDT"}});
  for (const auto& c : cases) {
    auto r = into_unified(position(c.side, c.index, c.trade_mode), Exchange::BybitLinear, map);
    // to_string prints the index as a number; streaming a std::uint8_t directly would print it as
    // a character.
    const std::string label = std::string(c.side) + "/" + std::to_string(c.index);
    if (c.error) {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error().message(), c.error) << label;
      continue;
    }
    ASSERT_TRUE(r) << label << ": " << r.error().message();
    EXPECT_EQ(r->position_side, c.expected_side) << label;
    EXPECT_EQ(r->margin, c.expected_margin) << label;
  }
}

TEST(BybitPositionConversion, FiguresFromReply) {
  auto reply = parse(load_reply("position_list.json"));
  ASSERT_TRUE(reply) << reply.error();
  const auto map = testing::symbols({{"BTCUSDT", "BTC/USDT"}, {"ETHUSDT", "ETH/USDT"}});

  // A market other than the plain linear one is passed in to show that the result takes its
  // exchange from the argument.
  auto open = into_unified(reply->result.list[0], Exchange::BybitCopyTrade, map);
  ASSERT_TRUE(open) << open.error().message();
  EXPECT_EQ(open->symbol, CurrencyPair("BTC", "USDT"));
  // The figures fit together: 0.5 × 26000 gives the value 13000, (27000.5 - 26000) × 0.5 gives the
  // profit 500.25, and 13000 / 10 gives the margin 1300. All of them are exact in binary, so plain
  // equality works.
  EXPECT_EQ(open->quantity, 0.5);
  EXPECT_EQ(open->value, 13000.0);
  EXPECT_EQ(open->entry_price, 26000.0);
  EXPECT_EQ(open->unrealized_pnl, 500.25);
  // A unified position has no absent liquidation price here; the blank string of the reply becomes
  // 0, so 0 can mean unknown.
  EXPECT_EQ(open->liquidation_price, 0.0);
  EXPECT_EQ(open->leverage, 10.0);
  EXPECT_EQ(open->initial_margin, 1300.0);
  EXPECT_EQ(open->cumulative_realized_pnl, -12.5);
  ASSERT_TRUE(open->updated_time);
  EXPECT_EQ(lx_core::utils::time::format_rfc3339_millis(*open->updated_time), "2023-10-19T00:00:00.000Z");
  EXPECT_EQ(open->position_side, PositionSide::HedgeLong);
  EXPECT_EQ(open->margin, PositionMargin::Cross);
  EXPECT_EQ(open->exchange, Exchange::BybitCopyTrade);

  // Blank figures take their defaults: leverage 1, the rest 0.
  auto closed = into_unified(reply->result.list[1], Exchange::BybitLinear, map);
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_EQ(closed->symbol, CurrencyPair("ETH", "USDT"));
  EXPECT_EQ(closed->value, 0.0);
  EXPECT_EQ(closed->entry_price, 0.0);
  EXPECT_EQ(closed->leverage, 1.0);
  EXPECT_EQ(closed->initial_margin, 0.0);
  // Realized profit and update time are not defaulted. They stay absent, so a caller can tell "not
  // reported" from zero.
  EXPECT_EQ(closed->cumulative_realized_pnl, std::nullopt);
  EXPECT_EQ(closed->updated_time, std::nullopt);
  EXPECT_EQ(closed->position_side, PositionSide::Closed);
  EXPECT_EQ(closed->margin, PositionMargin::Isolated);
}

TEST(BybitPositionConversion, InitialMarginFromLeverage) {
  const auto map = testing::symbols({{"BTCUSDT", "BTC/USDT"}});
  PositionInfo p = position("Buy", 0, 0);
  // The expected margin is size × entry price / leverage: 2 × 100 / 1 = 200 with the default
  // leverage, and 2 × 100 / 4 = 50 below.
  p.averageEntryPrice = 100;
  auto r = into_unified(p, Exchange::BybitLinear, map);  // leverage blank: 1
  ASSERT_TRUE(r);
  EXPECT_EQ(r->initial_margin, 200.0);
  p.leverage = 4;
  EXPECT_EQ(into_unified(p, Exchange::BybitLinear, map)->initial_margin, 50.0);
  // An explicit 0 is not replaced by the default of 1. The floating-point division then yields
  // infinity and the conversion still succeeds, so callers may meet a margin that is not finite.
  p.leverage = 0;
  EXPECT_EQ(into_unified(p, Exchange::BybitLinear, map)->initial_margin, std::numeric_limits<double>::infinity());
}

TEST(BybitPositionConversion, Failures) {
  const auto map = testing::symbols({{"BTCUSDT", "BTC/USDT"}});
  PositionInfo p = position("Buy", 0, 0);
  // The lookup is case-sensitive, and the message repeats the symbol exactly as received.
  p.symbol = "btcusdt";
  auto r = into_unified(p, Exchange::BybitLinear, map);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot find symbol info for symbol: btcusdt");
  // An empty map gives the same error as an unknown symbol; there is no separate "not loaded"
  // state.
  r = into_unified(p, Exchange::BybitLinear, testing::SymbolMap{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot find symbol info for symbol: btcusdt");

  // An update time past the date range (or past the signed range) fails
  // instead of wrapping into a date before the epoch.
  p.symbol = "BTCUSDT";
  // The first value is 10000-01-01T00:00:00Z, one millisecond past the last supported one. The
  // second exceeds the signed 64-bit range and would turn into -1, just before 1970, if it were
  // simply cast.
  for (std::uint64_t t : {std::uint64_t{253'402'300'800'000}, std::numeric_limits<std::uint64_t>::max()}) {
    p.updatedTime = t;
    r = into_unified(p, Exchange::BybitLinear, map);
    ASSERT_FALSE(r) << t;
    EXPECT_EQ(r.error().message(),
              "timestamp " + std::to_string(t) + " ms is outside the supported date range (years 0000 to 9999)");
  }
}

}  // namespace
}  // namespace lx_exchanges::bybit::models
