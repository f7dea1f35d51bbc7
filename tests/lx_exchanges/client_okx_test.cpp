// The factory's OKX arms against the local data service reached through
// ORVANE_OKX_REST_URL: spot and spot margin build from the service's SPOT
// instruments and share one cache entry; the swap markets each keep their own
// entry of the SWAP list, the options market its OPTION lists; no secret is
// shown.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "lx_core/cache/cache.hpp"
#include "lx_core/domain/exchanges/entities/credentials.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "lx_exchanges/client.hpp"
#include "lx_exchanges/okx/mod.hpp"
#include "lx_exchanges/testing/env_guard.hpp"
#include "testing/local_data_service.hpp"
#include "testing/log_capture.hpp"

namespace lx_exchanges::client {
namespace {

using lx_core::domain::exchanges::CurrencyPair;
using lx_core::domain::exchanges::entities::ApiCredentialsWithPassphrase;
using lx_core::domain::exchanges::entities::Environment;
using lx_core::domain::exchanges::entities::Exchange;

template <CredentialsKind K>
ExchangeCredentials okx(Environment env = Environment::Mainnet) {
  return ExchangeCredentials::make<K>(ApiCredentialsWithPassphrase{"okx-key-1", "okx-secret-1", "okx-pass-1", env});
}

Res<ClientBox> build(ExchangeCredentials credentials, const SharedCache& cache) {
  return lx_core::runtime::block_on(Client::unified_rest_client(std::move(credentials), cache));
}

TEST(OkxArms, SpotAndMarginBuildFromTheLocalServiceAndShareTheCache) {
  testing_support::LocalDataService service;
  if (!service.ready()) GTEST_SKIP() << "the local data service could not start";
  test::EnvGuard env("ORVANE_OKX_REST_URL", service.rest_url());
  auto cache = lx_core::cache::make_in_memory_cache(100);

  testing_support::LogCapture logs(lx_core::log::Level::Debug);
  auto spot = build(okx<CredentialsKind::OkxSpot>(), cache);
  ASSERT_TRUE(spot.has_value()) << spot.error().diagnostic();
  auto margin = build(okx<CredentialsKind::OkxSpotMargin>(), cache);
  ASSERT_TRUE(margin.has_value()) << margin.error().diagnostic();

  for (const auto* client : {spot.value().get(), margin.value().get()}) {
    EXPECT_EQ(client->client_id(), "okx-spot");
    EXPECT_EQ(lx_core::runtime::block_on(client->base_url()), service.rest_url());
    auto btc = lx_core::runtime::block_on(client->unified_symbol_info(CurrencyPair("BTC", "USDT"), std::nullopt));
    ASSERT_TRUE(btc.has_value());
    EXPECT_EQ(btc.value().count("BTC-USDT"), 1u);
    const std::string text = lx_core::fmt::debug_string(*client);
    EXPECT_EQ(text.find("okx-secret-1"), std::string::npos);
    EXPECT_EQ(text.find("okx-pass-1"), std::string::npos);
  }
  EXPECT_EQ(spot.value()->exchange(), Exchange::OkxSpot);
  EXPECT_EQ(margin.value()->exchange(), Exchange::OkxSpotMargin);
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find("okx-secret-1"), std::string::npos) << record.message;
    EXPECT_EQ(record.message.find("okx-pass-1"), std::string::npos) << record.message;
  }

  // One entry serves both markets.
  const auto key = okx::get_cache_key(okx::API::Spot, Environment::Mainnet, "symbol_info");
  ASSERT_TRUE(key);
  auto stored = cache->get(key.value());
  ASSERT_TRUE(stored && stored.value().has_value());
  EXPECT_EQ(stored.value()->rfind(R"({"ret_code":"0",)", 0), 0u);

  auto testnet = build(okx<CredentialsKind::OkxSpot>(Environment::Testnet), cache);
  ASSERT_FALSE(testnet.has_value());
  EXPECT_EQ(testnet.error().to_string(), "Testnet is not supported on OKX");
}

TEST(OkxArms, SwapMarketsBuildFromTheLocalServiceUnderTheirOwnKeys) {
  std::optional<testing_support::LocalDataService> service(std::in_place);
  if (!service->ready()) GTEST_SKIP() << "the local data service could not start";
  const std::string url = service->rest_url();
  test::EnvGuard env("ORVANE_OKX_REST_URL", url);
  auto cache = lx_core::cache::make_in_memory_cache(100);
  struct Arm {
    ExchangeCredentials credentials;
    okx::API api;
    Exchange exchange;
    std::optional<CurrencyPair> pair;  // none: every instrument
    const char* inst_id;               // the first instrument id that starts so
    const char* foreign;               // the other swap kind's id ending, never held
  };
  const Arm arms[] = {
      {okx<CredentialsKind::OkxLinear>(), okx::API::LinearContract, Exchange::OkxLinear, CurrencyPair("BTC", "USDT"),
       "BTC-USDT-SWAP", "-USD-SWAP"},
      {okx<CredentialsKind::OkxInverse>(), okx::API::InverseContract, Exchange::OkxInverse,
       CurrencyPair("BTC", "USD"), "BTC-USD-SWAP", "-USDT-SWAP"},
      {okx<CredentialsKind::OkxOption>(), okx::API::Option, Exchange::OkxOption, std::nullopt, "ETH-USD-250328-",
       "-SWAP"},
  };
  for (const Arm& arm : arms) {
    SCOPED_TRACE(arm.inst_id);
    auto built = build(arm.credentials, cache);
    ASSERT_TRUE(built.has_value()) << built.error().diagnostic();
    EXPECT_EQ(built.value()->exchange(), arm.exchange);
    auto info = lx_core::runtime::block_on(built.value()->unified_symbol_info(arm.pair, std::nullopt));
    ASSERT_TRUE(info.has_value()) << info.error().to_string();
    auto found = std::find_if(info.value().begin(), info.value().end(),
                              [&arm](const auto& entry) { return entry.first.rfind(arm.inst_id, 0) == 0; });
    ASSERT_NE(found, info.value().end());
    EXPECT_EQ(found->second.exchange, arm.exchange);
    // The service lists linear and inverse swaps under SWAP, as OKX does;
    // each swap market holds its own kind only.
    auto all = lx_core::runtime::block_on(built.value()->unified_symbol_info(std::nullopt, std::nullopt));
    ASSERT_TRUE(all.has_value());
    const std::string_view foreign = arm.foreign;
    for (const auto& [id, entry] : all.value()) {
      EXPECT_FALSE(id.size() >= foreign.size() && id.compare(id.size() - foreign.size(), foreign.size(), foreign) == 0)
          << id;
    }
    EXPECT_EQ(lx_core::fmt::debug_string(*built.value()).find("okx-secret-1"), std::string::npos);
    const auto key = okx::get_cache_key(arm.api, Environment::Mainnet, "symbol_info");
    ASSERT_TRUE(key);
    auto stored = cache->get(key.value());
    ASSERT_TRUE(stored && stored.value().has_value());
  }
  // With the service stopped, each rebuilds from their cached lists alone.
  service.reset();
  for (const Arm& arm : arms) {
    SCOPED_TRACE(arm.inst_id);
    auto again = build(arm.credentials, cache);
    ASSERT_TRUE(again.has_value()) << again.error().diagnostic();
    EXPECT_EQ(again.value()->exchange(), arm.exchange);
  }
}

}  // namespace
}  // namespace lx_exchanges::client
