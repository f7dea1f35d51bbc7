// Building the futures clients from a configuration against the loopback
// service, through the REST address override: the instrument list is fetched
// page by page, cached, and read back from the cache by the next construction.

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
using lx_exchanges::bybit::models::testing::edit;
using lx_exchanges::bybit::models::testing::load_reply;
using testing_support::FakeHttpServer;
using testing_support::Reply;

// The same key and secret for every client, so constructions differ by cache and environment. The
// cache may be null, which the last case of the Failures test uses.
RestConfigCachedWithAPI<> config(lx_core::cache::SharedCache cache, Environment env = Environment::Mainnet) {
  RestConfigCachedWithAPI<> c;
  c.api_key = "loop-key-0001";
  c.api_secret = "loop-secret";
  c.cache = std::move(cache);
  c.environment = env;
  return c;
}

// Two clients share one cache. The first has to fetch the instrument list, the second must be
// built without any request and still hold equal symbol tables.
TEST(BybitFuturesConstruction, FetchesOnceThenReadsTheCache) {
  FakeHttpServer server;
  // The override has to be in place before a client is created, since the construction itself
  // already fetches from that address.
  test::EnvGuard env("ORVANE_BYBIT_REST_URL", server.base_url());
  auto cache = lx_core::cache::make_in_memory_cache(16);
  // Cutting the cursor out of the fixture makes it a single, final page; otherwise the client
  // would ask for a second one.
  server.push(Reply::respond(200, edit(load_reply("instruments_linear.json"), "first%3DBTCUSDT", "")));

  auto first = lx_core::runtime::block_on(Client::create(config(cache)));
  ASSERT_TRUE(first) << first.error().to_string();
  // Without an account name the id is made from the exchange and API; the second client below
  // shows that a given name replaces it.
  EXPECT_EQ(first->client_id(), "bybit-linear_v5");
  EXPECT_EQ(lx_core::runtime::block_on(first->base_url()), server.base_url());
  ASSERT_EQ(first->symbol_info().count("BTCUSDT"), 1u);
  EXPECT_EQ(first->symbol_info().at("BTCUSDT").lot_size_filter.min_order_qty, 0.001);
  ASSERT_EQ(first->unified_symbol_info().count("BTCUSDT"), 1u);
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/v5/market/instruments-info?category=linear&limit=1000");
  EXPECT_EQ(reqs[0].header("X-BAPI-API-KEY"), "loop-key-0001");

  const auto key = get_cache_key(API::LinearV5, Environment::Mainnet, "symbol_info");
  ASSERT_TRUE(key);
  // The outer value() is the success of the lookup, the inner optional tells whether an entry
  // exists.
  ASSERT_TRUE(cache->get(key.value()).value().has_value());

  auto second = lx_core::runtime::block_on(Client::create(config(cache), std::string("acct-2")));
  ASSERT_TRUE(second) << second.error().to_string();
  // Still one request in total, so the second list came from the cache.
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
  // Index 1 is the order: index 0 was the first client's fetch, and the second construction sent
  // nothing.
  EXPECT_EQ(server.requests().at(1).target, "/v5/order/create");
}

// The first page is asked for without a cursor. Later targets carry it between category and limit,
// as the parameters are in ascending order.
constexpr const char* kPageTarget = "/v5/market/instruments-info?category=linear&limit=1000";

// A reply page holding the given instrument symbols and naming `cursor` next.
std::string page(std::initializer_list<const char*> symbols, const std::string& cursor) {
  // The entries differ in their symbol alone; base and quote coin are SOL and USDT for all of
  // them, so tests should look them up by symbol.
  std::string list;
  for (const char* symbol : symbols) {
    if (!list.empty()) list += ",";
    list += std::string(R"({"symbol":")") + symbol +
            R"(","contractType":"LinearPerpetual","status":"Trading","baseCoin":"SOL","quoteCoin":"USDT",)"
            R"("launchTime":"1","deliveryTime":"0","deliveryFeeRate":"","priceScale":"3",)"
            R"("leverageFilter":{"minLeverage":"1","maxLeverage":"50","leverageStep":"0.01"},)"
            R"("priceFilter":{"minPrice":"0.001","maxPrice":"1999.998","tickSize":"0.001"},)"
            R"("lotSizeFilter":{"maxOrderQty":"1000","minOrderQty":"0.1","qtyStep":"0.1","postOnlyMaxOrderQty":"5000"},)"
            R"("unifiedMarginTrade":true,"fundingInterval":480,"settleCoin":"USDT"})";
  }
  return R"({"retCode":0,"retMsg":"OK","result":{"category":"linear","list":[)" + list +
         R"(],"nextPageCursor":")" + cursor + R"("},"retExtInfo":{},"time":1})";
}

