// OKX-wide pieces: hosts and cache keys, the checks of outside text, request
// signing and the error table.

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "lx_core/client/rest/common.hpp"
#include "lx_exchanges/okx/error.hpp"
#include "lx_exchanges/okx/headers_builder.hpp"
#include "lx_exchanges/okx/mod.hpp"
#include "lx_exchanges/testing/env_guard.hpp"

namespace lx_exchanges::okx {
namespace {

using headers_builder::ExtraHeaders;
using headers_builder::HTTPMethod;
using headers_builder::RequestBuilder;
using Header = RequestBuilder::Header;
using Headers = std::vector<Header>;
using Params = std::map<std::string, std::string>;
using error::ExchangeErrorKind;

// ---- hosts, keys and outside text -----------------------------------------------

TEST(OkxMod, HostsCacheKeysAndFamilies) {
  // With the variable unset the built-in hosts apply. A value left over in the developer's shell
  // would replace them and fail the host checks below.
  test::EnvGuard env("ORVANE_OKX_REST_URL", std::nullopt);
  EXPECT_EQ(base_url(Environment::Mainnet).value(), "aws.okx.com");
  EXPECT_EQ(base_url(Environment::Demo).value(), "www.okx.com");
  // The result has to hold an error before the next line may read it, so this check ends the test
  // on failure.
  ASSERT_FALSE(base_url(Environment::Testnet));
  EXPECT_EQ(base_url(Environment::Testnet).error().to_string(), "Testnet is not supported on OKX");

  // The key joins the market name, "-rest_", the host, an underscore and the entry's name:
  // "okx-spot" with "aws.okx.com" and "symbol_info" gives the text below.
  EXPECT_EQ(get_cache_key(API::Spot, Environment::Mainnet, "symbol_info").value(),
            "okx-spot-rest_aws.okx.com_symbol_info");
  // The host is part of the key, so the demo and mainnet lists can share one cache without one
  // being read as the other.
  EXPECT_EQ(get_cache_key(API::Spot, Environment::Demo, "symbol_info").value(), "okx-spot-rest_www.okx.com_symbol_info");
  // Markets of other families never share a key with spot.
  EXPECT_NE(get_cache_key(API::LinearContract, Environment::Mainnet, "symbol_info").value(),
            get_cache_key(API::Spot, Environment::Mainnet, "symbol_info").value());
  // Testnet has no host, and without a host there is no key either.
  EXPECT_FALSE(get_cache_key(API::Spot, Environment::Testnet, "symbol_info"));
  EXPECT_EQ(to_string(API::Spot), "okx-spot");
  EXPECT_EQ(to_string(API::InverseContract), "okx-inverse_contract");

  // The variable is read again on each call: the mainnet key built above held aws.okx.com, and now
  // it holds the override. The override goes into the key whole, scheme and port included, so a
  // list fetched from a local server stays apart from the real one.
  test::EnvGuard over("ORVANE_OKX_REST_URL", "http://127.0.0.1:9");
  EXPECT_EQ(get_cache_key(API::Spot, Environment::Mainnet, "symbol_info").value(),
            "okx-spot-rest_http://127.0.0.1:9_symbol_info");
}

TEST(OkxMod, ClientOrderIdsAndQueryText) {
  // The lengths are 1, 6 and 32. The last one sits exactly on the upper limit.
  const std::string_view accepted[] = {"a", "AbC123", std::string_view("abcdefghijABCDEFGHIJ0123456789xy")};
  for (const auto id : accepted) EXPECT_TRUE(validate_client_order_id(id)) << id;
  // The second text is the longest accepted one plus a letter, 33 in all. The last ends in the two
  // UTF-8 bytes of an accented letter, so a letter outside ASCII does not count as alphanumeric.
  const std::string_view refused[] = {"", "abcdefghijABCDEFGHIJ0123456789xyz", "abc-1", "a_b", "a b", "caf\xc3\xa9"};
  for (const auto id : refused) {
    auto r = validate_client_order_id(id);
    // Stops at the first text wrongly accepted, since the line after it reads the error.
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().to_string(),
              "ClientOrderId can only exists a combination of case-sensitive alphanumerics, all numbers, or all "
              "letters of up to 32 characters.");
  }

