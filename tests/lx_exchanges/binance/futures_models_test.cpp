// The USD-M and COIN-M records: exchange information from the exchange's
// replies and from the cache text, the unified symbol information made of
// it, the order records in both key forms, batch entries and the futures
// error table.

#include <gtest/gtest.h>

#include <limits>

#include "lx_core/client/rest/common.hpp"
#include "lx_core/domain/exchanges/rest_caller.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_exchanges/binance/fixtures.hpp"
#include "lx_exchanges/binance/futures/client.hpp"

namespace lx_exchanges::binance::testing {
namespace {

namespace lm = linear::rest::models;
namespace im = inverse::rest::models;
using lx_core::domain::exchanges::entities::CurrencyPair;
using lx_core::domain::exchanges::entities::Exchange;
using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::TimeInForce;

// Follows one USD-M reply through the whole chain: parse the exchange's text, write the cache
// text, parse that again, then convert to the unified map. The values checked after conversion
// depend on the filters read in the first step.
TEST(BinanceFuturesExchangeInfo, LinearReplyReadsCachesAndConverts) {
  const std::string reply = load_fixture("fapi_exchange_info.json");
  auto info = lm::SymbolInfoResult::parse(reply);
  ASSERT_TRUE(info) << info.error().message;
  ASSERT_EQ(info->symbols.size(), 3u);
  const auto& btc = info->symbols[0];
  // An assertion that stops the test, because the lines below index up to element 7 and would read
  // past the end of a shorter vector.
  ASSERT_EQ(btc.symbol_filters.size(), 8u);
  // The filters are variants kept in reply order, so std::get throws if position 5 ever holds
  // another kind of filter.
  EXPECT_EQ(std::get<futures_models::MinNotional>(btc.symbol_filters[5]).notional, 5.0);
  EXPECT_EQ(std::get<futures_models::PercentPrice>(btc.symbol_filters[6]).multiplier_decimal, 4u);
  // A filter kind the table does not know is kept with its tag and text.
  const auto& unknown = std::get<futures_models::UnknownFilter>(btc.symbol_filters[7]);
  EXPECT_EQ(unknown.filter_type, "POSITION_RISK_CONTROL");
  EXPECT_EQ(btc.settle_plan, std::optional<std::uint64_t>(0));
  // An absent key and an explicit null both read as an empty optional, while the 0 of the first
  // symbol stays a real value and must not be confused with them.
  EXPECT_EQ(info->symbols[1].settle_plan, std::nullopt);  // absent
  EXPECT_EQ(info->symbols[2].settle_plan, std::nullopt);  // null

  // The cache text: snake_case record keys, camelCase filter keys, the unknown filter unchanged.
  const std::string cached = info->to_cache_text();
  // rfind with position 0 can match only at the very start, so this is a starts-with check that
  // also fixes the order of the leading keys.
  EXPECT_EQ(cached.rfind(R"({"timezone":"UTC","server_time":1565246363776,"futures_type":"U_MARGINED","rate_limits":)", 0),
            0u);
  // Filter numbers are held as doubles and written back as strings, so the tick size "0.10" of the
  // reply appears here as "0.1".
  EXPECT_NE(cached.find(R"({"filterType":"PRICE_FILTER","minPrice":"556.8","maxPrice":"4529764","tickSize":"0.1"})"),
            std::string::npos);
  EXPECT_NE(cached.find(R"({"filterType":"MAX_NUM_ORDERS","limit":200})"), std::string::npos);
  // The record holds the integer 4, yet the cache text puts it in quotes.
  EXPECT_NE(cached.find(R"("multiplierDecimal":"4")"), std::string::npos);
  // The spaces after the colons and commas show that the text of an unknown filter is copied
  // through verbatim; written afresh it would be compact like the filters above.
  EXPECT_NE(cached.find(R"({"filterType": "POSITION_RISK_CONTROL", "positionControlSide": "NONE"})"),
            std::string::npos);
  // An empty optional is written as null rather than left out. As null and absent read alike, the
  // comparison after the second parse still holds.
  EXPECT_NE(cached.find(R"("settle_plan":null)"), std::string::npos);
  auto back = lm::SymbolInfoResult::parse(cached);
  ASSERT_TRUE(back) << back.error().message;
  // The same parse function takes both key styles, camelCase from the exchange and snake_case from
  // the cache, and must give equal records from either.
  EXPECT_EQ(back.value(), info.value());

  auto unified = lm::into_unified(info.value(), Exchange::BinanceLinear);
  ASSERT_TRUE(unified) << unified.error().to_string();
  ASSERT_EQ(unified->size(), 3u);
  const auto& u = unified->at("BTCUSDT");
  EXPECT_EQ(u.symbol, CurrencyPair("BTC", "USDT"));
  // Precision counts the decimals of the tick as a number, so the trailing zero of "0.10" does not
  // count: the result is 1, not 2.
  EXPECT_EQ(u.price_precision, 1);  // tickSize 0.10
  EXPECT_EQ(u.quantity_precision, 3);
  EXPECT_EQ(u.tick_size, 0.1);
  EXPECT_EQ(u.max_qty, 120.0);  // the market lot size
  EXPECT_EQ(u.min_qty, 0.001);
  EXPECT_EQ(u.min_amount, 5.0);
  // The largest double means no upper limit on the amount, so code comparing against max_amount
  // needs no special case.
  EXPECT_EQ(u.max_amount, std::numeric_limits<double>::max());
  EXPECT_EQ(u.quanto_multiplier, std::nullopt);
  EXPECT_EQ(u.exchange, Exchange::BinanceLinear);
  const auto& eth = unified->at("ETHUSDT");
  EXPECT_EQ(eth.price_precision, 3);  // tickSize 0.001, while minPrice is 0.01
  EXPECT_EQ(eth.max_qty, 10000.0);    // no market lot size
  EXPECT_EQ(eth.min_amount, 20.0);
  EXPECT_EQ(unified->at("BTCUSDT_250328").min_amount, 1.0);  // no MIN_NOTIONAL
}

// The COIN-M counterpart of the chain above. It differs in the contract size, in the quantity
// precision of 0 and in having an upper amount limit.
TEST(BinanceFuturesExchangeInfo, InverseReplyReadsCachesAndConverts) {
  const std::string reply = load_fixture("dapi_exchange_info.json");
  auto info = im::SymbolInfoResult::parse(reply);
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->symbols[0].contract_size, 100u);
  EXPECT_EQ(std::get<futures_models::UnknownFilter>(info->symbols[1].symbol_filters[3]).filter_type,
            "TRAILING_DELTA_LIMIT");
  auto back = im::SymbolInfoResult::parse(info->to_cache_text());
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back.value(), info.value());

