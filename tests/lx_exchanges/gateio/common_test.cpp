// Gate.io-wide pieces: hosts and cache keys, request signing (signatures
// computed independently with Python's hmac and hashlib), the label table
// of the error handler and the "t-" text of client order ids.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lx_core/client/rest/common.hpp"
#include "lx_exchanges/gateio/error.hpp"
#include "lx_exchanges/gateio/headers_builder.hpp"
#include "lx_exchanges/gateio/mod.hpp"
#include "lx_exchanges/gateio/order_text.hpp"
#include "lx_exchanges/testing/env_guard.hpp"

namespace lx_exchanges::gateio {
namespace {

using headers_builder::HTTPMethod;
using headers_builder::RequestBuilder;
using Header = RequestBuilder::Header;
using Headers = std::vector<Header>;
using Params = std::map<std::string, std::string>;
using error::ExchangeErrorKind;

// The hash of no bytes at all, which fills the body line of the signed text whenever a request has
// no body. A check below compares it with what sha512_hex gives for empty text.
constexpr const char* kEmptySha512 =
    "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a5"
    "38327af927da3e";

TEST(GateIoMod, HostsCacheKeysAndFamilies) {
  // The override is unset first, because a value present in the environment would replace the
  // hosts compared here.
  test::EnvGuard env("ORVANE_GATEIO_REST_URL", std::nullopt);
  EXPECT_EQ(base_url(API::Spot, Environment::Mainnet).value(), kSpotHost);
  for (API api : {API::LinearContract, API::InverseContract, API::Option})
    EXPECT_EQ(base_url(api, Environment::Mainnet).value(), kFuturesHost);
  // On testnet spot shares the futures host, unlike mainnet, where spot has its own. Demo has no
  // host, and since a cache key starts with the host, asking for a key fails there as well.
  for (API api : {API::Spot, API::LinearContract, API::InverseContract, API::Option}) {
    EXPECT_EQ(base_url(api, Environment::Testnet).value(), kFuturesTestnetHost);
    ASSERT_FALSE(base_url(api, Environment::Demo));
    EXPECT_EQ(base_url(api, Environment::Demo).error().to_string(),
              "not implemented: Demo environment is not supported on GateIO");
    ASSERT_FALSE(get_cache_key(api, Environment::Demo, "symbol_info"));
  }
  EXPECT_EQ(get_cache_key(API::Option, Environment::Testnet, "symbol_info").value(),
            std::string(kFuturesTestnetHost) + "_symbol_info");
  // The key is the host, an underscore and the name; an empty name still leaves the underscore.
  EXPECT_EQ(get_cache_key(API::Spot, Environment::Mainnet, "").value(), std::string(kSpotHost) + "_");
  EXPECT_EQ(to_string(API::Spot), "gateio-spot");
  EXPECT_EQ(to_string(API::LinearContract), "gateio-linear_contract");

  test::EnvGuard over("ORVANE_GATEIO_REST_URL", std::string("http://127.0.0.1:9/"));
  EXPECT_EQ(get_cache_key(API::Spot, Environment::Mainnet, "k").value(), "http://127.0.0.1:9_k");
}

// Whole seconds, not milliseconds. The same number stands as text in the Timestamp header and on
// the last line of the signed text.
std::uint64_t fixed_seconds() { return 1541993715; }

HeadersBuilderGateIo signer() {
  return HeadersBuilderGateIo(API::Spot, "gate-key-0001", "gate-secret-0001", 5000, &fixed_seconds);
}

// The built headers are compared with this as a vector, so their order and the case of their names
// count too.
Headers gate_headers(const char* signature) {
  return {{"KEY", "gate-key-0001"},
          {"SIGN", signature},
          {"Timestamp", "1541993715"},
          {"content-type", "application/json"},
          {"Accept", "application/json"}};
}

// P cannot be deduced when the params argument is left out, hence its default. The body argument
// is left empty, so a body, where there is one, comes from the params.
template <class P = Params>
RequestBuilder sign(const HeadersBuilderGateIo& hb, HTTPMethod method, const char* url, std::optional<P> params = {}) {
  return hb.add_headers(RequestBuilder(method), boost::urls::url_view(url), method, std::move(params), std::nullopt);
}

TEST(HeadersBuilderGateIo, SignsFiveLinesOverTheBytesSent) {
  const auto hb = signer();
  struct Case {
    const char* name;
    RequestBuilder built;
    const char* signature;
  };
  // The parameters play different parts by method. For POST they become the body, which is hashed;
  // for GET they repeat the query already in the address; for DELETE they are given but leave the
  // body empty, so the signature covers the query and the hash of no bytes.
  const Case cases[] = {
      {"GET with query",
       sign(hb, HTTPMethod::GET, "https://api.gateio.ws/api/v4/spot/orders?currency_pair=BTC_USDT&status=open",
            std::optional(Params{{"currency_pair", "BTC_USDT"}, {"status", "open"}})),
       "973070b38ee094cb1dd32c905da9f6f19119160066c21110aaf42875ac7b792df934adac219e2d4723dbb9e8a6f52de32438700adc66a7"
       "84e6823a12296afa4d"},
      {"POST with body",
       sign(hb, HTTPMethod::POST, "https://api.gateio.ws/api/v4/spot/orders",
            std::optional(Params{{"currency_pair", "BTC_USDT"}, {"amount", "1"}})),
       "60ce57bf4ca41ce1c935ec26067e898369fdb5c506a3c2b5feae071d9b434a42ba05b6806caf2dd750376a5d959fa52364a5bd0d326779"
       "1cf184cac16aee39c5"},
      {"PATCH with query, no body",
       sign(hb, HTTPMethod::PATCH,
            "https://api.gateio.ws/api/v4/spot/orders/123?account=cross_margin&currency_pair=BTC_USDT&price=100"),
       "10033f8310d36e315b8af1cee15926ba4603876366c45d732eb289c1ce6bf22206e19c86599e3d3d25cd944611bd77df03ccc6030c3d94"
       "350a1f41a8d368f413"},
      {"DELETE signs the query and an empty body",
       sign(hb, HTTPMethod::DELETE,
            "https://api.gateio.ws/api/v4/spot/orders/123?account=cross_margin&currency_pair=BTC_USDT",
            std::optional(Params{{"account", "cross_margin"}})),
       "87c822459ab83686537a7c136f805eece6d07e15efa9b344d1817ee96c0b83e66927179e202a705b5627a899d209b9f6c1df7a16263c4d"
       "197299a3c76e737f0d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The streamed text is evaluated only when the assertion fails, so the empty error of a good
    // build is never dereferenced.
    ASSERT_FALSE(c.built.has_error()) << *c.built.error();
    EXPECT_EQ(c.built.headers(), gate_headers(c.signature));
  }
  EXPECT_EQ(common::sha512_hex(""), kEmptySha512);
  // An address without a path signs "/", and the missing query still takes up its own line. The
  // text is the method, path, query, body hash and time, joined by line feeds with none at the
  // end.
  EXPECT_EQ(HeadersBuilderGateIo::sign_text(HTTPMethod::GET, boost::urls::url_view("https://h"), std::nullopt, "7"),
            std::string("GET\n/\n\n") + kEmptySha512 + "\n7");
}

TEST(HeadersBuilderGateIo, SecretStaysOutOfDebugText) {
  const auto hb = signer();
  // The key is cut to its first four characters. The signer's secret contains the word "secret",
  // so the search below would find it if it were printed.
  const std::string text = hb.debug();
  EXPECT_EQ(text, "HeadersBuilderGateIo { api_type: Spot, api_key: \"gate***\", recv_window: 5000, key: HmacSha512Key }");
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

TEST(ErrorHandlerGateIo, LabelsAndBodiesThatAreNoErrorReport) {
  struct Case {
    const char* body;
    std::optional<ExchangeErrorKind> kind;  // none: no error
    const char* message;
  };
  // A report is an object with a text label and a text message, other keys being ignored, or an
  // array of exactly those two texts. Labels match by exact case and fall back to Unknown, the
  // empty label included. A missing message, a numeric label, a third element, trailing text or a
  // repeated label makes the body no report.
  const Case cases[] = {
      {R"({"label":"INVALID_KEY","message":"bad key"})", ExchangeErrorKind::Authentication, "INVALID_KEY"},
      {R"({"x":[1,{"y":2}],"label":"INVALID_PARAM_VALUE","message":"m","z":null})",
       ExchangeErrorKind::UnviableParameter, "INVALID_PARAM_VALUE"},
      {R"(["BALANCE_NOT_ENOUGH","m"])", ExchangeErrorKind::InsufficientFunds, "BALANCE_NOT_ENOUGH"},
      {R"({"label":"ORDER_NOT_FOUND","message":"m"})", ExchangeErrorKind::InvalidOrder, "ORDER_NOT_FOUND"},
      {R"({"label":"invalid_key","message":"m"})", ExchangeErrorKind::Unknown, "invalid_key"},
      {R"({"label":"","message":"m"})", ExchangeErrorKind::Unknown, ""},
      {R"({"label":"INVALID_KEY"})", std::nullopt, ""},
      {R"({"label":1,"message":"m"})", std::nullopt, ""},
      {R"(["BALANCE_NOT_ENOUGH","m","x"])", std::nullopt, ""},
      {R"({"label":"INVALID_KEY","message":"m"} x)", std::nullopt, ""},
      {R"({"label":"A","label":"B","message":"m"})", std::nullopt, ""},
      {R"([{"id":"1"}])", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"not json", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    lx_core::client::rest::RestResponse r;
    // The status is 400 for the bodies that are no report as well, so what decides the result here
    // is the body.
    r.status = 400;
    r.content = c.body;
    const auto e = ErrorHandlerGateIo::check_error(r);
    ASSERT_EQ(e.has_value(), c.kind.has_value());
    if (!e) continue;
    EXPECT_EQ(e->error_type.kind(), *c.kind);
    // The label, not Gate.io's own message, becomes the error's message, and the code stays empty.
    EXPECT_EQ(e->message, c.message);
    EXPECT_FALSE(e->code.has_value());
  }
}

// A client id goes out once prefixed: Gate.io's own "t-" text, which a
// caller may pass back, is sent as it is; the 28 characters after the prefix
// are the limit either way.
TEST(GateIoOrderText, PrefixedOnceWithinGateIosLimit) {
  using lx_core::domain::exchanges::entities::ClientOrderId;
  // The limit is counted without the prefix, so this id goes out as 30 characters. "t-" by itself
  // leaves nothing after the prefix and is refused like the empty id.
  const std::string longest(28, 'a');
  const struct {
    std::string id;
    std::optional<std::string> text;  // none: refused
  } cases[] = {
      {"abc", "t-abc"},
      {"t-abc", "t-abc"},
      {longest, "t-" + longest},
      {"t-" + longest, "t-" + longest},
      {longest + "a", std::nullopt},
      {"t-" + longest + "a", std::nullopt},
      {"t-", std::nullopt},
      {"", std::nullopt},
      {"t-a b", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto text = order_text(ClientOrderId(c.id));
    // The refusal quotes the id as the caller gave it, with its "t-" if it had one.
    if (!c.text) {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().to_string(), "The client order id \"" + c.id +
                                              "\" cannot be sent to Gate.io: it must be 1 to 28 characters of 0-9, "
                                              "A-Z, a-z, _, - and .");
      continue;
    }
    ASSERT_TRUE(text) << text.error().to_string();
    EXPECT_EQ(text.value(), *c.text);
    // Read back, the text gives the id without its prefix.
    EXPECT_EQ(client_order_id_of(text.value()).str(), text.value().substr(2));
  }
}

}  // namespace
}  // namespace lx_exchanges::gateio
