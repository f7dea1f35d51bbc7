// The factory's Bitmart arms against a loopback exchange reached through
// ORVANE_BITMART_REST_URL: the symbol list is fetched once, unsigned, with
// the key header, and cached under the market's key (spot apart, linear and
// inverse sharing the contract entry); a cached entry sends nothing; Testnet
// and Demo are refused before the cache or the network.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "lx_core/cache/cache.hpp"
#include "lx_core/domain/exchanges/entities/credentials.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "lx_exchanges/bitmart/fixtures.hpp"
#include "lx_exchanges/bitmart/mod.hpp"
#include "lx_exchanges/client.hpp"
#include "lx_exchanges/testing/env_guard.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/local_data_service.hpp"

namespace lx_exchanges::client {
namespace {

using lx_core::cache::InMemoryCache;
using lx_core::domain::exchanges::CurrencyPair;
using lx_core::domain::exchanges::entities::ApiCredentials;
using lx_core::domain::exchanges::entities::Environment;
using lx_core::domain::exchanges::entities::Exchange;
using testing_support::FakeHttpServer;
using testing_support::Reply;
using TextCache = InMemoryCache<std::string, std::string>;

// The template argument selects one of the three markets, and the credentials are otherwise the
// same. Mainnet is the default because it is the environment with which the tests here expect a
// build to succeed.
template <CredentialsKind K>
ExchangeCredentials bitmart_keys(Environment env = Environment::Mainnet) {
  return ExchangeCredentials::make<K>(ApiCredentials{"key-1", "secret-1", env});
}

// Blocks until the factory has finished and returns its client or error. Whether a build sends a
// request depends on what earlier builds left in the cache passed in.
Res<ClientBox> build(ExchangeCredentials credentials, const SharedCache& cache) {
  return lx_core::runtime::block_on(Client::unified_rest_client(std::move(credentials), cache));
}

// The server comes first because the guard needs its address. Keys are computed inside the tests,
// after the guard is in place, since spot and contracts use different ones.
struct BitmartArms : ::testing::Test {
  FakeHttpServer server;
  test::EnvGuard env{"ORVANE_BITMART_REST_URL", server.base_url()};
  std::shared_ptr<TextCache> cache = std::make_shared<TextCache>(100);

  // Queues one spot reply for one fetch. A test must queue its replies in the order in which its
  // builds will ask for them.
  void reply_spot() { server.push(Reply::respond(200, bitmart::testing::load_fixture("symbols_details.json"))); }
  void reply_contracts() { server.push(Reply::respond(200, bitmart::testing::load_fixture("contract_details.json"))); }
};

// The builds run spot, linear, inverse. The first two fetch, and the third finds the linear
// build's entry, so three clients cost two requests and two entries.
TEST_F(BitmartArms, SpotThenFuturesOnOneCacheAndLinearAndInverseShareOneFetch) {
  // Both replies are queued up front, spot first, matching the build order below.
  reply_spot();
  reply_contracts();
  auto spot = build(bitmart_keys<CredentialsKind::BitmartSpot>(), cache);
  ASSERT_TRUE(spot.has_value()) << spot.error().diagnostic();
  EXPECT_EQ(spot.value()->exchange(), Exchange::BitmartSpot);
  EXPECT_EQ(spot.value()->client_id(), "bitmart-spot");
  ASSERT_EQ(server.request_count(), 1u);
  const auto first = server.requests()[0];
  EXPECT_EQ(first.method, "GET");
  EXPECT_EQ(first.target, "/spot/v1/symbols/details");
  EXPECT_EQ(first.header("X-MBX-APIKEY"), "key-1");
  const std::string spot_key =
      bitmart::get_cache_key(bitmart::API::Spot, Environment::Mainnet, "symbol_info").value();
  // The start of the stored text fixes the order of the envelope's first fields: code, message,
  // trace.
  EXPECT_EQ(cache->get(spot_key).value()->rfind(R"({"code":1000,"message":"OK","trace":)", 0), 0u);

  auto linear = build(bitmart_keys<CredentialsKind::BitmartLinear>(), cache);
  ASSERT_TRUE(linear.has_value()) << linear.error().diagnostic();
  EXPECT_EQ(linear.value()->exchange(), Exchange::BitmartLinear);
  EXPECT_EQ(linear.value()->client_id(), "bitmart-linear_contract");
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_EQ(server.requests()[1].target, "/contract/public/details");
  auto inverse = build(bitmart_keys<CredentialsKind::BitmartInverse>(), cache);
  ASSERT_TRUE(inverse.has_value()) << inverse.error().diagnostic();
  // The inverse build succeeded without a third request, and no third reply was queued for it.
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(cache->size(), 2u);
  // The list was cached by the linear build, yet the inverse client finds its USD contract there.
  // One contract list therefore has to hold both kinds.
  auto contracts = lx_core::runtime::block_on(inverse.value()->unified_symbol_info(CurrencyPair("BTC", "USD"), {}));
  ASSERT_TRUE(contracts);
  // The exchange label follows the client that reads the list, not the one that stored it.
  EXPECT_EQ(contracts->at("BTCUSD").exchange, Exchange::BitmartInverse);
  EXPECT_EQ(contracts->at("BTCUSD").max_qty, 1000000.0);

  // Second constructions send nothing.
  for (auto credentials : {bitmart_keys<CredentialsKind::BitmartSpot>(), bitmart_keys<CredentialsKind::BitmartLinear>(),
                           bitmart_keys<CredentialsKind::BitmartInverse>()})
    ASSERT_TRUE(build(std::move(credentials), cache).has_value());
  // The three rebuilds on the filled cache leave the count where it was.
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(lx_core::fmt::debug_string(*spot.value()).find("secret-1"), std::string::npos);
}

// The same kind of fault has two outcomes: unreadable text in the cache is replaced by a fetch,
// while an unreadable reply is an error and is not stored.
TEST_F(BitmartArms, UnreadableCachedTextIsAMissAndAnUnreadableReplyBuildsNothing) {
  reply_contracts();
  // The key is made for the linear market although the inverse client is built below. That works
  // because both contract markets share it.
  const std::string key =
      bitmart::get_cache_key(bitmart::API::LinearContract, Environment::Mainnet, "symbol_info").value();
  ASSERT_TRUE(cache->insert(key, "{not json").has_value());
  ASSERT_TRUE(build(bitmart_keys<CredentialsKind::BitmartInverse>(), cache).has_value());
  EXPECT_EQ(server.request_count(), 1u);
  // The planted text is gone and the fetched list stands in its place.
  EXPECT_EQ(cache->get(key).value()->rfind(R"({"code":1000,)", 0), 0u);

  // A separate cache makes sure the spot build starts with nothing stored and has to read the
  // reply queued next.
  auto empty = std::make_shared<TextCache>(100);
  // Valid JSON with the success code but without the symbol data, so the failure comes from a
  // missing field and not from bad syntax.
  server.push(Reply::respond(200, R"({"code":1000,"message":"OK"})"));
  auto spot = build(bitmart_keys<CredentialsKind::BitmartSpot>(), empty);
  ASSERT_FALSE(spot.has_value());
  EXPECT_NE(spot.error().to_string().find("Unable to parse symbol info: "), std::string::npos)
      << spot.error().to_string();
  EXPECT_EQ(empty->size(), 0u);
}

TEST_F(BitmartArms, TestnetAndDemoAreRefusedBeforeTheCacheOrTheNetwork) {
  // Each environment is paired with its full error text, because the message names the environment
  // refused.
  const std::pair<Environment, const char*> cases[] = {
      {Environment::Testnet, "not implemented: Testnet environment is not supported on Bitmart"},
      {Environment::Demo, "not implemented: Demo environment is not supported on Bitmart"},
  };
  // Inside the loop env is the environment of the current case and hides the fixture's guard of
  // the same name, which stays in force.
  for (const auto& [env, text] : cases) {
    // The list's elements are const, so each is copied into the loop variable before being moved
    // into the build.
    for (auto credentials : {bitmart_keys<CredentialsKind::BitmartSpot>(env),
                             bitmart_keys<CredentialsKind::BitmartLinear>(env),
                             bitmart_keys<CredentialsKind::BitmartInverse>(env)}) {
      auto r = build(std::move(credentials), cache);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), text);
    }
  }
  // Two environments times three markets make six refusals, with no request sent and no entry
  // stored.
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(cache->size(), 0u);
}