  auto unified = im::into_unified(info.value(), Exchange::BinanceInverse);
  ASSERT_TRUE(unified) << unified.error().to_string();
  const auto& u = unified->at("BTCUSD_PERP");
  EXPECT_EQ(u.symbol, CurrencyPair("BTC", "USD"));
  EXPECT_EQ(u.price_precision, 1);  // tickSize 0.1, while minPrice is 1000
  EXPECT_EQ(u.quantity_precision, 0);
  EXPECT_EQ(u.max_qty, 60000.0);
  // Equal to max_qty, where the USD-M conversion leaves the amount unbounded.
  EXPECT_EQ(u.max_amount, 60000.0);
  EXPECT_EQ(u.min_amount, 1.0);
  // The integer contract size 100 read above comes out as the multiplier 100.0, a field that the
  // USD-M conversion leaves empty.
  EXPECT_EQ(u.quanto_multiplier, std::optional<double>(100.0));
  EXPECT_EQ(unified->at("ETHUSD_PERP").quanto_multiplier, std::optional<double>(10.0));

  // Price precision follows the tick whatever the minimum price, as Binance
  // sends them for ETHUSD_PERP (minPrice "50", tickSize "0.01").
  auto eth = im::SymbolInfoResult::parse(test::edit(reply, R"("minPrice": "0.01", "maxPrice": "100000", "tickSize": "0.01")",
                                                    R"("minPrice": "50", "maxPrice": "100000", "tickSize": "0.01")"));
  ASSERT_TRUE(eth) << eth.error().message;
  auto eth_unified = im::into_unified(eth.value(), Exchange::BinanceInverse);
  ASSERT_TRUE(eth_unified) << eth_unified.error().to_string();
  // The string "50" has no decimals, so a precision taken from minPrice would be 0 here; the tick
  // "0.01" gives 2.
  EXPECT_EQ(eth_unified->at("ETHUSD_PERP").price_precision, 2);
  EXPECT_EQ(eth_unified->at("ETHUSD_PERP").tick_size, 0.01);
}

