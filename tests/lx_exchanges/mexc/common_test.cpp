// MEXC families, hosts and cache keys, the environments MEXC does not offer,
// the signing record's headers and debug form, and the error handler's code
// table.

#include <gtest/gtest.h>

#include <boost/url/url.hpp>

#include "lx_core/client/rest/request_builder.hpp"
#include "lx_exchanges/common/query_signer.hpp"
#include "lx_exchanges/mexc/error.hpp"
#include "lx_exchanges/mexc/headers_builder.hpp"
#include "lx_exchanges/mexc/mod.hpp"
#include "lx_exchanges/testing/env_guard.hpp"

namespace lx_exchanges::mexc {
namespace {

using lx_core::domain::exchanges::common::ExchangeErrorKind;

TEST(MexcApi, TextsHostsCacheKeysAndRefusedEnvironments) {
  // An override set in the surrounding environment would change the host inside the cache keys, so
  // the variable is held unset while this test runs.
  test::EnvGuard env("ORVANE_MEXC_REST_URL", std::nullopt);
  EXPECT_EQ(to_string(API::Spot), "mexc-spot");
  EXPECT_EQ(to_string(API::LinearContract), "mexc-linear_contract");
  EXPECT_EQ(to_string(API::InverseContract), "mexc-inverse_contract");
  EXPECT_EQ(base_url(API::LinearContract, Environment::Mainnet).value(),
            base_url(API::InverseContract, Environment::Mainnet).value());
  EXPECT_NE(base_url(API::Spot, Environment::Mainnet).value(),
            base_url(API::LinearContract, Environment::Mainnet).value());
  const std::string spot = get_cache_key(API::Spot, Environment::Mainnet, "symbol_info").value();
  const std::string linear = get_cache_key(API::LinearContract, Environment::Mainnet, "symbol_info").value();
  // A cache key is the family's text, its base URL and the name of the entry, joined by
  // underscores.
  EXPECT_EQ(spot, "mexc-spot_" + base_url(API::Spot, Environment::Mainnet).value() + "_symbol_info");
  // Linear and inverse contracts share a host and also share one cache entry. Giving them separate
  // keys would break this.
  EXPECT_EQ(linear, get_cache_key(API::InverseContract, Environment::Mainnet, "symbol_info").value());
  EXPECT_NE(spot, linear);
  // The refusal is the same text for the three families, and the cache key passes on the error of
  // the host lookup instead of building a key without a host.
  for (const API api : {API::Spot, API::LinearContract, API::InverseContract}) {
    EXPECT_EQ(base_url(api, Environment::Testnet).error().to_string(), kTestnetRefusal);
    EXPECT_EQ(base_url(api, Environment::Demo).error().to_string(), kDemoRefusal);
    EXPECT_EQ(get_cache_key(api, Environment::Testnet, "symbol_info").error().to_string(), kTestnetRefusal);
  }
  EXPECT_EQ(kTestnetRefusal, "not implemented: Testnet environment is not supported on MEXC");
}

TEST(MexcApi, OverrideKeepsSpotAndContractEntriesApartAndStillRefusesTestnet) {
  test::EnvGuard env("ORVANE_MEXC_REST_URL", "http://127.0.0.1:9000/mexc/");
  // The trailing slash of the override is dropped, so that a path beginning with a slash can be
  // appended without doubling it.
  EXPECT_EQ(rest_base_url(API::Spot, Environment::Mainnet).value(), "http://127.0.0.1:9000/mexc");
  EXPECT_EQ(get_cache_key(API::Spot, Environment::Mainnet, "symbol_info").value(),
            "mexc-spot_http://127.0.0.1:9000/mexc_symbol_info");
  // Under an override spot and contract have the same base URL, so the prefix alone keeps their
  // entries apart. The contract prefix is "mexc-contract" and not the family's own text
  // "mexc-inverse_contract".
  EXPECT_EQ(get_cache_key(API::InverseContract, Environment::Mainnet, "symbol_info").value(),
            "mexc-contract_http://127.0.0.1:9000/mexc_symbol_info");
  // The override replaces the mainnet host. It does not make the testnet available.
  EXPECT_EQ(rest_base_url(API::Spot, Environment::Testnet).error().to_string(), kTestnetRefusal);
}

TEST(MexcHeaders, ExactlyTheMexcKeyAndContentTypeAndARedactedDebugForm) {
  const HeadersBuilderMexc hb(API::LinearContract, "mx0vgl-key", "the-secret", 5000);
  boost::urls::url uri("https://api.mexc.com/api/v3/order?a=1");
  using lx_core::client::rest::HTTPMethod;
  for (const HTTPMethod m : {HTTPMethod::GET, HTTPMethod::POST, HTTPMethod::DELETE}) {
    // Comparing the full list means that an extra header, such as a signature or a timestamp,
    // would fail too. Signing puts those into the query instead.
    auto built = hb.add_headers<int>(lx_core::client::rest::RequestBuilder(m), uri, m, 7, std::nullopt);
    EXPECT_EQ(built.headers(), (std::vector<std::pair<std::string, std::string>>{
                                   {"Content-Type", "application/json"}, {"X-MEXC-APIKEY", "mx0vgl-key"}}));
  }
  // The debug form shows the first four characters of the key followed by stars, and the secret
  // appears just as the name of its type.
  EXPECT_EQ(hb.debug(),
            R"(HeadersBuilderMexc { api_type: LinearContract, api_key: "mx0v***", recv_window: 5000, rkey: HmacSha256Key })");
}

// The signer shared with Binance and Bitmart, on values computed independently
// (Python: hmac.new(secret, query, sha256).hexdigest()).
TEST(MexcSigning, QueryInKeyOrderTimestampThenSignature) {
  const common::HmacSha256Key key("mexc-test-secret");
  // A fixed time makes the signature repeatable. The unary plus turns the lambda into a plain
  // function pointer.
  const auto clock = +[]() -> std::uint64_t { return 1644489390087; };
  // The parameters are given out of order and with a timestamp of "1" on purpose. The result is
  // sorted by key, the clock's value replaces the given timestamp, and the signature comes last
  // although "signature" would sort before "symbol", because it is computed over the query in
  // front of it.
  const auto uri = common::build_uri("api.mexc.com", "/api/v3/order",
                                     {{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"type", "LIMIT"}, {"quantity", "1"},
                                      {"price", "11"}, {"timestamp", "1"}},
                                     key, common::kSigned, clock);
  ASSERT_TRUE(uri) << uri.error().to_string();
  EXPECT_EQ(uri.value(),
            "https://api.mexc.com/api/v3/order?price=11&quantity=1&side=BUY&symbol=BTCUSDT&timestamp=1644489390087"
            "&type=LIMIT&signature=da1aad659c8f9b3bcd43c6335b7ed2d348bddb8ba27854d1e11cf58364058222");
  // Unsigned requests (depth, symbol lists) carry only their parameters.
  EXPECT_EQ(common::build_uri("api.mexc.com", "/api/v3/exchangeInfo", {}, key, common::kUnsigned).value(),
            "https://api.mexc.com/api/v3/exchangeInfo");
}

TEST(MexcErrors, CodeTableAtEveryRowAndRangeEnd) {
  struct Case {
    std::int64_t code;
    ExchangeErrorKind kind;
    std::int64_t reported;
  };
  using K = ExchangeErrorKind;
  // The rows sit on both sides of each range end. For instance -1101 and -1106 are
  // UnviableParameter while -1100 and -1107 are Unknown, and -1108 to -1136 is InvalidOrder with
  // -1137 outside. Authentication has a gap: -2014, -2015 and -2017 belong to it, -2016 does not.
  // Codes without a row of their own, 0 and 200 included, still yield an error of kind Unknown
  // that keeps its code.
  const Case cases[] = {
      {-1003, K::RateLimit, -1003},        {-1015, K::RateLimit, -1015},          {-1014, K::OrderNotFound, -1014},
      {-1000, K::Unknown, -1000},          {-1004, K::ServiceUnavailable, -1004}, {-1008, K::ServiceUnavailable, -1008},
      {-1009, K::Unknown, -1009},          {-1002, K::Unknown, -1002},            {-2014, K::Authentication, -2014},
      {-2015, K::Authentication, -2015},   {-2016, K::Unknown, -2016},            {-2017, K::Authentication, -2017},
      {-4056, K::Authentication, -4056},   {-4057, K::Authentication, -4057},     {-4058, K::Unknown, -4058},
      {-1100, K::Unknown, -1100},          {-1101, K::UnviableParameter, -1101},  {-1106, K::UnviableParameter, -1106},
      {-1107, K::Unknown, -1107},          {-1108, K::InvalidOrder, -1108},       {-1136, K::InvalidOrder, -1136},
      {-1137, K::Unknown, -1137},          {0, K::Unknown, 0},                    {200, K::Unknown, 200},
  };
  for (const auto& c : cases) {
    lx_core::client::rest::RestResponse response;
    response.status = 400;
    response.content = R"({"msg":"the text","code":)" + std::to_string(c.code) + "}";
    const auto e = spot::rest::error::ErrorHandlerMexc::check_error(response);
    ASSERT_TRUE(e.has_value()) << c.code;
    EXPECT_EQ(e->error_type.kind(), c.kind) << c.code;
    EXPECT_EQ(e->code, c.reported) << c.code;
    EXPECT_EQ(e->message, "the text") << c.code;
  }
  lx_core::client::rest::RestResponse order;
  // A normal reply without a code is not an error, so the handler returns nothing for it.
  order.content = R"({"symbol":"BTCUSDT","orderId":"C02__1"})";
  EXPECT_FALSE(linear::rest::error::ErrorHandlerMexc::check_error(order));
  // The array form holds the message first and the code second. No status is set here, so the
  // error is recognised from the body.
  order.content = R"(["x", -1014])";
  EXPECT_EQ(linear::rest::error::ErrorHandlerMexc::check_error(order)->error_type.kind(), K::OrderNotFound);
}

}  // namespace
}  // namespace lx_exchanges::mexc
