// The KuCoin futures records read from fixtures shaped like the exchange's
// documented replies, and the contracts' unified symbol rules.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lx_core/fmt/debug.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_exchanges/kucoin/futures/models.hpp"
#include "lx_exchanges/testing/fixtures.hpp"

namespace lx_exchanges::kucoin::futures::models {
namespace {

using lx_core::domain::exchanges::entities::CurrencyPair;
using lx_exchanges::test::edit;
using lx_exchanges::test::EditCase;
using lx_exchanges::test::expect_refused;

// Fixes the folder to "kucoin", so the tests below name a reply by its file name alone.
std::string fixture(const char* name) { return lx_exchanges::test::load_fixture("kucoin", name); }

// The "data" object of a fixture, as the element of a contract list.
std::string data_of(const std::string& reply) {
  // The search for the opening brace starts at the "data" key. The last closing brace belongs to
  // the envelope, so the second rfind starts one character before it and lands on the brace that
  // closes data. In {"code":"1","data":{"a":1}} open is 19 and close is 25. This holds only while
  // data is an object and the last member of the reply.
  const auto open = reply.find('{', reply.find("\"data\""));
  const auto close = reply.rfind('}', reply.rfind('}') - 1);
  // Both braces belong to the object, hence the extra one: 25 - 19 + 1 gives the seven characters
  // of {"a":1}.
  return reply.substr(open, close - open + 1);
}

// The untouched fixture is read first, then variations of its text. Renamed keys must give an
// equal record, allowed gaps must read, and the refusal table pins the error for each gap or type
// that is not allowed.
TEST(KucoinFuturesModels, ContractDetailReadsEveryFieldAndItsLenientForms) {
  auto read = Response<SymbolInfoResult>::parse(fixture("futures_contract.json"));
  ASSERT_TRUE(read) << read.error().debug();
  EXPECT_EQ(read->ret_code, 200000);
  const SymbolInfoResult& c = read->result;
  EXPECT_EQ(c.symbol, "XBTUSDTM");
  EXPECT_EQ(c.contact_type, "FFWCSX");
  // The key is present with null in the fixture, and null reads as no value. Leaving the key out
  // is something else: the refusal table below expects "missing field" for it.
  EXPECT_FALSE(c.expire_date.has_value());
  EXPECT_FALSE(c.settlement_fee.has_value());
  EXPECT_EQ(c.funding_fee_rate, 0.0001);  // numeric text
  EXPECT_EQ(c.predicted_funding_fee_rate, 0.000107);
  EXPECT_EQ(c.next_funding_rate_time, 20736436u);
  EXPECT_EQ(c.max_leverage, 125u);
  EXPECT_EQ(c.source_exchanges.size(), 4u);
  EXPECT_EQ(c.premiums_symbol8h, ".XBTUSDTMPI8H");
  EXPECT_EQ(c.funding_quote_symbol1m, ".USDTINT");
  EXPECT_EQ(c.price_chg, 821.4);

  // The reply is kept as text so that each variation starts from the same untouched base. An edit
  // looks for an exact piece of the fixture, spacing included, so reformatting the JSON file means
  // changing these strings too.
  const std::string base = fixture("futures_contract.json");
  // Snake-case names are the same fields.
  auto snake = Response<SymbolInfoResult>::parse(
      edit(edit(base, R"("maxOrderQty")", R"("max_order_qty")"), R"("fundingFeeRate")", R"("funding_fee_rate")"));
  ASSERT_TRUE(snake) << snake.error().debug();
  // Whole records are compared, so a renamed key that filled the wrong field, or was passed over,
  // would show here without a check of its own.
  EXPECT_EQ(snake->result, c);

  // The seven optional texts may be missing; lenient numbers may be null,
  // empty or "INF", but their keys must be there.
  std::string sparse = base;
  // Each piece carries its trailing comma, so cutting it out leaves valid JSON. Without the comma
  // the reply would fail as malformed text and say nothing about optional fields.
  for (const char* key : {R"("fairMethod": "FundingRate",)", R"("fundingBaseSymbol": ".XBTINT8H",)",
                          R"("fundingQuoteSymbol": ".USDTINT8H",)", R"("fundingRateSymbol": ".XBTUSDTMFPI8H",)",
                          R"("settlementSymbol": "",)", R"("fundingBaseSymbol1M": ".XBTINT",)",
                          R"("fundingQuoteSymbol1M": ".USDTINT",)"}) {
    // The result goes back into sparse, so the cuts add up and one reply ends up lacking all of
    // these texts at once.
    sparse = edit(sparse, key, "");
  }
  // Two lenient numbers get unusual values: an empty text, which reads as no value, and "INF",
  // which reads as the largest number the field can hold.
  sparse = edit(edit(sparse, R"("fundingFeeRate": "0.0001")", R"("fundingFeeRate": "")"),
                R"("nextFundingRateTime": 20736436)", R"("nextFundingRateTime": "INF")");
  auto sparse_read = Response<SymbolInfoResult>::parse(sparse);
  ASSERT_TRUE(sparse_read) << sparse_read.error().debug();
  EXPECT_FALSE(sparse_read->result.fair_method.has_value());
  EXPECT_FALSE(sparse_read->result.funding_quote_symbol1m.has_value());
  EXPECT_FALSE(sparse_read->result.funding_fee_rate.has_value());
  // An unsigned 64-bit field has no infinity, so "INF" becomes its maximum, 18446744073709551615.
  // Code that adds to this time has to expect that value.
  EXPECT_EQ(sparse_read->result.next_funding_rate_time, std::numeric_limits<std::uint64_t>::max());

  // Each row gives a piece of the fixture, its replacement and the error expected. Errors name the
  // record's field, such as funding_fee_rate, even when the reply spells the key fundingFeeRate.
  // Key names are case-sensitive, and both spellings of one field together count as a duplicate.
  // Leniency belongs to single fields: fundingFeeRate takes numeric text, while markPrice and
  // maxOrderQty must be JSON numbers and openInterest must be text.
  expect_refused<Response<SymbolInfoResult>>(
      base,
      {
          {R"("expireDate": null,)", "", "missing field `expire_date`"},
          {R"("settlementFee": null,)", "", "missing field `settlement_fee`"},
          {R"("fundingFeeRate": "0.0001",)", "", "missing field `funding_fee_rate`"},
          {R"("type": "FFWCSX")", R"("contract_type": "FFWCSX")", "missing field `contact_type`"},
          {R"("lowPrice": 65812.3,)", "", "missing field `low_price`"},
          {R"("rootSymbol": "USDT",)", R"("rootSymbol": "USDT", "root_symbol": "USDT",)",
           "duplicate field `root_symbol`"},
          {R"("symbol": "XBTUSDTM",)", R"("Symbol": "XBTUSDTM",)", "missing field `symbol`"},
          {R"("markPrice": 67005.11)", R"("markPrice": "67005.11")",
           "invalid type: string \"67005.11\", expected f64"},
          {R"("maxOrderQty": 1000000)", R"("maxOrderQty": "1000000")",
           "invalid type: string \"1000000\", expected f64"},
          {R"("openInterest": "5862891")", R"("openInterest": 5862891)",
           "invalid type: integer `5862891`, expected a string"},
          {R"("status": "Open")", R"("status": null)", "invalid type: null, expected a string"},
          {R"("sourceExchanges": ["okex", "binance", "kucoin", "bybit"])", R"("sourceExchanges": null)",
           "invalid type: null, expected a sequence"},
          {R"("maxLeverage": 125)", R"("maxLeverage": -1)", "invalid value: integer `-1`, expected u64"},
          {R"("fundingFeeRate": "0.0001")", R"("fundingFeeRate": true)",
           "data did not match any variant of untagged enum StringOrFloatOpt"},
      });
}

// One contract can arrive as an object with named keys or as an array whose values stand in field
// order. The test reads both inside a single list, then checks which elements a list may skip and
// which texts make the whole list fail.
TEST(KucoinFuturesModels, ContractArrayFormAndContractList) {
  // The array form, built by position from the object's values.
  auto object = lx_core::serde::from_str<SymbolInfoResult>(data_of(fixture("futures_contract.json")));
  ASSERT_TRUE(object) << object.error().debug();
  // All 55 fields have a place here, and a field without a value needs an explicit null to keep
  // the later ones in position. The multiplier -1 is the 15th value and the funding time, given as
  // text, the 45th. A field added to the record or moved within it means changing this row as
  // well.
  const std::string row =
      R"(["XBTUSDM","XBT","FFWCSX",1552638575000,null,null,"XBT","USD","XBT",10000000,1000000.0,1,0.5,0.01,-1,
          0.01,0.005,200,200,100,0.0001,0.0006,0.0,0.0,null,true,false,true,"FairPrice",null,null,null,null,".BXBT",
          null,"Open",0.0001,0.0001,"1",1.5,2.5,67000.0,67001.0,67002.0,"1700000000000",100,["bitmex"],".XBTUSDMPI",
          ".XBTUSDMPI8H",null,null,1.0,2.0,0.1,0.2])";
  // The first element is the object cut out of the fixture by data_of, the second is the array
  // row, so one list proves that the two forms can be mixed.
  auto list = ContractList::parse(R"({"code":"200000","data":[)" + data_of(fixture("futures_contract.json")) + "," +
                                  row + "]}");
  ASSERT_TRUE(list) << list.error().debug();
  ASSERT_EQ(list->result.size(), 2u);
  // The same text was read on its own above. Equality shows that an element inside a list goes
  // through the same rules as a single contract.
  EXPECT_EQ(list->result[0], object.value());
  EXPECT_EQ(list->result[1].symbol, "XBTUSDM");
  EXPECT_EQ(list->result[1].multiplier, -1.0);
  EXPECT_EQ(list->result[1].next_funding_rate_time, 1700000000000u);

