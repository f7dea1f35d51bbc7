// The factory's Gate.io spot, spot-margin and options arms against a loopback
// exchange reached through ORVANE_GATEIO_REST_URL: the pair list is fetched
// on every construction, the unified map comes from the cache on a hit, each
// market under its own key; Demo is refused before the cache or the network.
// The futures arms load their contract lists, in today's shape, the same way.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "lx_core/cache/cache.hpp"
#include "lx_core/domain/exchanges/entities/credentials.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "lx_exchanges/client.hpp"
#include "lx_exchanges/gateio/mod.hpp"
#include "lx_exchanges/testing/env_guard.hpp"
#include "lx_exchanges/testing/fixtures.hpp"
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

// Makes credentials for the arm named by the template argument. The key and secret are fixed and
// distinctive, so the tests can look for the key in a request header and for the secret in debug
// text.
template <CredentialsKind K>
ExchangeCredentials gate_keys(Environment env = Environment::Mainnet) {
  return ExchangeCredentials::make<K>(ApiCredentials{"key-0001", "secret-0001", env});
}

// Runs the factory to its end before returning, which makes the exact request counts in these
// tests meaningful: a finished build has sent what it is going to send for its list.
Res<ClientBox> build(ExchangeCredentials credentials, const SharedCache& cache) {
  return lx_core::runtime::block_on(Client::unified_rest_client(std::move(credentials), cache));
}

// The server comes first because the guard's initializer asks it for its address. The cache
// belongs to a single test, so the expected sizes count only that test's own constructions.
struct GateIoArms : ::testing::Test {
  FakeHttpServer server;
  test::EnvGuard env{"ORVANE_GATEIO_REST_URL", server.base_url()};
  std::shared_ptr<TextCache> cache = std::make_shared<TextCache>(100);
};

TEST_F(GateIoArms, EachConstructionFetchesTheListAndEachMarketCachesItsOwnMap) {
  server.set_default(Reply::respond(200, lx_exchanges::test::load_fixture("gateio", "currency_pairs.json")));
  auto spot = build(gate_keys<CredentialsKind::GateIoSpot>(), cache);
  ASSERT_TRUE(spot.has_value()) << spot.error().diagnostic();
  EXPECT_EQ(spot.value()->exchange(), Exchange::GateIoSpot);
  EXPECT_EQ(spot.value()->client_id(), "gateio-spot");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/v4/spot/currency_pairs/");
  // The key is sent as a header even on this list request, while the secret must not appear in the
  // client's debug text, as checked just below.
  EXPECT_EQ(reqs[0].header("KEY"), "key-0001");
  EXPECT_EQ(cache->size(), 1u);
  EXPECT_EQ(lx_core::fmt::debug_string(*spot.value()).find("secret-0001"), std::string::npos);

  auto margin = build(gate_keys<CredentialsKind::GateIoSpotMargin>(), cache);
  ASSERT_TRUE(margin.has_value()) << margin.error().diagnostic();
  // Spot margin reports the same client id as spot, so the id cannot tell the two apart; the
  // exchange field on the symbols does.
  EXPECT_EQ(margin.value()->client_id(), "gateio-spot");
  EXPECT_EQ(server.request_count(), 2u);
  // The second entry is the margin map. It cannot share the spot entry, because each symbol in a
  // map carries the exchange it was built for, as the check on "BTC_USDT" shows.
  EXPECT_EQ(cache->size(), 2u);
  auto symbols = lx_core::runtime::block_on(margin.value()->unified_symbol_info(std::nullopt, std::nullopt));
  ASSERT_TRUE(symbols);
  EXPECT_EQ(symbols->at("BTC_USDT").exchange, Exchange::GateIoSpotMargin);

  // A hit reads the unified map from the cache; the list is still fetched.
  const std::string key = gateio::get_cache_key(gateio::API::Spot, Environment::Mainnet, "spot_symbol_info").value();
  ASSERT_TRUE(cache->get(key).value().has_value());
  // From here on the exchange answers with an empty list. If the next client built its map from
  // the reply it would have no symbols, so the four found below must come from the cached map.
  server.set_default(Reply::respond(200, "[]"));
  auto again = build(gate_keys<CredentialsKind::GateIoSpot>(), cache);
  ASSERT_TRUE(again.has_value());
  // One request each for spot, margin and this rebuild: a cache hit saves the conversion, not the
  // fetch.
  EXPECT_EQ(server.request_count(), 3u);
  auto cached = lx_core::runtime::block_on(again.value()->unified_symbol_info(std::nullopt, std::nullopt));
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->size(), 4u);

  // An unreadable cached map is a miss: converted again and replaced.
  ASSERT_TRUE(cache->insert(key, "{not json").has_value());
  // The server still answers with an empty list, so the new map is made from no pairs at all. The
  // check therefore asks only that the broken text is gone, not that any symbol is present.
  auto replaced = build(gate_keys<CredentialsKind::GateIoSpot>(), cache);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_NE(*cache->get(key).value(), "{not json");
}

