// The factory's MEXC arms against a loopback exchange reached through
// ORVANE_MEXC_REST_URL: the symbol list is fetched once, unsigned, with the
// key header, cached under the family's key (linear and inverse share the
// contract entry); a cached entry sends nothing;
// Testnet and Demo are refused before the cache or the network.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "lx_core/cache/cache.hpp"
#include "lx_core/domain/exchanges/entities/credentials.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "lx_exchanges/client.hpp"
#include "lx_exchanges/mexc/fixtures.hpp"
#include "lx_exchanges/mexc/mod.hpp"
#include "lx_exchanges/testing/env_guard.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/local_data_service.hpp"

namespace lx_exchanges::client {
namespace {

using lx_core::cache::InMemoryCache;
using lx_core::domain::exchanges::entities::ApiCredentials;
using lx_core::domain::exchanges::entities::Environment;
using lx_core::domain::exchanges::entities::Exchange;
using testing_support::FakeHttpServer;
using testing_support::Reply;
using TextCache = InMemoryCache<std::string, std::string>;

template <CredentialsKind K>
ExchangeCredentials mexc_keys(Environment env = Environment::Mainnet) {
  return ExchangeCredentials::make<K>(ApiCredentials{"key-1", "secret-1", env});
}

Res<ClientBox> build(ExchangeCredentials credentials, const SharedCache& cache) {
  return lx_core::runtime::block_on(Client::unified_rest_client(std::move(credentials), cache));
}

struct MexcArms : ::testing::Test {
  FakeHttpServer server;
  test::EnvGuard env{"ORVANE_MEXC_REST_URL", server.base_url()};
  std::shared_ptr<TextCache> cache = std::make_shared<TextCache>(100);
};

TEST_F(MexcArms, SpotFetchesOnceUnsignedAndThenBuildsFromTheCache) {
  server.set_default(Reply::respond(200, mexc::testing::load_fixture("exchange_info.json")));
  const std::string key = mexc::get_cache_key(mexc::API::Spot, Environment::Mainnet, "symbol_info").value();
  auto spot = build(mexc_keys<CredentialsKind::MexcSpot>(), cache);
  ASSERT_TRUE(spot.has_value()) << spot.error().diagnostic();
  EXPECT_EQ(spot.value()->exchange(), Exchange::MexcSpot);
  EXPECT_EQ(spot.value()->client_id(), "mexc-spot");
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/v3/exchangeInfo");
  EXPECT_EQ(reqs[0].header("X-MEXC-APIKEY"), "key-1");
  const auto stored = cache->get(key).value();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->rfind(R"({"timezone":"CST","server_time":)", 0), 0u);

  ASSERT_TRUE(build(mexc_keys<CredentialsKind::MexcSpot>(), cache).has_value());
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(lx_core::fmt::debug_string(*spot.value()).find("secret-1"), std::string::npos);

  // An unreadable cached text is a miss: fetched again and replaced.
  ASSERT_TRUE(cache->insert(key, "{not json").has_value());
  ASSERT_TRUE(build(mexc_keys<CredentialsKind::MexcSpot>(), cache).has_value());
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(cache->get(key).value()->rfind("{\"timezone\"", 0), 0u);
}

TEST_F(MexcArms, LinearThenInverseShareOneContractEntryApartFromSpot) {
  server.set_default(Reply::respond(200, mexc::testing::load_fixture("contract_detail.json")));
  const std::string key = mexc::get_cache_key(mexc::API::LinearContract, Environment::Mainnet, "symbol_info").value();
  auto linear = build(mexc_keys<CredentialsKind::MexcLinear>(), cache);
  ASSERT_TRUE(linear.has_value()) << linear.error().diagnostic();
  EXPECT_EQ(linear.value()->exchange(), Exchange::MexcLinear);
  EXPECT_EQ(linear.value()->client_id(), "mexc-linear_contract");
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/api/v1/contract/detail");
  EXPECT_EQ(server.requests()[0].header("X-MEXC-APIKEY"), "key-1");
  ASSERT_TRUE(cache->get(key).value().has_value());

  auto inverse = build(mexc_keys<CredentialsKind::MexcInverse>(), cache);
  ASSERT_TRUE(inverse.has_value()) << inverse.error().diagnostic();
  EXPECT_EQ(server.request_count(), 1u);
  auto symbols = lx_core::runtime::block_on(inverse.value()->unified_symbol_info(std::nullopt, std::nullopt));
  ASSERT_TRUE(symbols);
  EXPECT_EQ(symbols->at("BTC_USDT").exchange, Exchange::MexcInverse);
  EXPECT_EQ(symbols->at("BTC_USDT").quanto_multiplier, 0.0001);
  EXPECT_EQ(cache->size(), 1u);
}

TEST_F(MexcArms, TestnetAndDemoAreRefusedBeforeTheCacheOrTheNetwork) {
  const std::pair<Environment, const char*> cases[] = {
      {Environment::Testnet, "not implemented: Testnet environment is not supported on MEXC"},
      {Environment::Demo, "not implemented: Demo environment is not supported on MEXC"},
  };
  for (const auto& [env, text] : cases) {
    for (auto credentials : {mexc_keys<CredentialsKind::MexcSpot>(env), mexc_keys<CredentialsKind::MexcLinear>(env),
                             mexc_keys<CredentialsKind::MexcInverse>(env)}) {
      auto r = build(std::move(credentials), cache);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), text);
    }
  }
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(cache->size(), 0u);
}

TEST(MexcArmsOnTheLocalService, SpotLoadsTheServiceSymbols) {
  testing_support::LocalDataService service;
  if (!service.ready()) GTEST_SKIP() << "the local data service did not start";
  test::EnvGuard env{"ORVANE_MEXC_REST_URL", service.rest_url() + "/mexc"};
  auto cache = std::make_shared<TextCache>(100);
  auto spot = build(mexc_keys<CredentialsKind::MexcSpot>(), cache);
  ASSERT_TRUE(spot.has_value()) << spot.error().diagnostic();
  auto symbols = lx_core::runtime::block_on(spot.value()->unified_symbol_info(std::nullopt, std::nullopt));
  ASSERT_TRUE(symbols);
  EXPECT_EQ(symbols->at("BTCUSDT").symbol, lx_core::domain::exchanges::CurrencyPair("BTC", "USDT"));
  EXPECT_GT(symbols->at("BTCUSDT").min_qty, 0.0);
  auto linear = build(mexc_keys<CredentialsKind::MexcLinear>(), cache);
  ASSERT_TRUE(linear.has_value()) << linear.error().diagnostic();
  auto contracts = lx_core::runtime::block_on(linear.value()->unified_symbol_info(std::nullopt, std::nullopt));
  ASSERT_TRUE(contracts);
  EXPECT_EQ(contracts->at("BTC_USDT").symbol, lx_core::domain::exchanges::CurrencyPair("BTC", "USDT"));
  EXPECT_EQ(cache->size(), 2u);
}

}  // namespace
}  // namespace lx_exchanges::client