  // A contract that does not read is skipped; the list reads with the others.
  auto short_row = lx_core::serde::from_str<SymbolInfoResult>(R"(["XBTUSDM"])");
  ASSERT_FALSE(short_row);
  EXPECT_EQ(short_row.error().message, "invalid length 1, expected struct SymbolInfoResult with 55 elements");
  // Two readable rows surround a row that is too short and a bare number, so two contracts remain
  // and skipped counts two. The good row at the end shows that reading goes on after a bad
  // element.
  auto skipped = ContractList::parse(R"({"code":"200000","data":[)" + row + R"(,["XBTUSDM"],7,)" + row + "]}");
  ASSERT_TRUE(skipped) << skipped.error().debug();
  EXPECT_EQ(skipped->result.size(), 2u);
  EXPECT_EQ(skipped->result.skipped, 2u);
  // An element can be stepped over only when its end is known. The short row and the 7 above are
  // complete JSON values of the wrong shape, while this brace never closes, so the whole list
  // fails instead of counting one more skip.
  auto broken = ContractList::parse(R"({"code":"200000","data":[)" + row + ",{]}");
  EXPECT_FALSE(broken);  // not even JSON: nothing after it can be trusted

  // The envelope of every list: names, aliases, array form and its code.
  struct Case {
    const char* body;
    const char* message;  // empty: reads
  };
  // The code may be called code or ret_code and the payload data or result, but two names for one
  // field in the same object are a duplicate. Other members, such as msg, are passed over whatever
  // they hold. When both fields are absent, ret_code is the one reported. The code can be text or
  // a whole number, and "INF" reads too, but 1.5 fits neither form. Text after the closing brace
  // is refused.
  const Case envelopes[] = {
      {R"({"ret_code":7,"result":[]})", ""},
      {R"({"code":"200000","result":[],"msg":{"a":[1]}})", ""},
      {R"(["INF",[]])", ""},
      {R"({"code":"1","ret_code":"1","data":[]})", "duplicate field `ret_code`"},
      {R"({"code":"1","data":[],"result":[]})", "duplicate field `result`"},
      {R"({"code":"1","msg":"x"})", "missing field `result`"},
      {R"({"msg":"x"})", "missing field `ret_code`"},
      {R"({"code":"1","data":null})", "invalid type: null, expected a sequence"},
      {R"(["1"])", "invalid length 1, expected struct Response with 2 elements"},
      {R"({"code":1.5,"data":[]})", "data did not match any variant of untagged enum StringOrI64"},
      {R"({"code":"1","data":[]} x)", "trailing characters"},
  };
  for (const auto& e : envelopes) {
    auto r = ContractList::parse(e.body);
    // An empty message marks a body that must read. The other branch stops on an unexpected
    // success first, because there would be no error to compare.
    if (*e.message == '\0') {
      EXPECT_TRUE(r) << e.body;
    } else {
      ASSERT_FALSE(r) << e.body;
      EXPECT_EQ(r.error().message, e.message) << e.body;
    }
  }
}

