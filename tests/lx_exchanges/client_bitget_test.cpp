// The factory's Bitget linear arm against a loopback exchange reached through
// ORVANE_BITGET_REST_URL: the contract list is fetched once with the signed
// headers and one info record, cached under the market's key as the
// envelope's text, and a second construction sends and logs nothing; the
// local data service's list loads as well.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "lx_core/cache/cache.hpp"
#include "lx_core/domain/exchanges/entities/credentials.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "lx_exchanges/bitget/fixtures.hpp"
#include "lx_exchanges/bitget/mod.hpp"
#include "lx_exchanges/client.hpp"
#include "lx_exchanges/testing/env_guard.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/local_data_service.hpp"
#include "testing/log_capture.hpp"

namespace lx_exchanges::client {
namespace {

using lx_core::cache::InMemoryCache;
using lx_core::domain::exchanges::CurrencyPair;
using lx_core::domain::exchanges::entities::ApiCredentialsWithPassphrase;
using lx_core::domain::exchanges::entities::Environment;
using lx_core::domain::exchanges::entities::Exchange;
using testing_support::FakeHttpServer;
using testing_support::Reply;
using TextCache = InMemoryCache<std::string, std::string>;

// The passphrase can be chosen so that a test can send an empty one; the default "phrase-1" is a
// text that can be searched for in debug output.
ExchangeCredentials bitget_keys(std::string passphrase = "phrase-1") {
  return ExchangeCredentials::make<CredentialsKind::BitgetLinear>(
      ApiCredentialsWithPassphrase{"key-1", "secret-1", std::move(passphrase), Environment::Mainnet});
}

// Waits for the asynchronous factory and returns the client or its error. The credentials are used
// up by the call; the cache is the caller's, which lets a later build find what an earlier one
// stored.
Res<ClientBox> build(ExchangeCredentials credentials, const SharedCache& cache) {
  return lx_core::runtime::block_on(Client::unified_rest_client(std::move(credentials), cache));
}

// Counts the linear client's raw response records by target, level and message prefix. The capture
// must have been started at Debug level before the build, or there would be nothing to count.
std::size_t raw_records(const testing_support::LogCapture& logs) {
  std::size_t n = 0;
  for (const auto& r : logs.records())
    n += r.target == "lx_exchanges::bitget::linear::rest::client" && r.level == lx_core::log::Level::Debug &&
         r.message.rfind("Raw response from [get_symbol_info]: ", 0) == 0;
  return n;
}

// The members depend on each other from top to bottom: the server supplies the address, the guard
// publishes it, and the key is computed from it last.
struct BitgetArm : ::testing::Test {
  FakeHttpServer server;
  test::EnvGuard env{"ORVANE_BITGET_REST_URL", server.base_url()};
  std::shared_ptr<TextCache> cache = std::make_shared<TextCache>(100);
  std::string key = bitget::get_cache_key(Environment::Mainnet, "symbol_info").value();
};

// Builds twice on one cache and compares the clients: the first parses the server's reply, the
// second the cached text.
TEST_F(BitgetArm, FetchesTheContractsOnceThenReadsTheCache) {
  testing_support::LogCapture logs(lx_core::log::Level::Debug);
  server.push(Reply::respond(200, bitget::testing::load_fixture("contracts.json")));
  // An empty passphrase is accepted. The header checks below expect it to be sent as an empty
  // value, not left out.
  auto first = build(bitget_keys(""), cache);
  ASSERT_TRUE(first.has_value()) << first.error().diagnostic();
  EXPECT_EQ(first.value()->exchange(), Exchange::BitgetLinear);
  EXPECT_EQ(first.value()->client_id(), "bitget-linear");
  ASSERT_EQ(server.request_count(), 1u);
  const auto request = server.requests()[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/api/v2/mix/market/contracts?productType=usdt-futures");
  EXPECT_EQ(request.header("ACCESS-KEY"), "key-1");
  EXPECT_EQ(request.header("ACCESS-PASSPHRASE"), "");
  // The signature is a 32-byte HMAC-SHA256 in Base64, which takes 4 characters for every 3 bytes
  // begun: 11 groups, so 44 characters. Just the length is checked here.
  EXPECT_EQ(request.header("ACCESS-SIGN")->size(), 44u);
  // The header lookup yields an optional, so false means this header was not sent at all, unlike
  // the empty passphrase.
  EXPECT_FALSE(request.header("X-CHANNEL-API-CODE"));
  EXPECT_EQ(raw_records(logs), 1u);
  EXPECT_EQ(key, "bitget-linear-rest_" + server.base_url() + "_symbol_info");
  EXPECT_EQ(cache->get(key).value()->rfind(R"({"code":"00000","requestTime":1695793701269,"msg":"success","data":[)", 0),
            0u);

  // This build has a different passphrase and still hits the entry, since the key is made of
  // market, address and entry name and holds nothing from the credentials.
  auto second = build(bitget_keys(), cache);
  ASSERT_TRUE(second.has_value()) << second.error().diagnostic();
  EXPECT_EQ(server.request_count(), 1u);
  // Raw responses are logged on a fetch, not on a cache read, so the count stays at 1.
  EXPECT_EQ(raw_records(logs), 1u);
  const CurrencyPair btc("BTC", "USDT");
  auto a = lx_core::runtime::block_on(first.value()->unified_symbol_info(std::nullopt, {}));
  auto b = lx_core::runtime::block_on(second.value()->unified_symbol_info(std::nullopt, {}));
  ASSERT_TRUE(a && b);
  // Equal maps show that nothing the symbols need is lost when the reply is turned into cached
  // text and read back.
  EXPECT_EQ(a.value(), b.value());
  EXPECT_EQ(a->at("BTCUSDT").max_qty, 150.0);
  // The second client is the one printed because its passphrase is not empty, so there is a text
  // to search for besides the secret.
  const std::string debug = lx_core::fmt::debug_string(*second.value());
  EXPECT_EQ(debug.find("secret-1"), std::string::npos);
  EXPECT_EQ(debug.find("phrase-1"), std::string::npos);
}

TEST_F(BitgetArm, UnreadableRepliesAndErrorCodesBuildNothing) {
  // The code reports success and the list is present, but requestTime is missing; that alone makes
  // the envelope unreadable.
  server.push(Reply::respond(200, R"({"code":"00000","msg":"success","data":[]})"));
  auto missing = build(bitget_keys(), cache);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().to_string().find("Unable to parse symbol info: "), std::string::npos)
      << missing.error().to_string();
  // HTTP status 200 with an error code in the body: the build must look at the code, and the
  // exchange's message must reach the caller.
  server.push(Reply::respond(200, R"({"code":"40034","msg":"Parameter error","requestTime":1,"data":null})"));
  auto refused = build(bitget_keys(), cache);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find("Parameter error"), std::string::npos) << refused.error().to_string();
  EXPECT_EQ(cache->size(), 0u);

