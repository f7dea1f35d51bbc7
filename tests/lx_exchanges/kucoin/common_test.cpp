// KuCoin-wide pieces: hosts and cache keys, request signing, the reply check
// and the reply envelope.

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <map>
#include <vector>

#include "lx_core/client/rest/common.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_core/client/rest/exchange_error_handler.hpp"
#include "lx_exchanges/kucoin/error.hpp"
#include "lx_exchanges/kucoin/headers_builder.hpp"
#include "lx_exchanges/kucoin/mod.hpp"
#include "lx_exchanges/kucoin/models.hpp"
#include "lx_exchanges/testing/env_guard.hpp"

namespace lx_exchanges::kucoin {
namespace {

using headers_builder::HTTPMethod;
using headers_builder::RequestBuilder;
using Header = RequestBuilder::Header;
using Headers = std::vector<Header>;
using Params = std::map<std::string, std::string>;
using error::ExchangeErrorKind;

// ---- hosts and keys ---------------------------------------------------------------

TEST(KucoinMod, HostsKeysAndFamilies) {
  // The default hosts checked below hold only while the override variable is absent; a value set
  // in the shell that runs the tests would replace them.
  test::EnvGuard unset("ORVANE_KUCOIN_REST_URL", std::nullopt);
  EXPECT_EQ(base_url(API::Spot, Environment::Mainnet), "api.kucoin.com");
  EXPECT_EQ(base_url(API::LinearContract, Environment::Mainnet), "api-futures.kucoin.com");
  // Both futures markets share one host that differs from the spot host, so code that picks a host
  // for one futures market can reuse it for the other.
  for (const Environment e : {Environment::Mainnet, Environment::Testnet, Environment::Demo}) {
    SCOPED_TRACE(static_cast<int>(e));
    EXPECT_EQ(base_url(API::LinearContract, e), base_url(API::InverseContract, e));
    EXPECT_NE(base_url(API::Spot, e), base_url(API::LinearContract, e));
  }
  // Testnet and Demo are both the sandbox.
  EXPECT_EQ(base_url(API::Spot, Environment::Demo), base_url(API::Spot, Environment::Testnet));
  EXPECT_NE(base_url(API::Spot, Environment::Demo), base_url(API::Spot, Environment::Mainnet));
  // A cache key is the host, an underscore and the given name: "api.kucoin.com" and "symbol_info"
  // give "api.kucoin.com_symbol_info". Demo and Testnet resolve to one host, so they also share
  // cache entries, while a mainnet key stays apart from both.
  EXPECT_EQ(get_cache_key(API::Spot, Environment::Mainnet, "symbol_info").value(), "api.kucoin.com_symbol_info");
  EXPECT_EQ(get_cache_key(API::Spot, Environment::Demo, "x").value(),
            get_cache_key(API::Spot, Environment::Testnet, "x").value());

  EXPECT_EQ(to_string(API::Spot), "kucoin-spot");
  EXPECT_EQ(to_string(API::InverseContract), "kucoin-inverse_contract");
  EXPECT_EQ(lx_core::fmt::debug_string(API::LinearContract), "LinearContract");

  // This guard nests inside `unset`; locals are destroyed in reverse order, so this one is undone
  // first. The override replaces the host for spot mainnet and inverse testnet alike, and its text
  // enters the key as given, scheme included.
  test::EnvGuard over("ORVANE_KUCOIN_REST_URL", "http://127.0.0.1:9");
  EXPECT_EQ(get_cache_key(API::Spot, Environment::Mainnet, "spot_symbol_info").value(),
            "http://127.0.0.1:9_spot_symbol_info");
  EXPECT_EQ(get_cache_key(API::InverseContract, Environment::Testnet, "n").value(), "http://127.0.0.1:9_n");
}

// ---- signing ------------------------------------------------------------------------

// Signatures computed independently with Python:
//   base64.b64encode(hmac.new(SECRET, prehash, hashlib.sha256).digest())
constexpr const char* kKey = "kc-test-key-0001";
// The secret is the HMAC key behind both the request signature and the signed passphrase. Changing
// it makes every expected signature below stale; they then have to be computed again outside this
// code.
constexpr const char* kSecret = "kc-test-secret-0001";
constexpr const char* kPassphrase = "kc-pass-phrase";
// The passphrase header carries the HMAC of the passphrase, in base64, and not the passphrase
// itself. No timestamp goes into it, so one constant serves every request.
constexpr const char* kSignedPassphrase = "+Jb3ur1LdRRr3i7PahJGn6WC+QaJ8BfrAM6zRdqXHqR=";
// The timestamp in milliseconds is the first part of the signed text, so a signature can be
// compared with a constant only when the clock stands still.
std::uint64_t fixed_clock() { return 1547015186532ull; }

HeadersBuilderKucoin signer(HeadersBuilderKucoin::Clock clock = &fixed_clock) {
  return {API::Spot, kKey, kSecret, kPassphrase, clock};
}

// The headers are compared as a vector, so their order counts as well as their content. The
// timestamp test below also reads the signature, timestamp and passphrase by position 1, 2 and 3.
Headers kucoin_headers(const char* signature, const char* timestamp = "1547015186532") {
  return {{"KC-API-KEY", kKey},
          {"KC-API-SIGN", signature},
          {"KC-API-TIMESTAMP", timestamp},
          {"KC-API-PASSPHRASE", kSignedPassphrase},
          {"KC-API-KEY-VERSION", "2"},
          {"Content-Type", "application/json"}};
}

// Leaving `params` out means a request without a body. The address must be a valid URL, because
// building a url_view from text that does not parse throws.
RequestBuilder sign(const HeadersBuilderKucoin& hb, HTTPMethod method, const char* url,
                    std::optional<Params> params = {}) {
  return hb.add_headers(RequestBuilder(method), boost::urls::url_view(url), method, std::move(params), std::nullopt);
}

// The signed text is timestamp, method, path with query, then body. The DELETE case signs
// "1547015186532DELETE/api/v1/orders?symbol=BTC-USDT" and leaves its params out; the POST case
// signs its body but drops "?ignored=1".
TEST(HeadersBuilderKucoin, SignsTheBytesSent) {
  const auto hb = signer();
  struct Case {
    const char* name;
    RequestBuilder built;
    const char* signature;
  };
  const Case cases[] = {
      {"GET with query", sign(hb, HTTPMethod::GET, "https://api.kucoin.com/api/v1/accounts?type=trade&currency=BTC"),
       "Zaj6lT/+ywXmnejrwF+2E7xlqA86FKrxxu18RKQNeNA="},
      {"GET without query", sign(hb, HTTPMethod::GET, "https://api.kucoin.com/api/v2/symbols"),
       "4OQG2346IeKmthPz/lxoZgc/LGMIYC1z0u0/zAxsTCQ="},
      // The body as the transport writes it; a query in a POST address is not signed.
      {"POST body", sign(hb, HTTPMethod::POST, "https://api.kucoin.com/api/v1/orders?ignored=1",
                         Params{{"clientOid", "abc"}, {"side", "buy"}, {"size", "0.5"}}),
       "qEjzdd9FZl5/WX0Yer1AidbZEbT10tyca4O8q0GNBg8="},
      {"POST without body", sign(hb, HTTPMethod::POST, "https://api.kucoin.com/api/v1/orders"),
       "KK2sHZPmhU0WZYT2bY9R9d/Dq6+YxyYi7QgfkRytalo="},
      // DELETE signs its query, never a body.
      {"DELETE", sign(hb, HTTPMethod::DELETE, "https://api.kucoin.com/api/v1/orders?symbol=BTC-USDT",
                      Params{{"symbol", "BTC-USDT"}}),
       "j5Be8u33jGHDwSXtm0Xn/z8FOXRB7WfU+oDbeysoulA="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The builder reports a failure through its error instead of throwing, so this check comes
    // before the headers are read. The streamed error is evaluated only when the assertion fails,
    // which keeps the dereference away from an empty error.
    ASSERT_FALSE(c.built.has_error()) << *c.built.error();
    EXPECT_EQ(c.built.headers(), kucoin_headers(c.signature));
  }
}

// Post-increment hands out the old value: the first call gives 1700000000000, the next
// 1700000000001. Two requests signed back to back therefore differ without any waiting.
std::atomic<std::uint64_t> ticking{1700000000000ull};
std::uint64_t ticking_clock() { return ticking++; }

TEST(HeadersBuilderKucoin, FreshTimestampEachCallSamePassphrase) {
  const auto hb = signer(&ticking_clock);
  const auto a = sign(hb, HTTPMethod::GET, "https://api.kucoin.com/api/v2/symbols").headers();
  const auto b = sign(hb, HTTPMethod::GET, "https://api.kucoin.com/api/v2/symbols").headers();
  // The sizes are asserted before indexing, since a shorter header list would make the reads below
  // run past its end.
  ASSERT_EQ(a.size(), 6u);
  ASSERT_EQ(b.size(), 6u);
  EXPECT_NE(a[2].second, b[2].second);
  EXPECT_NE(a[1].second, b[1].second);
  EXPECT_EQ(a[3].second, b[3].second);
  // A SHA-256 HMAC has 32 bytes. Base64 writes 4 characters for every 3 bytes begun, so 11 groups
  // give 44 characters, and the last group holds two bytes and ends in one '='.
  EXPECT_EQ(a[1].second.size(), 44u);
  EXPECT_EQ(a[1].second.back(), '=');
}

TEST(HeadersBuilderKucoin, SecretsStayOutOfTextsAndHeadersRefuseControlCharacters) {
  const std::string text = signer().debug();
  // The text keeps the first four characters of the API key and masks the rest; the passphrase is
  // masked whole, and the signing key shows up as its type name alone.
  EXPECT_EQ(text,
            "HeadersBuilderKucoin { api_type: Spot, api_key: \"kc-t***\", api_passphrase: \"***\", rkey: "
            "HmacSha256Key }");
  EXPECT_EQ(text.find(kSecret), std::string::npos);
  EXPECT_EQ(text.find(kPassphrase), std::string::npos);

  // A carriage return and line feed would end the header line and begin another one, so such a key
  // has to surface as an error on the builder and not as a header.
  HeadersBuilderKucoin bad(API::Spot, "key\r\nX-Injected: 1", kSecret, kPassphrase, &fixed_clock);
  EXPECT_TRUE(sign(bad, HTTPMethod::GET, "https://api.kucoin.com/api/v2/symbols").has_error());
}

// ---- reply check --------------------------------------------------------------------

lx_core::client::rest::RestResponse reply(std::string body, int status = 200) {
  lx_core::client::rest::RestResponse r;
  r.status = status;
  r.content = std::move(body);
  return r;
}

// No error from this check does not mean the reply is usable: text that is not JSON gives none
// either. Whether the data can be read is settled later, by parsing the envelope.
TEST(ErrorHandlerKucoin, CodesAndBodiesThatAreNoErrorRecord) {
  using Kind = ExchangeErrorKind;
  struct Case {
    const char* body;
    std::optional<Kind> kind;  // none: no error
    std::int64_t code;
  };
  // The codes sit on the edges of two ranges: 200001 to 200003 is an invalid order and 400001 to
  // 400007 an authentication error, with 199999, 200004, 400000 and 400008 just outside as
  // unknown. In the array form the code comes first and the message second.
  const Case cases[] = {
      {R"({"code":"200000","msg":"ok","data":{}})", std::nullopt, 0},
      {R"({"code":"200000","data":{}})", std::nullopt, 0},  // no "msg": not an error record
      {R"({"code":400001,"msg":"m"})", std::nullopt, 0},    // a number is not the error record's code
      {R"(not json)", std::nullopt, 0},
      {R"({"code":"4x","msg":"m"})", std::nullopt, 0},
      {R"({"code":"400001","msg":"m"} trailing)", std::nullopt, 0},
      {R"({"code":"400001","code":"400002","msg":"m"})", std::nullopt, 0},
      {R"({"code":"200001","msg":"m"})", Kind::InvalidOrder, 200001},
      {R"({"code":"200003","msg":"m"})", Kind::InvalidOrder, 200003},
      {R"({"code":"200004","msg":"m"})", Kind::Unknown, 200004},
      {R"({"code":"199999","msg":"m"})", Kind::Unknown, 199999},
      {R"({"code":"400000","msg":"m"})", Kind::Unknown, 400000},
      {R"({"code":"400001","msg":"m"})", Kind::Authentication, 400001},
      {R"({"code":"400007","msg":"m"})", Kind::Authentication, 400007},
      {R"({"code":"400008","msg":"m"})", Kind::Unknown, 400008},
      {R"({"code":"300000","msg":"m","data":null})", Kind::Unknown, 300000},
      {R"(["200002", "m"])", Kind::InvalidOrder, 200002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto e = ErrorHandlerKucoin::check_error(reply(c.body));
    if (!c.kind) {
      EXPECT_FALSE(e.has_value()) << e->message;
      continue;
    }
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->error_type.kind(), *c.kind);
    EXPECT_EQ(e->code, c.code);
    EXPECT_EQ(e->message, "m");
  }
}

TEST(ErrorHandlerKucoin, ForbiddenIsARateLimitExceptOnSpotMargin) {
  using lx_core::domain::exchanges::common::ExchangeErrorHandler;
  using lx_core::domain::exchanges::entities::Exchange;
  // By its body alone this reply is an authentication error, as 400003 lies between 400001 and
  // 400007. Status 403 is what turns it into a rate limit for the three exchanges in the loop,
  // which also replaces the message.
  const auto forbidden = reply(R"({"code":"400003","msg":"KC-API-KEY not exists"})", 403);
  for (const Exchange ex : {Exchange::KucoinSpot, Exchange::KucoinLinear, Exchange::KucoinInverse}) {
    ExchangeErrorHandler<ErrorHandlerKucoin> handler("kucoin-spot", false, ex);
    auto e = handler.get_rest_error(forbidden, "p", lx_core::client::rest::RequestId{});
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->error_type.kind(), ExchangeErrorKind::RateLimit);
    EXPECT_EQ(e->message, "The request is forbidden or Access limit breached in kucoin.");
  }
  // Spot margin: the body decides.
  ExchangeErrorHandler<ErrorHandlerKucoin> margin("kucoin-spot", false, Exchange::KucoinSpotMargin);
  auto e = margin.get_rest_error(forbidden, "p", lx_core::client::rest::RequestId{});
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->error_type.kind(), ExchangeErrorKind::Authentication);
  EXPECT_EQ(e->message, "KC-API-KEY not exists");
}

// ---- envelope -------------------------------------------------------------------------

TEST(KucoinEnvelope, KeysAliasesArrayFormAndCodes) {
  using R = models::Response<std::vector<std::string>>;
  struct Ok {
    const char* body;
    std::int64_t code;
  };
  // The code may be a string or a number, and an unknown key such as "msg" is skipped whatever its
  // value. The text "INF" reads as the largest 64-bit integer instead of failing.
  const Ok ok[] = {
      {R"({"code":"200000","data":["a"]})", 200000},
      {R"({"ret_code":200000,"result":["a"]})", 200000},
      {R"( {"msg":{"x":[1]},"result":["a"],"code":"7"} )", 7},
      {R"(["INF",["a"]])", std::numeric_limits<std::int64_t>::max()},
  };
  for (const Ok& c : ok) {
    auto r = R::parse(c.body);
    ASSERT_TRUE(r) << c.body << ": " << r.error().message;
    EXPECT_EQ(r->ret_code, c.code);
    EXPECT_EQ(r->result, std::vector<std::string>{"a"});
  }
  struct Bad {
    const char* body;
    const char* message;
  };
  // "code" and "ret_code" are one field, as are "data" and "result", so giving both names counts
  // as a duplicate. Null data is an error, not an empty list, and when both fields are missing the
  // code is reported first.
  const Bad bad[] = {
      {R"({"code":"1","ret_code":1,"data":[]})", "duplicate field `ret_code`"},
      {R"({"code":"1","data":[],"result":[]})", "duplicate field `result`"},
      {R"({"code":"1","msg":"m"})", "missing field `result`"},
      {R"({"msg":"m"})", "missing field `ret_code`"},
      {R"({"code":"1","data":null})", "invalid type: null, expected a sequence"},
      {R"({"code":1.5,"data":[]})", "data did not match any variant of untagged enum StringOrI64"},
      {R"(["1"])", "invalid length 1, expected struct Response with 2 elements"},
  };
  for (const Bad& c : bad) {
    auto r = R::parse(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message, c.message) << c.body;
  }
  auto resp = models::Resp<std::vector<std::string>>::parse("[1]");
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message, "invalid length 1, expected struct Resp with 2 elements");
}

}  // namespace
}  // namespace lx_exchanges::kucoin
