/*
 * Checks how Bybit order replies are read from JSON and how the resulting records become unified
 * orders. The reading tests start from one complete order held as key and raw value pairs, alter a
 * pair or two, join the pairs into JSON text and compare the parsed record or the exact error. The
 * conversion tests combine hand-built replies with requests, or take the open-orders fixture, and
 * compare the unified fields. Helpers take and return copies, so no case changes the data of
 * another.
 */
#include "lx_exchanges/bybit/models/order.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <utility>

#include <boost/json/serialize.hpp>

#include "lx_core/domain/exchanges/entities/unified.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/serde/write.hpp"
#include "lx_exchanges/bybit/models/fixtures.hpp"

namespace lx_exchanges::bybit::models {
namespace {

using lx_core::domain::exchanges::entities::CurrencyPair;
using lx_core::domain::exchanges::entities::Direction;
using lx_core::domain::exchanges::entities::OrderId;
using lx_core::domain::exchanges::entities::ExtraParams;
using lx_core::domain::exchanges::entities::ParamMap;

using lx_exchanges::bybit::models::testing::load_reply;

// One open order as (key, raw JSON value) pairs in declaration order.
using Members = std::vector<std::pair<std::string, std::string>>;

// Baseline of 34 members that reads without error. The sequence matters as well as the content:
// array_text drops the keys, so each value is matched to its field by position alone. Values are
// raw JSON, which is why text carries its own quotes while positionIdx, triggerDirection and the
// booleans do not. Changing the length of a key or value also moves the column expected for the
// duplicate key in EveryKeyIsRequired.
Members order_members() {
  return {{"orderId", R"("o-1")"},
          {"orderLinkId", R"("l-1")"},
          {"blockTradeId", R"("")"},
          {"symbol", R"("BTCUSDT")"},
          {"price", R"("30000")"},
          {"qty", R"("0.5")"},
          {"side", R"("Buy")"},
          {"isLeverage", R"("1")"},
          {"positionIdx", "0"},
          {"orderStatus", R"("New")"},
          {"cancelType", R"("UNKNOWN")"},
          {"rejectReason", R"("EC_NoError")"},
          {"avgPrice", R"("")"},
          {"leavesQty", R"("0.5")"},
          {"leavesValue", R"("15000")"},
          {"cumExecQty", R"("0")"},
          {"cumExecValue", R"("0")"},
          {"cumExecFee", R"("0")"},
          {"timeInForce", R"("GTC")"},
          {"orderType", R"("Limit")"},
          {"stopOrderType", R"("")"},
          {"orderIv", R"("")"},
          {"triggerPrice", R"("")"},
          {"takeProfit", R"("")"},
          {"stopLoss", R"("")"},
          {"tpTriggerBy", R"("")"},
          {"slTriggerBy", R"("")"},
          {"triggerDirection", "0"},
          {"triggerBy", R"("")"},
          {"lastPriceOnCreated", R"("29990.5")"},
          {"reduceOnly", "false"},
          {"closeOnTrigger", "false"},
          {"createdTime", R"("1700000000000")"},
          {"updatedTime", R"("1700000000001")"}};
}

// Joins the pairs into a JSON object on one line without spaces, keeping their order and any
// repeated key. Nothing is escaped, so keys must be plain and values must already be JSON.
std::string object_text(const Members& members) {
  std::string out = "{";
  // The text starts as "{" with size 1, so a size above 1 means a member has been written and a
  // comma is due. An empty list therefore gives "{}".
  for (const auto& [k, v] : members) out += (out.size() > 1 ? "," : "") + ("\"" + k + "\":" + v);
  return out + "}";
}

// Positional counterpart of object_text: the same values in the same order, with the keys left
// out.
std::string array_text(const Members& members) {
  std::string out = "[";
  for (const auto& [k, v] : members) out += (out.size() > 1 ? "," : "") + v;
  return out + "]";
}

// Works on its own copy, so calls can be nested to change several fields. A key that is not in the
// list changes nothing and the text stays the valid baseline, so a case has to spell its key
// exactly.
Members with(Members m, const std::string& key, const std::string& value) {
  for (auto& [k, v] : m)
    if (k == key) v = value;
  return m;
}

// Removes the pairs with this key from a copy and keeps the rest in order, which the positional
// array form depends on.
Members without(Members m, const std::string& key) {
  std::erase_if(m, [&](const auto& kv) { return kv.first == key; });
  return m;
}

lx_core::Result<GetOrderData, lx_core::serde::JsonError> read_order(const std::string& text) {
  return lx_core::serde::from_str<GetOrderData>(text);
}

std::string error_of(const lx_core::Result<GetOrderData, lx_core::serde::JsonError>& r) {
  return r ? std::string("<read>") : r.error().message;
}

// ---------------------------------------------------------------- records

TEST(BybitOrderRecords, ReadsTheOpenOrdersReply) {
  auto r = Response<GetOrderResult>::parse(load_reply("open_orders_reply.json"));
  ASSERT_TRUE(r) << r.error().to_string();
  const GetOrderResult& page = r->result;
  EXPECT_EQ(page.category, "linear");
  // The cursor stays percent-encoded as received: %3D and %26 are not turned into "=" and "&".
  EXPECT_EQ(page.nextPageCursor, "page_args%3Dfd4300ae%26symbol%3D6%26");
  ASSERT_EQ(page.list.size(), 2u);

  // The first entry carries keys the record does not name; they are skipped.
  const GetOrderData& a = page.list[0];
  EXPECT_EQ(a.orderId, "fd4300ae-7847-404e-b947-b46980a4d140");
  EXPECT_EQ(a.orderLinkId, "test-000005");
  EXPECT_EQ(a.price, 1600.0);
  EXPECT_EQ(a.qty, 0.1);
  EXPECT_EQ(a.side, OrderSide::Buy);
  EXPECT_EQ(a.positionIdx, 1u);
  EXPECT_EQ(a.orderStatus, OrderStatus::Created);
  // Zero and absent are different results for the optional numbers: avgPrice holds 0.0 here, while
  // orderIv and lastPriceOnCreated hold no value at all.
  EXPECT_EQ(a.avgPrice, 0.0);
  EXPECT_EQ(a.orderIv, std::nullopt);
  EXPECT_EQ(a.takeProfit, 2500.0);
  EXPECT_EQ(a.lastPriceOnCreated, std::nullopt);
  EXPECT_EQ(a.timeInForce, TimeInForce::GTC);
  EXPECT_EQ(a.orderType, OrderType(OrderType::Kind::Limit));
  EXPECT_EQ(a.createdTime, 1684738540559u);

  // The second mixes the number styles Bybit uses.
  const GetOrderData& b = page.list[1];
  EXPECT_EQ(b.orderLinkId, "");
  EXPECT_EQ(b.price, 1750.5);
  EXPECT_EQ(b.qty, 2.0);
  EXPECT_EQ(b.orderStatus, OrderStatus::PartiallyFilled);
  EXPECT_EQ(b.timeInForce, TimeInForce::PostOnly);
  EXPECT_EQ(b.triggerPrice, std::nullopt);
  EXPECT_EQ(b.cumExecFee, 0.96);
  EXPECT_EQ(b.triggerDirection, 2u);
  EXPECT_TRUE(b.reduceOnly);
  EXPECT_EQ(b.createdTime, 1684738600000u);
  EXPECT_EQ(b.updatedTime, 1684738600123u);
}

// Replaces one value at a time in an otherwise valid order, so the outcome of a row can only come
// from that field. The rows show that fields which look alike follow different number rules:
// "1,234.5" reads as 1234.5 for price but fails for cumExecFee, and a blank fails for price but
// means absent for avgPrice.
TEST(BybitOrderRecords, FieldValueStyles) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* key;
    std::string value;
    const char* error;  // null: reads, and `check` holds
    // Left empty in rows that expect an error. The loop calls it only when `error` is null, since
    // calling an empty std::function throws.
    std::function<bool(const GetOrderData&)> check;
  };
  // The integer rows sit on both sides of the 64-bit limit. "INF" gives the largest value,
  // 18446744073709551615, while the digits 18446744073709551616, one more, are rejected as too
  // large. Integer text accepts a leading plus, so "+17" is 17, but unlike price it accepts no
  // commas.
  const Case cases[] = {
      // Lenient numbers: a JSON number or text, commas dropped, "INF".
      {"price", "30000", nullptr, [](const auto& o) { return o.price == 30000.0; }},
      {"price", R"("1,234.5")", nullptr, [](const auto& o) { return o.price == 1234.5; }},
      {"price", R"("INF")", nullptr, [&](const auto& o) { return o.price == inf; }},
      {"qty", "0.5", nullptr, [](const auto& o) { return o.qty == 0.5; }},
      {"price", R"("")", "error while parsing a float", nullptr},
      {"price", R"("abc")", "error while parsing a float", nullptr},
      {"price", "null", "data did not match any variant of untagged enum StringOrFloat", nullptr},
      {"qty", "true", "data did not match any variant of untagged enum StringOrFloat", nullptr},
      // Text-only optional numbers: blank is absent, a JSON number fails.
      {"avgPrice", R"("")", nullptr, [](const auto& o) { return !o.avgPrice; }},
      {"avgPrice", R"("0")", nullptr, [](const auto& o) { return o.avgPrice == 0.0; }},
      {"stopLoss", R"("1e3")", nullptr, [](const auto& o) { return o.stopLoss == 1000.0; }},
      {"avgPrice", "0", "invalid type: integer `0`, expected a string", nullptr},
      {"avgPrice", "null", "invalid type: null, expected a string", nullptr},
      {"cumExecFee", R"("1,234.5")", "invalid float literal", nullptr},
      // Lenient optional number: blank, "UNKNOWN" and null are absent.
      {"orderIv", R"("UNKNOWN")", nullptr, [](const auto& o) { return !o.orderIv; }},
      {"orderIv", "null", nullptr, [](const auto& o) { return !o.orderIv; }},
      {"orderIv", "0.25", nullptr, [](const auto& o) { return o.orderIv == 0.25; }},
      {"orderIv", R"("0.25")", nullptr, [](const auto& o) { return o.orderIv == 0.25; }},
      {"orderIv", "[]", "data did not match any variant of untagged enum StringOrFloatOpt", nullptr},
      // Lenient integers.
      {"createdTime", "1700000000000", nullptr, [](const auto& o) { return o.createdTime == 1700000000000u; }},
      {"createdTime", R"("+17")", nullptr, [](const auto& o) { return o.createdTime == 17u; }},
      {"updatedTime", R"("INF")", nullptr,
       [](const auto& o) { return o.updatedTime == std::numeric_limits<std::uint64_t>::max(); }},
      {"triggerDirection", "0", nullptr, [](const auto& o) { return o.triggerDirection == 0u; }},
      {"createdTime", R"("")", "cannot parse integer from empty string", nullptr},
      {"createdTime", R"("1,000")", "invalid digit found in string", nullptr},
      {"createdTime", R"("18446744073709551616")", "number too large to fit in target type", nullptr},
      {"createdTime", "1.5", "data did not match any variant of untagged enum StringOrU64", nullptr},
      {"triggerDirection", "-1", "data did not match any variant of untagged enum StringOrU64", nullptr},
      // Plain JSON values only.
      {"positionIdx", "2", nullptr, [](const auto& o) { return o.positionIdx == 2u; }},
      {"positionIdx", R"("0")", "invalid type: string \"0\", expected u64", nullptr},
      {"reduceOnly", "true", nullptr, [](const auto& o) { return o.reduceOnly; }},
      {"reduceOnly", R"("false")", "invalid type: string \"false\", expected a boolean", nullptr},
      {"isLeverage", "1", "invalid type: integer `1`, expected a string", nullptr},
      {"symbol", "null", "invalid type: null, expected a string", nullptr},
      // Enumerations through the unified readers.
      {"side", R"("SELL")", nullptr, [](const auto& o) { return o.side == OrderSide::Sell; }},
      {"orderStatus", R"("PartiallyFilledCanceled")", nullptr,
       [](const auto& o) { return o.orderStatus == OrderStatus::PartiallyFilledCancelled; }},
      {"orderStatus", R"("Untriggered")", nullptr,
       [](const auto& o) { return o.orderStatus == OrderStatus::Untriggered; }},
      {"orderType", R"("Market")", nullptr,
       [](const auto& o) { return o.orderType == OrderType(OrderType::Kind::Market); }},
      {"timeInForce", R"("IOC")", nullptr, [](const auto& o) { return o.timeInForce == TimeInForce::IOC; }},
  };
  for (const auto& c : cases) {
    auto r = read_order(object_text(with(order_members(), c.key, c.value)));
    if (c.error) {
      EXPECT_EQ(error_of(r), c.error) << c.key << " = " << c.value;
    } else {
      // Stops the whole test on an unexpected error, because the check that follows needs a value
      // to look at.
      ASSERT_TRUE(r) << c.key << " = " << c.value << ": " << r.error().to_string();
      EXPECT_TRUE(c.check(r.value())) << c.key << " = " << c.value;
    }
  }