TEST(BinanceFuturesExchangeInfo, RefusedReplies) {
  const std::string fapi = load_fixture("fapi_exchange_info.json");
  const std::string dapi = load_fixture("dapi_exchange_info.json");
  // Returns void so that ASSERT_FALSE can be used inside. A failed assertion leaves only the
  // lambda, and the test goes on with the next check.
  const auto fails = [](auto r, const std::string& part) {
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(part), std::string::npos) << r.error().message;
  };
  // The server time belongs to the reply and not to one symbol, so a bad value refuses the whole
  // reply instead of skipping an entry. A quoted number is not accepted as an integer.
  fails(im::SymbolInfoResult::parse(test::edit(dapi, R"("serverTime": 1565613908500)", R"("serverTime": "1565613908500")")),
        "u64");
  // A symbol that does not read is skipped with a warning naming its fault.
  // MIN_NOTIONAL belongs to USD-M: refused on COIN-M, not kept as unknown.
  expect_skipped(dapi, &im::SymbolInfoResult::symbols, 1,
                 {
                     {R"({"filterType": "MAX_NUM_ORDERS", "limit": 200},)",
                      R"({"filterType": "MIN_NOTIONAL", "notional": "5"},)", "unknown variant `MIN_NOTIONAL`"},
                     {R"("contractSize": 100,)", R"("contractSize": 100.0,)", "u64"},
                 });
  // The fixture has three symbols, so two are left once the spoiled one is skipped. The cases are
  // a quoted integer, 70000 where a u16 ends at 65535, and a known filter lacking its tick size,
  // which is refused and not kept as an unknown filter.
  expect_skipped(fapi, &lm::SymbolInfoResult::symbols, 2,
                 {
                     {R"("limit": 200})", R"("limit": "200"})", "u64"},
                     {R"("pricePrecision": 2, "quantityPrecision": 3, "baseAssetPrecision": 8, "quotePrecision": 8,
      "underlyingType": "COIN", "underlyingSubType": ["PoW"])",
                      R"("pricePrecision": 70000, "quantityPrecision": 3, "baseAssetPrecision": 8, "quotePrecision": 8,
      "underlyingType": "COIN", "underlyingSubType": ["PoW"])",
                      "u16"},
                     {R"("tickSize": "0.10"})", R"("tick": "0.10"})", "missing field `tickSize`"},
                 });

  // A symbol without LOT_SIZE or without PRICE_FILTER fails the conversion.
  auto no_lot = lm::SymbolInfoResult::parse(test::edit(
      fapi, R"({"filterType": "LOT_SIZE", "minQty": "0.001", "maxQty": "500", "stepSize": "0.001"})",
      R"({"filterType": "MAX_NUM_ORDERS", "limit": 1})"));
  // Parsing succeeds without LOT_SIZE; only the conversion needs it. The edit puts another valid
  // filter in its place, so the JSON stays well formed.
  ASSERT_TRUE(no_lot);
  // One symbol that cannot be converted fails the entire call, unlike parsing, where a faulty
  // symbol is dropped and the rest are kept.
  EXPECT_EQ(lm::into_unified(no_lot.value(), Exchange::BinanceLinear).error().to_string(),
            "Unable to find 'minQty' in SymbolFilters");
  auto no_price = im::SymbolInfoResult::parse(test::edit(
      dapi, R"({"filterType": "PRICE_FILTER", "minPrice": "0.01", "maxPrice": "100000", "tickSize": "0.01"},)", ""));
  // The text cut out includes the trailing comma, which keeps the filter array valid JSON, so the
  // failure can come only from the conversion.
  ASSERT_TRUE(no_price);
  EXPECT_EQ(im::into_unified(no_price.value(), Exchange::BinanceInverse).error().to_string(),
            "Unable to find 'minPrice' in SymbolFilters");
}

// Each record read from the exchange's camelCase reply is written under its
// snake_case names, and that form reads back into the same record.
template <class R>
void expect_both_forms(const std::string& fixture, std::size_t keys) {
  auto read = lx_core::serde::from_str<R>(load_fixture(fixture));
  ASSERT_TRUE(read) << fixture << ": " << read.error().message;
  auto value = lx_core::domain::exchanges::record_to_json_value(read.value());
  ASSERT_TRUE(value);
  // The count pins the set of written keys: a field added to or dropped from the record changes it
  // even where the read-back below would still compare equal.
  EXPECT_EQ(value->as_object().size(), keys) << fixture;
  // Goes through to_json, while the count above uses record_to_json_value, so both ways of writing
  // a record are exercised.
  auto back = lx_core::serde::from_str<R>(lx_core::serde::to_json(read.value()));
  ASSERT_TRUE(back) << fixture << ": " << back.error().message;
  EXPECT_EQ(back.value(), read.value()) << fixture;
}

