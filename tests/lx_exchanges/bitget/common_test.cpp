// The Bitget signer (signatures computed independently with Python's hmac
// and base64 modules), host and cache key, the reply check's code table and
// rate-limit rule, and the contract records with their cache text.

#include <gtest/gtest.h>

#include <limits>

#include "lx_core/fmt/debug.hpp"
#include "lx_exchanges/bitget/error.hpp"
#include "lx_exchanges/bitget/fixtures.hpp"
#include "lx_exchanges/bitget/headers_builder.hpp"
#include "lx_exchanges/bitget/models.hpp"
#include "lx_exchanges/testing/env_guard.hpp"
#include "testing/log_capture.hpp"

namespace lx_exchanges::bitget {
namespace {

using headers_builder::HTTPMethod;
using headers_builder::RequestBuilder;
using lx_core::client::rest::RestResponse;
using lx_core::domain::exchanges::entities::CurrencyPair;
using lx_core::domain::exchanges::entities::Exchange;
using lx_core::domain::exchanges::common::ExchangeErrorKind;
using Header = RequestBuilder::Header;
using Headers = std::vector<Header>;
using Params = std::map<std::string, std::string>;

// Tests the parts beneath the client with fixed inputs, so the results can be compared exactly. A
// frozen clock makes signatures repeatable, and the reply check is given the current time as an
// argument, so waits can be worked out by hand. `headers` and `sign` serve the signing tests,
// `reply` the error tests, and the contract tests edit one fixture. Across the reply and contract
// tests one line is drawn: an unreadable envelope is an error, while an unreadable contract inside
// a good one is only skipped.
constexpr const char* kKey = "bg-key-12345678";
constexpr const char* kSecret = "test-bitget-secret";
constexpr const char* kPassphrase = "pass-phrase";
// The time is part of what is signed, so the expected signatures hold for this millisecond value
// alone. The same digits appear in the timestamp header; changing one means recomputing all four
// signatures.
std::uint64_t fixed_clock() { return 1700000000000ull; }

// base64(hmac.new(b"test-bitget-secret", payload.encode(), sha256).digest())
constexpr const char* kSigGetQuery = "oWquNN/a7bi2ADDngDp0WKJPN8SGnJjph4bcy+MBLeo=";  // ...orders-pending?productType=usdt-futures&symbol=BTCUSDT
constexpr const char* kSigGetBare = "imeN3UTYI7u3MtCd8ERNEZ6ohLqkhjk/sbcF4u8+4YE=";   // GET/api/v2/mix/market/contracts
constexpr const char* kSigPostBody = "VRabGgpDQeP4q9Yuk6p93ySaN+nJUvLYtqYpNTIwFeY=";  // POST...cancel-all-orders{"marginCoin":..}
constexpr const char* kSigPostEmpty = "E5nbYI0in83ayN69dySq/aLxG9/LQ5//NHT0DB/zFIM=";  // POST...cancel-all-orders

// The comparison is between vectors, so the order in which the headers are added counts as well as
// their content.
Headers headers(const char* signature) {
  return {{"ACCESS-SIGN", signature},
          {"ACCESS-KEY", kKey},
          {"ACCESS-TIMESTAMP", "1700000000000"},
          {"ACCESS-PASSPHRASE", kPassphrase},
          {"Content-Type", "application/json"}};
}

// The method is passed twice, once for the request being built and once for the signature, and the
// two have to agree. Leaving `params` out gives an empty optional, meaning no body, which differs
// from an empty map.
RequestBuilder sign(const HeadersBuilderBitget& hb, HTTPMethod method, const char* url,
                    std::optional<Params> params = {}) {
  return hb.add_headers(RequestBuilder(method), boost::urls::url_view(url), method, std::move(params), std::nullopt);
}

// At the most verbose level, no record shows a signature or what it signs.
TEST(HeadersBuilderBitget, SignsTimeMethodPathAndTheSentPayload) {
  // Set to the lowest level before any signing, so that even trace records are caught and searched
  // at the end.
  testing_support::LogCapture logs(lx_core::log::Level::Trace);
  const HeadersBuilderBitget hb(kKey, kSecret, kPassphrase, {}, &fixed_clock);
  // Written out of order on purpose. The map sorts its keys to marginCoin, productType, symbol,
  // the order in which the signed body has them.
  const Params body{{"symbol", "BTCUSDT"}, {"productType", "usdt-futures"}, {"marginCoin", "USDT"}};
  struct Case {
    HTTPMethod method;
    const char* url;
    std::optional<Params> body;
    const char* signature;
  } cases[] = {
      // GET signs "?" and the query as sent; a body is never signed for it.
      {HTTPMethod::GET, "https://api.bitget.com/api/v2/mix/order/orders-pending?productType=usdt-futures&symbol=BTCUSDT",
       body, kSigGetQuery},
      {HTTPMethod::GET, "https://api.bitget.com/api/v2/mix/market/contracts", std::nullopt, kSigGetBare},
      // POST signs the body with its keys in order, never the address's query.
      {HTTPMethod::POST, "https://api.bitget.com/api/v2/mix/order/cancel-all-orders?x=1", body, kSigPostBody},
      {HTTPMethod::POST, "https://api.bitget.com/api/v2/mix/order/cancel-all-orders", std::nullopt, kSigPostEmpty},
  };
  for (const auto& c : cases) {
    auto signed_request = sign(hb, c.method, c.url, c.body);
    ASSERT_FALSE(signed_request.has_error()) << c.url;
    EXPECT_EQ(signed_request.headers(), headers(c.signature)) << c.url;
  }
  // The timestamp is searched for along with the signatures because it is part of the signed text,
  // so a record showing that text would contain it.
  for (const auto& r : logs.records())
    for (const std::string hidden : {kSigGetQuery, kSigGetBare, kSigPostBody, kSigPostEmpty, "1700000000000"})
      EXPECT_EQ(r.message.find(hidden), std::string::npos) << r.message;
}

TEST(HeadersBuilderBitget, ChannelHeaderOnlyWhenGivenAndDebugHidesSecrets) {
  const HeadersBuilderBitget with_code(kKey, kSecret, kPassphrase, "abc12", &fixed_clock);
  // The signature is the same as without a channel code: the code travels as one more header,
  // placed last, and is not part of what is signed.
  Headers expected = headers(kSigGetBare);
  expected.push_back({"X-CHANNEL-API-CODE", "abc12"});
  EXPECT_EQ(sign(with_code, HTTPMethod::GET, "https://api.bitget.com/api/v2/mix/market/contracts").headers(), expected);

  const std::string debug = with_code.debug();
  // The key keeps its first four characters so that a log can still tell keys apart. The
  // passphrase is masked completely, and the signing key appears only as a type name.
  EXPECT_EQ(debug,
            "HeadersBuilderBitget { api_type: Linear, api_key: \"bg-k***\", passphrase: \"***\", rkey: HmacSha256Key, "
            "parameter_map: {} }");
  // Already implied by the exact text above, but these two checks would still catch a leak if that
  // expected text were changed along with the output.
  EXPECT_EQ(debug.find(kSecret), std::string::npos);
  EXPECT_EQ(debug.find(kPassphrase), std::string::npos);
}

TEST(BitgetMod, HostAndCacheKeyOnlyForTheMainNetwork) {
  // Keeps a value set on the machine running the test from replacing the built-in host. The second
  // guard below supplies such a value and is undone first, as locals are destroyed in reverse
  // order.
  test::EnvGuard env("ORVANE_BITGET_REST_URL", std::nullopt);
  EXPECT_EQ(to_string(API::Linear), "bitget-linear");
  EXPECT_EQ(base_url(API::Linear, Environment::Mainnet).value(), "api.bitget.com");
  // The key joins the API name, the host and the name of the cached item, so data from different
  // hosts cannot share an entry.
  EXPECT_EQ(get_cache_key(Environment::Mainnet, "symbol_info").value(), "bitget-linear-rest_api.bitget.com_symbol_info");
  for (const Environment env_ : {Environment::Testnet, Environment::Demo}) {
    EXPECT_EQ(base_url(API::Linear, env_).error().to_string(), "not yet implemented");
    EXPECT_EQ(get_cache_key(env_, "symbol_info").error().to_string(), "not yet implemented");
  }
  test::EnvGuard over("ORVANE_BITGET_REST_URL", "http://127.0.0.1:9");
  EXPECT_EQ(rest_base_url(API::Linear, Environment::Mainnet).value(), "http://127.0.0.1:9");
  // The override is still set here, yet the test network fails: the variable replaces the host of
  // a supported network but does not make another one available.
  EXPECT_FALSE(rest_base_url(API::Linear, Environment::Testnet));
}

// The status is 200 throughout, so an error found in these tests comes from the body and not from
// the HTTP status. Without `reset`, the header is absent, not empty.
RestResponse reply(std::string body, std::optional<std::string> reset = std::nullopt) {
  RestResponse r;
  r.status = 200;
  r.content = std::move(body);
  if (reset) r.header.append("X-Bapi-Limit-Reset-Timestamp", *reset);
  return r;
}

TEST(ErrorHandlerBitget, MapsWholeCodeTextsThroughTheTable) {
  constexpr std::int64_t kNowNanos = 1'700'000'000'000'000'000;
  // Codes are compared as whole texts and not as numbers: 010003 is unknown although 10003 means
  // authentication, and 0000 is not the success code 00000. The message may come as msg or
  // ret_msg, and an array is read by position. Order not found and unknown both carry 400, so the
  // kind is needed to tell them apart; a rate limit has no code.
  struct Case {
    const char* body;
    std::optional<ExchangeErrorKind> kind;  // none: no error
    const char* message;
    std::optional<std::int64_t> code;
  } cases[] = {
      {R"({"code":"00000","msg":"success","data":{}})", std::nullopt, "", std::nullopt},
      {R"({"code":"00000","ret_msg":"ok"})", std::nullopt, "", std::nullopt},
      {R"(["40762","x"])", ExchangeErrorKind::Unknown, "x", 400},
      {R"({"code":"10003","msg":"bad key"})", ExchangeErrorKind::Authentication, "bad key", 100},
      {R"({"code":"110003","msg":"x"})", ExchangeErrorKind::InvalidOrder, "x", 200},
      {R"({"code":"110007","msg":"x"})", ExchangeErrorKind::InsufficientFunds, "x", 300},
      {R"({"code":"40109","msg":"x"})", ExchangeErrorKind::OrderNotFound, "x", 400},
      {R"({"code":"1000","msg":"x"})", ExchangeErrorKind::Unknown, "x", 400},
      {R"({"code":"0000","msg":"x"})", ExchangeErrorKind::Unknown, "x", 400},
      {R"({"code":"010003","msg":"x"})", ExchangeErrorKind::Unknown, "x", 400},
      {R"({"code":"","msg":"x"})", ExchangeErrorKind::Unknown, "x", 400},
      // A rate limit without its reset header is one all the same.
      {R"({"code":"10006","msg":"x"})", ExchangeErrorKind::RateLimit, "x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto e = ErrorHandlerBitget::check_error_at(reply(c.body), kNowNanos);
    ASSERT_EQ(e.has_value(), c.kind.has_value()) << c.body;
    // For the success bodies both sides are empty, and the lines below would read an optional
    // without a value.
    if (!e) continue;
    EXPECT_EQ(e->error_type.kind(), *c.kind) << c.body;
    EXPECT_EQ(e->message, c.message) << c.body;
    EXPECT_EQ(e->code, c.code) << c.body;
  }
}

TEST(ErrorHandlerBitget, RateLimitWaitsUntilTheResetInstant) {
  constexpr std::int64_t kNowNanos = 1'700'000'000'000'000'000;
  // The header counts milliseconds and the clock nanoseconds. Now is 1700000000000 ms, so a reset
  // at 1700000001500 is 1500 ms ahead: one second and 500,000,000 nanoseconds.
  auto ahead = ErrorHandlerBitget::check_error_at(reply(R"({"code":"10018","msg":"x"})", "1700000001500"), kNowNanos);
  ASSERT_TRUE(ahead);
  EXPECT_EQ(ahead->error_type.kind(), ExchangeErrorKind::RateLimit);
  EXPECT_EQ(ahead->error_type.retry_after(), (lx_core::domain::exchanges::common::RetryDuration{1, 500'000'000}));
  EXPECT_EQ(ahead->message, "x");
  // A reset instant already passed gives a wait of zero, not a negative one. The wait is present
  // here, unlike the unreadable header below, which leaves it empty.
  auto passed = ErrorHandlerBitget::check_error_at(reply(R"({"code":"10006","msg":"x"})", "1600000000000"), kNowNanos);
  EXPECT_EQ(passed->error_type.retry_after(), (lx_core::domain::exchanges::common::RetryDuration{}));
  auto unusable = ErrorHandlerBitget::check_error_at(reply(R"({"code":"10006","msg":"x"})", "soon"), kNowNanos);
  // A reset time that does not read leaves a rate limit of no wait.
  EXPECT_EQ(unusable->error_type.kind(), ExchangeErrorKind::RateLimit);
  EXPECT_FALSE(unusable->error_type.retry_after());
}

TEST(ErrorHandlerBitget, UnreadableBodiesAreParsingErrorsEndingWithTheBody) {
  // In turn: no message at all, a code sent as a number, both names of the message field at once,
  // and an empty body. Even a success code does not help if the message is missing.
  for (const char* body : {R"({"code":"00000"})", R"({"code":0,"msg":"x"})", R"({"code":"1","msg":"a","ret_msg":"b"})", ""}) {
    auto e = ErrorHandlerBitget::check_error(reply(body));
    ASSERT_TRUE(e) << body;
    EXPECT_EQ(e->error_type.kind(), ExchangeErrorKind::ParsingError) << body;
    EXPECT_EQ(e->message.rfind("Unable to parse response.content: ", 0), 0u) << e->message;
    // The body follows a line break at the very end, so for the empty body the message must end
    // with the break itself.
    EXPECT_TRUE(e->message.ends_with(std::string("\n") + body)) << e->message;
  }
}

TEST(BitgetModels, ContractListConvertsAndRoundTripsThroughTheCacheText) {
  auto list = models::ContractList::parse(testing::load_fixture("contracts.json"));
  ASSERT_TRUE(list) << list.error().message;
  const auto unified = models::into_unified(list.value());
  ASSERT_EQ(unified.size(), 2u);
  const auto& btc = unified.at("BTCUSDT");
  EXPECT_EQ(btc.symbol, CurrencyPair("BTC", "USDT"));
  EXPECT_EQ(btc.quantity_precision, 3);
  EXPECT_EQ(btc.price_precision, 1);
  EXPECT_EQ(btc.tick_size, 0.1);  // priceEndStep 1 at pricePlace 1; 0.001 is the quantity step
  EXPECT_EQ(btc.quanto_multiplier, 0.001);
  EXPECT_EQ(btc.min_qty, 0.001);
  EXPECT_EQ(btc.min_amount, 0.001);
  EXPECT_EQ(btc.max_qty, 150.0);
  // Stands for no upper limit: no order amount can exceed the largest double.
  EXPECT_EQ(btc.max_amount, std::numeric_limits<double>::max());
  EXPECT_EQ(btc.exchange, Exchange::BitgetLinear);
  EXPECT_FALSE(btc.option_info);

  const std::string text = list.value().to_cache_text();
  // Fixes the order of the envelope's keys in the cache text, with the data last.
  EXPECT_EQ(text.rfind(R"({"code":"00000","requestTime":1695793701269,"msg":"success","data":[{"symbol":"BTCUSDT",)", 0), 0u)
      << text;
  auto back = models::ContractList::parse(text);
  ASSERT_TRUE(back) << back.error().message;
  // Compares the complete lists, so a field lost or altered in writing the cache text would show
  // here.
  EXPECT_EQ(back.value(), list.value());
}

TEST(BitgetModels, PriceTickIsTheEndStepAtThePricePlace) {
  struct Case {
    std::int8_t place, end_step;
    double tick;
  };
  // The tick is the end step divided by ten to the power of the price place: place 2 and step 5
  // give 0.05. Equality is exact, which matters for place 1 and step 3: multiplying 3 by 0.1 in
  // doubles gives slightly more than 0.3, so that way of computing it would fail.
  for (const Case c : {Case{1, 1, 0.1}, Case{2, 5, 0.05}, Case{1, 3, 0.3}, Case{0, 1, 1.0}, Case{6, 1, 0.000001},
                       Case{4, 25, 0.0025}}) {
    models::FuturesSymbolInfo contract;
    contract.price_place = c.place;
    contract.price_end_step = c.end_step;
    // Differs from the expected ticks, so using the quantity step by mistake could not pass.
    contract.size_multiplier = 0.001;
    // The casts print the 8-bit values as numbers; streamed directly they would come out as
    // characters.
    EXPECT_EQ(models::price_tick(contract), c.tick) << int{c.place} << " " << int{c.end_step};
  }
}

TEST(BitgetModels, AContractThatDoesNotReadIsSkippedWithAWarning) {
  const std::string base = testing::load_fixture("contracts.json");
  struct Case {
    const char* from;
    const char* to;
    const char* kept;  // the symbol of the contract that still reads
  };
  // Three edits damage the BTC contract and the last one the ETH contract, so either position in
  // the list can be the one dropped. The step of 300 is refused because a signed 8-bit field ends
  // at 127, and so is not wrapped to another value. A blank minimum trade fails here, although
  // other replies tolerate blanks.
  for (const Case& c : {
           Case{R"("pricePlace":"1")", R"("pricePlace":1)", "ETHUSDT"},  // a bare number
           Case{R"("priceEndStep":"1","volumePlace":"3")", R"("priceEndStep":"300","volumePlace":"3")",
                "ETHUSDT"},  // too large for 8 bits
           Case{R"("minTradeUSDT":"5","maxSymbolOrderNum":"200","maxProductOrderNum":"400","maxPositionNum":"150")",
                R"("minTradeUSDT":"","maxSymbolOrderNum":"200","maxProductOrderNum":"400","maxPositionNum":"150")",
                "ETHUSDT"},
           Case{R"("symbol":"ETHUSDT",)", R"("symbol":"ETHUSDT","symbol":"ETHUSDT",)", "BTCUSDT"},
       }) {
    testing_support::LogCapture logs(lx_core::log::Level::Warn);
    auto list = models::ContractList::parse(test::edit(base, c.from, c.to));
    ASSERT_TRUE(list) << c.to << ": " << list.error().message;
    ASSERT_EQ(list->data.size(), 1u) << c.to;
    EXPECT_EQ(list->data[0].symbol, c.kept);
    // The count stays with the parsed list, so a caller can tell a shortened list from a complete
    // one without reading the log.
    EXPECT_EQ(list->data.skipped, 1u);
    const auto unified = models::into_unified(list.value());
    EXPECT_EQ(unified.size(), 1u);
    EXPECT_TRUE(unified.contains(c.kept));
    const auto warnings = logs.records();
    ASSERT_EQ(warnings.size(), 1u) << c.to;
    EXPECT_NE(warnings[0].message.find("skipped 1 of 2 records"), std::string::npos) << warnings[0].message;
  }
}

TEST(BitgetModels, AnEnvelopeThatDoesNotReadFails) {
  const std::string base = testing::load_fixture("contracts.json");
  EXPECT_FALSE(models::ContractList::parse(
      test::edit(base, R"("requestTime":1695793701269)", R"("requestTime":"1695793701269")")));
  EXPECT_FALSE(models::ContractList::parse(R"({"code":"00000","requestTime":1,"msg":"","data":{}})"));
  // Broken JSON inside a record spoils the whole text, so it fails the parse; skipping works only
  // for a record that is valid JSON of the wrong form.
  EXPECT_FALSE(models::ContractList::parse(R"({"code":"00000","requestTime":1,"msg":"","data":[{"symbol":]})"));
  // The error has to name the missing member, which tells the reader of a log what the reply
  // lacked.
  auto missing = models::ContractList::parse(R"({"code":"00000","data":[]})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("requestTime"), std::string::npos) << missing.error().message;
  // A list without contracts is valid and converts to an empty table, so success alone does not
  // mean that symbols are known.
  auto empty = models::ContractList::parse(R"({"code":"00000","requestTime":1,"msg":"","data":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(models::into_unified(empty.value()).empty());
}

}  // namespace
}  // namespace lx_exchanges::bitget