  // Unknown enumeration texts name the rejected text.
  for (const auto& [key, value] : {std::pair{"side", R"("Long")"}, {"orderStatus", R"("Open")"},
                                    {"timeInForce", R"("GTD")"}, {"orderType", R"("Stop")"}}) {
    // The raw value still has its JSON quotes, so the first and last characters are cut: "Long"
    // with quotes has 6 characters, and substr(1, 4) leaves Long. A result of 0 from rfind with
    // position 0 means the message starts with the expected text; whatever follows it is not
    // compared.
    const std::string e = error_of(read_order(object_text(with(order_members(), key, value))));
    EXPECT_EQ(e.rfind("unknown variant `" + std::string(value).substr(1, std::string(value).size() - 2) + "`", 0), 0u)
        << key << ": " << e;
  }
}

// Leaves out each of the 34 keys in turn and expects the error to name that key. Blank values such
// as the one of orderIv are accepted, but the key itself must be there.
TEST(BybitOrderRecords, EveryKeyIsRequired) {
  // Also the keys whose value may be blank.
  for (const auto& [key, value] : order_members())
    EXPECT_EQ(error_of(read_order(object_text(without(order_members(), key)))), "missing field `" + key + "`");

  // The first missing key in declaration order is named.
  EXPECT_EQ(error_of(read_order(object_text(without(without(order_members(), "updatedTime"), "symbol")))),
            "missing field `symbol`");
  // A key given twice, even with the same value.
  Members twice = order_members();
  // The repeat goes after the last member, so the error points at the second occurrence. The 34
  // members with their commas and the opening brace take 648 characters; a comma and the 9
  // characters of the quoted key bring the count to 658, the column at which the key ends.
  twice.push_back({"orderId", R"("o-1")"});
  EXPECT_EQ(read_order(object_text(twice)).error().to_string(), "duplicate field `orderId` at line 1 column 658");
  // Keys are exact: a differently cased key is skipped, so its field is missing.
  Members cased = without(order_members(), "orderLinkId");
  cased.push_back({"orderlinkid", R"("l-1")"});
  EXPECT_EQ(error_of(read_order(object_text(cased))), "missing field `orderLinkId`");
}

