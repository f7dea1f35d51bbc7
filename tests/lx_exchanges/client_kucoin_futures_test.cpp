// The factory's KuCoin linear and inverse arms against a loopback exchange
// reached through ORVANE_KUCOIN_REST_URL: the contract list is fetched on
// every construction, each market keeps its unified map under its own cache
// key and reads it back on a hit; an unreadable cached map is rebuilt.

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
using lx_core::domain::exchanges::CurrencyPair;
using lx_core::domain::exchanges::entities::ApiCredentialsWithPassphrase;
using lx_core::domain::exchanges::entities::Environment;
using lx_core::domain::exchanges::entities::Exchange;
using testing_support::FakeHttpServer;
using testing_support::Reply;
using TextCache = InMemoryCache<std::string, std::string>;

// KuCoin credentials carry a passphrase besides the key and secret. The three texts differ from
// one another, so a leak check can tell which one was shown.
template <CredentialsKind K>
ExchangeCredentials kucoin_keys(Environment env = Environment::Mainnet) {
  return ExchangeCredentials::make<K>(ApiCredentialsWithPassphrase{"kc-key-1", "kc-secret-1", "kc-pass-1", env});
}

Res<ClientBox> build(ExchangeCredentials credentials, const SharedCache& cache) {
  return lx_core::runtime::block_on(Client::unified_rest_client(std::move(credentials), cache));
}

// Fetches the full map of a client that has already been built. GoogleTest's ASSERT macros work
// only in functions returning void, so a failure is recorded with EXPECT and an empty map is
// returned; the caller's own lookups then fail or throw on the missing symbols.
lx_core::domain::exchanges::SymbolInfoMap symbols_of(const ClientBox& client) {
  auto symbols = lx_core::runtime::block_on(client->unified_symbol_info(std::nullopt, std::nullopt));
  EXPECT_TRUE(symbols);
  return symbols ? std::move(symbols).value() : lx_core::domain::exchanges::SymbolInfoMap{};
}

// The guard reads the server's address while the fixture is being built, so the server must stay
// declared above it.
struct KucoinFuturesArms : ::testing::Test {
  FakeHttpServer server;
  test::EnvGuard env{"ORVANE_KUCOIN_REST_URL", server.base_url()};
  std::shared_ptr<TextCache> cache = std::make_shared<TextCache>(100);
};

TEST_F(KucoinFuturesArms, EachConstructionFetchesTheListAndEachMarketCachesItsOwnMap) {
  server.set_default(Reply::respond(200, lx_exchanges::test::load_fixture("kucoin", "futures_contracts_active.json")));
  auto linear = build(kucoin_keys<CredentialsKind::KucoinLinear>(), cache);
  ASSERT_TRUE(linear.has_value()) << linear.error().diagnostic();
  EXPECT_EQ(linear.value()->exchange(), Exchange::KucoinLinear);
  EXPECT_EQ(linear.value()->client_id(), "kucoin-linear_contract");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/v1/contracts/active");
  EXPECT_EQ(reqs[0].header("KC-API-KEY"), "kc-key-1");
  EXPECT_EQ(cache->size(), 1u);
  // The debug text is made once and searched for both private parts, the secret and the
  // passphrase.
  const std::string shown = lx_core::fmt::debug_string(*linear.value());
  EXPECT_EQ(shown.find("kc-secret-1"), std::string::npos);
  EXPECT_EQ(shown.find("kc-pass-1"), std::string::npos);

  auto inverse = build(kucoin_keys<CredentialsKind::KucoinInverse>(), cache);
  ASSERT_TRUE(inverse.has_value()) << inverse.error().diagnostic();
  EXPECT_EQ(inverse.value()->client_id(), "kucoin-inverse_contract");
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(cache->size(), 2u);
  // The shared list holds both markets' contracts; each market keeps its own.
  const auto linear_symbols = symbols_of(linear.value());
  // The exchange's symbol says XBT, but the unified pair says BTC. The map keeps the exchange's
  // spelling as its key, so lookups use "XBTUSDTM" while the pair inside reads BTC/USDT.
  EXPECT_EQ(linear_symbols.at("XBTUSDTM").symbol, CurrencyPair("BTC", "USDT"));
  EXPECT_EQ(linear_symbols.count("XBTUSDM"), 0u);
  const auto inverse_symbols = symbols_of(inverse.value());
  EXPECT_EQ(inverse_symbols.size(), 1u);
  EXPECT_EQ(inverse_symbols.at("XBTUSDM").exchange, Exchange::KucoinInverse);
  EXPECT_EQ(inverse_symbols.at("XBTUSDM").quanto_multiplier, 1.0);

  // A hit reads the unified map from the cache; the list is still fetched.
  const std::string key =
      kucoin::get_cache_key(kucoin::API::LinearContract, Environment::Mainnet, "linear_symbol_info").value();
  ASSERT_TRUE(cache->get(key).value().has_value());
  // A well-formed success reply with no contracts. A map built from it would be empty, so the
  // three symbols found after the next build can only be the cached ones.
  server.set_default(Reply::respond(200, R"({"code":"200000","data":[]})"));
  auto again = build(kucoin_keys<CredentialsKind::KucoinLinear>(), cache);
  ASSERT_TRUE(again.has_value());
  // One fetch each for linear, inverse and this rebuild.
  EXPECT_EQ(server.request_count(), 3u);
  EXPECT_EQ(symbols_of(again.value()).size(), 3u);

  // An unreadable cached map is a miss: converted again and replaced.
  ASSERT_TRUE(cache->insert(key, "{not json").has_value());
  auto replaced = build(kucoin_keys<CredentialsKind::KucoinLinear>(), cache);
  ASSERT_TRUE(replaced.has_value());
  // The broken entry forces a conversion of the reply just fetched, which is still the empty list.
  // An empty map is therefore the right result here, and it is written over the broken text.
  EXPECT_TRUE(symbols_of(replaced.value()).empty());
  EXPECT_NE(*cache->get(key).value(), "{not json");
}

