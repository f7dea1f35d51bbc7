// Binance families and hosts, cache keys, the signing record's headers and
// debug form, and the error handler's code table.

#include <gtest/gtest.h>

#include <boost/url/url.hpp>

#include "lx_core/client/rest/request_builder.hpp"
#include "lx_exchanges/binance/error.hpp"
#include "lx_exchanges/binance/headers_builder.hpp"
#include "lx_exchanges/binance/mod.hpp"
#include "lx_exchanges/testing/env_guard.hpp"

namespace lx_exchanges::binance {
namespace {

using lx_core::domain::exchanges::common::ExchangeErrorKind;

TEST(BinanceApi, TextsHostsAndCacheKeys) {
  // The override test further down shows that this variable replaces the host in cache keys. It
  // has to be absent here, or a value left in the shell running the tests would change the key
  // compared below.
  test::EnvGuard env("ORVANE_BINANCE_REST_URL", std::nullopt);
  EXPECT_EQ(to_string(API::Spot), "binance-spot");
  EXPECT_EQ(to_string(API::LinearContract), "binance-linear_contract");
  EXPECT_EQ(base_url(API::Spot, Environment::Mainnet).value(), "api.binance.com");
  // Options resolve to the same host in both environments, so asking for Testnet does not move an
  // options call away from the Mainnet host.
  EXPECT_EQ(base_url(API::Option, Environment::Testnet).value(), base_url(API::Option, Environment::Mainnet).value());
  // The two contract families share one host on Testnet but not on Mainnet. A host alone therefore
  // does not identify the family, which is why the family text in the cache key matters.
  EXPECT_EQ(base_url(API::LinearContract, Environment::Testnet).value(),
            base_url(API::InverseContract, Environment::Testnet).value());
  EXPECT_NE(base_url(API::LinearContract, Environment::Mainnet).value(),
            base_url(API::InverseContract, Environment::Mainnet).value());
  // The key joins the family text, the host and the caller's name with underscores: binance-spot,
  // api.binance.com and symbol_info.
  EXPECT_EQ(get_cache_key(API::Spot, Environment::Mainnet, "symbol_info").value(),
            "binance-spot_api.binance.com_symbol_info");
  // Demo fails for all four families, and the cache key fails with the same text as the host
  // lookup, so no key is ever built for a refused environment.
  for (const API api : {API::Spot, API::Option, API::LinearContract, API::InverseContract}) {
    EXPECT_EQ(base_url(api, Environment::Demo).error().to_string(), kDemoRefusal);
    EXPECT_EQ(get_cache_key(api, Environment::Demo, "symbol_info").error().to_string(), kDemoRefusal);
  }
}

TEST(BinanceApi, OverrideAddressStandsForTheHostButNotForDemo) {
  // The value ends in a slash on purpose: the results below must come back without it.
  test::EnvGuard env("ORVANE_BINANCE_REST_URL", "http://127.0.0.1:9000/");
  EXPECT_EQ(rest_base_url(API::Spot, Environment::Testnet).value(), "http://127.0.0.1:9000");
  // The override enters the key whole, scheme and port included, while the built-in host appears
  // bare. Replies cached from a local server thus cannot be mistaken for those of the real host.
  EXPECT_EQ(get_cache_key(API::Spot, Environment::Mainnet, "symbol_info").value(),
            "binance-spot_http://127.0.0.1:9000_symbol_info");
  // The override is still set at this point, so the refusal of Demo takes precedence over it.
  EXPECT_EQ(rest_base_url(API::Spot, Environment::Demo).error().to_string(), kDemoRefusal);
}

TEST(BinanceHeaders, ExactlyTheKeyAndContentTypeAndARedactedDebugForm) {
  const HeadersBuilderBinance hb(API::Spot, "abcdefgh-key", "the-secret", 5000);
  boost::urls::url uri("https://api.binance.com/api/v3/order?a=1");
  using lx_core::client::rest::HTTPMethod;
  // A bare nullopt gives the compiler no type to deduce, so the template argument is spelled out.
  auto built = hb.add_headers<int>(lx_core::client::rest::RequestBuilder(HTTPMethod::POST), uri, HTTPMethod::POST, 7,
                                   std::nullopt);
  const auto& headers = built.headers();
  // The exact count proves that nothing else, such as a signature, is added as a header. It is an
  // ASSERT because the indexing below needs both entries.
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0].first, "Content-Type");
  EXPECT_EQ(headers[0].second, "application/json");
  EXPECT_EQ(headers[1].first, "X-MBX-APIKEY");
  EXPECT_EQ(headers[1].second, "abcdefgh-key");
  // Of the key "abcdefgh-key" the first four characters remain, followed by a fixed "***". The
  // secret shows up as a type name alone, so printing the record does not leak it.
  EXPECT_EQ(hb.debug(),
            R"(HeadersBuilderBinance { api_type: Spot, api_key: "abcd***", recv_window: 5000, rkey: HmacSha256Key })");
}