// A record may also come as a plain array, with values in declaration order. Both forms of the
// same data must give equal records.
TEST(BybitOrderRecords, ArrayForm) {
  const auto object = read_order(object_text(order_members()));
  ASSERT_TRUE(object) << object.error().to_string();
  const auto array = read_order(array_text(order_members()));
  ASSERT_TRUE(array) << array.error().to_string();
  EXPECT_EQ(array.value(), object.value());

  // The last value is the one removed because dropping an earlier one would shift the later values
  // onto the wrong fields, and a type error could come before the length error.
  EXPECT_EQ(error_of(read_order(array_text(without(order_members(), "updatedTime")))),
            "invalid length 33, expected struct GetOrderData with 34 elements");
  Members longer = order_members();
  longer.push_back({"extra", "1"});
  // With 34 values read the record is complete, so a 35th is reported as trailing text and not as
  // a wrong length.
  EXPECT_EQ(error_of(read_order(array_text(longer))), "trailing characters");
}

TEST(BybitOrderRecords, OrderPage) {
  using Page = lx_core::Result<GetOrderResult, lx_core::serde::JsonError>;
  // Builds a page around the given list text. `head` holds the members before the list and must
  // end with a comma; passing another one drops or changes those keys.
  auto page = [](const std::string& list, const char* head = R"("nextPageCursor":"","category":"spot",)") {
    return lx_core::serde::from_str<GetOrderResult>(std::string("{") + head + "\"list\":" + list + "}");
  };
  auto error = [](const Page& r) { return r ? std::string("<read>") : r.error().to_string(); };

  const Page empty = page("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->list.empty());

  // One entry is written as an object and the other as an array, so the two forms may be mixed
  // within one list.
  const Page two = page("[" + object_text(order_members()) + "," + array_text(order_members()) + "]");
  ASSERT_TRUE(two) << error(two);
  ASSERT_EQ(two->list.size(), 2u);
  EXPECT_EQ(two->list[0], two->list[1]);

  // These errors keep their position. The text is 29 characters long, and a missing field is
  // noticed only at the closing brace, in column 29.
  EXPECT_EQ(error(page("[]", R"("category":"spot",)")), "missing field `nextPageCursor` at line 1 column 29");
  // The members before the list value take 46 characters. A map is reported there, before its
  // brace is consumed, whereas null is reported after its 4 characters, in column 50. A list value
  // that is not an array fails the page; only a bad entry inside an array is skipped.
  EXPECT_EQ(error(page("{}")), "invalid type: map, expected a sequence at line 1 column 46");
  EXPECT_EQ(error(page("null")), "invalid type: null, expected a sequence at line 1 column 50");
  // An entry that does not read is skipped with a warning naming it; the others are kept.
  testing_support::LogCapture logs(lx_core::log::Level::Warn);
  const Page not_a_record = page(R"(["x"])");
  ASSERT_TRUE(not_a_record) << error(not_a_record);
  EXPECT_TRUE(not_a_record->list.empty());
  // The list counts what it dropped, so a caller can tell a page with unreadable entries from an
  // empty one.
  EXPECT_EQ(not_a_record->list.skipped, 1u);
  // Fails on reduceOnly but has a readable orderId of its own, so the warnings can be checked for
  // the id of the entry they are about.
  const std::string bad = object_text(with(with(order_members(), "reduceOnly", R"("no")"), "orderId", R"("bad-1")"));
  const Page one_bad = page("[" + object_text(order_members()) + "," + bad + "]");
  ASSERT_TRUE(one_bad) << error(one_bad);
  ASSERT_EQ(one_bad->list.size(), 1u);
  EXPECT_EQ(one_bad->list[0], two->list[0]);
  // The same bad entry inside a full reply: skipping also applies when the page is read through
  // Response::parse, and the reply as a whole still succeeds.
  const auto reply = Response<GetOrderResult>::parse(
      R"({"retCode":0,"retMsg":"OK","result":{"nextPageCursor":"","category":"spot","list":[)" + bad +
      R"(]},"retExtInfo":{},"time":1})");
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_TRUE(reply->result.list.empty());
  const auto warnings = logs.records();
  // One warning for each skipped entry, in the order read: the text "x", the bad order in the
  // page, then the bad order in the full reply. Pages read before the capture began do not count
  // here.
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_NE(warnings[0].message.find(R"(invalid type: string "x", expected struct GetOrderData)"), std::string::npos)
      << warnings[0].message;
  for (const std::size_t i : {1u, 2u}) {
    EXPECT_NE(warnings[i].message.find(R"(invalid type: string "no", expected a boolean)"), std::string::npos)
        << warnings[i].message;
    EXPECT_NE(warnings[i].message.find("bad-1"), std::string::npos) << warnings[i].message;  // names the entry
  }
}

TEST(BybitOrderRecords, SingleOrderAnswers) {
  auto create = Response<CreateOrderResult>::parse(load_reply("order_create_reply.json"));
  ASSERT_TRUE(create) << create.error().to_string();
  EXPECT_EQ(create->result, (CreateOrderResult{"1321003749386327552", "spot-test-postonly"}));

  const auto blank = lx_core::serde::from_str<CancelOrderResult>(R"({"orderId":"9","orderLinkId":""})");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank.value(), (CancelOrderResult{"9", ""}));
  EXPECT_EQ(lx_core::serde::from_str<ReplaceOrderResult>(R"({"orderId":"9"})").error().to_string(),
            "missing field `orderLinkId` at line 1 column 15");
  // The array form holds for these short answers too, and one value out of two is a length error,
  // while the object form names the missing field.
  EXPECT_EQ(lx_core::serde::from_str<ReplaceOrderResult>(R"(["9"])").error().message,
            "invalid length 1, expected struct ReplaceOrderResult with 2 elements");
  EXPECT_EQ(lx_core::serde::from_str<CreateOrderResult>(R"({"orderId":9,"orderLinkId":""})").error().message,
            "invalid type: integer `9`, expected a string");

  // Written in declaration order; as a JSON value the keys are sorted.
  EXPECT_EQ(lx_core::serde::to_json(CreateOrderResult{"A1", "L1"}), R"({"orderId":"A1","orderLinkId":"L1"})");
  EXPECT_EQ(boost::json::serialize(to_json_value(CancelOrderResult{"A1", ""})), R"({"orderId":"A1","orderLinkId":""})");
  // Equality of boost::json objects ignores key order, so this compares content only. The text
  // comparisons cover the order, and since orderId also sorts before orderLinkId, declaration
  // order and sorted order give the same text for these two keys.
  EXPECT_EQ(to_json_value(ReplaceOrderResult{"A1", "L1"}),
            boost::json::value(boost::json::object{{"orderId", "A1"}, {"orderLinkId", "L1"}}));
  EXPECT_EQ(lx_core::fmt::debug_string(CreateOrderResult{"A1", "q\""}),
            R"(CreateOrderResult { orderId: "A1", orderLinkId: "q\"" })");
}

