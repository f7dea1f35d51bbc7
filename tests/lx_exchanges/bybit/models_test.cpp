/*
 * Checks the envelope that wraps Bybit replies: code, message, payload, extra info and time. A
 * two-string payload record is described to the serde layer first, and Response is then parsed
 * over it from object and array texts. Most failures are compared by full message including line
 * and column, so a change in where the reader notices a problem breaks these tests too. The last
 * test swaps the typed payload for raw JSON.
 */
#include "lx_exchanges/bybit/models.hpp"

#include <gtest/gtest.h>

#include "lx_exchanges/bybit/models/fixtures.hpp"

namespace lx_exchanges::bybit::models {
namespace {

// A small payload record standing in for the endpoint records.
struct OrderIds {
  std::string orderId;
  std::string orderLinkId;
  // Needed so that whole Response values can be compared with kExpected in one step.
  friend bool operator==(const OrderIds&, const OrderIds&) = default;
};

}  // namespace
}  // namespace lx_exchanges::bybit::models

// The specialization must be visible before Response<OrderIds> is first used, and it cannot be
// declared inside the models namespace. That is why the namespaces are closed above and reopened
// below.
template <>
struct lx_core::serde::Describe<lx_exchanges::bybit::models::OrderIds> {
  using T = lx_exchanges::bybit::models::OrderIds;
  // This text appears in error messages, as in "expected struct OrderIds".
  static constexpr std::string_view name = "OrderIds";
  // Gives the JSON keys and also their order, which the array form depends on: the first element
  // fills orderId, the second orderLinkId.
  static constexpr auto fields = std::make_tuple(field<&T::orderId>("orderId"), field<&T::orderLinkId>("orderLinkId"));
};

