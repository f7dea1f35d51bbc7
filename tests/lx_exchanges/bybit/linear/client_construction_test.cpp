// Building the futures clients from a configuration against the loopback
// service, through the REST address override: the instrument list is fetched
// once, cached, and read back from the cache by the next construction.

// block_on of a result that is not default-constructible makes GCC 12 report
// the coroutine frame as freed by a mismatched operator delete; the frame is
// allocated and freed by the same class operators, so the report is spurious.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include "lx_core/cache/cache.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "lx_exchanges/bybit/inverse/rest/client.hpp"
#include "lx_exchanges/bybit/linear/rest/client.hpp"
#include "lx_exchanges/bybit/models/fixtures.hpp"
#include "lx_exchanges/testing/env_guard.hpp"
#include "testing/fake_http_server.hpp"

namespace lx_exchanges::bybit::linear::rest {
namespace {

using lx_core::domain::exchanges::config::RestConfigCachedWithAPI;
using lx_core::domain::exchanges::entities::Environment;
using lx_exchanges::bybit::models::testing::load_reply;
using testing_support::FakeHttpServer;
using testing_support::Reply;

RestConfigCachedWithAPI<> config(lx_core::cache::SharedCache cache, Environment env = Environment::Mainnet) {
  RestConfigCachedWithAPI<> c;
  c.api_key = "loop-key-0001";
  c.api_secret = "loop-secret";
  c.cache = std::move(cache);
  c.environment = env;
  return c;
}

TEST(BybitFuturesConstruction, FetchesOnceThenReadsTheCache) {
  FakeHttpServer server;
  test::EnvGuard env("ORVANE_BYBIT_REST_URL", server.base_url());
  auto cache = lx_core::cache::make_in_memory_cache(16);
  server.push(Reply::respond(200, load_reply("instruments_linear.json")));

  auto first = lx_core::runtime::block_on(Client::create(config(cache)));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->client_id(), "bybit-linear_v5");
  EXPECT_EQ(lx_core::runtime::block_on(first->base_url()), server.base_url());
  ASSERT_EQ(first->symbol_info().count("BTCUSDT"), 1u);
  EXPECT_EQ(first->symbol_info().at("BTCUSDT").lot_size_filter.min_order_qty, 0.001);
  ASSERT_EQ(first->unified_symbol_info().count("BTCUSDT"), 1u);
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/v5/market/instruments-info?category=linear");
  EXPECT_EQ(reqs[0].header("X-BAPI-API-KEY"), "loop-key-0001");

  const auto key = get_cache_key(API::LinearV5, Environment::Mainnet, "symbol_info");
  ASSERT_TRUE(key);
  ASSERT_TRUE(cache->get(key.value()).value().has_value());

  auto second = lx_core::runtime::block_on(Client::create(config(cache), std::string("acct-2")));
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(second->client_id(), "acct-2");
  EXPECT_EQ(second->symbol_info(), first->symbol_info());
  EXPECT_EQ(second->unified_symbol_info(), first->unified_symbol_info());

  // The built client trades through the same address.
  server.push(Reply::respond(200, R"({"retCode":0,"retMsg":"OK","result":{"orderId":"1","orderLinkId":"c"},)"
                                  R"("retExtInfo":{},"time":1})"));
  lx_core::domain::exchanges::entities::OrderRequest order;
  order.currency_pair = lx_core::domain::exchanges::entities::CurrencyPair("BTC", "USDT");
  order.quantity = 0.01;
  auto placed = lx_core::runtime::block_on(second->place_order(order));
  ASSERT_TRUE(placed) << placed.error().to_string();
  EXPECT_EQ(server.requests().at(1).target, "/v5/order/create");
}

TEST(BybitFuturesConstruction, Failures) {
  FakeHttpServer server;
  test::EnvGuard env("ORVANE_BYBIT_REST_URL", server.base_url());
  auto cache = lx_core::cache::make_in_memory_cache(16);

  auto demo = lx_core::runtime::block_on(Client::create(config(cache, Environment::Demo)));
  ASSERT_FALSE(demo);
  EXPECT_EQ(demo.error().to_string(), "not implemented: Demo environment is not supported on Bybit");

  const auto key = get_cache_key(API::InverseV5, Environment::Testnet, "symbol_info");
  ASSERT_TRUE(key);
  ASSERT_TRUE(cache->insert(key.value(), "{not json"));
  auto damaged = lx_core::runtime::block_on(inverse::rest::Client::create(config(cache, Environment::Testnet)));
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().to_string().find("Unable to read the cached symbol info under "), std::string::npos);

  server.push(Reply::respond(200, R"({"retCode":0,"retMsg":"OK","result":{"category":"spot","list":[]},)"
                                  R"("retExtInfo":{},"time":1})"));
  auto wrong = lx_core::runtime::block_on(Client::create(config(cache, Environment::Testnet)));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(), "Unknown category: spot");

  server.push(Reply::respond(200, R"({"retCode":0,"retMsg":"OK","result":[],"retExtInfo":{},"time":1})"));
  auto unread = lx_core::runtime::block_on(Client::create(config(nullptr)));
  ASSERT_FALSE(unread);
  EXPECT_NE(unread.error().to_string().find("Unable to parse symbol info: "), std::string::npos);
  EXPECT_EQ(server.request_count(), 2u);
}

}  // namespace
}  // namespace lx_exchanges::bybit::linear::rest