// ---------------------------------------------------------------- conversions

OrderRequest order_request(ExtraParams extra = std::nullopt) {
  // Gives every field a value that can be recognised in the converted order. The price is set
  // although the order is a market order, because the create conversion is expected to pass it on.
  OrderRequest r;
  r.currency_pair = CurrencyPair("BTC", "USDT");
  r.side = OrderSide::Sell;
  r.order_type = OrderType(OrderType::Kind::Market);
  r.time_in_force = TimeInForce::IOC;
  r.quantity = 0.25;
  r.price = 27000.5;
  r.reduce_only = true;
  r.extra_params = std::move(extra);
  return r;
}

// Supplies the ids 1321 and cl-1 that the create tests look for. The first value is 7 and not the
// 0 of a successful reply, so a conversion that started to judge the code would be noticed.
Response<CreateOrderResult> create_reply() {
  // Code and message are not consulted by the conversions.
  return {7, "ignored", {"1321", "cl-1"}, {}, 1};
}

// The create answer holds nothing but two ids. The rest of the unified order comes from the
// request, the exchange comes from the argument, and the answer itself is kept in `orig`.
TEST(BybitOrderConversions, CreateTakesTheRequest) {
  const auto order = into_unified(create_reply(), order_request(), Exchange::BybitLinear);
  EXPECT_EQ(order.exchange_order_id.str(), "1321");
  EXPECT_EQ(order.client_order_id.str(), "cl-1");
  EXPECT_EQ(order.symbol, "BTC/USDT");
  EXPECT_EQ(order.price, 27000.5);  // also for a market order
  EXPECT_EQ(order.quantity, 0.25);
  EXPECT_EQ(order.side, OrderSide::Sell);
  EXPECT_EQ(order.order_type, OrderType(OrderType::Kind::Market));
  EXPECT_EQ(order.time_in_force, TimeInForce::IOC);
  EXPECT_EQ(order.reduce_only, true);
  EXPECT_EQ(order.exchange, Exchange::BybitLinear);
  EXPECT_EQ(order.orig, (CreateOrderResult{"1321", "cl-1"}));

  // Without a quote currency the slash goes too: the symbol is "BTC", not "BTC/".
  OrderRequest base_only = order_request();
  base_only.currency_pair = CurrencyPair("BTC", "");
  EXPECT_EQ(into_unified(create_reply(), base_only, Exchange::BybitSpot).symbol, "BTC");
}