  // Hyphens and commas must pass: instrument names carry the first and currency lists the second.
  EXPECT_TRUE(check_query_text("instId", "BTC-USDT"));
  EXPECT_TRUE(check_query_text("ccy", "BTC,ETH"));
  // Each text holds a character that would change the query rather than sit inside a value: an
  // ampersand starts another parameter, a hash sign ends the query, a percent sign opens an
  // escape. Tabs and line feeds are refused as well.
  for (const std::string_view bad : {"a&b=c", "a=b", "1+1", "x#y", "50%", "a?b", "tab\there", "nl\n"}) {
    auto r = check_query_text("ccy", bad);
    ASSERT_FALSE(r) << bad;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It pins the parameter's name and leaves the wording after the opening quote free.
    EXPECT_EQ(r.error().to_string().rfind("Invalid ccy value: \"", 0), 0u) << r.error().to_string();
  }
}

// ---- signing ------------------------------------------------------------------------

// Prehash texts follow the REST authentication section of OKX's API
// documentation (timestamp 2020-12-08T09:08:57.715Z); the signatures were
// computed with Python: base64.b64encode(hmac.new(SECRET, prehash, sha256).digest()).
constexpr const char* kKey = "test-okx-key-0001";
constexpr const char* kSecret = "22B7CE1E70DE94C6F83595AA61FEAF2B";
constexpr const char* kPassphrase = "pass-phrase";
// Milliseconds since the Unix epoch. The time is part of the signed text, so the signatures below
// hold only while this value stands still.
std::uint64_t doc_clock() { return 1607418537715ull; }

// The last argument replaces the real clock. The environment given here is the client's, which a
// request may override through its extras.
HeadersBuilderOkx signer(Environment env = Environment::Mainnet) {
  return {API::Spot, kKey, kSecret, kPassphrase, env, &doc_clock};
}

// The whole list is compared as a vector, so an added, missing or reordered header fails a test
// just as a wrong value does. Only the signature and the simulated-trading flag vary between
// callers.
Headers okx_headers(const char* signature, const char* simulated = "0") {
  return {{"OK-ACCESS-KEY", kKey},
          {"OK-ACCESS-SIGN", signature},
          {"OK-ACCESS-TIMESTAMP", "2020-12-08T09:08:57.715Z"},
          {"OK-ACCESS-PASSPHRASE", kPassphrase},
          {"x-simulated-trading", simulated},
          {"Content-Type", "application/json"}};
}

// The default for P serves calls that leave out the parameters, where nothing can be deduced.
// Callers that pass some must wrap them in std::optional themselves, because deduction does not
// look through the conversion from a plain map.
template <class P = Params>
RequestBuilder sign(const HeadersBuilderOkx& hb, HTTPMethod method, const char* url, std::optional<P> params = {},
                    std::optional<ExtraHeaders> extra = {}) {
  // The view does not own its text, so the URL must outlive the call; the string literals used
  // here do. A malformed URL throws in the view's constructor.
  return hb.add_headers(RequestBuilder(method), boost::urls::url_view(url), method, std::move(params),
                        std::move(extra));
}

TEST(HeadersBuilderOkx, SignsTheBytesSent) {
  const auto hb = signer();
  const auto mainnet = headers_builder::environment_extra(Environment::Mainnet);
  // The request is built and signed while the table is being filled, so the loop further down only
  // compares results.
  struct Case {
    const char* name;
    RequestBuilder built;
    const char* signature;
  };
  // A GET is signed over its path and query, a POST over its path and JSON body. The array case
  // shows that a batch is signed as one body. Changing any parameter here means computing its
  // signature anew.
  const Case cases[] = {
      {"GET with query", sign(hb, HTTPMethod::GET, "https://aws.okx.com/api/v5/account/balance?ccy=BTC",
                              std::optional(Params{{"ccy", "BTC"}}), mainnet),
       "HiZhvSfMtWJA3uUIVXV3a/bSXNPCWvYFXoGCVS8V4zY="},
      {"GET without query", sign(hb, HTTPMethod::GET, "https://aws.okx.com/api/v5/account/balance",
                                 std::optional(Params{}), mainnet),
       "AkD5YszBhggtIyjDlmTy/9PpNVntel+1Lff8wh0qpQw="},
      {"POST object", sign(hb, HTTPMethod::POST, "https://aws.okx.com/api/v5/trade/order",
                           std::optional(Params{{"instId", "BTC-USDT"}, {"lever", "5"}, {"mgnMode", "isolated"}}),
                           mainnet),
       "B1CIgFITj5o4lMDG+Uz5juzEGMCIDXO9bxM4MBgQ62g="},
      {"POST array", sign(hb, HTTPMethod::POST, "https://aws.okx.com/api/v5/trade/cancel-batch-orders",
                          std::optional(std::vector<Params>{{{"instId", "BTC-USDT"}, {"ordId", "1"}},
                                                            {{"clOrdId", "b2"}, {"instId", "BTC-USDT"}}}),
                          mainnet),
       "YBCmj96628E/vIHSRkgbd2bXLfPB9jKSnyR8eIcZzQw="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The streamed error is evaluated only when the check fails, which is the one case where there
    // is an error to dereference.
    ASSERT_FALSE(c.built.has_error()) << *c.built.error();
    EXPECT_EQ(c.built.headers(), okx_headers(c.signature));
  }
  // A plain "T" stands where the timestamp goes, which makes the layout visible: time, method,
  // then path with query. Scheme and host drop out, and a GET without a body adds nothing after
  // the query.
  EXPECT_EQ(hb.prehash("T", boost::urls::url_view("https://h/api/v5/market/books?instId=BTC-USDT&sz=25"),
                       HTTPMethod::GET, std::nullopt),
            "TGET/api/v5/market/books?instId=BTC-USDT&sz=25");
}

TEST(HeadersBuilderOkx, EnvironmentOfTheRequestElseOfTheClient) {
  const char* url = "https://www.okx.com/api/v5/account/balance";
  // This equals the signature of "GET without query" above although the host differs, so neither
  // the host nor the simulated-trading flag is signed. One call below passes no parameters at all
  // and still expects it, so absent and empty parameters sign alike.
  const char* sig = "AkD5YszBhggtIyjDlmTy/9PpNVntel+1Lff8wh0qpQw=";
  // The request's own environment decides the simulated-trading flag.
  EXPECT_EQ(sign(signer(), HTTPMethod::GET, url, std::optional(Params{}),
                 headers_builder::environment_extra(Environment::Demo))
                .headers(),
            okx_headers(sig, "1"));
  // Without a readable entry the client's environment is used.
  EXPECT_EQ(sign(signer(Environment::Demo), HTTPMethod::GET, url).headers(), okx_headers(sig, "1"));
  // The entry is there but holds a number, which names no environment. The client's mainnet then
  // decides and the flag is "0".
  EXPECT_EQ(sign(signer(Environment::Mainnet), HTTPMethod::GET, url, std::optional(Params{}),
                 ExtraHeaders{{"environment", boost::json::value(5)}})
                .headers(),
            okx_headers(sig, "0"));
  // Testnet has no host: refused, no header added.
  for (auto built : {sign(signer(Environment::Testnet), HTTPMethod::GET, url),
                     sign(signer(), HTTPMethod::GET, url, std::optional(Params{}),
                          headers_builder::environment_extra(Environment::Testnet))}) {
    // Both routes are covered: a Testnet client without an entry, and a Testnet entry that
    // overrides a mainnet client.
    ASSERT_TRUE(built.has_error());
    EXPECT_EQ(*built.error(), "Testnet is not supported on OKX");
    // The refusal travels inside the builder, so a caller has to look at has_error. No partly
    // signed request may come out of it.
    EXPECT_TRUE(built.headers().empty());
  }
}

TEST(HeadersBuilderOkx, SecretsStayOutOfTextsAndHeadersRefuseControlCharacters) {
  const std::string text = signer().debug();
  // Of the key only the first four characters are shown, "test" out of "test-okx-key-0001".
  EXPECT_EQ(text, "HeadersBuilderOkx { api_type: Spot, api_key: \"test***\", env: Mainnet, rkey: HmacSha256Key }");
  // These two searches keep guarding the rule if the exact text above is ever reworded.
  EXPECT_EQ(text.find(kSecret), std::string::npos);
  EXPECT_EQ(text.find(kPassphrase), std::string::npos);

  // The passphrase is sent as a header value, so a line break in it would start a second header.
  // Construction accepts it; the refusal comes when the headers are added.
  HeadersBuilderOkx bad(API::Spot, kKey, kSecret, "pass\r\nX-Injected: 1", Environment::Mainnet, &doc_clock);
  auto built = sign(bad, HTTPMethod::GET, "https://aws.okx.com/api/v5/account/balance");
  ASSERT_TRUE(built.has_error());
  // The error must not repeat the refused value. As the search is for "pass" alone, a message with
  // the word "passphrase" in lower case would fail here too.
  EXPECT_EQ(built.error()->find("pass"), std::string::npos);
}

// ---- error table ------------------------------------------------------------------

TEST(ErrorHandlerOkx, CodesAndEdges) {
  using Kind = ExchangeErrorKind;
  // The rows that differ by one code mark the edges of ranges: 50100 and 50120 are Authentication
  // while 50099 and 50121 are Unknown, and 51326 is still InvalidOrder while 51327 is not. Move
  // these rows together with the table they check.
  struct Case {
    const char* body;
    std::optional<Kind> kind;  // none: success
    std::optional<std::int64_t> code;
    std::string message;
  };
  // Codes 0 and 2 are no error, and 0 may come as text or number. With code 1 a usable sCode in
  // the data replaces the outer code, and an empty sMsg leaves the outer message: 50011 with ""
  // gives RateLimit and "All operations failed". Data that is empty, not a list or without a
  // usable sCode falls back to code 1. "INF" reads as the largest 64-bit value, and a plain array
  // is read by position, message first.
  const Case cases[] = {
      {R"({"code":"0","msg":"anything","data":[]})", std::nullopt, {}, ""},
      {R"({"code":0,"msg":""})", std::nullopt, {}, ""},
      {R"({"code":"2","msg":"partly","data":[]})", std::nullopt, {}, ""},
      {R"({"code":"1","msg":"All failed"})", Kind::Unknown, 1, "All failed"},
      // A single order's refusal: its entry's code and words.
      {R"({"code":"1","msg":"All operations failed","data":[{"clOrdId":"U1","ordId":"","sCode":"51016","sMsg":"Duplicated clOrdId","tag":""}]})",
       Kind::InvalidOrder, 51016, "Duplicated clOrdId"},
      {R"({"code":"1","msg":"All operations failed","data":[{"sCode":"51603","sMsg":"Order does not exist"}]})",
       Kind::OrderNotFound, 51603, "Order does not exist"},
      {R"({"code":"1","msg":"All operations failed","data":[{"sCode":"50011","sMsg":""}]})", Kind::RateLimit, 50011,
       "All operations failed"},
      {R"({"code":"1","msg":"All failed","data":[]})", Kind::Unknown, 1, "All failed"},
      {R"({"code":"1","msg":"All failed","data":[{"sCode":"0"},{"sCode":"x"}]})", Kind::Unknown, 1, "All failed"},
      {R"({"code":"1","msg":"All failed","data":"none"})", Kind::Unknown, 1, "All failed"},
      {R"({"code":"50011","msg":"Too Many Requests"})", Kind::RateLimit, 50011, "Too Many Requests"},
      {R"({"code":"50099","msg":"m"})", Kind::Unknown, 50099, "m"},
      {R"({"code":"50100","msg":"m"})", Kind::Authentication, 50100, "m"},
      {R"({"code":"50113","msg":"Invalid Sign"})", Kind::Authentication, 50113, "Invalid Sign"},
      {R"({"code":"50120","msg":"m"})", Kind::Authentication, 50120, "m"},
      {R"({"code":"50121","msg":"m"})", Kind::Unknown, 50121, "m"},
      {R"({"code":"50999","msg":"m"})", Kind::Unknown, 50999, "m"},
      {R"({"code":"51000","msg":"m"})", Kind::InvalidOrder, 51000, "m"},
      {R"({"code":"51008","msg":"m"})", Kind::InvalidOrder, 51008, "m"},
      {R"({"code":"51326","msg":"m"})", Kind::InvalidOrder, 51326, "m"},
      {R"({"code":"51327","msg":"m"})", Kind::Unknown, 51327, "m"},
      {R"({"code":"52916","msg":"funds"})", Kind::InsufficientFunds, 52916, "funds"},
      {R"({"code":"51603","msg":"Order does not exist"})", Kind::OrderNotFound, 51603, "Order does not exist"},
      {R"({"code":"-3","msg":"m"})", Kind::Unknown, -3, "m"},
      {R"({"code":"INF","msg":"m"})", Kind::Unknown, std::numeric_limits<std::int64_t>::max(), "m"},
      {R"(["m", "51001"])", Kind::InvalidOrder, 51001, "m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    lx_core::client::rest::RestResponse r;
    // A successful HTTP status does not hide an error: the outcome comes from the body.
    r.status = 200;
    r.content = c.body;
    auto e = ErrorHandlerOkx::check_error(r);
    // For a success there is no error object, so the field checks below must be skipped.
    if (!c.kind) {
      EXPECT_FALSE(e.has_value()) << e->message;
      continue;
    }
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->error_type.kind(), *c.kind);
    EXPECT_EQ(e->code, c.code);
    EXPECT_EQ(e->message, c.message);
  }
}

TEST(ErrorHandlerOkx, UnreadableBodiesAreParsingErrorsWithTheBody) {
  // Both "code" and "msg" are required, even when the code is "0". The other bodies have a code
  // that is no number, no text at all, HTML, or valid JSON followed by more text.
  const char* bodies[] = {R"({"msg":"m"})", R"({"code":"0"})", R"({"code":"x1","msg":""})", R"({"code":"","msg":""})",
                          "", "<html><body>502 Bad Gateway</body></html>", R"({"code":"0","msg":""} x)"};
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    lx_core::client::rest::RestResponse r;
    r.content = body;
    auto e = ErrorHandlerOkx::check_error(r);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->error_type.kind(), ExchangeErrorKind::ParsingError);
    // No code could be read, so none is made up; callers can tell this case from a code of 0.
    EXPECT_EQ(e->code, std::nullopt);
    EXPECT_EQ(e->message.rfind("Unable to parse response.content: ", 0), 0u);
    // The message must end with a line feed and the untouched body. The extra 1 in the offset is
    // that line feed, so for the empty body the check is that the message ends in a line feed
    // alone.
    EXPECT_EQ(e->message.substr(e->message.size() - std::string_view(body).size() - 1), "\n" + std::string(body));
  }
}

}  // namespace
}  // namespace lx_exchanges::okx
