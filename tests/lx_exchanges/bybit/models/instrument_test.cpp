/*
 * Checks how Bybit's spot, futures and option instrument lists are read from JSON, converted into
 * the unified symbol map, and written out as cache text. For each kind there is one record as JSON
 * text and the same record as a struct, and the reader, conversion and writer tests start from
 * these. Many error cases cut or swap a fragment of that JSON with edit(), wrap it in a list and
 * compare the message. The templates at the top hold the steps the three kinds share. A JSON
 * record and its struct must be changed together, because the tests compare them both when reading
 * and when writing.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "lx_core/fmt/debug.hpp"
#include "lx_exchanges/bybit/models.hpp"
#include "lx_exchanges/bybit/models/fixtures.hpp"
#include "lx_exchanges/bybit/models/instrument_futures.hpp"
#include "lx_exchanges/bybit/models/instrument_option.hpp"
#include "lx_exchanges/bybit/models/instrument_spot.hpp"
#include "testing/log_capture.hpp"

namespace lx_exchanges::bybit::models {
namespace {

using lx_core::domain::exchanges::entities::CurrencyPair;
using lx_core::domain::exchanges::entities::DateTimeUtc;
using lx_core::domain::exchanges::entities::Exchange;
using lx_core::domain::exchanges::entities::OptionType;
using lx_core::domain::exchanges::entities::UnifiedOptionInfo;
using lx_core::fmt::debug_string;
namespace entities = lx_core::domain::exchanges::entities;
using testing::edit;
using testing::load_reply;

// What the text "INF" reads as in a floating-point member. The unified map holds kMax in its place
// for an unbounded maximum amount.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMax = std::numeric_limits<double>::max();

// Gives the error text with its line and column. A reply that does read gives the marker "<read>"
// instead, so the comparison with an expected message fails with a readable text and error() is
// not called on a success.
template <class R>
std::string read_error(std::string_view text) {
  auto r = R::parse(text);
  return r ? std::string("<read>") : r.error().to_string();
}

// A reply whose instrument records do not read: the reply reads, those
// records are skipped, and the list's one warning names each by its reader
// error (`error` without the position, which counts within the record).
struct SkipCase {
  // Owned text, because the case tables build it from temporaries made by edit() and the list
  // wrappers; a view would dangle once the table is built.
  std::string text;
  const char* error;
};
// A fatal check in here leaves only this function, so a caller's loop goes on with its next case.
// The ASSERT_ macros also need the void return type.
template <class R>
void expect_record_skipped(const SkipCase& c) {
  // Capturing has to start before the parse, or the warning about the skipped record would be
  // missed.
  testing_support::LogCapture logs(lx_core::log::Level::Warn);
  auto r = R::parse(c.text);
  ASSERT_TRUE(r) << c.text << "\n-> " << r.error().to_string();
  const auto warnings = logs.records();
  // One warning is expected for the whole list, also where a good record stands beside the bad
  // one. The fatal check keeps the index 0 below in range.
  ASSERT_EQ(warnings.size(), 1u) << c.text;
  EXPECT_NE(warnings[0].message.find(c.error), std::string::npos) << c.error << "\n" << warnings[0].message;
}

// Returns the parsed value, so it cannot use ASSERT_ macros. After a failed read it records the
// failure and hands back an empty R, which is why callers check the size or go through at() before
// they use a record.
template <class R>
R read_ok(std::string_view text) {
  auto r = R::parse(text);
  // The streamed part runs only when the check fails, so error() is not touched on a good result.
  EXPECT_TRUE(r) << text << "\n-> " << r.error().to_string();
  return r ? std::move(r).value() : R{};
}

// Conversion counterpart of read_ok: a failed conversion is recorded here and an empty map
// returned. A caller that expects an empty map therefore still fails, through the check in this
// function.
template <class Result>
SymbolInfoMap unified_ok(const Result& result) {
  auto m = into_unified(result);
  EXPECT_TRUE(m) << m.error().to_string();
  return m ? std::move(m).value() : SymbolInfoMap{};
}

// The marker "<converted>" stands for an unexpected success, so the caller's comparison shows that
// no error came back.
template <class Result>
std::string unified_error(const Result& result) {
  auto m = into_unified(result);
  return m ? std::string("<converted>") : m.error().to_string();
}

// The cache holds the written text; a later start reads it back, and the
// unified map made from it travels on in its own JSON form.
template <class Result>
void expect_cache_round_trip(const Result& original) {
  // The steps run as struct to text to struct, then text again, and last through the unified map
  // and its own JSON. The values must compare equal to themselves, so a record with a NaN in it
  // cannot be used here.
  const std::string text = original.to_cache_text();
  const Result back = read_ok<Result>(text);
  EXPECT_EQ(back, original) << text << "\n" << debug_string(back) << "\n" << debug_string(original);
  // Writing the reread value must give the same bytes. This catches a number whose text changes
  // from one save to the next even if the values still compare equal.
  EXPECT_EQ(back.to_cache_text(), text);

  auto map = into_unified(original);
  auto map_back = into_unified(back);
  // Both conversions must succeed or both fail. Once that holds, testing one of the two is enough
  // before both are dereferenced.
  ASSERT_EQ(map.has_value(), map_back.has_value());
  if (!map) return;
  EXPECT_EQ(*map_back, *map);
  // An infinity left in the unified map would show up here, as this step needs numbers that the
  // unified JSON text can carry.
  auto unified_back = entities::symbol_info_map_from_json(entities::symbol_info_map_to_json(*map));
  ASSERT_TRUE(unified_back) << unified_back.error().to_string();
  EXPECT_EQ(*unified_back, *map);
}

// ------------------------------------------------------------------ spot

const std::string kSpotRecord =
    R"({"symbol":"BTCUSDT","baseCoin":"BTC","quoteCoin":"USDT","innovation":"0","status":"Trading",)"
    R"("lotSizeFilter":{"basePrecision":"0.000001","quotePrecision":"0.00000001","minOrderQty":"0.000048",)"
    R"("maxOrderQty":"71.73956243","minOrderAmt":"1","maxOrderAmt":"2000000"},"priceFilter":{"tickSize":"0.01"}})";

// The records go in as raw text between the brackets: an empty string gives an empty list, "null"
// gives a list with one null record, and several records need their own commas.
std::string spot_result(const std::string& records) { return R"({"category":"spot","list":[)" + records + "]}"; }

// The struct form of kSpotRecord, filled by position. The six lot size numbers are base precision,
// quote precision, minimum and maximum quantity, then minimum and maximum amount; swapping two of
// them still compiles.
const GetSpotSymbolData kBtcSpot{
    "BTCUSDT", "BTC", "USDT", "0", "Trading", {0.000001, 0.00000001, 0.000048, 71.73956243, 1, 2000000}, {0.01}};

TEST(BybitSpotInstruments, ReadsTheReplyInEveryNumberStyle) {
  auto reply = Response<GetSpotSymbolResult>::parse(load_reply("instruments_spot.json"));
  ASSERT_TRUE(reply) << reply.error().to_string();
  const GetSpotSymbolResult& r = reply->result;
  EXPECT_EQ(r.category, "spot");
  // Fatal, since the records are indexed directly below.
  ASSERT_EQ(r.list.size(), 2u);
  // Quoted numbers (one with "," separators), unknown keys at every level.
  EXPECT_EQ(r.list[0], kBtcSpot) << debug_string(r.list[0]);
  // Bare numbers, and "INF" for an unbounded amount.
  const GetSpotSymbolData eth{"ETHUSDC", "ETH", "USDC", "1", "PreLaunch", {0.0001, 1e-7, 0.0005, 1000, 0.5, kInf}, {0.5}};
  EXPECT_EQ(r.list[1], eth) << debug_string(r.list[1]);

  // The same record in the positional form, and with bare numbers.
  const std::string positional =
      R"(["BTCUSDT","BTC","USDT","0","Trading",[0.000001,1e-8,0.000048,71.73956243,1,2e6],[0.01]])";
  // A struct is also accepted as an array with its members in declared order, nested filters
  // included. Here 1e-8 and 2e6 must read to the same doubles as "0.00000001" and "2000000" in the
  // keyed record.
  EXPECT_EQ(read_ok<GetSpotSymbolResult>(spot_result(positional)).list.at(0), kBtcSpot);
  // The outer result takes the array form too, with the category first and the list second.
  EXPECT_EQ(read_ok<GetSpotSymbolResult>(R"(["spot",[)" + positional + "]]").list.at(0), kBtcSpot);
  EXPECT_TRUE(read_ok<GetSpotSymbolResult>(spot_result("")).list.empty());
}

// Separates two kinds of failure: a bad record is dropped with a warning and the reply still
// reads, while a fault in the reply around the records, such as a missing category, fails the
// whole read.
TEST(BybitSpotInstruments, ReaderErrors) {
  const std::string rec = kSpotRecord;
  // The edits start from a record that reads, so the one broken fragment decides the message.
  // Where two keys are removed, status and priceFilter, the earlier one must be reported.
  // Innovation is text that looks like a number, so a bare 0 is refused there although the filter
  // numbers accept both forms.
  const SkipCase skipped[] = {
      // The first missing key in declared order is named.
      {spot_result(edit(edit(rec, R"("status":"Trading",)", ""), R"(,"priceFilter":{"tickSize":"0.01"})", "")),
       "missing field `status`"},
      // A missing filter number skips its record only (checked below).
      {spot_result(rec + "," + edit(rec, R"("tickSize":"0.01")", R"("tick":"0.01")")),
       "missing field `tickSize`"},
      // Only the exchange's camelCase keys are known.
      {spot_result(edit(rec, R"("baseCoin")", R"("base_coin")")), "missing field `baseCoin`"},
      {spot_result(edit(rec, R"("quoteCoin":"USDT",)", R"("quoteCoin":"USDT","symbol":"BTCUSDT",)")),
       "duplicate field `symbol`"},
      {spot_result(edit(rec, R"("innovation":"0")", R"("innovation":0)")),
       "invalid type: integer `0`, expected a string"},
      {spot_result(edit(rec, R"("minOrderAmt":"1")", R"("minOrderAmt":"one")")),
       "error while parsing a float"},
      {spot_result(edit(rec, R"("maxOrderAmt":"2000000")", R"("maxOrderAmt":null)")),
       "data did not match any variant of untagged enum StringOrFloat"},
      {spot_result(R"(["BTCUSDT","BTC","USDT","0","Trading",[1,1,1,1,1,1]])"),
       "invalid length 6, expected struct GetSpotSymbolData with 7 elements"},
      {spot_result(R"(["BTCUSDT","BTC","USDT","0","Trading",[1,1,1,1,1,1],[1],"x"])"),
       "trailing characters"},
      {spot_result(R"([1,1,1,1,1])"), "invalid type: integer `1`, expected a string"},
      {spot_result("null"), "invalid type: null, expected struct GetSpotSymbolData"},
  };
  for (const auto& c : skipped) expect_record_skipped<GetSpotSymbolResult>(c);
  // The bad record comes second here; the good one before it has to survive, and the list counts
  // what it left out in `skipped`.
  const auto one_bad = read_ok<GetSpotSymbolResult>(spot_result(rec + "," + edit(rec, R"("tickSize":"0.01")", R"("tick":"0.01")")));
  ASSERT_EQ(one_bad.list.size(), 1u);
  EXPECT_EQ(one_bad.list.skipped, 1u);
  // A reply whose list itself does not read fails.
  struct Case {
    std::string text;
    const char* error;
  };
  // These messages carry a position counted from the start of the reply. For the map in place of
  // the list, column 26 is the colon, the last character taken before the brace. A missing key is
  // reported at the closing brace, column 11. The stray x is itself column 31, after 29 characters
  // of reply and a space.
  const Case cases[] = {
      {R"({"category":"spot","list":{}})", "invalid type: map, expected a sequence at line 1 column 26"},
      {R"({"list":[]})", "missing field `category` at line 1 column 11"},
      {spot_result("") + " x", "trailing characters at line 1 column 31"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<GetSpotSymbolResult>(c.text), c.error) << c.text;
}

// Precisions are counts of decimal places: the base precision 0.000001 gives a quantity precision
// of 6 and the tick size 0.01 gives a price precision of 2. The map is keyed by the exchange's
// symbol, while the unified pair is built from the two coins.
TEST(BybitSpotInstruments, ConvertsToUnifiedSymbolInfo) {
  const auto reply = Response<GetSpotSymbolResult>::parse(load_reply("instruments_spot.json"));
  ASSERT_TRUE(reply);
  const SymbolInfoMap m = unified_ok(reply->result);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at("BTCUSDT"), (UnifiedSymbolInfo{.symbol = CurrencyPair("BTC", "USDT"),
                                                .quantity_precision = 6,
                                                .price_precision = 2,
                                                .option_info = std::nullopt,
                                                .exchange = Exchange::BybitSpot,
                                                .tick_size = 0.01,
                                                .max_qty = 71.73956243,
                                                .min_qty = 0.000048,
                                                .max_amount = 2000000,
                                                .min_amount = 1,
                                                .quanto_multiplier = std::nullopt}))
      << debug_string(m.at("BTCUSDT"));
  // Base precision 0.0001 gives 4 places and tick size 0.5 gives 1, so the count follows the
  // decimal text and is not limited to powers of ten.
  const auto& eth = m.at("ETHUSDC");
  EXPECT_EQ(eth.quantity_precision, 4);
  EXPECT_EQ(eth.price_precision, 1);
  EXPECT_EQ(eth.min_amount, 0.5);
  EXPECT_EQ(eth.max_amount, kMax);  // "INF": no bound, in a form the unified JSON text can hold

  // The later of two records with one symbol wins; a whole base precision has no decimals.
  GetSpotSymbolData later = kBtcSpot;
  // A different base coin marks the second record, so the pair in the map tells which of the two
  // was kept.
  later.base_coin = "XBT";
  later.lot_size_filter.base_precision = 1;
  const SymbolInfoMap dup = unified_ok(GetSpotSymbolResult{"spot", {kBtcSpot, later}});
  ASSERT_EQ(dup.size(), 1u);
  EXPECT_EQ(dup.at("BTCUSDT").symbol, CurrencyPair("XBT", "USDT"));
  EXPECT_EQ(dup.at("BTCUSDT").quantity_precision, 0);
  EXPECT_TRUE(unified_ok(GetSpotSymbolResult{"spot", {}}).empty());

  // A step with no decimal form is refused instead of giving a made-up precision.
  GetSpotSymbolData unbounded = kBtcSpot;
  // Infinity can come from a reply, since "INF" is accepted for these numbers. One such record
  // makes the whole conversion fail, and the message names the symbol to find it by.
  unbounded.price_filter.tick_size = kInf;
  EXPECT_EQ(unified_error(GetSpotSymbolResult{"spot", {unbounded}}),
            "cannot take the decimal places of tick size inf of symbol BTCUSDT");
}

TEST(BybitSpotInstruments, CacheTextAndDebugText) {
  // Values picked for their written form: 1e-8 and 1e21 must come out in full digits without an
  // exponent, 1.0 as "1", infinity as "inf", and the quote inside the symbol must be escaped.
  GetSpotSymbolData eth{"ETH\"USDC", "ETH", "USDC", "1", "Trading", {1e-8, 1.0, 0.5, 1e21, 0.5, kInf}, {0.25}};
  const GetSpotSymbolResult result{"spot", {kBtcSpot, eth}};
  // The comparison is exact, so key order and the absence of spaces are part of what is checked.
  // The first record must come out as kSpotRecord itself, which is why that constant uses the
  // writer's number forms.
  EXPECT_EQ(result.to_cache_text(),
            spot_result(kSpotRecord + "," +
                        R"({"symbol":"ETH\"USDC","baseCoin":"ETH","quoteCoin":"USDC","innovation":"1","status":"Trading",)"
                        R"("lotSizeFilter":{"basePrecision":"0.00000001","quotePrecision":"1","minOrderQty":"0.5",)"
                        R"("maxOrderQty":"1000000000000000000000","minOrderAmt":"0.5","maxOrderAmt":"inf"},)"
                        R"("priceFilter":{"tickSize":"0.25"}})"));
  // Shows that the lowercase "inf" the writer produces is read back as infinity, just as the
  // exchange's "INF" is.
  expect_cache_round_trip(result);
  // A default result still writes both keys, so its text does not run into the missing field error
  // for `category`.
  EXPECT_EQ(GetSpotSymbolResult{}.to_cache_text(), R"({"category":"","list":[]})");

  // Debug floats differ from written ones: 1.0 and 1e-6 against "1" and "0.000001".
  EXPECT_EQ(debug_string(kBtcSpot),
            "GetSpotSymbolData { symbol: \"BTCUSDT\", base_coin: \"BTC\", quote_coin: \"USDT\", innovation: \"0\", "
            "status: \"Trading\", lot_size_filter: GetSpotLotSizeFilter { base_precision: 1e-6, quote_precision: 1e-8, "
            "min_order_qty: 4.8e-5, max_order_qty: 71.73956243, min_order_amt: 1.0, max_order_amt: 2000000.0 }, "
            "price_filter: GetSpotPriceFilter { tick_size: 0.01 } }");
  // The second argument switches to the form with one member a line, indented by four spaces and
  // with a comma after the last member.
  EXPECT_EQ(debug_string(GetSpotPriceFilter{0.5}, true), "GetSpotPriceFilter {\n    tick_size: 0.5,\n}");
}

// --------------------------------------------------------------- futures

const std::string kFuturesRecord =
    R"({"symbol":"BTCUSDT","contractType":"LinearPerpetual","status":"Trading","baseCoin":"BTC","quoteCoin":"USDT",)"
    R"("launchTime":"1234","deliveryTime":"0","deliveryFeeRate":"","priceScale":"2",)"
    R"("leverageFilter":{"minLeverage":"1","maxLeverage":"100","leverageStep":"0.01"},)"
    R"("priceFilter":{"minPrice":"0.1","maxPrice":"199999.8","tickSize":"0.1"},)"
    R"("lotSizeFilter":{"maxOrderQty":"100","minOrderQty":"0.001","qtyStep":"0.001","postOnlyMaxOrderQty":"1000"},)"
    R"("unifiedMarginTrade":true,"fundingInterval":480,"settleCoin":"USDT"})";

// The category can be chosen because linear and inverse contracts share one record type; only this
// text in the result tells them apart.
std::string futures_result(const std::string& records, const std::string& category = "linear") {
  return R"({"category":")" + category + R"(","list":[)" + records + "]}";
}

// The struct form of kFuturesRecord, filled by position. Launch time and funding interval are
// unsigned integers, while delivery time and price scale are doubles. Quantities start with the
// maximum, then minimum, step and post-only maximum, unlike the spot filter, where the minimum
// comes first.
const GetFuturesSymbolData kBtcPerp{"BTCUSDT",
                                    "LinearPerpetual",
                                    "Trading",
                                    "BTC",
                                    "USDT",
                                    1234,
                                    0,
                                    "",
                                    2,
                                    {1, 100, 0.01},
                                    {0.1, 199999.8, 0.1},
                                    {100, 0.001, 0.001, 1000},
                                    true,
                                    480,
                                    "USDT"};

TEST(BybitFuturesInstruments, ReadsTheReplyInEveryNumberStyle) {
  auto reply = Response<GetFuturesSymbolResult>::parse(load_reply("instruments_linear.json"));
  ASSERT_TRUE(reply) << reply.error().to_string();
  const GetFuturesSymbolResult& r = reply->result;
  EXPECT_EQ(r.category, "linear");
  EXPECT_EQ(r.next_page_cursor, std::optional<std::string>("first%3DBTCUSDT"));
  ASSERT_EQ(r.list.size(), 2u);
  // Differs from kBtcPerp in the launch time and in the quantity step, 0.01 against a minimum
  // quantity of 0.001. That gap lets the conversion test tell which of the two sets the precision.
  const GetFuturesSymbolData perp{"BTCUSDT", "LinearPerpetual", "Trading", "BTC",  "USDT",
                                  1585526400000, 0, "", 2, {1, 100, 0.01}, {0.1, 199999.8, 0.1},
                                  {100, 0.001, 0.01, 1000}, true, 480, "USDT"};
  EXPECT_EQ(r.list[0], perp) << debug_string(r.list[0]);
  // A dated contract: it has a delivery time and a fee rate, and a funding interval of 0. The fee
  // rate stays text, as a perpetual sends it empty.
  const GetFuturesSymbolData dated{"ETH-27DEC24", "LinearFutures", "Trading", "ETH", "USDC",
                                   1711670400000, 1735286400000, "0.0005", 2, {1, 50, 0.01}, {0.05, 99999.9, 0.05},
                                   {1500, 0.01, 0.01, 1500}, false, 0, "USDC"};
  EXPECT_EQ(r.list[1], dated) << debug_string(r.list[1]);

  // Lenient numbers read alike bare or quoted; "INF" is the largest launch time.
  const std::string rec = kFuturesRecord;
  EXPECT_EQ(read_ok<GetFuturesSymbolResult>(futures_result(edit(rec, R"("launchTime":"1234")", R"("launchTime":1234)")))
                .list.at(0),
            kBtcPerp);
  // An integer has no infinity, so the largest 64-bit value stands in for it. This differs from
  // the floating-point members, where "INF" becomes a real infinity.
  EXPECT_EQ(read_ok<GetFuturesSymbolResult>(futures_result(edit(rec, R"("launchTime":"1234")", R"("launchTime":"INF")")))
                .list.at(0)
                .launch_time,
            std::numeric_limits<std::uint64_t>::max());
  const std::string positional =
      R"(["BTCUSDT","LinearPerpetual","Trading","BTC","USDT",1234,0,"",2,[1,100,0.01],[0.1,199999.8,0.1],)"
      R"([100,0.001,0.001,1000],true,480,"USDT"])";
  EXPECT_EQ(read_ok<GetFuturesSymbolResult>(futures_result(positional)).list.at(0), kBtcPerp);
}

// Launch time has its own rules: it may be bare or quoted, but a negative number matches neither
// form, and quoted text must be whole digits, so "12.5" is refused. The message differs between
// the two because the first fails on the JSON type and the second on the digits.
TEST(BybitFuturesInstruments, ReaderErrors) {
  const std::string rec = kFuturesRecord;
  const SkipCase skipped[] = {
      // The two strictly typed members take their JSON type only.
      {futures_result(edit(rec, R"("fundingInterval":480)", R"("fundingInterval":"480")")),
       "invalid type: string \"480\", expected u64"},
      {futures_result(edit(rec, R"("fundingInterval":480)", R"("fundingInterval":-1)")),
       "invalid value: integer `-1`, expected u64"},
      {futures_result(edit(rec, R"("unifiedMarginTrade":true)", R"("unifiedMarginTrade":"true")")),
       "invalid type: string \"true\", expected a boolean"},
      {futures_result(edit(rec, R"("launchTime":"1234")", R"("launchTime":-5)")),
       "data did not match any variant of untagged enum StringOrU64"},
      {futures_result(edit(rec, R"("launchTime":"1234")", R"("launchTime":"12.5")")),
       "invalid digit found in string"},
      {futures_result(edit(rec, R"("deliveryFeeRate":"")", R"("deliveryFeeRate":0)")),
       "invalid type: integer `0`, expected a string"},
      {futures_result(edit(edit(rec, R"("launchTime":"1234",)", ""), R"(,"settleCoin":"USDT")", "")),
       "missing field `launchTime`"},
      {futures_result(edit(rec, R"("priceScale":"2")", R"("priceScale":"2","priceScale":"2")")),
       "duplicate field `priceScale`"},
      {futures_result(edit(rec, R"("qtyStep":"0.001",)", "")), "missing field `qtyStep`"},
      {futures_result(
           R"(["BTCUSDT","LinearPerpetual","Trading","BTC","USDT",1234,0,"",2,[1,100,0.01],[0.1,1,0.1],[1,1,1,1],true,480])"),
       "invalid length 14, expected struct GetFuturesSymbolData with 15 elements"},
      {futures_result("true"), "invalid type: boolean `true`, expected struct GetFuturesSymbolData"},
  };
  for (const auto& c : skipped) expect_record_skipped<GetFuturesSymbolResult>(c);
}

// The result's category picks the exchange, linear or inverse, for the records in the list. Other
// categories are refused even though the records would read.
TEST(BybitFuturesInstruments, ConvertsByCategory) {
  const auto reply = Response<GetFuturesSymbolResult>::parse(load_reply("instruments_linear.json"));
  ASSERT_TRUE(reply);
  const SymbolInfoMap m = unified_ok(reply->result);
  ASSERT_EQ(m.size(), 2u);
  // Quantity precision from the minimum quantity (0.001), not the step (0.01).
  EXPECT_EQ(m.at("BTCUSDT"), (UnifiedSymbolInfo{.symbol = CurrencyPair("BTC", "USDT"),
                                                .quantity_precision = 3,
                                                .price_precision = 1,
                                                .option_info = std::nullopt,
                                                .exchange = Exchange::BybitLinear,
                                                .tick_size = 0.1,
                                                .max_qty = 100,
                                                .min_qty = 0.001,
                                                .max_amount = kMax,
                                                .min_amount = 1.0,
                                                .quanto_multiplier = std::nullopt}))
      << debug_string(m.at("BTCUSDT"));
  EXPECT_EQ(m.at("ETH-27DEC24").symbol, CurrencyPair("ETH", "USDC"));
  EXPECT_EQ(m.at("ETH-27DEC24").price_precision, 2);

  // The same symbol with a new tick size: the map must end up with one entry holding 0.5, not the
  // first record's 0.1.
  GetFuturesSymbolData later = kBtcPerp;
  later.price_filter.tick_size = 0.5;
  const SymbolInfoMap inverse = unified_ok(GetFuturesSymbolResult{"inverse", {kBtcPerp, later}});
  ASSERT_EQ(inverse.size(), 1u);
  EXPECT_EQ(inverse.at("BTCUSDT").exchange, Exchange::BybitInverse);
  EXPECT_EQ(inverse.at("BTCUSDT").tick_size, 0.5);
  EXPECT_TRUE(unified_ok(GetFuturesSymbolResult{"linear", {}}).empty());

  // The category is checked before the list, exactly and case-sensitively.
  for (const char* category : {"Linear", "spot", "option", "", "linear "}) {
    // With an empty list no record could cause the failure, so the error must come from the
    // category itself. The trailing space in "linear " shows that the text is not trimmed.
    EXPECT_EQ(unified_error(GetFuturesSymbolResult{category, {}}), std::string("Unknown category: ") + category);
  }
}

TEST(BybitFuturesInstruments, CacheTextAndDebugText) {
  // Lenient numbers as strings; the flag and the funding interval in their only accepted forms.
  EXPECT_EQ(GetFuturesSymbolResult({"linear", {kBtcPerp}}).to_cache_text(), futures_result(kFuturesRecord));
  // A result built without a page cursor writes no key for it.
  EXPECT_EQ(GetFuturesSymbolResult({"linear", {}}).to_cache_text(), R"({"category":"linear","list":[]})");

  // Each changed member sits at an edge of its written form. Both integers hold
  // 18446744073709551615, which a double cannot represent, so the exact digits would be lost if
  // either were passed through floating point on the way out or back.
  GetFuturesSymbolData odd = kBtcPerp;
  odd.symbol = "A\\B\n";
  odd.delivery_time = 1e-8;
  odd.price_scale = 0.1;
  odd.launch_time = std::numeric_limits<std::uint64_t>::max();
  odd.lot_size_filter.post_only_max_order_qty = kInf;
  odd.unified_margin_trade = false;
  odd.funding_interval = std::numeric_limits<std::uint64_t>::max();
  const GetFuturesSymbolResult result{"inverse", {kBtcPerp, odd}};
  const std::string text = result.to_cache_text();
  // The symbol is A, a backslash, B and a line feed. In the text both special characters must
  // appear as JSON escapes, which the raw string here shows literally.
  EXPECT_NE(text.find(R"("symbol":"A\\B\n")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("launchTime":"18446744073709551615","deliveryTime":"0.00000001")"), std::string::npos)
      << text;
  // The flag and the funding interval are written bare. Quoted, they would be refused on the next
  // read, as the reader error cases for these two members show.
  EXPECT_NE(text.find(R"("postOnlyMaxOrderQty":"inf"},"unifiedMarginTrade":false,"fundingInterval":18446744073709551615,)"),
            std::string::npos)
      << text;
  // Uses the "inverse" category, so the unified map made from the reread text must also come out
  // with the same exchange.
  expect_cache_round_trip(result);

  EXPECT_EQ(debug_string(kBtcPerp),
            "GetFuturesSymbolData { symbol: \"BTCUSDT\", contract_type: \"LinearPerpetual\", status: \"Trading\", "
            "base_coin: \"BTC\", quote_coin: \"USDT\", launch_time: 1234, delivery_time: 0.0, delivery_fee_rate: \"\", "
            "price_scale: 2.0, leverage_filter: GetLinearLeverageFilter { min_leverage: 1.0, max_leverage: 100.0, "
            "leverage_step: 0.01 }, price_filter: GetLinearPriceFilter { min_price: 0.1, max_price: 199999.8, "
            "tick_size: 0.1 }, lot_size_filter: GetLinearLotSizeFilter { max_order_qty: 100.0, min_order_qty: 0.001, "
            "qty_step: 0.001, post_only_max_order_qty: 1000.0 }, unified_margin_trade: true, funding_interval: 480, "
            "settle_coin: \"USDT\" }");
}

// ---------------------------------------------------------------- option

const std::string kOptionRecord =
    R"({"symbol":"BTC-29DEC23-40000-C","optionsType":"Call","status":"Trading","baseCoin":"BTC","quoteCoin":"USD",)"
    R"("launchTime":"1688630400000","deliveryTime":"1703836800000","deliveryFeeRate":"0.00015",)"
    R"("priceFilter":{"minPrice":"5","maxPrice":"10000000","tickSize":"5"},)"
    R"("lotSizeFilter":{"maxOrderQty":"500","minOrderQty":"0.01","qtyStep":"0.01"},"settleCoin":"USDC"})";

// Takes raw record text like spot_result. The category is fixed, as this record type is used with
// "option" alone here.
std::string option_result(const std::string& records) { return R"({"category":"option","list":[)" + records + "]}"; }

// The struct form of kOptionRecord, filled by position. Unlike the futures filter, the quantity
// filter has no post-only maximum and so takes three numbers. The launch time is an integer and
// the delivery time a double.
const GetOptionSymbolData kBtcCall{"BTC-29DEC23-40000-C", "Call", "Trading", "BTC", "USD", 1688630400000,
                                   1703836800000,         "0.00015", {5, 10000000, 5}, {500, 0.01, 0.01}, "USDC"};

// Milliseconds since the epoch; negative values are points before 1970.
DateTimeUtc utc(std::int64_t millis) { return DateTimeUtc(std::chrono::milliseconds(millis)); }

TEST(BybitOptionInstruments, ReadsTheReplyInEveryNumberStyle) {
  auto reply = Response<GetOptionSymbolResult>::parse(load_reply("instruments_option.json"));
  ASSERT_TRUE(reply) << reply.error().to_string();
  const GetOptionSymbolResult& r = reply->result;
  EXPECT_EQ(r.category, "option");
  ASSERT_EQ(r.list.size(), 2u);
  EXPECT_EQ(r.list[0], kBtcCall) << debug_string(r.list[0]);
  const GetOptionSymbolData eth_put{"ETH-5JAN24-2250.5-P", "Put", "Trading", "ETH", "USD", 1703836800000,
                                    1704441600000,         "0.00015", {0.1, 10000000, 0.1}, {10000, 0.1, 0.1}, "USDC"};
  EXPECT_EQ(r.list[1], eth_put) << debug_string(r.list[1]);

  const std::string positional =
      R"(["BTC-29DEC23-40000-C","Call","Trading","BTC","USD",1688630400000,1703836800000,"0.00015",)"
      R"([5,10000000,5],[500,0.01,0.01],"USDC"])";
  EXPECT_EQ(read_ok<GetOptionSymbolResult>(option_result(positional)).list.at(0), kBtcCall);
  // The same text "INF" goes into two member types: the integer launch time becomes the largest
  // 64-bit value and the double delivery time becomes infinity. The latter reads well but is
  // refused later by the conversion.
  const auto inf = read_ok<GetOptionSymbolResult>(
      option_result(edit(edit(kOptionRecord, R"("launchTime":"1688630400000")", R"("launchTime":"INF")"),
                         R"("deliveryTime":"1703836800000")", R"("deliveryTime":"INF")")));
  ASSERT_EQ(inf.list.size(), 1u);
  EXPECT_EQ(inf.list[0].launch_time, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(inf.list[0].delivery_time, kInf);
}

TEST(BybitOptionInstruments, ReaderErrors) {
  const std::string rec = kOptionRecord;
  // The fee rate is text, so the bare number 0.00015 is refused although it would be fine in a
  // filter. "soon" fails as a bad float, because the delivery time is a double, where a launch
  // time would report a bad digit.
  const SkipCase skipped[] = {
      {option_result(edit(rec, R"("deliveryFeeRate":"0.00015",)", "")),
       "missing field `deliveryFeeRate`"},
      {option_result(edit(edit(rec, R"("launchTime":"1688630400000",)", ""), R"(,"settleCoin":"USDC")", "")),
       "missing field `launchTime`"},
      {option_result(edit(rec, R"("deliveryFeeRate":"0.00015")", R"("deliveryFeeRate":0.00015)")),
       "invalid type: floating point `0.00015`, expected a string"},
      {option_result(edit(rec, R"("optionsType":"Call")", R"("optionsType":"Call","optionsType":"Put")")),
       "duplicate field `optionsType`"},
      {option_result(edit(rec, R"("deliveryTime":"1703836800000")", R"("deliveryTime":"soon")")),
       "error while parsing a float"},
      {option_result(
           R"(["BTC-29DEC23-40000-C","Call","Trading","BTC","USD",1,2,"0",[5,10000000,5],[500,0.01,0.01]])"),
       "invalid length 10, expected struct GetOptionSymbolData with 11 elements"},
      {option_result(edit(rec, R"("qtyStep":"0.01")", R"("qtyStep":[])")),
       "data did not match any variant of untagged enum StringOrFloat"},
  };
  for (const auto& c : skipped) expect_record_skipped<GetOptionSymbolResult>(c);
}

// The strike comes out of the symbol's third part, but call or put comes from the options type
// member. The symbol is cut at the first three dashes only, so there must be four parts, of which
// the last may be empty or hold more dashes.
TEST(BybitOptionInstruments, ConvertsStrikeTypeAndDelivery) {
  const auto reply = Response<GetOptionSymbolResult>::parse(load_reply("instruments_option.json"));
  ASSERT_TRUE(reply);
  const SymbolInfoMap m = unified_ok(reply->result);
  ASSERT_EQ(m.size(), 2u);
  // Tick size 5 has no decimals and gives a price precision of 0. As with futures, the amount
  // limits are filled in with 1.0 and the largest finite double. The settle coin USDC is kept
  // apart from the pair's quote coin USD.
  EXPECT_EQ(m.at("BTC-29DEC23-40000-C"),
            (UnifiedSymbolInfo{.symbol = CurrencyPair("BTC", "USD"),
                               .quantity_precision = 2,
                               .price_precision = 0,
                               .option_info = UnifiedOptionInfo{40000, "USDC", OptionType::Call, utc(1703836800000)},
                               .exchange = Exchange::BybitOption,
                               .tick_size = 5,
                               .max_qty = 500,
                               .min_qty = 0.01,
                               .max_amount = kMax,
                               .min_amount = 1.0,
                               .quanto_multiplier = std::nullopt}))
      << debug_string(m.at("BTC-29DEC23-40000-C"));
  // A strike with a fraction, 2250.5, must survive the cut of the symbol, and the tick size 0.1
  // gives one decimal place.
  const auto& put = m.at("ETH-5JAN24-2250.5-P");
  ASSERT_TRUE(put.option_info);
  EXPECT_EQ(*put.option_info, (UnifiedOptionInfo{2250.5, "USDC", OptionType::Put, utc(1704441600000)}));
  EXPECT_EQ(put.quantity_precision, 1);
  EXPECT_EQ(put.price_precision, 1);

  struct Case {
    const char* symbol;
    const char* options_type;
    double delivery_ms;
    double strike;
    OptionType type;
    std::int64_t delivered_ms;
  };
  // In the second row the symbol says P but the type "CALL" wins. The type is matched as a whole
  // word without regard to case, and whatever is not "call" becomes a put, so both "" and "Calls"
  // give Put. Strikes are parsed as floats: "1e3" is 1000, "+.5" is 0.5 and "inf" is infinity.
  // Delivery is cut toward zero, so -1.9 becomes -1 and not -2.
  const Case cases[] = {
      {"BTC-29DEC23-40000-C", "call", 1703836800000.9, 40000, OptionType::Call, 1703836800000},  // cut, not rounded
      {"BTC-29DEC23-40000-P-extra-", "CALL", -1.9, 40000, OptionType::Call, -1},  // the fourth part is the rest
      {"BTC-29DEC23-1e3-", "PUT", 0, 1000, OptionType::Put, 0},
      {"BTC-29DEC23-+.5-C", "", std::nan(""), 0.5, OptionType::Put, 0},  // NaN delivery is the epoch
      {"BTC-29DEC23-inf-C", "Calls", 1, kInf, OptionType::Put, 1},
  };
  for (const auto& c : cases) {
    GetOptionSymbolData d = kBtcCall;
    d.symbol = c.symbol;
    d.options_type = c.options_type;
    d.delivery_time = c.delivery_ms;
    // A fresh one-record list for each row, so the map is looked up by that row's symbol and
    // cannot hold an entry from an earlier row.
    const SymbolInfoMap one = unified_ok(GetOptionSymbolResult{"option", {d}});
    ASSERT_EQ(one.size(), 1u) << c.symbol;
    const auto& info = one.at(c.symbol).option_info;
    ASSERT_TRUE(info) << c.symbol;
    EXPECT_EQ(info->price, c.strike) << c.symbol;
    EXPECT_EQ(info->option_type, c.type) << c.symbol;
    EXPECT_EQ(info->delivery_time, utc(c.delivered_ms)) << c.symbol;
  }

  // Later entries of one symbol win; the first bad entry fails the whole list.
  GetOptionSymbolData later = kBtcCall;
  later.settle_coin = "USDT";
  // The two records differ only in the settle coin, which makes the one that was kept visible.
  EXPECT_EQ(unified_ok(GetOptionSymbolResult{"option", {kBtcCall, later}}).at(kBtcCall.symbol).option_info->settle_coin,
            "USDT");
  struct Bad {
    const char* symbol;
    double delivery_ms;
    const char* error;
  };
  // The first two symbols have fewer than four parts, so there is no strike to parse. The next
  // three do have four parts, but the third is "JAN", empty, or " 1"; the space is not trimmed.
  // The last three have a good strike of 1, so the delivery time alone decides. An infinite
  // delivery is an error here, unlike NaN in the table above.
  const Bad bad[] = {
      {"BTC-29DEC23-40000", 0, "Failed to extract option info from symbol BTC-29DEC23-40000"},
      {"BTCUSDT", 0, "Failed to extract option info from symbol BTCUSDT"},
      {"BTC-DEC-JAN-C", 0, "invalid float literal"},
      {"BTC-29DEC23--C", 0, "cannot parse float from empty string"},
      {"BTC-29DEC23- 1-C", 0, "invalid float literal"},
      // Beyond what the unified date-time can hold: refused, never wrapped.
      {"BTC-29DEC23-1-C", kInf, "delivery time out of range for symbol BTC-29DEC23-1-C: inf"},
      {"BTC-29DEC23-1-C", 9.3e15, "delivery time out of range for symbol BTC-29DEC23-1-C: 9300000000000000"},
      {"BTC-29DEC23-1-C", -1e18, "delivery time out of range for symbol BTC-29DEC23-1-C: -1000000000000000000"},
  };
  for (const auto& b : bad) {
    GetOptionSymbolData d = kBtcCall;
    d.symbol = b.symbol;
    d.delivery_time = b.delivery_ms;
    // A good record stands before the bad one, so the test shows that no partial map is returned.
    // The message is the bare text, without a position, as there is no JSON at this stage.
    EXPECT_EQ(unified_error(GetOptionSymbolResult{"option", {kBtcCall, d}}), b.error) << b.symbol;
  }
}

TEST(BybitOptionInstruments, CacheTextAndDebugText) {
  EXPECT_EQ(GetOptionSymbolResult({"option", {kBtcCall}}).to_cache_text(), option_result(kOptionRecord));

  GetOptionSymbolData odd = kBtcCall;
  odd.symbol = "ETH-5JAN24-2250.5-P";
  odd.options_type = "Put";
  // The half millisecond must stay in the cache text, even though the conversion to a date cuts it
  // off.
  odd.delivery_time = 1704441600000.5;
  odd.launch_time = std::numeric_limits<std::uint64_t>::max();
  odd.delivery_fee_rate = "0.000150";  // text, kept as sent
  // Brace order is minimum price, maximum price, tick size. The infinite maximum is harmless to
  // the conversion, which takes decimal places from the tick size, so that one has to stay finite.
  odd.price_filter = {1e-8, kInf, 0.1};
  const GetOptionSymbolResult result{"option", {kBtcCall, odd}};
  const std::string text = result.to_cache_text();
  EXPECT_NE(text.find(R"("launchTime":"18446744073709551615","deliveryTime":"1704441600000.5","deliveryFeeRate":"0.000150",)"
                      R"("priceFilter":{"minPrice":"0.00000001","maxPrice":"inf","tickSize":"0.1"})"),
            std::string::npos)
      << text;
  // The odd record is converted as well, so its symbol needs four parts and a strike that parses.
  expect_cache_round_trip(result);

  // Debug text is not the cache format: it uses the struct's own member names, shows doubles with
  // a decimal point, such as 1703836800000.0, and prints the launch time as a plain integer.
  EXPECT_EQ(debug_string(kBtcCall),
            "GetOptionSymbolData { symbol: \"BTC-29DEC23-40000-C\", options_type: \"Call\", status: \"Trading\", "
            "base_coin: \"BTC\", quote_coin: \"USD\", launch_time: 1688630400000, delivery_time: 1703836800000.0, "
            "delivery_fee_rate: \"0.00015\", price_filter: GetOptionPriceFilter { min_price: 5.0, max_price: 10000000.0, "
            "tick_size: 5.0 }, lot_size_filter: GetOptionLotSizeFilter { max_order_qty: 500.0, min_order_qty: 0.01, "
            "qty_step: 0.01 }, settle_coin: \"USDC\" }");
}

}  // namespace
}  // namespace lx_exchanges::bybit::models