// An option symbol is base, date, price and type joined by dashes, and the quote currency does not
// appear. A missing part leaves its dashes in place, so BTC with only a call type gives "BTC---C"
// and BTC with nothing gives "BTC---".
TEST(BybitOrderConversions, OptionSymbol) {
  const std::string dec29 = "1703808000000";  // 2023-12-29T00:00:00Z
  struct Case {
    Exchange exchange;
    ExtraParams extra;
    const char* symbol;
  };
  // The type is matched without regard to case, as c, call, p or put in full, so "calls" gives no
  // letter. The date must be a count of milliseconds: "29DEC23" is not a number and the 20-digit
  // value does not fit in 64 bits, so both leave the date empty. The price is copied as text
  // without being parsed, which is why "1,5" appears unchanged.
  const Case cases[] = {
      {Exchange::BybitOption,
       ParamMap{{"option_delivery_date", dec29}, {"option_price", "40000"}, {"option_type", "call"}},
       "BTC-29DEC23-40000-C"},
      {Exchange::BybitOption, ParamMap{{"option_type", "C"}}, "BTC---C"},
      {Exchange::BybitOption, ParamMap{{"option_type", "CALL"}}, "BTC---C"},
      {Exchange::BybitOption, ParamMap{{"option_type", "Put"}}, "BTC---P"},
      {Exchange::BybitOption, ParamMap{{"option_type", "p"}}, "BTC---P"},
      // The order exists already: a part that does not read stays empty.
      {Exchange::BybitOption, ParamMap{{"option_type", ""}}, "BTC---"},
      {Exchange::BybitOption, ParamMap{{"option_type", "calls"}}, "BTC---"},
      {Exchange::BybitOption, ParamMap{{"option_delivery_date", "29DEC23"}, {"option_type", "c"}}, "BTC---C"},
      {Exchange::BybitOption, ParamMap{{"option_delivery_date", "99999999999999999999"}}, "BTC---"},
      {Exchange::BybitOption, ParamMap{{"option_price", "1,5"}}, "BTC--1,5-"},
      {Exchange::BybitOption, std::nullopt, "BTC---"},
      {Exchange::BybitOption, ParamMap{}, "BTC---"},
      // Other markets ignore the option parameters.
      {Exchange::BybitLinear, ParamMap{{"option_delivery_date", dec29}, {"option_type", "call"}}, "BTC/USDT"},
  };
  for (const auto& c : cases) {
    const auto order = into_unified(create_reply(), order_request(c.extra), c.exchange);
    EXPECT_EQ(order.symbol, c.symbol) << c.symbol;
    EXPECT_EQ(order.exchange, c.exchange);
  }

  // The amend conversion builds the same symbol.
  ReplaceOrderRequest amend;
  amend.currency_pair = CurrencyPair("ETH", "USDC");
  amend.extra_params = ParamMap{{"option_delivery_date", dec29}, {"option_price", "2000"}, {"option_type", "put"}};
  const Response<ReplaceOrderResult> reply{0, "OK", {"9", "c9"}, {}, 1};
  EXPECT_EQ(into_unified(reply, amend, Exchange::BybitOption).symbol, "ETH-29DEC23-2000-P");
}