TEST_F(GateIoArms, OptionsFetchBothUnderlyingsAndCacheTheirOwnMap) {
  // One BTC fixture answers both requests, so the same contracts arrive twice. The map is keyed by
  // contract name, which keeps a repeated contract as one entry.
  server.set_default(Reply::respond(200, lx_exchanges::test::load_fixture("gateio", "option_contracts_btc.json")));
  auto options = build(gate_keys<CredentialsKind::GateIoOption>(), cache);
  ASSERT_TRUE(options.has_value()) << options.error().diagnostic();
  EXPECT_EQ(options.value()->exchange(), Exchange::GateIoOption);
  EXPECT_EQ(options.value()->client_id(), "gateio-option");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The order is part of the check: BTC is asked for first and ETH second.
  EXPECT_EQ(reqs[0].target, "/api/v4/options/contracts?underlying=BTC_USDT");
  EXPECT_EQ(reqs[1].target, "/api/v4/options/contracts?underlying=ETH_USDT");
  const std::string key =
      gateio::get_cache_key(gateio::API::Option, Environment::Mainnet, "option_symbol_info").value();
  ASSERT_TRUE(cache->get(key).value().has_value());
  EXPECT_EQ(lx_core::fmt::debug_string(*options.value()).find("secret-0001"), std::string::npos);

  // The spot map beside it stays its own; a hit still sends both requests.
  server.set_default(Reply::respond(200, lx_exchanges::test::load_fixture("gateio", "currency_pairs.json")));
  // Built only for its effect on the cache, and the client is dropped at once. The default reply
  // had to be switched to the pair list first, since the server gives the same answer whatever
  // path is asked for.
  ASSERT_TRUE(build(gate_keys<CredentialsKind::GateIoSpot>(), cache).has_value());
  server.set_default(Reply::respond(200, "[]"));
  auto again = build(gate_keys<CredentialsKind::GateIoOption>(), cache);
  ASSERT_TRUE(again.has_value());
  // Two requests for the first options build, one for spot and two for the rebuild make five.
  EXPECT_EQ(server.request_count(), 5u);
  EXPECT_EQ(cache->size(), 2u);
  auto symbols = lx_core::runtime::block_on(again.value()->unified_symbol_info(std::nullopt, std::nullopt));
  ASSERT_TRUE(symbols);
  // The rebuild received only empty lists, so these two contracts were read from the cached map.
  EXPECT_EQ(symbols->size(), 2u);
  EXPECT_TRUE(symbols->count("BTC_USDT-20240628-65000-P"));
}

TEST_F(GateIoArms, DemoIsRefusedBeforeTheCacheOrTheNetwork) {
  // The elements of a braced list are const, so the loop variable is a copy by value, and that
  // copy is what gets moved into build.
  for (auto credentials : {gate_keys<CredentialsKind::GateIoSpot>(Environment::Demo),
                           gate_keys<CredentialsKind::GateIoSpotMargin>(Environment::Demo),
                           gate_keys<CredentialsKind::GateIoOption>(Environment::Demo)}) {
    auto r = build(std::move(credentials), cache);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "not implemented: Demo environment is not supported on GateIO");
  }
  // Checked after the loop, so one pair of checks covers all three markets: a request or an entry
  // left by any of them would show here.
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(cache->size(), 0u);
}

TEST_F(GateIoArms, FuturesArmsFetchTheirContractsAndKeepTheirOwnMaps) {
  // Today's contract records: the kind under "type", "contract_type" empty.
  server.set_default(Reply::respond(200, lx_exchanges::test::load_fixture("gateio", "futures_contracts.json")));
  // Both futures arms get the same contract fixture. What separates them is the request path, the
  // cache key and the exchange written into each symbol.
  auto linear = build(gate_keys<CredentialsKind::GateIoLinear>(), cache);
  ASSERT_TRUE(linear.has_value()) << linear.error().diagnostic();
  auto inverse = build(gate_keys<CredentialsKind::GateIoInverse>(), cache);
  ASSERT_TRUE(inverse.has_value()) << inverse.error().diagnostic();
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/v4/futures/usdt/contracts");
  // Targets are compared as exact text, so the closing slash on the btc path, which the usdt path
  // does not have, is part of what is checked.
  EXPECT_EQ(reqs[1].target, "/api/v4/futures/btc/contracts/");
  EXPECT_EQ(linear.value()->client_id(), "gateio-linear_contract");
  EXPECT_EQ(inverse.value()->exchange(), Exchange::GateIoInverse);
  EXPECT_EQ(cache->size(), 2u);
  auto symbols = lx_core::runtime::block_on(inverse.value()->unified_symbol_info(std::nullopt, std::nullopt));
  ASSERT_TRUE(symbols);
  // The inverse map holds "BTC_USDT" only because the shared fixture lists it. The point is that
  // the exchange comes from the arm that was built and not from the contract's name.
  EXPECT_EQ(symbols->at("BTC_USDT").exchange, Exchange::GateIoInverse);
  auto usdt = lx_core::runtime::block_on(linear.value()->unified_symbol_info(std::nullopt, std::nullopt));
  ASSERT_TRUE(usdt);
  EXPECT_EQ(usdt->size(), 4u);
  EXPECT_EQ(usdt->at("BTC_USDT").tick_size, 0.1);  // order_price_round
  EXPECT_EQ(lx_core::fmt::debug_string(*linear.value()).find("secret-0001"), std::string::npos);

  // Both maps are cached by this time, so the refusal must hold with a filled cache too. The
  // request count after the loop stays at the two sent by the Mainnet builds.
  for (auto credentials : {gate_keys<CredentialsKind::GateIoLinear>(Environment::Demo),
                           gate_keys<CredentialsKind::GateIoInverse>(Environment::Demo)}) {
    auto r = build(std::move(credentials), cache);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "not implemented: Demo environment is not supported on GateIO");
  }
  EXPECT_EQ(server.request_count(), 2u);
}

