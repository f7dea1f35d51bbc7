/*
 * Checks the headers HeadersBuilderZoomex puts on a request, and the host and cache-key lookups
 * next to it. A test makes a builder with builder(), sends a request through sign() and compares
 * the ordered header list with signed_headers() or a literal list. The clock is fixed because the
 * timestamp is part of the signed text, which lets the digests be constants. The linear family
 * carries its signature in headers, while the inverse family adds none there.
 */
#include "lx_exchanges/zoomex/headers_builder.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "lx_core/describe/enum_table.hpp"
#include "lx_exchanges/testing/env_guard.hpp"

namespace lx_exchanges::zoomex::headers_builder {
namespace {

using Header = RequestBuilder::Header;
using Headers = std::vector<Header>;
using Params = std::map<std::string, std::string>;

// The expected signatures were computed with Python's hmac module:
// hmac.new(b"zoomex-secret-9876", (ts + key + window + payload).encode(), sha256).hexdigest()
constexpr const char* kKey = "zoomex-key-ABCDEF";
constexpr const char* kSecret = "zoomex-secret-9876";
// The three digests below cover this timestamp, so a new value here needs new digests and a new
// literal in signed_headers().
std::uint64_t fixed_clock() { return 1700000000000ull; }

constexpr const char* kSigQuery = "1069c31947b22a059bb84ef36481dbebd2c4f116ae9cb23e38501b36b3dae091";
constexpr const char* kSigEmpty = "e02566f592a7b4599d80bb4a3645f25e6aebddf71d7213df00fc7bce80b902e9";
constexpr const char* kSigBody = "bda4fad9d19ca277cc7d945adeb1b30222ecdad2645aaa09551f6e2fbf74a57e";

HeadersBuilderZoomex builder(API api = API::LinearContract) {
  return {api, kKey, kSecret, kDefaultRecvWindow, &fixed_clock};
}

// Headers are compared as a vector, so their order is asserted too. The window text "15000" has to
// match the kDefaultRecvWindow that builder() passes in.
Headers signed_headers(const char* signature) {
  return {{"X-BAPI-SIGN", signature},
          {"X-BAPI-API-KEY", kKey},
          {"X-BAPI-TIMESTAMP", "1700000000000"},
          {"X-BAPI-RECV-WINDOW", "15000"},
          {"Content-Type", "application/json"}};
}

RequestBuilder sign(const HeadersBuilderZoomex& hb, HTTPMethod method, const char* url,
                    std::optional<Params> params = {}, std::optional<ExtraHeaders> extra = {}) {
  return hb.add_headers(RequestBuilder(method), boost::urls::url_view(url), method, std::move(params),
                        std::move(extra));
}

TEST(HeadersBuilderZoomex, LinearSignsQueryOrBodyWithTheV5Recipe) {
  const auto hb = builder();
  EXPECT_EQ(sign(hb, HTTPMethod::GET, "https://h/cloud/trade/v3/market/orderbook?category=linear&symbol=BTCUSDT")
                .headers(),
            signed_headers(kSigQuery));
  // A URL without a query still gets all five headers, signed over an empty payload.
  EXPECT_EQ(sign(hb, HTTPMethod::GET, "https://h/cloud/trade/v3/market/orderbook").headers(),
            signed_headers(kSigEmpty));
  // Keys in ascending order whatever order they were put in.
  const Params body{{"symbol", "BTCUSDT-Perp"}, {"category", "linear"}};
  EXPECT_EQ(sign(hb, HTTPMethod::POST, "https://h/cloud/trade/v3/order/create", body).headers(),
            signed_headers(kSigBody));
}

TEST(HeadersBuilderZoomex, RefererOnlyWhenGivenAndOnlyAsText) {
  const auto hb = builder();
  ExtraHeaders extra;
  extra["Referer"] = "broker-7";
  auto with = sign(hb, HTTPMethod::POST, "https://h/x", Params{}, extra);
  ASSERT_FALSE(with.has_error());
  // The referer is appended after the five signing headers, hence back().
  EXPECT_EQ(with.headers().back(), (Header{"Referer", "broker-7"}));
  EXPECT_EQ(sign(hb, HTTPMethod::POST, "https://h/x", Params{}, ExtraHeaders{}).headers().size(), 5u);

  ExtraHeaders bad;
  // A number where text is expected puts the returned request builder into its error state.
  bad["Referer"] = 7;
  EXPECT_TRUE(sign(hb, HTTPMethod::POST, "https://h/x", Params{}, bad).has_error());
}

TEST(HeadersBuilderZoomex, InverseFamilySignsNothingInHeaders) {
  const auto hb = builder(API::InverseContract);
  ExtraHeaders extra;
  extra["Referer"] = "broker-7";
  // This URL already has its signature in the query, so only the content type and the referer are
  // added.
  EXPECT_EQ(sign(hb, HTTPMethod::GET, "https://h/v2/private/order/list?api_key=k&sign=s", {}, extra).headers(),
            (Headers{{"Content-Type", "application/x-www-form-urlencoded"}, {"Referer", "broker-7"}}));
}

TEST(HeadersBuilderZoomex, FamilyTextsAndRedactedDebug) {
  EXPECT_EQ(to_string(API::LinearContract), "zoomex-linear_contract");
  EXPECT_EQ(to_string(API::InverseContract), "zoomex-inverse_contract");
  EXPECT_EQ(lx_core::serde::enum_name(API::LinearContract), "LinearContract");
  const std::string debug = builder().debug();
  EXPECT_EQ(debug.find(kSecret), std::string::npos);
  EXPECT_EQ(debug.find(kKey), std::string::npos);
  // Key and secret both begin with "zoom", so the masked form may show that prefix while neither
  // full value appears.
  EXPECT_NE(debug.find("zoom***"), std::string::npos);
}

TEST(ZoomexHosts, DemoIsRefusedAndEnvironmentsHaveTheirOwnKeys) {
  // An override URL becomes the prefix of the cache key, so one left in the environment would
  // disturb the comparison below.
  test::EnvGuard env("ORVANE_ZOOMEX_REST_URL", std::nullopt);
  EXPECT_EQ(base_url(Environment::Demo).error().to_string(), std::string(kDemoRefusal));
  EXPECT_FALSE(get_cache_key(Environment::Demo, "symbol_info"));
  auto main = get_cache_key(Environment::Mainnet, "symbol_info");
  auto test = get_cache_key(Environment::Testnet, "symbol_info");
  ASSERT_TRUE(main && test);
  // Distinct keys keep one environment's symbols from being read for the other out of a shared
  // cache.
  EXPECT_NE(main.value(), test.value());
}

}  // namespace
}  // namespace lx_exchanges::zoomex::headers_builder
