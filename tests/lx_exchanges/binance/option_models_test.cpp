// The options records: the exchange information read from the exchange's
// camelCase reply and round-tripped through its snake_case cache text, its
// seven filter kinds and full-width expiry, the conversion into unified
// symbol information, the order, position and account replies, and the
// options error table.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "lx_core/serde/read.hpp"
#include "lx_core/serde/write.hpp"
#include "lx_exchanges/binance/error.hpp"
#include "lx_exchanges/binance/fixtures.hpp"
#include "lx_exchanges/binance/option/rest/models.hpp"

namespace lx_exchanges::binance::option::rest::models {
namespace {

using binance::testing::load_fixture;
using lx_core::domain::exchanges::entities::CurrencyPair;
using lx_core::domain::exchanges::entities::OptionType;
using lx_core::serde::from_str;
using test::edit;
using test::expect_refused;

// One reader serves both spellings: the exchange's camelCase text is parsed first, then the
// snake_case text written from it is parsed again, and the two results must compare equal. A field
// renamed on only one side of that loop breaks the cache.
TEST(BinanceOptionExchangeInfo, ReadsTheReplyAndRoundTripsTheCacheText) {
  const auto info = SymbolInfoResult::parse(load_fixture("eapi_exchange_info.json"));
  // ASSERT leaves the test on failure, so the dereferences below are reached only with a value.
  // The streamed error() is evaluated only when the check fails.
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->server_time, 1719460000000u);
  ASSERT_EQ(info->option_symbols.size(), 3u);
  const SymbolData& call = info->option_symbols[0];
  EXPECT_EQ(call.symbol, "BTC-240628-60000-C");
  EXPECT_EQ(call.expiry_date.value, 1719561600000u);
  EXPECT_EQ(call.strike_price, 60000.0);
  // Must stay an ASSERT: the loop below indexes a seven-element array by the number of filters,
  // and later lines take filters 2 and 6 directly.
  ASSERT_EQ(call.filters.size(), 7u);
  // Each number is the position of an alternative in the filter variant. The fixture's second
  // filter is LOT_SIZE, which is alternative 2, and its third is PERCENT_PRICE, alternative 1.
  // Reordering the variant's alternatives changes these numbers.
  const std::size_t kinds[] = {0, 2, 1, 3, 4, 5, 6};  // in the fixture's order
  for (std::size_t i = 0; i < call.filters.size(); ++i) EXPECT_EQ(call.filters[i].index(), kinds[i]);
  // std::get throws if the filter holds another alternative. The value is an integer here although
  // the text carries it in quotes, as the "4" in the cache text below shows.
  EXPECT_EQ(std::get<PercentPrice>(call.filters[2]).multiplier_decimal, 4u);
  EXPECT_EQ(std::get<MaxNumAlgoOrders>(call.filters[6]).limit, 5u);
  EXPECT_EQ(info->rate_limits.at(1).interval_num, 10u);