// One fixture contract is copied and altered to follow each number of the unified rule back to its
// source: multiplier times lot size for the smallest quantity, and the tick for the price places.
TEST(KucoinFuturesModels, ContractsBecomeUnifiedRulesPerMarket) {
  auto read = Response<SymbolInfoResult>::parse(fixture("futures_contract.json"));
  ASSERT_TRUE(read);
  SymbolInfoResult xbt = read->result;  // XBT/USDT, multiplier 0.001, lot 1, tick 0.1

  // KuCoin's XBT becomes BTC in the unified pair. The smallest quantity is 0.001 * 1 = 0.001,
  // which has three decimals, and the tick 0.1 has one.
  const auto linear = into_unified(xbt, Exchange::KucoinLinear);
  EXPECT_EQ(linear.symbol, CurrencyPair("BTC", "USDT"));
  EXPECT_EQ(linear.quantity_precision, 3);
  EXPECT_EQ(linear.price_precision, 1);
  EXPECT_EQ(linear.min_qty, 0.001);
  EXPECT_EQ(linear.min_amount, 1.0);
  EXPECT_EQ(linear.max_qty, 1000000.0);
  EXPECT_EQ(linear.max_amount, 1000000.0);
  EXPECT_EQ(linear.quanto_multiplier, 0.001);
  EXPECT_FALSE(linear.option_info.has_value());
  EXPECT_EQ(linear.exchange, Exchange::KucoinLinear);

  SymbolInfoResult inverse_contract = xbt;
  inverse_contract.quote_currency = "USD";
  // A negative multiplier enters with its sign removed: the smallest quantity is 1 * 3 = 3, and
  // quanto_multiplier is reported as 1, not -1.
  inverse_contract.multiplier = -1.0;
  inverse_contract.lot_size = 3.0;
  const auto inverse = into_unified(inverse_contract, Exchange::KucoinInverse);
  EXPECT_EQ(inverse.symbol, CurrencyPair("BTC", "USD"));  // the pair a strategy names
  EXPECT_EQ(inverse.min_qty, 3.0);
  EXPECT_EQ(inverse.quanto_multiplier, 1.0);
  EXPECT_EQ(inverse.exchange, Exchange::KucoinInverse);
  // Sizes are never negative, whichever market converts the contract.
  EXPECT_EQ(into_unified(inverse_contract, Exchange::KucoinLinear).min_qty, 3.0);
  EXPECT_EQ(into_unified(inverse_contract, Exchange::KucoinLinear).quanto_multiplier, 1.0);
  // The conversions above took the market from their argument while this flag was still as in the
  // fixture. Only the flag changes here, and belongs_to now assigns the contract to the inverse
  // market and no longer to the linear one.
  inverse_contract.is_inverse = true;
  EXPECT_TRUE(belongs_to(inverse_contract, Exchange::KucoinInverse));
  EXPECT_FALSE(belongs_to(inverse_contract, Exchange::KucoinLinear));
  EXPECT_TRUE(belongs_to(xbt, Exchange::KucoinLinear));

  SymbolInfoResult tenth = xbt;
  tenth.multiplier = 0.1;
  tenth.lot_size = 3;
  // The expected value is the product, not 0.3, because 0.1 * 3 in doubles is 0.30000000000000004
  // and the comparison is exact.
  EXPECT_EQ(into_unified(tenth, Exchange::KucoinLinear).min_qty, 0.1 * 3);

  // Keyed by KuCoin's own symbol, whatever the pair: ETH/USDC is ETHUSDCM.
  SymbolInfoResult eth_usdc = xbt;
  eth_usdc.base_currency = "ETH";
  eth_usdc.quote_currency = "USDC";
  eth_usdc.symbol = "ETHUSDCM";
  SymbolInfoResult later_xbt = xbt;
  // The tick 1.0 has no decimals, so a price precision of 0 in the map tells this contract from
  // the first one, whose tick 0.1 gives 1.
  later_xbt.tick_size = 1.0;
  // Three contracts go in and two share the symbol XBTUSDTM, so the map has two entries. The order
  // of the input decides which of the two stays.
  const auto map = unified_symbol_info_map({xbt, eth_usdc, later_xbt}, Exchange::KucoinLinear);
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("XBTUSDTM").price_precision, 0);  // the later contract wins
  EXPECT_EQ(map.at("XBTUSDTM").symbol, CurrencyPair("BTC", "USDT"));
  EXPECT_EQ(map.at("ETHUSDCM").symbol, CurrencyPair("ETH", "USDC"));
  // The copy still carried XBTUSDTM from the fixture. It is renamed so that the lookup shows the
  // key comes from the contract's symbol field.
  inverse_contract.symbol = "XBTUSDM";
  EXPECT_EQ(unified_symbol_info_map({inverse_contract}, Exchange::KucoinInverse).count("XBTUSDM"), 1u);
  EXPECT_TRUE(unified_symbol_info_map({}, Exchange::KucoinLinear).empty());
}

