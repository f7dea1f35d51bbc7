// The factory's Paradigm and GMEX arms against loopback servers reached
// through ORVANE_PARADIGM_REST_URL and ORVANE_GMEX_REST_URL: the strategy
// pages and the market list are fetched once and cached, second
// constructions send nothing, and Demo and a secret that is not Base64 are
// refused before the cache or the network.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "lx_core/cache/cache.hpp"
#include "lx_core/domain/exchanges/entities/credentials.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "lx_exchanges/client.hpp"
#include "lx_exchanges/gmex/mod.hpp"
#include "lx_exchanges/paradigm/mod.hpp"
#include "lx_exchanges/testing/env_guard.hpp"
#include "lx_exchanges/testing/fixtures.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/local_data_service.hpp"

namespace lx_exchanges::client {
namespace {

using lx_core::cache::InMemoryCache;
using lx_core::domain::exchanges::CurrencyPair;
using lx_core::domain::exchanges::entities::ApiCredentials;
using lx_core::domain::exchanges::entities::ApiCredentialsWithKeyOnly;
using lx_core::domain::exchanges::entities::Environment;
using lx_core::domain::exchanges::entities::Exchange;
using testing_support::FakeHttpServer;
using testing_support::Reply;
using TextCache = InMemoryCache<std::string, std::string>;

constexpr const char* kSecret = "c2VjcmV0LWtleQ==";

ExchangeCredentials paradigm_keys(Environment env = Environment::Mainnet, const char* secret = kSecret) {
  return ExchangeCredentials::make<CredentialsKind::ParadigmFutureSpreadDashboard>(
      ApiCredentials{"pk-1", secret, env});
}
ExchangeCredentials gmex_keys(Environment env = Environment::Mainnet) {
  return ExchangeCredentials::make<CredentialsKind::GmexSpot>(ApiCredentialsWithKeyOnly{"gk-1", env});
}

Res<ClientBox> build(ExchangeCredentials credentials, const SharedCache& cache) {
  return lx_core::runtime::block_on(Client::unified_rest_client(std::move(credentials), cache));
}

std::string page(const char* prev, const char* next, const char* id) {
  const std::string base = test::load_fixture("paradigm", "strategies_page2.json");
  std::string text = test::edit(base, R"("prev":"cursor-1","next":null)",
                                std::string(R"("prev":)") + prev + R"(,"next":)" + next);
  text = test::edit(text, R"("id":"sf_empty")", std::string(R"("id":")") + id + "\"");
  return test::edit(text, R"("name":"NO-LEGS")", std::string(R"("name":")") + id + "\"");
}

struct ParadigmArm : ::testing::Test {
  FakeHttpServer server;
  test::EnvGuard env{"ORVANE_PARADIGM_REST_URL", server.base_url()};
  std::shared_ptr<TextCache> cache = std::make_shared<TextCache>(100);
};

TEST_F(ParadigmArm, ThreePagesAreGatheredSignedAndCachedThenReadFromTheCache) {
  server.push(Reply::respond(200, page("null", R"("c1")", "s1")));
  server.push(Reply::respond(200, page(R"("p2")", R"("c2")", "s2")));
  server.push(Reply::respond(200, page(R"("p3")", "null", "s3")));
  auto built = build(paradigm_keys(), cache);
  ASSERT_TRUE(built.has_value()) << built.error().diagnostic();
  EXPECT_EQ(built.value()->exchange(), Exchange::ParadigmFutureSpreadDashboard);
  EXPECT_EQ(built.value()->client_id(), "paradigm-future_spread_dashboard");
  ASSERT_EQ(server.request_count(), 3u);
  const auto reqs = server.requests();
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/v1/fs/strategies");
  EXPECT_EQ(reqs[1].target, "/v1/fs/strategies?cursor=c1");
  EXPECT_EQ(reqs[2].target, "/v1/fs/strategies?cursor=c2");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer pk-1");
  EXPECT_EQ(reqs[0].header("Paradigm-API-Signature").value_or("").size(), 44u);
  const std::string key = paradigm::get_cache_key(Environment::Mainnet, "strategies").value();
  EXPECT_EQ(key, server.base_url() + "_strategies");
  const auto cached = cache->get(key).value();
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->rfind(R"({"prev":"p3","next":null,"results":[{"id":"s1",)", 0), 0u) << *cached;