TEST(BinanceErrors, CodeTable) {
  // An empty kind means that the body must not be taken for a Binance error; code and message are
  // then not compared.
  struct Case {
    const char* body;
    std::optional<ExchangeErrorKind> kind;
    std::int64_t code;
    const char* message;
  };
  // Neighbouring codes pin the edges of the ranges: -1106 is still UnviableParameter, -1107 is
  // Unknown and -1108 already InvalidOrder. In the array form the message comes first and the code
  // second. Extra members and any member order are accepted, but a quoted code, a missing msg, a
  // repeated code or trailing text means no error is reported.
  const Case cases[] = {
      // A rate limit keeps the exchange's code and words.
      {R"({"code":-1003,"msg":"Too many"})", ExchangeErrorKind::RateLimit, -1003, "Too many"},
      {R"({"code":-1015,"msg":"Too many orders"})", ExchangeErrorKind::RateLimit, -1015, "Too many orders"},
      {R"(["Unknown order sent.", -1014])", ExchangeErrorKind::OrderNotFound, -1014, "Unknown order sent."},
      {R"({"code":-2013,"msg":"Order does not exist."})", ExchangeErrorKind::OrderNotFound, -2013,
       "Order does not exist."},
      {R"({"msg":"m","code":-1000,"extra":[1,2]})", ExchangeErrorKind::Unknown, -1000, "m"},
      {R"({"code":-1004,"msg":"m"})", ExchangeErrorKind::ServiceUnavailable, -1004, "m"},
      {R"({"code":-1008,"msg":"m"})", ExchangeErrorKind::ServiceUnavailable, -1008, "m"},
      {R"({"code":-1009,"msg":"m"})", ExchangeErrorKind::Unknown, -1009, "m"},
      {R"({"code":-2014,"msg":"m"})", ExchangeErrorKind::Authentication, -2014, "m"},
      {R"({"code":-2015,"msg":"m"})", ExchangeErrorKind::Authentication, -2015, "m"},
      {R"({"code":-2016,"msg":"m"})", ExchangeErrorKind::Unknown, -2016, "m"},
      {R"({"code":-2017,"msg":"m"})", ExchangeErrorKind::Authentication, -2017, "m"},
      {R"({"code":-4056,"msg":"m"})", ExchangeErrorKind::Authentication, -4056, "m"},
      {R"({"code":-4057,"msg":"m"})", ExchangeErrorKind::Authentication, -4057, "m"},
      {R"({"code":-1101,"msg":"m"})", ExchangeErrorKind::UnviableParameter, -1101, "m"},
      {R"({"code":-1106,"msg":"m"})", ExchangeErrorKind::UnviableParameter, -1106, "m"},
      {R"({"code":-1107,"msg":"m"})", ExchangeErrorKind::Unknown, -1107, "m"},
      {R"({"code":-1108,"msg":"m"})", ExchangeErrorKind::InvalidOrder, -1108, "m"},
      {R"({"code":-1136,"msg":"m"})", ExchangeErrorKind::InvalidOrder, -1136, "m"},
      {R"({"code":-1137,"msg":"m"})", ExchangeErrorKind::Unknown, -1137, "m"},
      {R"({"code":0,"msg":"ok"})", ExchangeErrorKind::Unknown, 0, "ok"},
      // No error: not a Binance error body.
      {R"({"code":"-1003","msg":"m"})", std::nullopt, 0, ""},
      {R"({"code":-1003})", std::nullopt, 0, ""},
      {R"({"code":-1003,"msg":"m"} x)", std::nullopt, 0, ""},
      {R"({"code":-1,"code":-2,"msg":"m"})", std::nullopt, 0, ""},
      {R"({"symbol":"BTCUSDT","orderId":1})", std::nullopt, 0, ""},
      {R"([{"code":-1,"msg":"m"}])", std::nullopt, 0, ""},
      {"", std::nullopt, 0, ""},
      {"<html>502</html>", std::nullopt, 0, ""},
  };
  for (const auto& c : cases) {
    lx_core::client::rest::RestResponse response;
    // The status is the same for every row, so the differing results come from the body alone.
    response.status = 400;
    response.content = c.body;
    const auto e = ErrorHandlerBinance::check_error(response);
    // Stopping here on a mismatch keeps the later dereference of c.kind valid: past the next line,
    // both sides hold a value.
    ASSERT_EQ(e.has_value(), c.kind.has_value()) << c.body;
    if (!e) continue;
    EXPECT_EQ(e->error_type.kind(), *c.kind) << c.body;
    EXPECT_EQ(e->code, c.code) << c.body;
    EXPECT_EQ(e->message, c.message) << c.body;
    // These responses carry no waiting time, and the handler must leave it empty rather than make
    // one up.
    if (*c.kind == ExchangeErrorKind::RateLimit) {
      EXPECT_FALSE(e->error_type.retry_after()) << c.body;
    }
  }
}

}  // namespace
}  // namespace lx_exchanges::binance