TEST_F(KucoinFuturesArms, FailedListsBuildNothingAndCacheNothing) {
  struct Case {
    std::uint16_t status;
    const char* body;
    const char* text;  // the start of the error's text
  };
  // The first reply has the success code but no data field and fails in parsing. The second is a
  // refusal sent with HTTP status 200, where the code in the body decides. The third fails on its
  // status alone, with an empty body.
  const Case cases[] = {
      {200, R"({"code":"200000","msg":"no data"})", "Unable to parse symbol info result: "},
      {200, R"({"code":"400003","msg":"KC-API-KEY not exists"})", "KC-API-KEY not exists"},
      {403, "", "The request is forbidden or Access limit breached in kucoin."},
  };
  for (const auto& c : cases) {
    // Set as the default rather than queued, because two constructions receive the same reply.
    server.set_default(Reply::respond(c.status, c.body));
    // Testnet and Demo are used on purpose beside the Mainnet tests: the errors expected here come
    // from the server's replies, so both environments must get as far as sending the request.
    for (auto credentials : {kucoin_keys<CredentialsKind::KucoinLinear>(Environment::Testnet),
                             kucoin_keys<CredentialsKind::KucoinInverse>(Environment::Demo)}) {
      auto r = build(std::move(credentials), cache);
      ASSERT_FALSE(r.has_value()) << c.body;
      EXPECT_NE(r.error().diagnostic().find(c.text), std::string::npos) << r.error().diagnostic();
    }
  }
  // One check after six constructions, three replies for two markets each: an entry left by any of
  // them would show.
  EXPECT_EQ(cache->size(), 0u);
}

TEST(KucoinFuturesArmsOnTheLocalService, BothMarketsLoadTheServiceContracts) {
  testing_support::LocalDataService service;
  if (!service.ready()) GTEST_SKIP() << "the local data service did not start";
  test::EnvGuard env{"ORVANE_KUCOIN_REST_URL", service.rest_url()};
  auto cache = std::make_shared<TextCache>(100);
  auto linear = build(kucoin_keys<CredentialsKind::KucoinLinear>(), cache);
  ASSERT_TRUE(linear.has_value()) << linear.error().diagnostic();
  // The service lists USDT-margined and inverse contracts together, as KuCoin does.
  const auto linear_symbols = symbols_of(linear.value());
  EXPECT_EQ(linear_symbols.at("XBTUSDTM").symbol, CurrencyPair("BTC", "USDT"));
  EXPECT_EQ(linear_symbols.count("XBTUSDM"), 0u);
  // The key is streamed into the message so that a failure names the contract with the bad minimum
  // quantity.
  for (const auto& [key, info] : linear_symbols) EXPECT_GT(info.min_qty, 0.0) << key;
  auto inverse = build(kucoin_keys<CredentialsKind::KucoinInverse>(), cache);
  ASSERT_TRUE(inverse.has_value()) << inverse.error().diagnostic();
  const auto inverse_symbols = symbols_of(inverse.value());
  EXPECT_EQ(inverse_symbols.count("XBTUSDTM"), 0u);
  // A reference into inverse_symbols, which is a named local and so outlives the checks below.
  // Calling at() on the temporary returned by symbols_of would leave the reference dangling.
  const auto& xbt = inverse_symbols.at("XBTUSDM");
  EXPECT_EQ(xbt.symbol, CurrencyPair("BTC", "USD"));
  EXPECT_EQ(xbt.quanto_multiplier, 1.0);
  EXPECT_GT(xbt.min_qty, 0.0);
  // Linear and inverse each stored one map, though both were drawn from the same mixed list.
  EXPECT_EQ(cache->size(), 2u);
}

}  // namespace
}  // namespace lx_exchanges::client