  auto again = build(paradigm_keys(), cache);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(server.request_count(), 3u);
  auto symbols = lx_core::runtime::block_on(again.value()->unified_symbol_info(std::nullopt, {}));
  ASSERT_TRUE(symbols);
  EXPECT_TRUE(symbols->empty());  // the pages' strategies have no legs
  const std::string shown = lx_core::fmt::debug_string(*again.value());
  EXPECT_EQ(shown.find(kSecret), std::string::npos);
  EXPECT_EQ(shown.find("pk-1"), std::string::npos);
}

TEST_F(ParadigmArm, RefusalsAndFailuresStoreNothing) {
  auto demo = build(paradigm_keys(Environment::Demo), cache);
  ASSERT_FALSE(demo.has_value());
  EXPECT_EQ(demo.error().to_string(), "not implemented: Demo environment is not supported on Paradigm");
  auto bad_secret = build(paradigm_keys(Environment::Mainnet, "secret\n"), cache);
  ASSERT_FALSE(bad_secret.has_value());
  EXPECT_EQ(bad_secret.error().to_string().rfind("Paradigm API secret is not valid Base64: ", 0), 0u);
  EXPECT_EQ(server.request_count(), 0u);

  server.push(Reply::respond(200, page("null", R"("c1")", "s1")));
  server.push(Reply::respond(200, R"({"prev":null})"));
  auto unreadable = build(paradigm_keys(), cache);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_NE(unreadable.error().to_string().find("Unable to parse strategies: "), std::string::npos);
  EXPECT_EQ(cache->size(), 0u);

  // An unreadable cached text is a miss: fetched again and replaced.
  const std::string key = paradigm::get_cache_key(Environment::Mainnet, "strategies").value();
  ASSERT_TRUE(cache->insert(key, "{not json").has_value());
  server.push(Reply::respond(200, page("null", "null", "s1")));
  ASSERT_TRUE(build(paradigm_keys(), cache).has_value());
  EXPECT_EQ(cache->get(key).value()->rfind(R"({"prev":null,)", 0), 0u);
}

TEST(ParadigmCacheKeys, MainnetAndTestnetHaveTheirOwnEntries) {
  test::EnvGuard env{"ORVANE_PARADIGM_REST_URL", std::nullopt};
  EXPECT_EQ(paradigm::get_cache_key(Environment::Mainnet, "strategies").value(),
            "api.fs.prod.paradigm.trade_strategies");
  EXPECT_EQ(paradigm::get_cache_key(Environment::Testnet, "strategies").value(),
            "api.fs.testnet.paradigm.trade_strategies");
  EXPECT_EQ(paradigm::to_string(paradigm::API::FutureSpreadDashboard), "paradigm-future_spread_dashboard");
}

struct GmexArm : ::testing::Test {
  FakeHttpServer server;
  test::EnvGuard env{"ORVANE_GMEX_REST_URL", server.base_url()};
  std::shared_ptr<TextCache> cache = std::make_shared<TextCache>(100);
};

TEST_F(GmexArm, FirstGroupIsFetchedWithTheKeyAndCachedAsAList) {
  server.push(Reply::respond(200, test::load_fixture("gmex", "market_list.json")));
  auto built = build(gmex_keys(), cache);
  ASSERT_TRUE(built.has_value()) << built.error().diagnostic();
  EXPECT_EQ(built.value()->exchange(), Exchange::GmexSpot);
  EXPECT_EQ(built.value()->client_id(), "gmex-spot");
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/api/open/exchange/getMarketList");
  EXPECT_EQ(server.requests()[0].header("api-key"), "gk-1");
  const std::string key = gmex::get_cache_key(gmex::API::Spot, Environment::Mainnet, "symbol_info").value();
  EXPECT_EQ(key, "gmex-spot-rest_" + server.base_url() + "_symbol_info");
  EXPECT_EQ(cache->get(key).value()->rfind(R"([{"open":"25000",)", 0), 0u);
  auto symbols = lx_core::runtime::block_on(built.value()->unified_symbol_info(std::nullopt, {}));
  ASSERT_TRUE(symbols);
  EXPECT_EQ(symbols->size(), 2u);  // LTC/BTC of the second group is not used
  ASSERT_TRUE(build(gmex_keys(), cache).has_value());
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(lx_core::fmt::debug_string(*built.value()).find("gk-1"), std::string::npos);
}

TEST_F(GmexArm, DemoEmptyGroupsAndUnreadableRepliesBuildNothing) {
  auto demo = build(gmex_keys(Environment::Demo), cache);
  ASSERT_FALSE(demo.has_value());
  EXPECT_EQ(demo.error().to_string(), "not yet implemented");
  EXPECT_EQ(server.request_count(), 0u);
  server.push(Reply::respond(200, R"({"code":0,"message":"ok","data":[]})"));
  auto empty = build(gmex_keys(), cache);
  ASSERT_FALSE(empty.has_value());
  EXPECT_NE(empty.error().to_string().find("Unable to parse symbol info: data holds no market group"),
            std::string::npos);
  server.push(Reply::respond(200, R"({"message":"ok","data":[]})"));
  auto no_code = build(gmex_keys(), cache);
  ASSERT_FALSE(no_code.has_value());
  EXPECT_NE(no_code.error().to_string().find("Unable to parse symbol info: "), std::string::npos);
  EXPECT_EQ(cache->size(), 0u);
}

TEST(ParadigmAndGmexArmsOnTheLocalService, BothLoadTheServiceLists) {
  testing_support::LocalDataService service;
  if (!service.ready()) GTEST_SKIP() << "the local data service did not start";
  test::EnvGuard paradigm_env{"ORVANE_PARADIGM_REST_URL", service.rest_url() + "/paradigm"};
  test::EnvGuard gmex_env{"ORVANE_GMEX_REST_URL", service.rest_url() + "/gmex"};
  auto cache = std::make_shared<TextCache>(100);
  auto paradigm_client = build(paradigm_keys(), cache);
  ASSERT_TRUE(paradigm_client.has_value()) << paradigm_client.error().diagnostic();
  auto strategies = lx_core::runtime::block_on(paradigm_client.value()->unified_symbol_info(std::nullopt, {}));
  ASSERT_TRUE(strategies);
  EXPECT_EQ(strategies->at("BTC-PERPETUAL/BTC-FUTURE").symbol, CurrencyPair("BTC", "USD"));
  auto gmex_client = build(gmex_keys(), cache);
  ASSERT_TRUE(gmex_client.has_value()) << gmex_client.error().diagnostic();
  auto markets = lx_core::runtime::block_on(gmex_client.value()->unified_symbol_info(CurrencyPair("BTC", "USDT"), {}));
  ASSERT_TRUE(markets);
  EXPECT_GT(markets->at("BTC/USDT").min_qty, 0.0);
  EXPECT_EQ(cache->size(), 2u);
}

}  // namespace
}  // namespace lx_exchanges::client