// An amend is filled from its request much like a create, while a cancel has no request to draw on
// and carries only the ids, the exchange and the original answer.
TEST(BybitOrderConversions, AmendAndCancel) {
  ReplaceOrderRequest amend;
  amend.currency_pair = CurrencyPair("BTC", "USDT");
  amend.side = OrderSide::Sell;
  amend.quantity = 2.0;
  amend.order_id = OrderId(lx_core::domain::exchanges::entities::ExchangeOrderId("9"));
  amend.price = 31000.0;
  amend.reduce_only = true;
  amend.order_type = OrderType(OrderType::Kind::Limit);
  amend.time_in_force = TimeInForce::FOK;
  const Response<ReplaceOrderResult> replaced{0, "OK", {"9", "c9"}, {}, 1};
  const auto a = into_unified(replaced, amend, Exchange::BybitLinear);
  EXPECT_EQ(a.exchange_order_id.str(), "9");
  EXPECT_EQ(a.client_order_id.str(), "c9");
  EXPECT_EQ(a.symbol, "BTC/USDT");
  EXPECT_EQ(a.side, OrderSide::Sell);
  EXPECT_EQ(a.quantity, 2.0);
  EXPECT_EQ(a.price, 31000.0);
  EXPECT_EQ(a.reduce_only, true);
  // Order type and time in force stay absent although the request sets Limit and FOK; the amend
  // conversion does not pass them on.
  EXPECT_EQ(a.order_type, std::nullopt);
  EXPECT_EQ(a.time_in_force, std::nullopt);
  EXPECT_EQ(a.orig, replaced.result);

  const Response<CancelOrderResult> cancelled{0, "OK", {"7", ""}, {}, 1};
  // Comparing with a default order that has just three fields set also covers the fields a cancel
  // must leave alone. The blank orderLinkId has to give the same client id as a default order.
  UnifiedOrder<CancelOrderResult> expected;
  expected.exchange_order_id = lx_core::domain::exchanges::entities::ExchangeOrderId("7");
  expected.exchange = Exchange::BybitInverse;
  expected.orig = cancelled.result;
  EXPECT_EQ(cancel_into_unified(cancelled, Exchange::BybitInverse), expected);
}