// Here the direction is reversed: from contracts keyed by KuCoin's symbol to the symbol that a
// unified pair stands for. The keys of the result use BTC where the contract says XBT.
TEST(KucoinFuturesModels, PairsNameTheirListedContract) {
  auto read = Response<SymbolInfoResult>::parse(fixture("futures_contract.json"));
  ASSERT_TRUE(read);
  const SymbolInfoResult xbt = read->result;  // XBTUSDTM, perpetual
  // Only the symbol, the two currencies and the expiry vary, and the rest comes from the fixture.
  // An expiry of nullopt makes the contract a perpetual, which the choice between contracts of one
  // pair relies on.
  auto with = [&xbt](const char* symbol, const char* base, const char* quote, std::optional<std::uint64_t> expiry) {
    SymbolInfoResult c = xbt;
    c.symbol = symbol;
    c.base_currency = base;
    c.quote_currency = quote;
    c.expire_date = expiry;
    return c;
  };
  const std::unordered_map<std::string, SymbolInfoResult> linear{
      {"XBTUSDTM", xbt}, {"ETHUSDCM", with("ETHUSDCM", "ETH", "USDC", std::nullopt)}};
  const auto names = contract_symbols(linear);
  EXPECT_EQ(names.size(), 2u);
  EXPECT_EQ(names.at(CurrencyPair("BTC", "USDT")), "XBTUSDTM");
  EXPECT_EQ(names.at(CurrencyPair("ETH", "USDC")), "ETHUSDCM");

  // Several contracts of one pair: the perpetual, then the smaller symbol.
  struct Case {
    std::vector<SymbolInfoResult> contracts;
    const char* named;
  };
  // The first two cases hold the same contracts in opposite order and must both name the
  // perpetual. In the third both contracts expire, and XBTMH25 sorts before XBTMM25 because H
  // comes before M at the fifth character.
  const Case cases[] = {
      {{with("XBTMH25", "XBT", "USD", 1743148800000), with("XBTUSDM", "XBT", "USD", std::nullopt)}, "XBTUSDM"},
      {{with("XBTUSDM", "XBT", "USD", std::nullopt), with("XBTMH25", "XBT", "USD", 1743148800000)}, "XBTUSDM"},
      {{with("XBTMM25", "XBT", "USD", 1750982400000), with("XBTMH25", "XBT", "USD", 1743148800000)}, "XBTMH25"},
  };
  for (const auto& c : cases) {
    std::unordered_map<std::string, SymbolInfoResult> contracts;
    // An unordered map gives no promise about the order in which its entries are visited, so the
    // choice may not depend on which contract is met first.
    for (const auto& contract : c.contracts) contracts.emplace(contract.symbol, contract);
    const auto named = contract_symbols(contracts);
    ASSERT_EQ(named.size(), 1u) << c.named;
    EXPECT_EQ(named.at(CurrencyPair("BTC", "USD")), c.named);
  }
}