  const std::string text = info->to_cache_text();
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // the text begins with this prefix. It also fixes the order of the leading keys.
  EXPECT_EQ(text.rfind(R"({"timezone":"UTC","server_time":1719460000000,"option_contracts":[{"id":1,"base_asset":"BTC",)",
                       0),
            0u)
      << text;
  // The strike price, read as the number 60000.0, goes out as the string "60000" with no trailing
  // decimals, while the expiry date stays a bare integer.
  EXPECT_NE(text.find(R"({"contract_id":2,"expiry_date":1719561600000,"id":17,"symbol":"BTC-240628-60000-C",)"
                      R"("side":"CALL","strike_price":"60000","underlying":"BTCUSDT","unit":1,)"
                      R"("maker_fee_rate":"0.0002",)"),
            std::string::npos)
      << text;
  // Filters keep the exchange's keys, numbers as strings, limits bare.
  EXPECT_NE(text.find(R"("filters":[{"filterType":"PRICE_FILTER","minPrice":"5","maxPrice":"99999","tickSize":"5"},)"
                      R"({"filterType":"LOT_SIZE","minQty":"0.01","maxQty":"100","stepSize":"0.01"},)"
                      R"({"filterType":"PERCENT_PRICE","multiplierUp":"1.05","multiplierDown":"0.95",)"
                      R"("multiplierDecimal":"4"},{"filterType":"MIN_NOTIONAL","notional":"10"},)"),
            std::string::npos)
      << text;
  // The closing brackets matter: they end the filter, the filter list and the symbol record, so
  // this filter is the last one and the filters are the record's last key.
  EXPECT_NE(text.find(R"({"filterType":"MAX_NUM_ALGO_ORDERS","limit":5}]})"), std::string::npos);
  EXPECT_NE(text.find(R"("rate_limits":[{"rate_limit_type":"REQUEST_WEIGHT","interval":"MINUTE","interval_num":1,)"),
            std::string::npos);
  const auto back = SymbolInfoResult::parse(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back.value(), info.value());
}

// The value has 39 digits, far beyond 64 bits, and a double would round it. Including "id": 19 in
// the replaced text singles out the ETH option, since the BTC option with id 17 has the same
// expiry date.
TEST(BinanceOptionExchangeInfo, ExpiryKeepsAllItsDigits) {
  const std::string big = "340282366920938463463374607431768211455";  // 2^128 - 1
  const auto info = SymbolInfoResult::parse(
      edit(load_fixture("eapi_exchange_info.json"), R"("expiryDate": 1719561600000, "id": 19)",
           R"("expiryDate": )" + big + R"(, "id": 19)"));
  ASSERT_TRUE(info) << info.error().message;
  const std::string text = info->to_cache_text();
  // The comma after the digits marks the end of the number, so a value with extra digits would not
  // match.
  EXPECT_NE(text.find(R"("expiry_date":)" + big + ","), std::string::npos);
  EXPECT_EQ(SymbolInfoResult::parse(text).value(), info.value());
  // Beyond the date range: a conversion error, never a wrap-around.
  const auto unified = into_unified(info.value());
  // Reading accepts the huge date; only the conversion refuses it. One such symbol fails the whole
  // conversion, and the other two are not returned.
  ASSERT_FALSE(unified);
  EXPECT_EQ(unified.error().to_string(), "Expiry date " + big + " of symbol ETH-240628-3500-C is out of range");
}

// Faults are handled at two levels. A fault in the reply's own fields refuses the whole text,
// while a fault inside one symbol drops that symbol and keeps the rest. The largest accepted
// expiry is 2^128 - 1, so the value ending in 456, one higher, is refused.
TEST(BinanceOptionExchangeInfo, RefusedTexts) {
  const std::string base = load_fixture("eapi_exchange_info.json");
  // Both spellings name the same field, so a reply carrying the two together counts as a
  // duplicate, reported under the snake_case name.
  expect_refused<SymbolInfoResult>(base, {
                                             {R"("serverTime": 1719460000000,)",
                                              R"("serverTime": 1719460000000, "server_time": 1,)",
                                              "duplicate field `server_time`"},
                                         });
  // A symbol that does not read is skipped with a warning naming its fault.
  binance::testing::expect_skipped(
      base, &SymbolInfoResult::option_symbols, 2,
      {
          {R"("expiryDate": 1719561600000, "id": 19)", R"("expiryDate": 340282366920938463463374607431768211456, "id": 19)",
           "invalid value: integer `340282366920938463463374607431768211456`, expected u128"},
          {R"("expiryDate": 1719561600000, "id": 19)", R"("expiryDate": -1, "id": 19)",
           "invalid value: integer `-1`, expected u128"},
          {R"({"filterType": "MIN_NOTIONAL", "notional": "10"})", R"({"filterType": "NOTIONAL", "notional": "10"})",
           "unknown variant `NOTIONAL`, expected one of `PRICE_FILTER`, `PERCENT_PRICE`, `LOT_SIZE`, "
           "`MIN_NOTIONAL`, `MARKET_LOT_SIZE`, `MAX_NUM_ORDERS`, `MAX_NUM_ALGO_ORDERS`"},
          {R"({"filterType": "MAX_NUM_ORDERS", "limit": 200})", R"({"filterType": "MAX_NUM_ORDERS", "limit": "200"})",
           "invalid type: string \"200\", expected u64"},
      });
}

TEST(BinanceOptionExchangeInfo, ConvertsToOptionSymbolInfo) {
  const auto unified = into_unified(SymbolInfoResult::parse(load_fixture("eapi_exchange_info.json")).value());
  ASSERT_TRUE(unified) << unified.error().to_string();
  ASSERT_EQ(unified->size(), 3u);
  // The result is keyed by the exchange's full symbol. That name holds only BTC, so the USDT half
  // of the pair has to come from elsewhere in the reply.
  const auto& call = unified->at("BTC-240628-60000-C");
  EXPECT_EQ(call.symbol, CurrencyPair("BTC", "USDT"));
  EXPECT_EQ(call.quantity_precision, 2);
  EXPECT_EQ(call.price_precision, 0);
  EXPECT_EQ(call.tick_size, 5.0);
  EXPECT_EQ(call.min_qty, 0.01);
  // The amount limits repeat the quantity limits, 0.01 and 100. The MIN_NOTIONAL filter's 10 does
  // not end up here.
  EXPECT_EQ(call.min_amount, 0.01);
  EXPECT_EQ(call.max_qty, 100.0);
  EXPECT_EQ(call.max_amount, 100.0);
  EXPECT_EQ(call.exchange, Exchange::BinanceOption);
  EXPECT_FALSE(call.quanto_multiplier.has_value());
  ASSERT_TRUE(call.option_info.has_value());
  EXPECT_EQ(call.option_info->price, 60000.0);
  EXPECT_EQ(call.option_info->settle_coin, "USDT");
  EXPECT_EQ(call.option_info->option_type, OptionType::Call);
  EXPECT_EQ(call.option_info->delivery_time.time_since_epoch(), std::chrono::milliseconds(1719561600000));
  EXPECT_EQ(unified->at("BTC-240628-60000-P").option_info->option_type, OptionType::Put);
  // Precision belongs to the single option, not to the underlying: this put has 1 where the call
  // of the same strike and expiry has 0.
  EXPECT_EQ(unified->at("BTC-240628-60000-P").price_precision, 1);
  EXPECT_EQ(unified->at("ETH-240628-3500-C").quantity_precision, 0);

  const std::string base = load_fixture("eapi_exchange_info.json");
  const std::string eth = R"("symbol": "ETH-240628-3500-C", "side": "CALL")";
  const std::string eth_lot = R"({"filterType": "LOT_SIZE", "minQty": "1", "maxQty": "1000", "stepSize": "1"})";
  struct Case {
    std::string text;
    const char* message;
  };
  // These texts still parse, and the conversion is what fails. "ETH-240628-3500" has three parts
  // instead of four; "ETH-240628--C" has four, but the third, the strike, is empty. A
  // MARKET_LOT_SIZE filter does not stand in for LOT_SIZE as the source of minQty.
  const Case cases[] = {
      {edit(base, eth, R"("symbol": "ETH-240628-3500", "side": "CALL")"),
       "Failed to extract option info from symbol ETH-240628-3500"},
      {edit(base, eth_lot, R"({"filterType": "MARKET_LOT_SIZE", "minQty": "1", "maxQty": "1000", "stepSize": "1"})"),
       "Unable to find 'minQty' in SymbolFilters"},
      {edit(base, eth, R"("symbol": "ETH-240628--C", "side": "CALL")"), "cannot parse float from empty string"},
      {edit(base, eth, R"("symbol": "ETH-240628-ABC-C", "side": "CALL")"), "invalid float literal"},
  };
  for (const auto& c : cases) {
    const auto r = into_unified(SymbolInfoResult::parse(c.text).value());
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().to_string(), c.message);
  }
  // Four parts at most: the last keeps its dashes; "Call" in any case is a call.
  const auto extra = into_unified(
      SymbolInfoResult::parse(edit(base, eth, R"("symbol": "ETH-240628-3500.5-C-X", "side": "call")")).value());
  ASSERT_TRUE(extra) << extra.error().to_string();
  // The name splits into ETH, 240628, 3500.5 and C-X. The edit leaves the strike price field
  // alone, so 3500.5 shows that the strike is taken from the name. The map key remains the whole
  // symbol.
  EXPECT_EQ(extra->at("ETH-240628-3500.5-C-X").option_info->price, 3500.5);
  EXPECT_EQ(extra->at("ETH-240628-3500.5-C-X").option_info->option_type, OptionType::Call);
}

