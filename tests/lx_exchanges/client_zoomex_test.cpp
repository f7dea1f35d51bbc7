// The factory's Zoomex arms against the local data service reached through
// ORVANE_ZOOMEX_REST_URL: the symbol list is fetched once and later
// constructions read the cache.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "lx_core/cache/cache.hpp"
#include "lx_core/domain/exchanges/entities/credentials.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "lx_exchanges/client.hpp"
#include "lx_exchanges/testing/env_guard.hpp"
#include "lx_exchanges/zoomex/mod.hpp"
#include "testing/local_data_service.hpp"

namespace lx_exchanges::client {
namespace {

using lx_core::domain::exchanges::CurrencyPair;
using lx_core::domain::exchanges::entities::ApiCredentials;
using lx_core::domain::exchanges::entities::Environment;
using lx_core::domain::exchanges::entities::Exchange;

// The kind is a template argument, so each test fixes its market at compile time. Mainnet is the
// default; the Demo cases pass their environment explicitly.
template <CredentialsKind K>
ExchangeCredentials zoomex(Environment env = Environment::Mainnet) {
  return ExchangeCredentials::make<K>(ApiCredentials{"key-1", "secret-1", env});
}

// Runs the factory's task to its end before returning, so a request made during construction is
// already in the service's log when a test reads it. The caller passes the cache in, which lets
// several constructions share one.
Res<ClientBox> build(ExchangeCredentials credentials, const SharedCache& cache) {
  return lx_core::runtime::block_on(Client::unified_rest_client(std::move(credentials), cache));
}

// The service's state text (its request log included).
std::string service_state(const testing_support::LocalDataService& service) {
  auto r = testing_support::ChildService::request(lx_core::client::rest::HTTPMethod::GET,
                                                  service.rest_url() + "/admin/state",
                                                  {{"x-orvane-api-key", "K"}, {"x-orvane-api-secret", "S"}}, {});
  // An EXPECT rather than an ASSERT, because ASSERT macros need a function that returns void. A
  // failed request therefore yields an empty text, in which a search for a path finds nothing; the
  // failure recorded here still fails the test.
  EXPECT_TRUE(r && r->status == 200);
  return r ? r->body : std::string();
}

TEST(ZoomexArms, LinearLoadsTheServiceListOnceThenReadsTheCache) {
  testing_support::LocalDataService service;
  if (!service.ready()) GTEST_SKIP() << "the local data service could not start";
  // Has to be in place before the first build, since the linear construction already requests its
  // symbol list.
  test::EnvGuard env("ORVANE_ZOOMEX_REST_URL", service.rest_url());
  auto cache = lx_core::cache::make_in_memory_cache(100);

  auto first = build(zoomex<CredentialsKind::ZoomexLinear>(), cache);
  ASSERT_TRUE(first.has_value()) << first.error().diagnostic();
  EXPECT_EQ(first.value()->exchange(), Exchange::ZoomexLinear);
  EXPECT_EQ(first.value()->client_id(), "zoomex-linear_contract");
  auto btc = lx_core::runtime::block_on(first.value()->unified_symbol_info(CurrencyPair("BTC", "USDT"), std::nullopt));
  ASSERT_TRUE(btc.has_value()) << btc.error().to_string();
  EXPECT_EQ(btc.value().at("BTCUSDT").exchange, Exchange::ZoomexLinear);

  const auto key = zoomex::get_cache_key(Environment::Mainnet, "symbol_info");
  ASSERT_TRUE(key.has_value());
  auto stored = cache->get(key.value());
  ASSERT_TRUE(stored && stored.value().has_value());
  // Searching backwards from position 0 can only match at the very start, so 0 means "begins with"
  // and anything else gives npos. The cache holds the reply's own text, category included, not the
  // unified map.
  EXPECT_EQ(stored.value()->rfind(R"({"category":"linear","list":[{"symbol":)", 0), 0u);

  // A second construction is served from the cache: it sends nothing.
  ASSERT_TRUE(service.admin("reset"));
  // The reset has to sit between the two builds: the first one's list request would otherwise
  // still be in the log and the search below would find it. The cache object is the same, so the
  // entry checked above is what this build reads.
  auto again = build(zoomex<CredentialsKind::ZoomexLinear>(), cache);
  EXPECT_EQ(service_state(service).find("/cloud/trade/v3/"), std::string::npos);
  ASSERT_TRUE(again.has_value()) << again.error().diagnostic();
  auto all_first = lx_core::runtime::block_on(first.value()->unified_symbol_info(std::nullopt, std::nullopt));
  auto all_again = lx_core::runtime::block_on(again.value()->unified_symbol_info(std::nullopt, std::nullopt));
  ASSERT_TRUE(all_first.has_value() && all_again.has_value());
  // A map made from the cached text must equal the one made from the fetched reply, so nothing is
  // lost on the way through the cache.
  EXPECT_EQ(all_again.value(), all_first.value());

  // The cache already holds the Mainnet list here, and Demo is refused all the same.
  auto demo = build(zoomex<CredentialsKind::ZoomexLinear>(Environment::Demo), cache);
  ASSERT_FALSE(demo.has_value());
  EXPECT_EQ(demo.error().to_string(), "not implemented: Demo environment is not supported on Zoomex");
}

TEST(ZoomexArms, CopyTradingKeepsItsOwnCacheEntryBesideTheLinearOne) {
  testing_support::LocalDataService service;
  if (!service.ready()) GTEST_SKIP() << "the local data service could not start";
  test::EnvGuard env("ORVANE_ZOOMEX_REST_URL", service.rest_url());
  auto cache = lx_core::cache::make_in_memory_cache(100);

  // Linear goes first, so the copy-trading build meets a cache that already holds a symbol list
  // and must neither read nor replace it.
  ASSERT_TRUE(build(zoomex<CredentialsKind::ZoomexLinear>(), cache).has_value());
  auto copy = build(zoomex<CredentialsKind::ZoomexCopyTrade>(), cache);
  ASSERT_TRUE(copy.has_value()) << copy.error().diagnostic();
  EXPECT_EQ(copy.value()->exchange(), Exchange::ZoomexCopyTrade);
  // Only exchange() tells this client from the linear one: it shares the linear client id, and the
  // symbol records below carry ZoomexLinear too.
  EXPECT_EQ(copy.value()->client_id(), "zoomex-linear_contract");
  auto btc = lx_core::runtime::block_on(copy.value()->unified_symbol_info(CurrencyPair("BTC", "USDT"), std::nullopt));
  ASSERT_TRUE(btc.has_value()) << btc.error().to_string();
  EXPECT_EQ(btc.value().at("BTCUSDT").exchange, Exchange::ZoomexLinear);

  const auto linear_key = zoomex::get_cache_key(Environment::Mainnet, "symbol_info");
  const auto copy_key = zoomex::get_cache_key(Environment::Mainnet, "copy_trade_symbol_info");
  ASSERT_TRUE(linear_key && copy_key);
  auto copy_text = cache->get(copy_key.value());
  ASSERT_TRUE(copy_text && copy_text.value().has_value());
  // This text opens directly with the list, while the linear entry opens with a category, so the
  // prefix also shows that the two entries were not swapped.
  EXPECT_EQ(copy_text.value()->rfind(R"({"list":[{"symbol":)", 0), 0u);
  EXPECT_TRUE(cache->get(linear_key.value()).value().has_value());

  ASSERT_TRUE(service.admin("reset"));
  // Copy trading is checked against its own path, /cloud/contract/v3/, where the linear test looks
  // for /cloud/trade/v3/.
  ASSERT_TRUE(build(zoomex<CredentialsKind::ZoomexCopyTrade>(), cache).has_value());
  EXPECT_EQ(service_state(service).find("/cloud/contract/v3/"), std::string::npos);
}

TEST(ZoomexArms, InverseBuildsWithoutARequestAndReadsTheV1ListOnDemand) {
  testing_support::LocalDataService service;
  if (!service.ready()) GTEST_SKIP() << "the local data service could not start";
  test::EnvGuard env("ORVANE_ZOOMEX_REST_URL", service.rest_url());
  auto cache = lx_core::cache::make_in_memory_cache(100);

  auto inverse = build(zoomex<CredentialsKind::ZoomexInverse>(), cache);
  ASSERT_TRUE(inverse.has_value()) << inverse.error().diagnostic();
  EXPECT_EQ(inverse.value()->exchange(), Exchange::ZoomexInverse);
  EXPECT_EQ(inverse.value()->client_id(), "zoomex-inverse_contract");
  // Absence alone would also pass with a misspelt path. The same search after the symbol lookup
  // must succeed, which shows that this text does appear once the list is requested.
  EXPECT_EQ(service_state(service).find("/public/v1/symbols"), std::string::npos);

  auto btc = lx_core::runtime::block_on(inverse.value()->unified_symbol_info(CurrencyPair("BTC", "USD"), std::nullopt));
  ASSERT_TRUE(btc.has_value()) << btc.error().to_string();
  // Refers into the map held by btc, so btc must outlive it.
  const auto& info = btc.value().at("BTCUSD");
  EXPECT_EQ(info.exchange, Exchange::ZoomexInverse);
  EXPECT_EQ(info.symbol, CurrencyPair("BTC", "USD"));
  EXPECT_GT(info.tick_size, 0.0);
  EXPECT_NE(service_state(service).find("/public/v1/symbols"), std::string::npos);

  // This market sends no list request while being built, yet Demo is still refused at construction
  // and not at the first lookup.
  auto demo = build(zoomex<CredentialsKind::ZoomexInverse>(Environment::Demo), cache);
  ASSERT_FALSE(demo.has_value());
  EXPECT_EQ(demo.error().to_string(), "not implemented: Demo environment is not supported on Zoomex");
}

}  // namespace
}  // namespace lx_exchanges::client