TEST(GateIoArmsOnTheLocalService, FuturesMarketsLoadTheServiceContracts) {
  testing_support::LocalDataService service;
  // Leaves the test before the guard is set when the service is not ready.
  if (!service.ready()) GTEST_SKIP() << "the local data service did not start";
  test::EnvGuard env{"ORVANE_GATEIO_REST_URL", service.rest_url()};
  auto cache = std::make_shared<TextCache>(100);
  auto linear = build(gate_keys<CredentialsKind::GateIoLinear>(), cache);
  ASSERT_TRUE(linear.has_value()) << linear.error().diagnostic();
  auto inverse = build(gate_keys<CredentialsKind::GateIoInverse>(), cache);
  ASSERT_TRUE(inverse.has_value()) << inverse.error().diagnostic();
  auto usdt = lx_core::runtime::block_on(linear.value()->unified_symbol_info(std::nullopt, std::nullopt));
  ASSERT_TRUE(usdt);
  // The multiplier is optional. Reading a missing one as 0.0 makes the greater-than check fail
  // instead of reading an empty optional.
  EXPECT_GT(usdt->at("BTC_USDT").quanto_multiplier.value_or(0.0), 0.0);
  EXPECT_EQ(usdt->at("BTC_USDT").tick_size, 0.1);  // the service's order_price_round at BTC 40000
  auto usd = lx_core::runtime::block_on(inverse.value()->unified_symbol_info(std::nullopt, std::nullopt));
  ASSERT_TRUE(usd);
  // Here the optional is compared with the number directly, and an empty optional never equals a
  // value, so a missing multiplier fails as well. A missing "BTC_USD" would make at() throw, which
  // GoogleTest reports as a failure.
  EXPECT_EQ(usd->at("BTC_USD").quanto_multiplier, 1.0);
  EXPECT_EQ(usd->at("BTC_USD").tick_size, 0.1);
  EXPECT_EQ(cache->size(), 2u);
}

TEST(GateIoArmsOnTheLocalService, BothMarketsLoadTheServicePairs) {
  testing_support::LocalDataService service;
  if (!service.ready()) GTEST_SKIP() << "the local data service did not start";
  test::EnvGuard env{"ORVANE_GATEIO_REST_URL", service.rest_url()};
  auto cache = std::make_shared<TextCache>(100);
  // Both markets share one cache in turn. If they shared a key, the size check after the loop
  // would find one entry instead of two.
  for (auto credentials : {gate_keys<CredentialsKind::GateIoSpot>(), gate_keys<CredentialsKind::GateIoSpotMargin>()}) {
    auto client = build(std::move(credentials), cache);
    ASSERT_TRUE(client.has_value()) << client.error().diagnostic();
    auto symbols = lx_core::runtime::block_on(client.value()->unified_symbol_info(std::nullopt, std::nullopt));
    ASSERT_TRUE(symbols);
    EXPECT_EQ(symbols->at("BTC_USDT").symbol, lx_core::domain::exchanges::CurrencyPair("BTC", "USDT"));
    EXPECT_GT(symbols->at("BTC_USDT").min_qty, 0.0);
  }
  // This has to stay ahead of the options build below, which is given the same cache and keeps a
  // map of its own.
  EXPECT_EQ(cache->size(), 2u);

  auto options = build(gate_keys<CredentialsKind::GateIoOption>(), cache);
  ASSERT_TRUE(options.has_value()) << options.error().diagnostic();
  auto contracts = lx_core::runtime::block_on(options.value()->unified_symbol_info(std::nullopt, std::nullopt));
  ASSERT_TRUE(contracts);
  // Guards the loop below, which would pass on an empty map without checking anything.
  ASSERT_FALSE(contracts->empty());
  for (const auto& [name, info] : *contracts) {
    // Either underlying is accepted for each name, so this rules out foreign contracts but does
    // not prove that both underlyings are present.
    EXPECT_TRUE(name.starts_with("BTC_USDT-") || name.starts_with("ETH_USDT-")) << name;
    EXPECT_TRUE(info.option_info.has_value());
  }
}

}  // namespace
}  // namespace lx_exchanges::client