// The symbols of the cached list, in order; the cache text keeps no cursor.
std::vector<std::string> cached_symbols(const lx_core::cache::SharedCache& cache) {
  // The key must match the API and environment of config()'s defaults, or the lookup misses.
  const auto key = get_cache_key(API::LinearV5, Environment::Mainnet, "symbol_info");
  const auto text = cache->get(key.value()).value();
  // EXPECT with an early return takes the place of ASSERT, which cannot be used in a function that
  // returns a value. The empty result then also fails the caller's comparison.
  EXPECT_TRUE(text.has_value());
  if (!text) return {};
  EXPECT_EQ(text->find("nextPageCursor"), std::string::npos) << *text;
  EXPECT_EQ(text->rfind(R"({"category":"linear","list":[)", 0), 0u) << *text;
  // The text is read with the model's own parser, which shows that the merged list is still a
  // readable result and not just joined text.
  auto read = models::GetFuturesSymbolResult::parse(*text);
  EXPECT_TRUE(read) << *text;
  if (!read) return {};
  std::vector<std::string> out;
  for (const auto& entry : read->list) out.push_back(entry.symbol);
  return out;
}

// Both pages must end up in the client's two symbol tables and, in page order, in one cached list.
TEST(BybitFuturesConstruction, FollowsThePageCursorAndMergesEveryPage) {
  FakeHttpServer server;
  test::EnvGuard env("ORVANE_BYBIT_REST_URL", server.base_url());
  auto cache = lx_core::cache::make_in_memory_cache(16);
  // The first page names the cursor "first%3DBTCUSDT"; the second is the last.
  server.push(Reply::respond(200, load_reply("instruments_linear.json")));
  server.push(Reply::respond(200, page({"SOLUSDT", "XRPUSDT"}, "")));

  auto client = lx_core::runtime::block_on(Client::create(config(cache)));
  ASSERT_TRUE(client) << client.error().to_string();
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, kPageTarget);
  // The cursor goes back exactly as it was received. Encoding it again would turn %3D into %253D
  // and name a different page.
  EXPECT_EQ(reqs[1].target, "/v5/market/instruments-info?category=linear&cursor=first%3DBTCUSDT&limit=1000");
  for (const char* symbol : {"BTCUSDT", "ETH-27DEC24", "SOLUSDT", "XRPUSDT"}) {
    EXPECT_EQ(client->symbol_info().count(symbol), 1u) << symbol;
    EXPECT_EQ(client->unified_symbol_info().count(symbol), 1u) << symbol;
  }
  EXPECT_EQ(cached_symbols(cache), (std::vector<std::string>{"BTCUSDT", "ETH-27DEC24", "SOLUSDT", "XRPUSDT"}));
}

// Coming back to a known cursor ends the list normally: the construction succeeds and keeps all
// three pages. Without this rule the client would go round between a and b until the page limit.
TEST(BybitFuturesConstruction, StopsWhenAPageCursorComesBack) {
  FakeHttpServer server;
  test::EnvGuard env("ORVANE_BYBIT_REST_URL", server.base_url());
  auto cache = lx_core::cache::make_in_memory_cache(16);
  // a -> b -> a: the third page leads back to the second, so it is the end.
  server.push(Reply::respond(200, page({"AUSDT"}, "a")));
  server.push(Reply::respond(200, page({"BUSDT"}, "b")));
  server.push(Reply::respond(200, page({"CUSDT"}, "a")));
  // Answers whatever comes after the three queued pages, so a fourth request meets a server error
  // instead of a valid page.
  server.set_default(Reply::respond(500, "asked once too often"));

  auto client = lx_core::runtime::block_on(Client::create(config(cache)));
  ASSERT_TRUE(client) << client.error().to_string();
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, kPageTarget);
  EXPECT_EQ(reqs[1].target, "/v5/market/instruments-info?category=linear&cursor=a&limit=1000");
  EXPECT_EQ(reqs[2].target, "/v5/market/instruments-info?category=linear&cursor=b&limit=1000");
  EXPECT_EQ(cached_symbols(cache), (std::vector<std::string>{"AUSDT", "BUSDT", "CUSDT"}));
}