// The open-orders page converts through the unified conversion interface.
static_assert(lx_core::domain::exchanges::entities::Unified<GetOrderResult, std::vector<UnifiedOrder<GetOrderData>>>);

TEST(BybitOrderConversions, OpenOrders) {
  auto reply = Response<GetOrderResult>::parse(load_reply("open_orders_reply.json"));
  ASSERT_TRUE(reply) << reply.error().to_string();
  // A copy that can be edited. The blocks below copy it again for each case, so a changed category
  // or entry does not reach the next one.
  GetOrderResult page = reply->result;
  // Same data as the first entry apart from the id and a Market type, so the converted list can be
  // checked for order and for a type taken from each entry.
  GetOrderData third = page.list[0];
  third.orderId = "3";
  third.orderType = OrderType(OrderType::Kind::Market);
  page.list.push_back(third);

  auto orders = into_unified(page);
  ASSERT_TRUE(orders) << orders.error().to_string();
  ASSERT_EQ(orders->size(), 3u);
  const auto& second = (*orders)[1];
  EXPECT_EQ(second.exchange_order_id.str(), "1b4c0f4e-9a3e-4b7e-8a2a-6a1c55e0b1a2");
  EXPECT_EQ(second.client_order_id.str(), "");
  // Listed orders have no currency pair to build from, so the symbol is Bybit's own text without a
  // slash, unlike the "BTC/USDT" form of a created order.
  EXPECT_EQ(second.symbol, "ETHUSDT");
  EXPECT_EQ(second.price, 1750.5);
  EXPECT_EQ(second.quantity, 2.0);
  EXPECT_EQ(second.side, OrderSide::Sell);
  EXPECT_EQ(second.order_type, OrderType(OrderType::Kind::Limit));
  EXPECT_EQ(second.time_in_force, TimeInForce::PostOnly);
  EXPECT_EQ(second.reduce_only, true);
  EXPECT_EQ((*orders)[2].exchange_order_id.str(), "3");
  EXPECT_EQ((*orders)[2].order_type, OrderType(OrderType::Kind::Market));
  for (std::size_t i = 0; i < orders->size(); ++i) {
    EXPECT_EQ((*orders)[i].exchange, Exchange::BybitLinear);
    EXPECT_EQ((*orders)[i].orig, page.list[i]);  // its own entry, not the whole page
  }

  struct Case {
    const char* category;
    std::optional<Exchange> exchange;
  };
  // The category of the page decides the exchange for its orders. It is matched exactly: "Linear"
  // fails because of its capital and "spot-margin" because more than the prefix has to match.
  const Case categories[] = {{"spot", Exchange::BybitSpot},
                             {"linear", Exchange::BybitLinear},
                             {"option", Exchange::BybitOption},
                             {"inverse", Exchange::BybitInverse},
                             {"Linear", std::nullopt},
                             {"spot-margin", std::nullopt},
                             {"", std::nullopt}};
  for (const auto& c : categories) {
    GetOrderResult p = page;
    p.category = c.category;
    const auto r = into_unified(p);
    if (c.exchange) {
      ASSERT_TRUE(r) << c.category;
      EXPECT_EQ(r->front().exchange, *c.exchange) << c.category;
    } else {
      ASSERT_FALSE(r) << c.category;
      EXPECT_EQ(r.error().to_string(), "Unknown category: \"" + std::string(c.category) + "\"");
    }
  }

  // The take-profit and stop-loss attached to an order; "" and "0" attach none.
  struct Attached {
    std::optional<double> take_profit, stop_loss;
    std::optional<double> listed_take_profit, listed_stop_loss;
  };
  // The two prices are judged separately: 0.0 with 1400.5 lists no take-profit but keeps the
  // stop-loss. The zero is dropped only in the listed order, so the check goes through
  // collect_open_orders.
  for (const auto& c : {Attached{2500.0, 1500.0, 2500.0, 1500.0}, Attached{std::nullopt, 0.0, std::nullopt, std::nullopt},
                        Attached{0.0, 1400.5, std::nullopt, 1400.5}}) {
    GetOrderResult p = page;
    p.list[0].takeProfit = c.take_profit;
    p.list[0].stopLoss = c.stop_loss;
    const auto listed = lx_core::domain::exchanges::entities::collect_open_orders(into_unified(p).value());
    EXPECT_EQ(listed[0].take_profit, c.listed_take_profit);
    EXPECT_EQ(listed[0].stop_loss, c.listed_stop_loss);
  }

  // The closing orders the exchange makes when a take-profit or stop-loss
  // fires are told apart by their kind; a stop order keeps its order type.
  struct Closing {
    const char* stop_order_type;
    OrderType::Kind order_type;
    std::uint64_t trigger_direction;
    OrderType reported;
  };
  // Take-profit kinds, partial or not, map by order type: Market to TakeProfitMarket and Limit to
  // TakeProfit. Stop-loss kinds also carry the trigger price of 1700 and a direction, where 1 is
  // up and 2 is down. With 0 the direction follows from the side, and the edited entry is a sell,
  // hence Down. "Stop" and blank keep the plain order type even when a trigger is set.
  const Closing closings[] = {
      {"PartialTakeProfit", OrderType::Kind::Market, 1, OrderType::Kind::TakeProfitMarket},
      {"TakeProfit", OrderType::Kind::Limit, 1, OrderType::Kind::TakeProfit},
      {"PartialStopLoss", OrderType::Kind::Market, 2, OrderType::stop_market(Direction::Down, 1700.0)},
      {"StopLoss", OrderType::Kind::Limit, 1, OrderType::stop_limit(Direction::Up, 1700.0)},
      {"StopLoss", OrderType::Kind::Market, 0, OrderType::stop_market(Direction::Down, 1700.0)},  // a sell's
      {"Stop", OrderType::Kind::Market, 2, OrderType::Kind::Market},
      {"", OrderType::Kind::Limit, 0, OrderType::Kind::Limit},
  };
  for (const auto& c : closings) {
    GetOrderResult p = page;
    p.list[1].stopOrderType = c.stop_order_type;
    p.list[1].orderType = c.order_type;
    p.list[1].triggerPrice = 1700.0;
    p.list[1].triggerDirection = c.trigger_direction;
    EXPECT_EQ((*into_unified(p))[1].order_type, c.reported) << c.stop_order_type;
  }

  // The category is judged before any entry, and shown quoted.
  const auto odd = into_unified(GetOrderResult{"", "li\"n\\e\n", {}});
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().to_string(), R"(Unknown category: "li\"n\\e\n")");
  // A known category without orders is a success with an empty result, not an error.
  const auto none = into_unified(GetOrderResult{"", "option", {}});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace lx_exchanges::bybit::models