namespace lx_exchanges::bybit::models {
namespace {

using lx_exchanges::bybit::models::testing::load_reply;

// Returns a marker when the text is accepted, so a text that should have failed shows up as a
// plain mismatch and the absent error is not touched.
std::string parse_error(std::string_view text) {
  auto r = Response<OrderIds>::parse(text);
  return r ? std::string("<read>") : r.error().to_string();
}

// Members in envelope order: code, message, payload, extra info, time. The array variant below
// uses the same order.
const Response<OrderIds> kExpected{0, "OK", {"1321003749386327552", "spot-test-postonly"}, {}, 1672211918471};

TEST(BybitResponse, ReadsTheEnvelopeInAnyKeyOrder) {
  auto r = Response<OrderIds>::parse(load_reply("order_create_reply.json"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r.value(), kExpected);

  const char* variants[] = {
      R"({"time":1672211918471,"retExtInfo":{},"result":{"orderLinkId":"spot-test-postonly","orderId":"1321003749386327552"},"retMsg":"OK","retCode":0})",
      // Unknown keys are skipped whatever they hold, however deep.
      R"({"retCode":0,"extra":[1,{"a":null}],"retMsg":"OK","result":{"orderId":"1321003749386327552","orderLinkId":"spot-test-postonly","x":1},"retExtInfo":{},"time":1672211918471,"z":"y"})",
      // An escape that decodes to a known key is that key.
      "\t\r\n {\"ret\\u0043ode\":0,\"retMsg\":\"OK\",\"result\":{\"orderId\":\"1321003749386327552\",\"orderLinkId\":\"spot-test-postonly\"},\"retExtInfo\":{},\"time\":1672211918471} \n",
      // The array form takes the members in order.
      R"([0,"OK",["1321003749386327552","spot-test-postonly"],{},1672211918471])",
  };
  for (const char* text : variants) {
    auto v = Response<OrderIds>::parse(text);
    ASSERT_TRUE(v) << text << ": " << v.error().to_string();
    EXPECT_EQ(v.value(), kExpected) << text;
  }

  // Nests an unknown value 300 levels deep. Skipped values are not held to the recursion limit
  // that stops 200 levels inside retExtInfo further down.
  std::string deep = R"({"retCode":0,"retMsg":"OK","result":{"orderId":"a","orderLinkId":"b"},"retExtInfo":{},"time":1,"skip":)";
  deep += std::string(300, '[') + std::string(300, ']') + "}";
  EXPECT_TRUE(Response<OrderIds>::parse(deep));
}

TEST(BybitResponse, MemberValues) {
  // A non-zero code is no business of the reader.
  auto failed = Response<OrderIds>::parse(
      R"({"retCode":110001,"retMsg":"order not exists","result":{"orderId":"","orderLinkId":""},"retExtInfo":{"a":1,"a":[true]},"time":0})");
  ASSERT_TRUE(failed);
  // Parsing succeeds although the exchange reported a failure, so a caller has to look at retCode
  // itself before using the result.
  EXPECT_EQ(failed->retCode, 110001);
  ASSERT_EQ(failed->retExtInfo.size(), 1u);
  EXPECT_EQ(failed->retExtInfo.at("a"), boost::json::value(boost::json::array{true}));  // the later value holds

  // Everything except code and time, ending in a comma so that each tail completes the object. It
  // is 74 characters long, which is the offset behind the columns expected below.
  const std::string head = R"({"retMsg":"OK","result":{"orderId":"a","orderLinkId":"b"},"retExtInfo":{},)";
  EXPECT_EQ(Response<OrderIds>::parse(head + R"("retCode":2147483647,"time":18446744073709551615})")->retCode,
            2147483647);
  EXPECT_EQ(Response<OrderIds>::parse(head + R"("retCode":-2147483648,"time":0})")->retCode, -2147483648LL);

  struct Case {
    std::string tail;
    const char* error;
  };
  // For a bad value the column is that of its last character: the 74 of head, 10 for the key and
  // colon and 3 for "0" make 87. A duplicate is noticed at the end of the second key, a missing
  // field at the closing brace. 1e3 is refused although it is a whole number, because its notation
  // makes it floating point.
  const Case cases[] = {
      {R"("retCode":"0","time":1})", "invalid type: string \"0\", expected i32 at line 1 column 87"},
      {R"("retCode":2147483648,"time":1})", "invalid value: integer `2147483648`, expected i32 at line 1 column 94"},
      {R"("retCode":0.0,"time":1})", "invalid type: floating point `0.0`, expected i32 at line 1 column 87"},
      {R"("retCode":0,"time":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 96"},
      {R"("retCode":0,"time":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 95"},
      {R"("retCode":0,"time":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 96"},
      {R"("retCode":0,"time":1e3})", "invalid type: floating point `1000.0`, expected u64 at line 1 column 96"},
      {R"("retCode":0,"retCode":0,"time":1})", "duplicate field `retCode` at line 1 column 95"},
      {R"("RetCode":0,"time":1})", "missing field `retCode` at line 1 column 95"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(head + c.tail), c.error) << c.tail;

  EXPECT_EQ(parse_error(R"({"retCode":0,"retMsg":"OK","result":{"orderId":"a","orderLinkId":"b"},"retExtInfo":null,"time":1})"),
            "invalid type: null, expected a map at line 1 column 87");
  EXPECT_EQ(parse_error(R"({"retCode":0,"retMsg":null,"result":{"orderId":"a","orderLinkId":"b"},"retExtInfo":{},"time":1})"),
            "invalid type: null, expected a string at line 1 column 26");
  // The payload's own reader judges "result".
  EXPECT_EQ(parse_error(R"({"retCode":0,"retMsg":"OK","result":null,"retExtInfo":{},"time":1})"),
            "invalid type: null, expected struct OrderIds at line 1 column 40");
  // Column 51 is the brace closing the payload, the first point at which the missing key is
  // certain.
  EXPECT_EQ(parse_error(R"({"retCode":0,"retMsg":"OK","result":{"orderId":"a"},"retExtInfo":{},"time":1})"),
            "missing field `orderLinkId` at line 1 column 51");
}

TEST(BybitResponse, MissingMembersAndShape) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"retCode":0,"retMsg":"OK","result":{"orderId":"a","orderLinkId":"b"},"retExtInfo":{}})",
       "missing field `time` at line 1 column 86"},
      {R"({"retCode":0,"result":{"orderId":"a","orderLinkId":"b"},"retExtInfo":{}})",
       "missing field `retMsg` at line 1 column 72"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"null", "invalid type: null, expected struct Response at line 1 column 4"},
      {R"({"retCode":0,"retMsg":"OK")", "EOF while parsing an object at line 1 column 26"},
      {R"([0,"OK"])", "invalid length 2, expected struct Response with 5 elements at line 1 column 8"},
      {R"([0,"OK",{"orderId":"a","orderLinkId":"b"},{},1,2])", "trailing characters at line 1 column 48"},
      {R"({"retCode":0,"retMsg":"OK","result":{"orderId":"a","orderLinkId":"b"},"retExtInfo":{},"time":1} {})",
       "trailing characters at line 1 column 97"},
      {R"({"retCode":0,"retMsg":"OK",})", "trailing comma at line 1 column 28"},
      {R"({"retCode" 0})", "expected `:` at line 1 column 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;

  // Nesting that is read (not skipped) stops at the recursion limit.
  std::string deep = R"({"retCode":0,"retMsg":"OK","result":{"orderId":"a","orderLinkId":"b"},"retExtInfo":{"k":)";
  // Extra info is kept as JSON and has to be built, so its depth is limited. The test searches for
  // the phrase alone and leaves the position open.
  deep += std::string(200, '[') + std::string(200, ']') + R"(},"time":1})";
  EXPECT_NE(parse_error(deep).find("recursion limit exceeded"), std::string::npos) << parse_error(deep);
}

TEST(BybitResponse, RawResultKeepsAnyPayload) {
  auto r = RawResponse::parse(R"({"retCode":0,"retMsg":"OK","result":{"list":[]},"retExtInfo":{},"time":5})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result, boost::json::value(boost::json::object{{"list", boost::json::array{}}}));
  // Copies the response to check that the JSON payload is copied along and still compares equal.
  const RawResponse copy = r.value();
  EXPECT_EQ(copy, r.value());
}

}  // namespace
}  // namespace lx_exchanges::bybit::models
