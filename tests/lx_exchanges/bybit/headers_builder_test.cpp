/*
 * Checks which headers the Bybit builder puts on a request and which bytes it signs. Most tests
 * call the builder directly with a fixed clock and compare the complete header list with
 * signatures worked out beforehand. The payload is the query for GET and DELETE and the body for
 * POST; families outside V5 get no signature here. The last test sends an order through the
 * transport with a ticking clock and a failing first attempt, then recomputes each signature from
 * what was sent.
 */
#include "lx_exchanges/bybit/headers_builder.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "lx_core/client/rest/exchange_client.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "lx_exchanges/bybit/error.hpp"
#include "testing/scripted_sender.hpp"

namespace lx_exchanges::bybit::headers_builder {
namespace {

using Header = RequestBuilder::Header;
using Headers = std::vector<Header>;
using Params = std::map<std::string, std::string>;

// Inputs of the expected signatures below, which were computed with Python's
// hmac module: hmac.new(b"test-secret-abcdef", (ts + key + window + payload).encode(), sha256).
constexpr const char* kKey = "test-api-key-1234";
constexpr const char* kSecret = "test-secret-abcdef";
constexpr std::uint64_t kWindow = 5000;
// A constant time makes the signatures reproducible. Changing it, the key, the secret or the
// window invalidates every kSig constant below.
std::uint64_t fixed_clock() { return 1700000000000ull; }

constexpr const char* kSigQuery = "f9dd3729ec7d716f69059ee546688aac86410c46d00cc17628917b31e88c45f6";  // category=linear&symbol=BTCUSDT
constexpr const char* kSigBody = "cc682c42d2071b5627337a0a0fa50bdd1eb18d23c0a2f641a966a7761ef3e14f";   // the order body
constexpr const char* kSigEmpty = "8ba7dfc4727f1cd72a511d8b14fc4b747e5fbcfe8dd6963df37fdae025ea1a87";  // nothing after the window
constexpr const char* kSigNull = "22f69c79e9d5b7a737ae8d1c6fd496a928c478bc15bdc8cfd149bd99f78d6562";   // "null"
constexpr const char* kSigDeleteQuery = "73298928f04ce0fc1f89bd2b1556d1ea55d09ae56a7104909f18368ac614dd5b";  // category=option&orderLinkId=a%20b

// Written out of order on purpose of no test value: std::map sorts the keys, so the body starts
// with "category" and ends with "symbol".
const Params kOrderBody{{"symbol", "BTCUSDT"}, {"side", "Buy"},       {"orderType", "Limit"},
                        {"qty", "0.01"},       {"price", "30000"},    {"category", "linear"}};

HeadersBuilderBybit builder(API api = API::LinearV5) { return {api, kKey, kSecret, kWindow, &fixed_clock}; }

// The full header list of a signed request. Tests compare vectors, so the order of the headers
// counts as well as their values.
Headers signed_headers(const char* signature) {
  return {{"X-BAPI-SIGN", signature},
          {"X-BAPI-API-KEY", kKey},
          {"X-BAPI-TIMESTAMP", "1700000000000"},
          {"X-BAPI-RECV-WINDOW", "5000"},
          {"Content-Type", "application/json"}};
}

// P has a default because the `{}` default of params gives the compiler nothing to deduce it from;
// calls without a body would not compile otherwise. Every call starts from a new RequestBuilder,
// so the headers seen come from that call alone.
template <class P = Params>
RequestBuilder sign(const HeadersBuilderBybit& hb, HTTPMethod method, const char* url, std::optional<P> params = {},
                    std::optional<ExtraHeaders> extra = {}) {
  return hb.add_headers(RequestBuilder(method), boost::urls::url_view(url), method, std::move(params),
                        std::move(extra));
}

TEST(HeadersBuilderBybit, SignsTheQueryOfGetAndDelete) {
  const auto hb = builder();
  // A body is passed along with the query. The expected signature covers the query alone, so a
  // body leaking into the payload would show.
  auto get = sign(hb, HTTPMethod::GET, "https://api.bybit.com/v5/order/realtime?category=linear&symbol=BTCUSDT",
                  std::optional(kOrderBody));
  ASSERT_FALSE(get.has_error());
  EXPECT_EQ(get.headers(), signed_headers(kSigQuery));

  EXPECT_EQ(sign(hb, HTTPMethod::GET, "https://api.bybit.com/v5/market/time").headers(), signed_headers(kSigEmpty));

  // DELETE signs its (encoded) query, not its body.
  auto del = sign(hb, HTTPMethod::DELETE, "https://api.bybit.com/x?category=option&orderLinkId=a%20b",
                  std::optional(kOrderBody));
  EXPECT_EQ(del.headers(), signed_headers(kSigDeleteQuery));
}

// The query "ignored=1" in the first URL must not reach the payload. An absent body signs the
// empty payload, which gives the same signature as a GET without a query.
TEST(HeadersBuilderBybit, SignsTheBodyOfPost) {
  const auto hb = builder();
  // Keys in ascending order ("category" first), the text the transport sends.
  EXPECT_EQ(sign(hb, HTTPMethod::POST, "https://api.bybit.com/v5/order/create?ignored=1", std::optional(kOrderBody))
                .headers(),
            signed_headers(kSigBody));
  EXPECT_EQ(sign(hb, HTTPMethod::POST, "https://api.bybit.com/v5/order/create").headers(), signed_headers(kSigEmpty));
  // A present body holding no map signs "null".
  EXPECT_EQ(sign<std::optional<Params>>(hb, HTTPMethod::POST, "https://api.bybit.com/v5/order/create",
                                        std::optional<std::optional<Params>>(std::optional<Params>{}))
                .headers(),
            signed_headers(kSigNull));
  // The raw text is the timestamp 1700000000000, the key test-api-key-1234 and the window 5000 run
  // together without separators. With no payload after it, the result equals kSigEmpty.
  EXPECT_EQ(hb.sign("1700000000000test-api-key-12345000"), kSigEmpty);
}

// The name is matched with its case: "Referer" is taken, "referer" is ignored. Entries such as
// "option_type" travel in the same map for other uses and must not turn into headers.
TEST(HeadersBuilderBybit, RefererOnlyWhenABrokerCodeIsGiven) {
  const auto hb = builder();
  const char* url = "https://api.bybit.com/v5/order/create";
  auto with = sign(hb, HTTPMethod::POST, url, std::optional(kOrderBody),
                   ExtraHeaders{{"Referer", "AB123456"}, {"option_type", "C"}});
  Headers expected = signed_headers(kSigBody);
  // The broker code comes after the five signed headers, and the signature stays that of the plain
  // body, so the code is not part of what is signed.
  expected.emplace_back("Referer", "AB123456");
  EXPECT_EQ(with.headers(), expected);

  // No code, an empty code and other entries add no header: an empty Referer is never sent.
  for (const auto& extra : {std::optional<ExtraHeaders>{}, std::optional<ExtraHeaders>{ExtraHeaders{}},
                            std::optional<ExtraHeaders>{ExtraHeaders{{"Referer", ""}}},
                            std::optional<ExtraHeaders>{ExtraHeaders{{"referer", "AB123456"}}}})
    EXPECT_EQ(sign(hb, HTTPMethod::POST, url, std::optional(kOrderBody), extra).headers(), signed_headers(kSigBody));

  // A value that is not text is an error, whereas an empty text just leaves the header out.
  auto bad = sign(hb, HTTPMethod::POST, url, std::optional(kOrderBody), ExtraHeaders{{"Referer", 7}});
  EXPECT_TRUE(bad.has_error());
}

// None of these families gets an X-BAPI header. Spot adds no Content-Type either, even for a POST
// with a body; the other four announce form encoding for GET and DELETE alike. The broker code is
// still added, after the Content-Type where there is one.
TEST(HeadersBuilderBybit, UnsignedFamilies) {
  const char* url = "https://api.bybit.com/x?a=1";
  const ExtraHeaders referer{{"Referer", "AB123456"}};
  EXPECT_EQ(sign(builder(API::Spot), HTTPMethod::POST, url, std::optional(kOrderBody), referer).headers(),
            (Headers{{"Referer", "AB123456"}}));
  EXPECT_EQ(sign(builder(API::Spot), HTTPMethod::GET, url).headers(), Headers{});
  for (const API api : {API::AccountAsset, API::InverseContract, API::LinearContract, API::LinearCopyTrade}) {
    EXPECT_EQ(sign(builder(api), HTTPMethod::GET, url).headers(), Headers{});
    EXPECT_EQ(sign(builder(api), HTTPMethod::DELETE, url, std::optional<Params>{}, referer).headers(),
              (Headers{{"Content-Type", "application/x-www-form-urlencoded"}, {"Referer", "AB123456"}}));
  }
}

TEST(HeadersBuilderBybit, RefusesWhatCannotBeSent) {
  // A key with a line break cannot go into a header: the request is not built.
  HeadersBuilderBybit hb(API::LinearV5, "key\r\nX-Evil: 1", kSecret, kWindow, &fixed_clock);
  EXPECT_TRUE(sign(hb, HTTPMethod::GET, "https://api.bybit.com/x").has_error());
  // A body that is not valid UTF-8 cannot be written, so it is not signed.
  auto bad_body = sign(builder(), HTTPMethod::POST, "https://api.bybit.com/x", std::optional(Params{{"k", "\xff"}}));
  ASSERT_TRUE(bad_body.has_error());
  // The failure leaves no headers behind, so a half-signed request cannot result.
  EXPECT_TRUE(bad_body.headers().empty());
}

// The key is cut to its first four characters, ABCD, and the secret does not appear at all. The
// second output form, debug(true), must hold back the same parts.
TEST(HeadersBuilderBybit, DebugFormHidesTheSecret) {
  HeadersBuilderBybit hb(API::LinearV5, "ABCDEFGHIJKLMNOP", "very-secret-value", 15000);
  const std::string text = hb.debug();
  EXPECT_EQ(text,
            "HeadersBuilderBybit { api_type: LinearV5, api_key: \"ABCD***\", recv_window: 15000, rkey: HmacSha256Key, "
            "parameter_map: {} }");
  EXPECT_EQ(hb.debug(true).find("very-secret"), std::string::npos);
  EXPECT_EQ(hb.debug(true).find("EFGH"), std::string::npos);
}

// ---- through the transport ----------------------------------------------------

std::atomic<std::uint64_t> g_ticks{1700000000000ull};
// fetch_add returns the old value and moves on by one, so two readings never match. The counter is
// shared by the whole program, which is why the test compares stamps with each other and not with
// a set number.
std::uint64_t ticking_clock() { return g_ticks.fetch_add(1); }

std::string sent(const lx_core::client::rest::HttpRequest& req, std::string_view name) {
  for (const auto& [n, v] : req.headers)
    if (n == name) return v;
  return "<none>";
}

TEST(HeadersBuilderBybit, EveryAttemptIsSignedAfreshOverTheSentBytes) {
  using namespace lx_core::client::rest;
  using lx_core::domain::exchanges::common::ExchangeErrorHandler;
  using testing_support::ScriptedReply;
  auto sender = std::make_shared<testing_support::ScriptedSender>();
  // The first attempt fails in the connection and the second gets a reply, so one post call yields
  // two requests to compare.
  sender->push(ScriptedReply::fail("connection refused"));
  sender->push(ScriptedReply::respond(200, R"({"retCode":0,"retMsg":"OK","result":{},"retExtInfo":{},"time":1})"));
  ExchangeClientOptions options;
  // A short pause keeps the retry from slowing the test.
  options.retry_pause = std::chrono::milliseconds(1);
  ExchangeClient<ErrorHandlerBybit, HeadersBuilderBybit> client(
      ExchangeErrorHandler<ErrorHandlerBybit>("acct", false, lx_core::domain::exchanges::entities::Exchange::BybitLinear),
      HeadersBuilderBybit(API::LinearV5, kKey, kSecret, kWindow, &ticking_clock), sender, options);

  auto result = lx_core::runtime::block_on(client.post<Params>(
      boost::urls::url("https://api.bybit.com/v5/order/create"), kOrderBody, ExtraHeaders{{"Referer", "AB123456"}},
      "Place order", "place_order"));
  ASSERT_TRUE(result.has_value()) << result.error().debug();

  const auto reqs = sender->requests();
  ASSERT_EQ(reqs.size(), 2u);
  // This builder needs no clock of its own: sign() takes the finished text, with the timestamp
  // already in it.
  const HeadersBuilderBybit check(API::LinearV5, kKey, kSecret, kWindow);
  for (const auto& req : reqs) {
    // The body is held by pointer and is dereferenced below, so a missing one has to stop the test
    // here.
    ASSERT_NE(req.body, nullptr);
    const std::string ts = sent(req, "X-BAPI-TIMESTAMP");
    EXPECT_EQ(sent(req, "X-BAPI-SIGN"), check.sign(ts + kKey + "5000" + *req.body));
    EXPECT_EQ(sent(req, "Referer"), "AB123456");
  }
  EXPECT_EQ(*reqs[0].body, R"({"category":"linear","orderType":"Limit","price":"30000","qty":"0.01","side":"Buy","symbol":"BTCUSDT"})");
  // Different stamps and signatures show that the headers are built anew for the retry. Reusing
  // the first set would resend an old timestamp.
  EXPECT_NE(sent(reqs[0], "X-BAPI-TIMESTAMP"), sent(reqs[1], "X-BAPI-TIMESTAMP"));
  EXPECT_NE(sent(reqs[0], "X-BAPI-SIGN"), sent(reqs[1], "X-BAPI-SIGN"));
}

}  // namespace
}  // namespace lx_exchanges::bybit::headers_builder