TEST(BinanceFuturesOrderRecords, CamelAndSnakeForms) {
  // The number is the count of keys written. It differs between the two products for the same
  // operation, for example 24 for a USD-M replace and 21 for a COIN-M one, so each record needs
  // its own figure.
  expect_both_forms<lm::CreateOrderResult>("fapi_order_created.json", 21);
  expect_both_forms<lm::CancelOrderResult>("fapi_order_cancelled.json", 20);
  expect_both_forms<lm::ReplaceOrderResult>("fapi_order_replaced.json", 24);
  expect_both_forms<lm::GetOrderResult>("fapi_order.json", 21);
  expect_both_forms<im::CreateOrderResult>("dapi_order_created.json", 22);
  expect_both_forms<im::CancelOrderResult>("dapi_order_cancelled.json", 22);
  expect_both_forms<im::ReplaceOrderResult>("dapi_order_replaced.json", 21);
  // The account and premium index records, whose fields start in a shared base as the orders' do.
  expect_both_forms<lm::GetBalanceResult>("fapi_account.json", 19);
  expect_both_forms<im::GetBalanceResult>("dapi_account.json", 7);
  expect_both_forms<lm::FundingRateData>("fapi_premium_index.json", 8);

  auto created = lx_core::serde::from_str<lm::CreateOrderResult>(load_fixture("fapi_order_created.json")).value();
  EXPECT_EQ(created.orig_qty, 0.01);
  EXPECT_EQ(created.side, OrderSide::Buy);
  auto orig = lx_core::domain::exchanges::record_to_json_value(created).value().as_object();
  // Prices and quantities are doubles in the record but strings once written, here 0.01 as "0.01",
  // whereas order_id below stays a JSON number.
  EXPECT_EQ(orig.at("orig_qty").as_string(), "0.01");
  EXPECT_EQ(orig.at("price").as_string(), "25000.1");
  EXPECT_EQ(orig.at("side").as_string(), "Buy");
  EXPECT_EQ(orig.at("order_id").to_number<std::uint64_t>(), 22542179u);

  // COIN-M's own fields beside the shared ones, in both key forms.
  auto open = lx_core::serde::from_str<std::vector<im::GetOrderResult>>(load_fixture("dapi_open_orders.json")).value();
  // Entry 1 is the ETHUSD order. It is fetched with at, so a fixture with fewer orders throws
  // instead of reading past the end.
  auto open_orig = lx_core::domain::exchanges::record_to_json_value(open.at(1)).value().as_object();
  EXPECT_EQ(open_orig.at("avg_price").as_string(), "101.5");
  EXPECT_EQ(open_orig.at("pair").as_string(), "ETHUSD");
  EXPECT_EQ(open_orig.at("cum_base").as_string(), "0.1");
  auto again = lx_core::serde::from_str<im::GetOrderResult>(lx_core::serde::to_json(open.at(1)));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again.value(), open.at(1));
}

TEST(BinanceFuturesOrderRecords, StopIsTheStopLimitTypeAndFieldRules) {
  // "STOP" is what a stop-limit order is sent and reported as.
  auto cancelled = lx_core::serde::from_str<lm::CancelOrderResult>(load_fixture("fapi_order_cancelled.json"));
  ASSERT_TRUE(cancelled) << cancelled.error().message;
  EXPECT_EQ(cancelled->order_type.kind(), OrderType::Kind::BinanceStopLimit);
  auto open = lx_core::serde::from_str<std::vector<im::GetOrderResult>>(load_fixture("dapi_open_orders.json"));
  ASSERT_TRUE(open) << open.error().message;
  EXPECT_EQ((*open)[1].order_type.kind(), OrderType::Kind::BinanceStopLimit);
  EXPECT_EQ((*open)[1].time_in_force, TimeInForce::PostOnly);
  EXPECT_EQ((*open)[1].avg_price, 101.5);

  const std::string base = load_fixture("fapi_order_created.json");
  struct Case {
    const char* from;
    const char* to;
    const char* message;
  };
  // Each case spoils a valid reply in one place and gives part of the expected complaint. The
  // names type and order_type fill the same field, so sending both is a duplicate, and a missing
  // priceProtect is reported under its snake_case name. Ids must be bare numbers and quantities
  // must be quoted, so swapping the form fails in either direction.
  const Case cases[] = {
      {R"("type":"LIMIT")", R"("type":"LIMIT","order_type":"LIMIT")", "duplicate field `order_type`"},
      {R"(,"priceProtect":false)", "", "missing field `price_protect`"},
      {R"("orderId":22542179)", R"("orderId":"22542179")", "invalid type"},
      {R"("cumQty":"0")", R"("cumQty":0)", "invalid type"},
      {R"("type":"LIMIT")", R"("type":"ICEBERG")", "unknown variant"},
  };
  for (const auto& c : cases) {
    auto r = lx_core::serde::from_str<lm::CreateOrderResult>(test::edit(base, c.from, c.to));
    ASSERT_FALSE(r) << c.to;
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << c.to << ": " << r.error().message;
  }
}