// A page has strict totals around a tolerant list. The test reads the good page, then breaks the
// page itself, which must fail, and then single orders, which must only be skipped.
TEST(KucoinFuturesModels, OrderPageReadsObjectAndArrayOrders) {
  const std::string base = fixture("futures_orders.json");
  auto read = Response<GetOrderResultData>::parse(base);
  ASSERT_TRUE(read) << read.error().debug();
  const auto& page = read->result;
  EXPECT_EQ(page.total_num, 2u);
  ASSERT_EQ(page.items.size(), 2u);
  const GetOrderResult& limit = page.items[0];
  EXPECT_EQ(limit.order_type, OrderType(OrderType::Kind::Limit));
  EXPECT_EQ(limit.side, OrderSide::Buy);
  EXPECT_EQ(limit.price, 3600.0);  // numeric text
  EXPECT_EQ(limit.size, 20000.0);
  EXPECT_EQ(limit.client_order_id, "5ce24c16b210233c36ee321d");
  EXPECT_FALSE(limit.stop_price.has_value());
  EXPECT_FALSE(limit.end_at.has_value());
  // The fixture sends this time as a number, and the record keeps its digits as text. The cases
  // below show that it still has to be a non-negative number in the reply.
  EXPECT_EQ(limit.order_time, "1558167872000000000");
  EXPECT_TRUE(limit.reduce_only);
  EXPECT_EQ(limit.visible_size, "0");  // sent as the number 0
  const GetOrderResult& market = page.items[1];  // array form
  EXPECT_EQ(market.symbol, "ETHUSDTM");
  EXPECT_EQ(market.order_type, OrderType(OrderType::Kind::Market));
  EXPECT_EQ(market.time_in_force, TimeInForce::IOC);
  EXPECT_EQ(market.stop_price, "2400");
  EXPECT_EQ(market.deal_size, 1u);
  EXPECT_FALSE(market.client_order_id.has_value());
  EXPECT_FALSE(market.visible_size.has_value());  // null

  // Snake-case keys fill the same fields; clientOrderId is not one of them.
  auto snake = Response<GetOrderResultData>::parse(
      edit(edit(base, R"("dealSize": 0)", R"("deal_size": 4294967295)"), R"("clientOid")", R"("clientOrderId")"));
  ASSERT_TRUE(snake) << snake.error().debug();
  EXPECT_EQ(snake->result.items[0].deal_size, 4294967295u);
  EXPECT_FALSE(snake->result.items[0].client_order_id.has_value());

  // The page itself must read; an order of it that does not is skipped with
  // the reader's error, and the other order is delivered.
  expect_refused<Response<GetOrderResultData>>(
      base, {
                {R"("currentPage": 1)", R"("currentPage": "1")", "invalid type: string \"1\", expected u64"},
                {R"("totalPage": 1,)", "", "missing field `total_page`"},
            });
  struct ItemCase {
    std::string from, to, message;
  };
  // Each edit breaks the first order of the page, the one in object form, and leaves the array
  // order alone. The bounds are tried from just outside: -1 and 4294967296 for the 32-bit
  // dealSize, and -1 and 2 to the power 128 for orderTime. Quoted digits are refused for orderTime
  // although the record stores text.
  const ItemCase items[] = {
      {R"("stp": "",)", "", "missing field `stp`"},
      {R"("type": "limit")", R"("orderType": "limit")", "missing field `order_type`"},
      {R"("id": "5cdfc138b21023a909e5ad55",
        "symbol": "XBTUSDTM",)",
       "", "missing field `id`"},
      {R"("stopPrice": null,)", R"("stopPrice": null, "stop_price": "1",)", "duplicate field `stop_price`"},
      {R"("size": 20000)", R"("size": "20000")", "invalid type: string \"20000\", expected f64"},
      {R"("dealSize": 0)", R"("dealSize": -1)", "invalid value: integer `-1`, expected u32"},
      {R"("dealSize": 0)", R"("dealSize": 4294967296)", "invalid value: integer `4294967296`, expected u32"},
      {R"("orderTime": 1558167872000000000)", R"("orderTime": -1)", "number out of range"},
      {R"("orderTime": 1558167872000000000)", R"("orderTime": "1")", "invalid number"},
      {R"("orderTime": 1558167872000000000)", R"("orderTime": 340282366920938463463374607431768211456)",
       "number out of range"},
      {R"("status": "open")", R"("status": null)", "invalid type: null, expected a string"},
      {R"("visibleSize": 0)", R"("visibleSize": true)", "invalid type: boolean `true`, expected a string or a number"},
  };
  for (const auto& c : items) {
    const std::string page_text = edit(base, c.from, c.to);
    auto page_read = Response<GetOrderResultData>::parse(page_text);
    ASSERT_TRUE(page_read) << c.to << ": " << page_read.error().debug();
    // One order stays and one is counted as skipped. The one that stays must be ETHUSDTM, which
    // shows that the broken order was dropped and its neighbour kept.
    ASSERT_EQ(page_read->result.items.size(), 1u) << c.to;
    EXPECT_EQ(page_read->result.items.skipped, 1u) << c.to;
    if (!page_read->result.items.empty()) {
      EXPECT_EQ(page_read->result.items[0].symbol, "ETHUSDTM") << c.to;
    }
    // The order alone fails with the reader's error.
    const auto at = page_text.find('{', page_text.find("\"items\""));
    // A skipped order leaves only a count in the list, so its error has to be fetched separately.
    // The reader starts at the first order's brace and captures one complete value. Passing on the
    // rest of the page as well would give "trailing characters" and not the order's own error.
    lx_core::serde::Reader r(std::string_view(page_text).substr(at));
    std::string_view raw;
    ASSERT_TRUE(r.capture_any(raw));
    auto alone = lx_core::serde::from_str<GetOrderResult>(raw);
    ASSERT_FALSE(alone) << c.to;
    EXPECT_EQ(alone.error().message, c.message) << c.to;
  }
  // This time the array order is damaged: without its final false it is one value short. The
  // object order is the one that remains.
  auto short_row = Response<GetOrderResultData>::parse(edit(base, R"("open", "0", 0, false])", R"("open", "0", 0])"));
  ASSERT_TRUE(short_row);
  EXPECT_EQ(short_row->result.items.size(), 1u);
  EXPECT_EQ(short_row->result.items.skipped, 1u);
}

