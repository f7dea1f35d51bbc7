// The factory's KuCoin spot and spot-margin arms against a loopback exchange
// reached through ORVANE_KUCOIN_REST_URL: the symbol list is fetched on every
// construction, the unified map comes from the cache on a hit, each market
// under its own key; Testnet and Demo are served like Mainnet.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "lx_core/cache/cache.hpp"
#include "lx_core/domain/exchanges/entities/credentials.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "lx_exchanges/client.hpp"
#include "lx_exchanges/kucoin/mod.hpp"
#include "lx_exchanges/testing/env_guard.hpp"
#include "lx_exchanges/testing/fixtures.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/local_data_service.hpp"

namespace lx_exchanges::client {
namespace {

using lx_core::cache::InMemoryCache;
using lx_core::domain::exchanges::entities::ApiCredentialsWithPassphrase;
using lx_core::domain::exchanges::entities::Environment;
using lx_core::domain::exchanges::entities::Exchange;
using testing_support::FakeHttpServer;
using testing_support::Reply;
using TextCache = InMemoryCache<std::string, std::string>;

template <CredentialsKind K>
ExchangeCredentials kucoin_keys(Environment env = Environment::Mainnet) {
  return ExchangeCredentials::make<K>(ApiCredentialsWithPassphrase{"kc-key-1", "kc-secret-1", "kc-pass-1", env});
}

Res<ClientBox> build(ExchangeCredentials credentials, const SharedCache& cache) {
  return lx_core::runtime::block_on(Client::unified_rest_client(std::move(credentials), cache));
}

struct KucoinArms : ::testing::Test {
  FakeHttpServer server;
  test::EnvGuard env{"ORVANE_KUCOIN_REST_URL", server.base_url()};
  std::shared_ptr<TextCache> cache = std::make_shared<TextCache>(100);
};

TEST_F(KucoinArms, EachConstructionFetchesTheListAndEachMarketCachesItsOwnMap) {
  server.set_default(Reply::respond(200, lx_exchanges::test::load_fixture("kucoin", "spot_symbols.json")));
  auto spot = build(kucoin_keys<CredentialsKind::KucoinSpot>(), cache);
  ASSERT_TRUE(spot.has_value()) << spot.error().diagnostic();
  EXPECT_EQ(spot.value()->exchange(), Exchange::KucoinSpot);
  EXPECT_EQ(spot.value()->client_id(), "kucoin-spot");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/v2/symbols");
  EXPECT_EQ(reqs[0].header("KC-API-KEY"), "kc-key-1");
  EXPECT_EQ(reqs[0].header("KC-API-KEY-VERSION"), "2");
  EXPECT_EQ(cache->size(), 1u);
  const std::string text = lx_core::fmt::debug_string(*spot.value());
  EXPECT_EQ(text.find("kc-secret-1"), std::string::npos);
  EXPECT_EQ(text.find("kc-pass-1"), std::string::npos);

  auto margin = build(kucoin_keys<CredentialsKind::KucoinSpotMargin>(), cache);
  ASSERT_TRUE(margin.has_value()) << margin.error().diagnostic();
  EXPECT_EQ(margin.value()->exchange(), Exchange::KucoinSpotMargin);
  EXPECT_EQ(margin.value()->client_id(), "kucoin-spot");
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(cache->size(), 2u);
  auto symbols = lx_core::runtime::block_on(margin.value()->unified_symbol_info(std::nullopt, std::nullopt));
  ASSERT_TRUE(symbols);
  EXPECT_EQ(symbols->at("BTC-USDT").exchange, Exchange::KucoinSpotMargin);

  // A hit reads the unified map from the cache; the list is still fetched.
  const std::string key =
      kucoin::get_cache_key(kucoin::API::Spot, Environment::Mainnet, "spot_symbol_info").value();
  ASSERT_TRUE(cache->get(key).value().has_value());
  server.set_default(Reply::respond(200, R"({"code":"200000","data":[]})"));
  auto again = build(kucoin_keys<CredentialsKind::KucoinSpot>(), cache);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(server.request_count(), 3u);
  auto cached = lx_core::runtime::block_on(again.value()->unified_symbol_info(std::nullopt, std::nullopt));
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->size(), 3u);
  EXPECT_EQ(cached->at("BTC-USDT").exchange, Exchange::KucoinSpot);

  // An unreadable cached map is a miss: converted again and replaced.
  ASSERT_TRUE(cache->insert(key, "{not json").has_value());
  auto replaced = build(kucoin_keys<CredentialsKind::KucoinSpot>(), cache);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_NE(*cache->get(key).value(), "{not json");
}

TEST_F(KucoinArms, SandboxEnvironmentsAndRefusals) {
  server.set_default(Reply::respond(200, lx_exchanges::test::load_fixture("kucoin", "spot_symbols.json")));
  for (const Environment env : {Environment::Testnet, Environment::Demo}) {
    auto r = build(kucoin_keys<CredentialsKind::KucoinSpot>(env), cache);
    ASSERT_TRUE(r.has_value()) << r.error().diagnostic();
  }
  EXPECT_EQ(server.request_count(), 2u);
  // Testnet and Demo share the sandbox's key.
  EXPECT_EQ(cache->size(), 1u);

  // A KuCoin error body fails the construction with its kind and message.
  server.set_default(Reply::respond(200, R"({"code":"400003","msg":"KC-API-KEY not exists"})"));
  auto refused = build(kucoin_keys<CredentialsKind::KucoinSpotMargin>(), cache);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find("KC-API-KEY not exists"), std::string::npos);

}

TEST(KucoinArmsOnTheLocalService, BothSpotMarketsLoadTheServiceSymbols) {
  testing_support::LocalDataService service;
  if (!service.ready()) GTEST_SKIP() << "the local data service did not start";
  test::EnvGuard env{"ORVANE_KUCOIN_REST_URL", service.rest_url()};
  auto cache = std::make_shared<TextCache>(100);
  for (auto credentials :
       {kucoin_keys<CredentialsKind::KucoinSpot>(), kucoin_keys<CredentialsKind::KucoinSpotMargin>()}) {
    auto client = build(std::move(credentials), cache);
    ASSERT_TRUE(client.has_value()) << client.error().diagnostic();
    auto symbols = lx_core::runtime::block_on(client.value()->unified_symbol_info(std::nullopt, std::nullopt));
    ASSERT_TRUE(symbols);
    EXPECT_EQ(symbols->at("BTC-USDT").symbol, lx_core::domain::exchanges::CurrencyPair("BTC", "USDT"));
    EXPECT_GT(symbols->at("BTC-USDT").min_qty, 0.0);
  }
  EXPECT_EQ(cache->size(), 2u);
}

}  // namespace
}  // namespace lx_exchanges::client