TEST(BinanceOptionOrderRecords, ReadBothKeyFormsAndWriteSnakeCase) {
  const auto created = from_str<CreateOrderResult>(load_fixture("eapi_order_created.json"));
  ASSERT_TRUE(created) << created.error().message;
  // This id is odd and above 2^53, so passing it through a double would change it.
  EXPECT_EQ(created->order_id, 4611875134427365377u);
  EXPECT_EQ(created->price, 600.0);
  // The written text goes back through the same reader, so whatever the writer emits must be
  // readable and give an equal record.
  const std::string written = lx_core::serde::to_json(created.value());
  EXPECT_EQ(from_str<CreateOrderResult>(written).value(), created.value());

  const auto cancelled = from_str<CancelOrderResult>(load_fixture("eapi_order_cancelled.json"));
  ASSERT_TRUE(cancelled) << cancelled.error().message;
  EXPECT_EQ(cancelled->source, "API");
  // Executed quantity is kept as text, trailing zeros included, unlike the price, which becomes a
  // number.
  EXPECT_EQ(cancelled->executed_qty, "0.00");

  struct Case {
    std::string text;
    const char* message;
  };
  const std::string base = load_fixture("eapi_order_created.json");
  // Each case changes one thing in a valid reply. "type" and "order_type" are one field, so having
  // both is a duplicate. The order id must be a bare integer and the executed quantity a string;
  // neither is converted from the other form.
  const Case cases[] = {
      {edit(base, R"("type": "LIMIT")", R"("type": "LIMIT", "order_type": "LIMIT")"), "duplicate field `order_type`"},
      {edit(base, R"("orderId": 4611875134427365377)", R"("orderId": "4611875134427365377")"), "invalid type"},
      {edit(base, R"("executedQty": "0")", R"("executedQty": 0)"), "invalid type"},
      {edit(base, R"("symbol": "BTC-240628-60000-C", )", "") , "missing field `symbol`"},
  };
  for (const auto& c : cases) {
    const auto r = from_str<CreateOrderResult>(c.text);
    ASSERT_FALSE(r) << c.message;
    // The expected text is searched for as a part of the message, since entries such as "invalid
    // type" give only its beginning.
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << r.error().message;
  }
  // A cancellation reply must carry "source".
  const auto no_source = from_str<CancelOrderResult>(
      edit(load_fixture("eapi_order_cancelled.json"), R"("source": "API", )", ""));
  ASSERT_FALSE(no_source);
  EXPECT_NE(no_source.error().message.find("missing field `source`"), std::string::npos);
}

