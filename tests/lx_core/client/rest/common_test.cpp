/*
 * Pins down the exact text the REST layer produces: JSON bodies, method names, the debug form of a
 * response and request identifiers, along with the header checks of the request builder.
 * OrderParams and its Describe specialisation are a record made for these tests, which write_json
 * turns into an object. Whole strings are compared in most places, so a changed key order, number
 * form or escape shows as a failure. The tests share no state and need no network.
 */
#include "lx_core/client/rest/common.hpp"

#include <gtest/gtest.h>

#include <map>
#include <unordered_map>

#include "lx_core/client/rest/json_body.hpp"
#include "lx_core/client/rest/request_builder.hpp"
#include "lx_core/client/rest/request_id.hpp"

namespace {
struct OrderParams {
  std::string symbol;
  double qty = 0;
  std::optional<std::string> link;
};
}  // namespace

// The specialisation has to stand outside lx_core::client::rest, which does not enclose
// lx_core::serde, and before write_json is first used with OrderParams. key() replaces the written
// name, so qty becomes orderQty, and skip_if_none() drops the member where a bare optional would
// be written as null.
template <>
struct lx_core::serde::Describe<OrderParams> {
  static constexpr std::string_view name = "OrderParams";
  static constexpr auto fields = std::make_tuple(field<&OrderParams::symbol>("symbol"),
                                                 field<&OrderParams::qty>("qty").key("orderQty"),
                                                 field<&OrderParams::link>("link").key("orderLinkId").skip_if_none());
};

namespace lx_core::client::rest {
namespace {

TEST(JsonBody, DeclaredRecordsAreWrittenFromTheirDeclaration) {
  EXPECT_EQ(*write_json(OrderParams{"BTCUSDT", 0.5, std::nullopt}), R"({"symbol":"BTCUSDT","orderQty":0.5})");
  // The whole number 1 comes out as 1.0 because qty is a double.
  std::vector<OrderParams> batch{{"A", 1, "x"}};
  EXPECT_EQ(*write_json(batch), R"([{"symbol":"A","orderQty":1.0,"orderLinkId":"x"}])");
}

TEST(HTTPMethod, TextForms) {
  const std::pair<HTTPMethod, const char*> cases[] = {{HTTPMethod::GET, "GET"},       {HTTPMethod::POST, "POST"},
                                                      {HTTPMethod::PUT, "PUT"},       {HTTPMethod::DELETE, "DELETE"},
                                                      {HTTPMethod::PATCH, "PATCH"}};
  for (const auto& [m, text] : cases) EXPECT_EQ(to_string(m), text);
}

TEST(RestResponse, DebugCutsLongContentByCharacters) {
  // Two bytes per character make a cut by bytes visible: 1500 bytes would keep 750 of them, while
  // 1500 characters take 3000 bytes.
  const std::string two_byte = "\xc3\xa9";  // é
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string content;
    std::string shown;
  };
  const Case cases[] = {
      {std::string(1500, 'a'), std::string(1500, 'a')},
      {std::string(1501, 'a'), std::string(1500, 'a')},
      {repeat(two_byte, 2000), repeat(two_byte, 1500)},  // 4000 bytes: first 1500 characters
      {repeat(two_byte, 800), repeat(two_byte, 800)},    // 1600 bytes, 800 characters: whole
      // A page's line breaks are written out, so the record printing it is one line.
      {"<html>\r\n<body>502 Bad Gateway</body>\n</html>\n",
       "<html>\\r\\n<body>502 Bad Gateway</body>\\n</html>\\n"},
  };
  for (const auto& c : cases) {
    RestResponse r{200, c.content, {}};
    EXPECT_EQ(r.debug(), "status: 200, content: " + c.shown + ", header: {}");
  }