// Loads the three markets from the local service into one cache, using the lists it serves instead
// of fixtures.
TEST(BitmartArmsOnTheLocalService, AllThreeMarketsLoadTheServiceLists) {
  testing_support::LocalDataService service;
  if (!service.ready()) GTEST_SKIP() << "the local data service did not start";
  // The service keeps this exchange under its own path, so the suffix belongs to the base address.
  test::EnvGuard env{"ORVANE_BITMART_REST_URL", service.rest_url() + "/bitmart"};
  auto cache = std::make_shared<TextCache>(100);
  auto spot = build(bitmart_keys<CredentialsKind::BitmartSpot>(), cache);
  ASSERT_TRUE(spot.has_value()) << spot.error().diagnostic();
  auto symbols = lx_core::runtime::block_on(spot.value()->unified_symbol_info(CurrencyPair("BTC", "USDT"), {}));
  ASSERT_TRUE(symbols);
  // Spot names have an underscore between the currencies, contract names do not: the same pair is
  // "BTC_USDT" here and "BTCUSDT" below.
  EXPECT_GT(symbols->at("BTC_USDT").min_qty, 0.0);
  EXPECT_GT(symbols->at("BTC_USDT").tick_size, 0.0);
  auto linear = build(bitmart_keys<CredentialsKind::BitmartLinear>(), cache);
  ASSERT_TRUE(linear.has_value()) << linear.error().diagnostic();
  auto contracts = lx_core::runtime::block_on(linear.value()->unified_symbol_info(CurrencyPair("BTC", "USDT"), {}));
  ASSERT_TRUE(contracts);
  EXPECT_EQ(contracts->at("BTCUSDT").symbol, CurrencyPair("BTC", "USDT"));
  auto inverse = build(bitmart_keys<CredentialsKind::BitmartInverse>(), cache);
  ASSERT_TRUE(inverse.has_value()) << inverse.error().diagnostic();
  // Just the success of the call is checked, so an empty result for this pair would pass too.
  EXPECT_TRUE(lx_core::runtime::block_on(inverse.value()->unified_symbol_info(CurrencyPair("BTC", "USD"), {})));
  // Three clients leave two entries: one for spot and one shared by linear and inverse.
  EXPECT_EQ(cache->size(), 2u);
}

}  // namespace
}  // namespace lx_exchanges::client