// An entry holds a record or an error object, and the accessor for the kind it does not hold gives
// null. Callers must therefore test the pointer before using it.
TEST(BinanceFuturesOrderRecords, BatchEntriesAreRecordsOrErrorObjects) {
  using Entry = futures::BatchEntry<lm::CreateOrderResult>;
  auto entries = lx_core::serde::from_str<std::vector<Entry>>(load_fixture("fapi_batch_created.json"));
  ASSERT_TRUE(entries) << entries.error().message;
  ASSERT_EQ(entries->size(), 2u);
  // Asserted first because the next line dereferences the pointer.
  ASSERT_NE((*entries)[0].record(), nullptr);
  EXPECT_EQ((*entries)[0].record()->order_id, 101u);
  ASSERT_NE((*entries)[1].failure(), nullptr);
  // A rejected order keeps its place in the list beside the accepted one; it does not make the
  // batch fail to read.
  EXPECT_EQ((*entries)[1].failure()->code, -2022);
  // Compared as exact text, so the order of the fields, msg before code, is part of what is
  // checked.
  EXPECT_EQ(lx_core::serde::to_json((*entries)[1]), R"({"msg":"ReduceOnly Order is rejected.","code":-2022})");
  // Neither a record nor an error object: the record's complaint.
  auto bad = lx_core::serde::from_str<std::vector<Entry>>(R"([{"orderId":1}])");
  // An entry that fits neither form fails the read of the whole vector, not just its own element.
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("missing field"), std::string::npos) << bad.error().message;
}

TEST(BinanceFuturesErrorHandler, CodeTable) {
  struct Case {
    const char* body;
    bool error;
    lx_core::domain::exchanges::common::ExchangeErrorKind kind;
    std::int64_t code;
    const char* message;
  };
  using K = lx_core::domain::exchanges::common::ExchangeErrorKind;
  // Code 200 confirms a cancel-all and is no error. Unlisted codes such as -2016 and -1137 still
  // give an error, of kind Unknown, with code and message kept. The array form puts the message
  // first and the code second. A quoted code, an array of objects and an empty body yield no
  // error, and their last three columns are never compared.
  const Case cases[] = {
      {R"({"code":200,"msg":"The operation of cancel all open order is done."})", false, K::Unknown, 0, ""},
      {R"({"code":-1015,"msg":"x"})", true, K::RateLimit, -1015, "x"},
      {R"({"code":-1014,"msg":"gone"})", true, K::OrderNotFound, -1014, "gone"},
      {R"({"code":-2015,"msg":"key"})", true, K::Authentication, -2015, "key"},
      {R"({"code":-2016,"msg":"m"})", true, K::Unknown, -2016, "m"},
      {R"(["bad", -1102])", true, K::UnviableParameter, -1102, "bad"},
      {R"({"code":-1111,"msg":"p"})", true, K::InvalidOrder, -1111, "p"},
      {R"({"code":-1137,"msg":"p"})", true, K::Unknown, -1137, "p"},
      {R"({"code":-1007,"msg":"t"})", true, K::ServiceUnavailable, -1007, "t"},
      {R"({"code":"-1007","msg":"t"})", false, K::Unknown, 0, ""},
      {R"([{"orderId":1}])", false, K::Unknown, 0, ""},
      {"", false, K::Unknown, 0, ""},
  };
  for (const auto& c : cases) {
    lx_core::client::rest::RestResponse response;
    // Only the body is filled in and the other response fields keep their defaults, so the
    // differing outcomes come from the body alone.
    response.content = c.body;
    auto e = ErrorHandlerBinanceFutures::check_error(response);
    // Has to stop the test on a mismatch: an expected error that is absent would otherwise be
    // passed over by the continue below.
    ASSERT_EQ(e.has_value(), c.error) << c.body;
    if (!e) continue;
    EXPECT_EQ(e->error_type.kind(), c.kind) << c.body;
    EXPECT_EQ(e->code, std::optional<std::int64_t>(c.code)) << c.body;
    EXPECT_EQ(e->message, c.message) << c.body;
  }
  // The spot table keeps code 200 an error.
  lx_core::client::rest::RestResponse response;
  response.content = R"({"code":200,"msg":"ok"})";
  // Nearly the same body as the first case above, with the opposite outcome, so merging the two
  // handlers into one table would break one of these checks.
  EXPECT_TRUE(ErrorHandlerBinance::check_error(response).has_value());
}

}  // namespace
}  // namespace lx_exchanges::binance::testing