// Unlike the exchange information and order records, positions do not accept snake_case:
// "entry_price" leaves `entryPrice` missing. Some fields do have two exchange spellings, such as
// "side" and "positionSide".
TEST(BinanceOptionPositionRecords, ExchangeKeysOnlyAndStringNumbers) {
  const std::string base = load_fixture("eapi_position.json");
  const auto positions = from_str<std::vector<PositionRisk>>(base);
  ASSERT_TRUE(positions) << positions.error().message;
  EXPECT_EQ(positions->at(0).position_side, EventPositionSide::LONG);
  EXPECT_EQ(positions->at(0).unrealized_profit, 5.0);
  EXPECT_EQ(positions->at(1).position_side, EventPositionSide::BOTH);
  struct Case {
    std::string text;
    const char* message;
  };
  // Prices must be strings and the expiry date a bare integer, so swapping either form is refused.
  // A fault in one position fails the whole list, with no skipping as there is for symbols.
  const Case cases[] = {
      {edit(base, R"("entryPrice": "1000")", R"("entryPrice": 1000)"), "invalid type: integer `1000`, expected a string"},
      {edit(base, R"("side": "LONG")", R"("side": "LONG", "positionSide": "LONG")"), "duplicate field `positionSide`"},
      {edit(base, R"("unrealizedPNL": "5.00")", R"("unrealizedPNL": "5.00", "unrealizedProfit": "5")"),
       "duplicate field `unrealizedProfit`"},
      {edit(base, R"("expiryDate": 1719561600000, "priceScale": 0)", R"("expiryDate": "1719561600000", "priceScale": 0)"),
       "invalid type"},
      {edit(base, R"("entryPrice": "200")", R"("entry_price": "200")"), "missing field `entryPrice`"},
  };
  for (const auto& c : cases) {
    const auto r = from_str<std::vector<PositionRisk>>(c.text);
    ASSERT_FALSE(r) << c.message;
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << r.error().message;
  }
}