// Server and cache are shared by the three cases, so the request counts add up: 100, then 101,
// then 103. The cache has to stay empty after each one, or the next construction would read from
// it and send nothing.
TEST(BybitFuturesConstruction, PagingFailuresStoreNothing) {
  FakeHttpServer server;
  test::EnvGuard env("ORVANE_BYBIT_REST_URL", server.base_url());
  auto cache = lx_core::cache::make_in_memory_cache(16);
  const auto key = get_cache_key(API::LinearV5, Environment::Mainnet, "symbol_info");
  ASSERT_TRUE(key);

  // A list that never ends is refused after 100 pages.
  for (int i = 0; i < 100; ++i) server.push(Reply::respond(200, page({"AUSDT"}, "c" + std::to_string(i))));
  // The queued pages name c0 to c99, all different, so the repeated-cursor rule does not end the
  // list and the page limit has to.
  auto endless = lx_core::runtime::block_on(Client::create(config(cache)));
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().to_string(), "The linear instrument list did not end within 100 pages");
  EXPECT_EQ(server.request_count(), 100u);
  EXPECT_FALSE(cache->get(key.value()).value().has_value());

  // A cursor that would add a parameter is refused before it is sent.
  server.push(Reply::respond(200, page({"AUSDT"}, "x&category=spot")));
  auto smuggled = lx_core::runtime::block_on(Client::create(config(cache)));
  ASSERT_FALSE(smuggled);
  // One more request than before: the page that named the cursor was fetched, the page it points
  // to was not asked for.
  EXPECT_EQ(server.request_count(), 101u);
  EXPECT_FALSE(cache->get(key.value()).value().has_value());

  // A failing later page fails the construction.
  server.push(Reply::respond(200, page({"AUSDT"}, "next")));
  // The second page has a result without a list, although its return code says OK.
  server.push(Reply::respond(200, R"({"retCode":0,"retMsg":"OK","result":{"category":"linear"},"retExtInfo":{},"time":1})"));
  auto broken = lx_core::runtime::block_on(Client::create(config(cache)));
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().to_string().find("Unable to parse symbol info: "), std::string::npos);
  EXPECT_EQ(server.request_count(), 103u);
  // The first page was good, but a partial list must not be stored; later constructions would take
  // it for the complete one.
  EXPECT_FALSE(cache->get(key.value()).value().has_value());
}

// The cases use different cache keys or no cache, so an entry stored by one does not answer
// another.
TEST(BybitFuturesConstruction, Failures) {
  FakeHttpServer server;
  test::EnvGuard env("ORVANE_BYBIT_REST_URL", server.base_url());
  auto cache = lx_core::cache::make_in_memory_cache(16);

  // Refused before anything is sent: the final count of 3 is made up by the three cases after this
  // one.
  auto demo = lx_core::runtime::block_on(Client::create(config(cache, Environment::Demo)));
  ASSERT_FALSE(demo);
  EXPECT_EQ(demo.error().to_string(), "not implemented: Demo environment is not supported on Bybit");

  const auto key = get_cache_key(API::InverseV5, Environment::Testnet, "symbol_info");
  ASSERT_TRUE(key);
  // Text that is not JSON is put under the inverse Testnet key, the one the next construction
  // looks up.
  ASSERT_TRUE(cache->insert(key.value(), "{not json"));
  // A damaged entry is a miss: the list is fetched again and replaces it.
  server.push(Reply::respond(200, R"({"retCode":0,"retMsg":"OK","result":{"category":"inverse","list":[]},)"
                                  R"("retExtInfo":{},"time":1})"));
  auto damaged = lx_core::runtime::block_on(inverse::rest::Client::create(config(cache, Environment::Testnet)));
  ASSERT_TRUE(damaged) << damaged.error().to_string();
  // The stored text is the result part alone, without the envelope's return code or time. An empty
  // list is accepted and cached too.
  EXPECT_EQ(cache->get(key.value()).value(), std::optional<std::string>(R"({"category":"inverse","list":[]})"));

  server.push(Reply::respond(200, R"({"retCode":0,"retMsg":"OK","result":{"category":"spot","list":[]},)"
                                  R"("retExtInfo":{},"time":1})"));
  // A linear client on Testnet has its own key, so the inverse entry stored above is not found and
  // the list is fetched. The reply's category is then checked against known ones, and "spot" is
  // refused.
  auto wrong = lx_core::runtime::block_on(Client::create(config(cache, Environment::Testnet)));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(), "Unknown category: spot");

  server.push(Reply::respond(200, R"({"retCode":0,"retMsg":"OK","result":[],"retExtInfo":{},"time":1})"));
  // With a null cache the construction goes straight to the service. The result is an array where
  // an object is expected, so reading it fails.
  auto unread = lx_core::runtime::block_on(Client::create(config(nullptr)));
  ASSERT_FALSE(unread);
  EXPECT_NE(unread.error().to_string().find("Unable to parse symbol info: "), std::string::npos);
  EXPECT_EQ(server.request_count(), 3u);
}

}  // namespace
}  // namespace lx_exchanges::bybit::linear::rest