// The small replies to placing and cancelling are read in each accepted form and written back as
// JSON, which shows what the record kept and under which names.
TEST(KucoinFuturesModels, OrderResultsReadAndWriteBack) {
  struct Case {
    const char* body;
    const char* message;
  };
  // Both spellings of the identifier in one object are a duplicate, and a numeric identifier is
  // not turned into text. In array form too few values give a length error, whereas a surplus
  // value is reported as trailing characters.
  const Case creates[] = {
      {R"({"orderId":"1","order_id":"2"})", "duplicate field `order_id`"},
      {R"({"orderId":12345})", "invalid type: integer `12345`, expected a string"},
      {R"({})", "missing field `order_id`"},
      {R"([])", "invalid length 0, expected struct CreateOrderResult with 1 element"},
      {R"(["a","b"])", "trailing characters"},
  };
  for (const auto& c : creates) {
    auto r = lx_core::serde::from_str<CreateOrderResult>(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message, c.message) << c.body;
  }
  auto by_array = lx_core::serde::from_str<CreateOrderResult>(R"(["abc"])");
  ASSERT_TRUE(by_array);
  // Writing uses the snake-case name whichever form was read, here an array without any names.
  EXPECT_EQ(lx_core::serde::to_json(by_array.value()), R"({"order_id":"abc"})");

  auto none = lx_core::serde::from_str<CancelOrderResult>(R"({"cancelledOrderIds":[]})");
  ASSERT_TRUE(none);
  // An empty list is written out, while an unset client identifier is left out altogether. The
  // reply by client identifier below shows the reverse: its missing list is written as [].
  EXPECT_EQ(lx_core::serde::to_json(none.value()), R"({"cancelled_order_ids":[]})");
  auto two = lx_core::serde::from_str<CancelOrderResult>(R"({"cancelledOrderIds":["a","b"]})");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->cancelled_order_ids, (std::vector<std::string>{"a", "b"}));
  // A cancellation by client identifier is answered with that identifier only.
  auto by_client = lx_core::serde::from_str<CancelOrderResult>(R"({"clientOid":"c-1"})");
  ASSERT_TRUE(by_client);
  EXPECT_EQ(lx_core::serde::to_json(by_client.value()), R"({"cancelled_order_ids":[],"client_order_id":"c-1"})");

  // The values stand in the order current page, page size, total number, total pages, items. An
  // empty items list is fine, but null in its place is refused below.
  auto page = lx_core::serde::from_str<GetOrderResultData>("[1,50,0,0,[]]");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->page_size, 50u);
  auto null_items = lx_core::serde::from_str<GetOrderResultData>(
      R"({"currentPage":1,"pageSize":50,"totalNum":0,"totalPage":0,"items":null})");
  ASSERT_FALSE(null_items);
  EXPECT_EQ(null_items.error().message, "invalid type: null, expected a sequence");
}