TEST(BinanceOptionAccountRecords, AssetsAndOptionalPositions) {
  const std::string base = load_fixture("eapi_account.json");
  const auto account = from_str<GetBalanceResult>(base);
  ASSERT_TRUE(account) << account.error().message;
  ASSERT_EQ(account->assets.size(), 2u);
  EXPECT_EQ(account->assets[0].wallet_balance, 1000.5);
  EXPECT_EQ(account->assets[1].asset, "BTC");
  ASSERT_TRUE(account->positions.has_value());
  // The side is plain text in this reply, so an unknown word passes through unchanged, whereas
  // position records read it into an enumeration.
  EXPECT_EQ(account->positions->at(0).position_side, "SIDEWAYS");
  EXPECT_EQ(account->total_wallet_balance, "1000.50000000");

  // The search text spans a line break and must match the fixture's layout exactly. Cutting there
  // drops the positions and what follows them, and each check below closes the object again with
  // its own ending.
  const auto cut = base.find(R"(,
  "positions")");
  // Without this check a failed search would give npos, and substr would keep the entire text, so
  // the added ending would make it malformed.
  ASSERT_NE(cut, std::string::npos);
  EXPECT_FALSE(from_str<GetBalanceResult>(base.substr(0, cut) + "}").value().positions.has_value());
  EXPECT_FALSE(from_str<GetBalanceResult>(base.substr(0, cut) + R"(, "positions": null})").value().positions);
  // An empty list is a present value of size 0, distinct from a missing key or null, which both
  // leave the optional empty.
  EXPECT_EQ(from_str<GetBalanceResult>(base.substr(0, cut) + R"(, "positions": []})").value().positions->size(), 0u);
  // 65536 is one more than 16 bits can hold. It must be refused, not wrapped around to tier 0.
  const auto tier = from_str<GetBalanceResult>(edit(base, R"("feeTier": 0)", R"("feeTier": 65536)"));
  ASSERT_FALSE(tier);
  EXPECT_NE(tier.error().message.find("invalid value"), std::string::npos);
  const auto margin = from_str<GetBalanceResult>(edit(base, R"("marginBalance": "1000.5")", R"("marginBalance": 1000.5)"));
  EXPECT_FALSE(margin);
}

// The status is 200 in each case, so the body alone decides. An integer code other than 0 is an
// error, even the positive 200, which maps to Unknown. A missing code, a quoted code, an empty
// body or trailing text after the object yields no error.
TEST(BinanceOptionErrors, CodeTable) {
  using lx_core::domain::exchanges::common::ExchangeErrorKind;
  struct Case {
    const char* body;
    std::optional<ExchangeErrorKind> kind;  // nullopt: no error
    // The defaults serve the rows that expect no error, where neither code nor message is
    // compared; the error rows all use the message "m".
    std::int64_t code = 0;
    const char* message = "m";
  };
  const Case cases[] = {
      {R"({"code":0,"msg":"success"})", std::nullopt},
      {R"({"code":-1003,"msg":"m"})", ExchangeErrorKind::RateLimit, -1003},
      {R"({"code":-1015,"msg":"m"})", ExchangeErrorKind::RateLimit, -1015},
      {R"({"code":-1014,"msg":"m"})", ExchangeErrorKind::OrderNotFound, -1014},
      {R"({"code":-1008,"msg":"m"})", ExchangeErrorKind::ServiceUnavailable, -1008},
      {R"({"code":-1009,"msg":"m"})", ExchangeErrorKind::Unknown, -1009},
      {R"({"code":-1106,"msg":"m","extra":[1]})", ExchangeErrorKind::UnviableParameter, -1106},
      {R"({"code":-1136,"msg":"m"})", ExchangeErrorKind::InvalidOrder, -1136},
      {R"({"code":-4057,"msg":"m"})", ExchangeErrorKind::Authentication, -4057},
      {R"({"code":200,"msg":"m"})", ExchangeErrorKind::Unknown, 200},
      {R"({"code":"-1000","msg":"m"})", std::nullopt},
      {R"({"msg":"m"})", std::nullopt},
      {"", std::nullopt},
      {R"({"code":-1000,"msg":"m"} x)", std::nullopt},
  };
  for (const auto& c : cases) {
    lx_core::client::rest::RestResponse response;
    response.status = 200;
    response.content = c.body;
    const auto e = ErrorHandlerBinanceOption::check_error(response);
    // An ASSERT is needed here: once both sides agree, a present error also means a present kind,
    // which the dereference below relies on.
    ASSERT_EQ(e.has_value(), c.kind.has_value()) << c.body;
    if (!e) continue;
    EXPECT_EQ(e->error_type.kind(), *c.kind) << c.body;
    EXPECT_EQ(e->code, c.code) << c.body;
    EXPECT_EQ(e->message, c.message) << c.body;
  }
}

}  // namespace
}  // namespace lx_exchanges::binance::option::rest::models