  // An empty list builds a client with empty maps, and is cached.
  server.push(Reply::respond(200, R"({"code":"00000","msg":"success","requestTime":1,"data":[]})"));
  auto empty = build(bitget_keys(), cache);
  ASSERT_TRUE(empty.has_value()) << empty.error().diagnostic();
  EXPECT_TRUE(lx_core::runtime::block_on(empty.value()->unified_symbol_info(std::nullopt, {}))->empty());
  // The reply had msg before requestTime, while the cached text has them the other way round. What
  // is stored is the envelope written out again in a fixed order, not the bytes received.
  EXPECT_EQ(*cache->get(key).value(), R"({"code":"00000","requestTime":1,"msg":"success","data":[]})");
}

TEST(BitgetArmOnTheLocalService, LoadsTheServiceContractList) {
  testing_support::LocalDataService service;
  if (!service.ready()) GTEST_SKIP() << "the local data service did not start";
  // The service offers this exchange's endpoints under a path of their own, so the suffix becomes
  // part of the base address and therefore of the cache key.
  test::EnvGuard env{"ORVANE_BITGET_REST_URL", service.rest_url() + "/bitget"};
  auto cache = std::make_shared<TextCache>(100);
  auto client = build(bitget_keys(), cache);
  ASSERT_TRUE(client.has_value()) << client.error().diagnostic();
  // Passing a pair asks for that pair's contracts; at() then throws, failing the test, if the
  // expected name is not in the map.
  auto contracts = lx_core::runtime::block_on(client.value()->unified_symbol_info(CurrencyPair("BTC", "USDT"), {}));
  ASSERT_TRUE(contracts) << contracts.error().to_string();
  EXPECT_GT(contracts->at("BTCUSDT").min_qty, 0.0);
  EXPECT_EQ(cache->size(), 1u);
}

}  // namespace
}  // namespace lx_exchanges::client