TEST(KucoinFuturesModels, AccountOverviewAndOrderBookSnapshot) {
  const std::string overview = fixture("futures_account_overview.json");
  auto balance = Response<GetBalanceResult>::parse(overview);
  ASSERT_TRUE(balance) << balance.error().debug();
  EXPECT_EQ(balance->result.currency, "USDT");
  EXPECT_EQ(balance->result.available_balance, 99.8999305281);
  // The key ends in capital PNL, and unrealisedPnl is not accepted for it. A zero such as
  // frozenFunds must still be sent, since a missing balance is an error and not taken as zero.
  expect_refused<Response<GetBalanceResult>>(
      overview, {
                    {R"("unrealisedPNL")", R"("unrealisedPnl")", "missing field `unrealised_pnl`"},
                    {R"("frozenFunds": 0,)", "", "missing field `frozen_funds`"},
                    {R"("marginBalance": 99.8999305281,)", R"("marginBalance": 1, "margin_balance": 1,)",
                     "duplicate field `margin_balance`"},
                    {R"("availableBalance": 99.8999305281)", R"("availableBalance": "2")",
                     "invalid type: string \"2\", expected f64"},
                });
  // By position the margin balance is the fourth of the eight values, here 2.
  auto by_array = lx_core::serde::from_str<GetBalanceResult>(R"([1,"XBT",0,2,0,0,0,3])");
  ASSERT_TRUE(by_array);
  EXPECT_EQ(by_array->margin_balance, 2.0);

  const std::string snapshot = fixture("futures_level2_snapshot.json");
  auto book = Response<OrderBookSnapshot>::parse(snapshot);
  ASSERT_TRUE(book) << book.error().debug();
  EXPECT_EQ(book->result.sequence, 100u);
  EXPECT_EQ(book->result.asks, (std::vector<Level>{{5000.0, 1000.0}, {6000.0, 1983.0}}));
  EXPECT_EQ(book->result.bids.front(), (Level{3200.0, 800.0}));
  EXPECT_EQ(book->result.ts, 1604643655040584408u);
  // The piece cut out begins with the comma before "ts" and runs over the line break and
  // indentation of the fixture. Taking the comma along keeps the JSON valid, and the spacing has
  // to match the file exactly.
  auto untimed = Response<OrderBookSnapshot>::parse(edit(snapshot, R"(,
    "ts": 1604643655040584408)", ""));
  ASSERT_TRUE(untimed) << untimed.error().debug();
  EXPECT_FALSE(untimed->result.ts);
  auto text_sequence = Response<OrderBookSnapshot>::parse(edit(snapshot, R"("sequence": 100)", R"("sequence": "12")"));
  ASSERT_TRUE(text_sequence);
  EXPECT_EQ(text_sequence->result.sequence, 12u);
  // A level is exactly two JSON numbers, price then quantity. One value, three values, a price in
  // quotes or a bare number each fail, and unlike a contract in a list, a bad level fails the
  // whole snapshot.
  expect_refused<Response<OrderBookSnapshot>>(
      snapshot, {
                    {R"("sequence": 100,)", "", "missing field `sequence`"},
                    {R"([5000.0, 1000])", R"([5000.0])", "invalid length 1, expected tuple struct Level with 2 elements"},
                    {R"([5000.0, 1000])", R"([5000.0, 1000, 1])", "trailing characters"},
                    {R"([5000.0, 1000])", R"(["5000.0", 1000])", "invalid type: string \"5000.0\", expected f64"},
                    {R"([5000.0, 1000])", R"(5000.0)", "invalid type: floating point `5000.0`, expected tuple struct Level"},
                });
}

TEST(KucoinFuturesModels, ContractDebugTextListsFieldsInOrder) {
  auto read = Response<SymbolInfoResult>::parse(fixture("futures_contract.json"));
  ASSERT_TRUE(read);
  const std::string text = lx_core::fmt::debug_string(read->result);
  // A search with rfind from position 0 can only match at the very start, so this tests a prefix.
  // It fixes the type name, the order of the first fields and None for an empty optional.
  EXPECT_EQ(text.rfind("SymbolInfoResult { symbol: \"XBTUSDTM\", root_symbol: \"USDT\", contact_type: \"FFWCSX\", "
                       "first_open_date: 1585555200000, expire_date: None,",
                       0),
            0u)
      << text;
  // The comma is part of the searched text, so the number has to end there, and a longer one such
  // as 0.0010000001 would not pass.
  EXPECT_NE(text.find("multiplier: 0.001,"), std::string::npos) << text;
  EXPECT_NE(text.find("funding_fee_rate: Some(0.0001),"), std::string::npos) << text;
  EXPECT_NE(text.find("source_exchanges: [\"okex\", \"binance\", \"kucoin\", \"bybit\"]"), std::string::npos) << text;
  // The closing brace right after the value shows that price_chg is the last field printed.
  EXPECT_NE(text.find("price_chg: 821.4 }"), std::string::npos) << text;
}

}  // namespace
}  // namespace lx_exchanges::kucoin::futures::models
