// Bitmart families, the one host and the cache keys, the environments
// Bitmart does not offer, the signing record's headers and debug form, and
// the error handler on the shared code table.

#include <gtest/gtest.h>

#include <boost/url/url.hpp>

#include "lx_core/client/rest/request_builder.hpp"
#include "lx_exchanges/bitmart/error.hpp"
#include "lx_exchanges/bitmart/headers_builder.hpp"
#include "lx_exchanges/bitmart/mod.hpp"
#include "lx_exchanges/testing/env_guard.hpp"

namespace lx_exchanges::bitmart {
namespace {

using lx_core::domain::exchanges::common::ExchangeErrorKind;

// Checks the pieces that Bitmart's spot and contract clients share: the market names, the host and
// cache keys, the request headers, and the reading of error bodies. The first two tests run the
// same lookups without and with the ORVANE_BITMART_REST_URL override, since the host is part of
// the cache key and a changed host must give changed entries. The last test sends one table of
// bodies through both the spot and the linear error handler, which must agree on what counts as an
// error.
TEST(BitmartApi, TextsHostCacheKeysAndRefusedEnvironments) {
  // The checks below expect the built-in host, so no override may be in force while they run.
  test::EnvGuard env("ORVANE_BITMART_REST_URL", std::nullopt);
  EXPECT_EQ(to_string(API::Spot), "bitmart-spot");
  EXPECT_EQ(to_string(API::LinearContract), "bitmart-linear_contract");
  EXPECT_EQ(to_string(API::InverseContract), "bitmart-inverse_contract");
  const std::string host = base_url(API::Spot, Environment::Mainnet).value();
  // The built-in host carries no scheme or path; an override, as the next test shows, keeps its
  // scheme.
  EXPECT_EQ(host.find('/'), std::string::npos);
  EXPECT_EQ(base_url(API::LinearContract, Environment::Mainnet).value(), host);
  EXPECT_EQ(base_url(API::InverseContract, Environment::Mainnet).value(), host);
  const std::string spot = get_cache_key(API::Spot, Environment::Mainnet, "symbol_info").value();
  const std::string linear = get_cache_key(API::LinearContract, Environment::Mainnet, "symbol_info").value();
  EXPECT_EQ(spot, "bitmart-spot_" + host + "_symbol_info");
  // Both contract markets share one "bitmart-contract" prefix, so they read the same cached symbol
  // list, although their own names differ.
  EXPECT_EQ(linear, "bitmart-contract_" + host + "_symbol_info");
  EXPECT_EQ(linear, get_cache_key(API::InverseContract, Environment::Mainnet, "symbol_info").value());
  for (const API api : {API::Spot, API::LinearContract, API::InverseContract}) {
    EXPECT_EQ(base_url(api, Environment::Testnet).error().to_string(),
              "not implemented: Testnet environment is not supported on Bitmart");
    EXPECT_EQ(base_url(api, Environment::Demo).error().to_string(),
              "not implemented: Demo environment is not supported on Bitmart");
    EXPECT_EQ(get_cache_key(api, Environment::Testnet, "symbol_info").error().to_string(), kTestnetRefusal);
    EXPECT_EQ(get_cache_key(api, Environment::Demo, "symbol_info").error().to_string(), kDemoRefusal);
  }
}

TEST(BitmartApi, OverrideKeysTheEntriesAndStillRefusesTestnet) {
  // The trailing slash must be dropped; otherwise the override with and without it would give two
  // different cache keys for one host.
  test::EnvGuard env("ORVANE_BITMART_REST_URL", "http://127.0.0.1:9000/bitmart/");
  EXPECT_EQ(rest_base_url(API::LinearContract, Environment::Mainnet).value(), "http://127.0.0.1:9000/bitmart");
  EXPECT_EQ(get_cache_key(API::Spot, Environment::Mainnet, "symbol_info").value(),
            "bitmart-spot_http://127.0.0.1:9000/bitmart_symbol_info");
  EXPECT_EQ(get_cache_key(API::InverseContract, Environment::Mainnet, "symbol_info").value(),
            "bitmart-contract_http://127.0.0.1:9000/bitmart_symbol_info");
  EXPECT_EQ(rest_base_url(API::Spot, Environment::Testnet).error().to_string(), kTestnetRefusal);
}

TEST(BitmartHeaders, BinanceKeyHeaderAndContentTypeAndARedactedDebugForm) {
  const HeadersBuilderBitmart hb(API::Spot, "bm-api-key", "the-secret", 5000);
  boost::urls::url uri("https://api-cloud.bitmart.com/api/v3/order?a=1");
  using lx_core::client::rest::HTTPMethod;
  for (const HTTPMethod m : {HTTPMethod::GET, HTTPMethod::POST, HTTPMethod::DELETE}) {
    auto built = hb.add_headers<int>(lx_core::client::rest::RequestBuilder(m), uri, m, 7, std::nullopt);
    // The vectors are compared whole, so the order and the number of headers count: no signature
    // header is added, and the method changes nothing.
    EXPECT_EQ(built.headers(), (std::vector<std::pair<std::string, std::string>>{
                                   {"Content-Type", "application/json"}, {"X-MBX-APIKEY", "bm-api-key"}}));
  }
  // Only the first four characters of the key appear ("bm-api-key" becomes "bm-a***"), and the
  // secret shows up as nothing but a type name.
  EXPECT_EQ(hb.debug(),
            R"(HeadersBuilderBitmart { api_type: Spot, api_key: "bm-a***", recv_window: 5000, rkey: HmacSha256Key })");
}

TEST(BitmartErrors, SharedCodeTableAndBodiesThatAreNoErrorReply) {
  using K = ExchangeErrorKind;
  struct Case {
    const char* body;
    // An empty kind means the body does not read as an error reply; code and message are then not
    // compared.
    std::optional<K> kind;
    std::int64_t code;
    const char* message;
  };
  const Case cases[] = {
      {R"({"code": -1015, "msg": "x"})", K::RateLimit, -1015, "x"},
      {R"({"code": 0, "msg": "ok"})", K::Unknown, 0, "ok"},
      {R"({"code": 200, "msg": "success"})", K::Unknown, 200, "success"},
      {R"({"code": -2015, "msg": "x"})", K::Authentication, -2015, "x"},
      {R"({"code": -2016, "msg": "x"})", K::Unknown, -2016, "x"},
      {R"({"code": -1107, "msg": "x"})", K::Unknown, -1107, "x"},
      {R"({"code": -1108, "msg": "x"})", K::InvalidOrder, -1108, "x"},
      {R"({"code": -1106, "msg": "x"})", K::UnviableParameter, -1106, "x"},
      {R"(["a", -1014])", K::OrderNotFound, -1014, "a"},
      {R"({"code": -1000, "message": "a"})", std::nullopt, 0, ""},
      {R"({"code": "-1000", "msg": "a"})", std::nullopt, 0, ""},
      {R"({"code": -1000, "msg": "a"} x)", std::nullopt, 0, ""},
      {R"([{"symbol":"BTCUSDT","orderId":28}])", std::nullopt, 0, ""},
      {"", std::nullopt, 0, ""},
  };
  for (const auto& c : cases) {
    lx_core::client::rest::RestResponse response;
    // The status is the same for every case, so only the body can account for the different
    // outcomes.
    response.status = 400;
    response.content = c.body;
    const auto spot = spot::rest::error::ErrorHandlerBitmart::check_error(response);
    const auto futures = linear::rest::error::ErrorHandlerBitmart::check_error(response);
    // A fatal check, because the lines below dereference the result when a kind is expected.
    ASSERT_EQ(spot.has_value(), c.kind.has_value()) << c.body;
    ASSERT_EQ(futures.has_value(), c.kind.has_value()) << c.body;
    if (!c.kind) continue;
    EXPECT_EQ(spot->error_type.kind(), *c.kind) << c.body;
    EXPECT_EQ(spot->code, c.code) << c.body;
    EXPECT_EQ(spot->message, c.message) << c.body;
  }
}

}  // namespace
}  // namespace lx_exchanges::bitmart