  RestResponse r{429, "", {}};
  r.header.append("Retry-After", "5");
  r.header.append("X-Note", "say \"hi\"\x01");
  // Names come out in lower case, and a control byte in a value is written as the four characters
  // \x01. Lookup by name ignores case.
  EXPECT_EQ(r.debug(), "status: 429, content: , header: {\"retry-after\": \"5\", \"x-note\": \"say \\\"hi\\\"\\x01\"}");
  EXPECT_EQ(r.header.get("RETRY-AFTER"), "5");
}

TEST(RequestBuilder, RefusesHeadersThatCouldSplitARequest) {
  // The explicit length 3 keeps the NUL in the value; made from the bare literal, the string would
  // end after the a and be accepted.
  const std::pair<std::string, std::string> refused[] = {
      {"X-Sign", "abc\r\nX-Evil: 1"}, {"X-Sign", std::string("a\0b", 3)}, {"X-Sign", "a\nb"},
      {"Bad Name", "v"},              {"", "v"},                           {"X:Y", "v"},
  };
  for (const auto& [name, value] : refused) {
    RequestBuilder b(HTTPMethod::GET);
    // The error is sticky: X-After is valid but follows the refused header and is not added, which
    // leaves X-Ok as the one header.
    b.header("X-Ok", "1").header(name, value).header("X-After", "2");
    ASSERT_TRUE(b.has_error()) << name;
    EXPECT_EQ(b.headers().size(), 1u);
    // The description never carries the value (it may hold a key or signature).
    EXPECT_EQ(b.error()->find("abc"), std::string::npos);
  }
  RequestBuilder ok(HTTPMethod::POST);
  ok.header("X-BAPI-SIGN", "0af3\tx").header("Referer", "");
  EXPECT_FALSE(ok.has_error());
  EXPECT_EQ(ok.headers().size(), 2u);
}

TEST(RequestId, IsVersion4InHyphenatedLowerCase) {
  const auto a = new_request_id();
  const auto b = new_request_id();
  EXPECT_NE(a, b);
  const std::string text = to_string(a);
  // 36 is 32 hex digits and four hyphens. Index 14 opens the third group, after 8 + 1 + 4 + 1
  // characters, where a UUID keeps its version.
  ASSERT_EQ(text.size(), 36u);
  EXPECT_EQ(text[8], '-');
  EXPECT_EQ(text[14], '4');
  for (char c : text) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-') << text;
}

TEST(JsonBody, WritesCompactDeterministicText) {
  // std::map sorts by byte, so A (0x41) comes before b and symbol. The slash is written without an
  // escape.
  std::map<std::string, std::string> ordered{{"symbol", "BTC/USDT"}, {"b", "q\"u\\o\n"}, {"A", "é"}};
  EXPECT_EQ(*write_json(ordered), R"({"A":"é","b":"q\"u\\o\n","symbol":"BTC/USDT"})");

  // The type of the value decides the number form: the double 1.0 keeps its fraction, the integer
  // -3 has none.
  std::map<std::string, boost::json::value> mixed{
      {"qty", 1.0}, {"price", 0.1}, {"tiny", 1e-7}, {"n", -3}, {"ok", true}, {"none", nullptr}, {"ctl", "\x01"}};
  EXPECT_EQ(*write_json(mixed), R"({"ctl":"\u0001","n":-3,"none":null,"ok":true,"price":0.1,"qty":1.0,"tiny":1e-7})");

  EXPECT_EQ(*write_json(std::map<std::string, std::string>{}), "{}");
  EXPECT_EQ(*write_json(std::optional<std::map<std::string, std::string>>{}), "null");
  EXPECT_EQ(*write_json(NoParams{}), "null");
  std::vector<std::map<std::string, std::string>> batch{{{"id", "1"}}, {{"id", "2"}}, {}};
  EXPECT_EQ(*write_json(batch), R"([{"id":"1"},{"id":"2"},{}])");

  // An unordered map writes in its own order, and a copy in the same order.
  std::unordered_map<std::string, std::string> hashed{{"x", "1"}, {"y", "2"}, {"z", "3"}, {"w", "4"}};
  auto copy = hashed;
  EXPECT_EQ(*write_json(hashed), *write_json(copy));

  // Text that is not UTF-8 cannot be written.
  auto bad = write_json(std::map<std::string, std::string>{{"k", "\xff"}});
  // 0xff occurs in no UTF-8 sequence. The failure comes back as an error value, so a caller has to
  // check before dereferencing the result.
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "invalid UTF-8 in a string");
}

}  // namespace
}  // namespace lx_core::client::rest
