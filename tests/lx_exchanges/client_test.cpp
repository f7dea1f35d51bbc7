// The client factory's dispatch: every credentials variant reaches its row;
// refused and not-yet-available markets answer their texts without sending
// anything, touching the cache or keeping a reference to it.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lx_core/cache/cache.hpp"
#include "lx_core/runtime/block_on.hpp"
#include "lx_exchanges/client.hpp"
#include "lx_exchanges/testing/env_guard.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/log_capture.hpp"

namespace lx_exchanges::client {
namespace {

using lx_core::cache::InMemoryCache;
using lx_core::domain::exchanges::entities::Environment;
using lx_core::domain::exchanges::entities::ShapeOf;
using testing_support::FakeHttpServer;

// Credentials of every variant, in variant order, with non-empty texts so a
// refusal cannot pass by accident on empty input.
template <std::size_t... I>
std::vector<ExchangeCredentials> all_credentials(std::index_sequence<I...>) {
  std::vector<ExchangeCredentials> out;
  const auto one = [&out]<std::size_t N>() {
    constexpr auto kind = static_cast<CredentialsKind>(N);
    ShapeOf<kind> shape;
    shape.api_key = "key-" + std::to_string(N);
    if constexpr (requires { shape.api_secret; }) shape.api_secret = "secret";
    if constexpr (requires { shape.api_passphrase; }) shape.api_passphrase = "phrase";
    shape.environment = Environment::Testnet;
    out.push_back(ExchangeCredentials::make<kind>(std::move(shape)));
  };
  (one.template operator()<I>(), ...);
  return out;
}

std::vector<ExchangeCredentials> all_credentials() {
  return all_credentials(std::make_index_sequence<kCredentialsKindCount>{});
}

// The markets whose construction exists today.
const std::set<CredentialsKind> kBuilt{CredentialsKind::BybitLinear,  CredentialsKind::BybitInverse,
                                       CredentialsKind::BybitSpot,    CredentialsKind::BybitSpotMargin,
                                       CredentialsKind::OkxSpot,      CredentialsKind::OkxSpotMargin,
                                       CredentialsKind::BinanceSpot,  CredentialsKind::BinanceSpotMargin, CredentialsKind::OkxLinear,
                                       CredentialsKind::BybitCopyTrade, CredentialsKind::OkxInverse,
                                       CredentialsKind::BinanceLinear, CredentialsKind::BinanceInverse, CredentialsKind::BinanceOption,
                                       CredentialsKind::MexcSpot, CredentialsKind::MexcLinear, CredentialsKind::MexcInverse,
                                       CredentialsKind::BybitOption, CredentialsKind::OkxOption,
                                       CredentialsKind::ZoomexLinear, CredentialsKind::ZoomexCopyTrade, CredentialsKind::ZoomexInverse,
                                       CredentialsKind::GateIoSpot, CredentialsKind::GateIoSpotMargin,
                                       CredentialsKind::GateIoOption, CredentialsKind::GateIoLinear, CredentialsKind::GateIoInverse,
                                       CredentialsKind::KucoinLinear, CredentialsKind::KucoinInverse,
                                       CredentialsKind::BitmartSpot, CredentialsKind::BitmartLinear,
                                       CredentialsKind::BitmartInverse,
                                       CredentialsKind::KucoinSpot, CredentialsKind::KucoinSpotMargin,
                                       CredentialsKind::BitgetLinear,
                                       CredentialsKind::ParadigmFutureSpreadDashboard, CredentialsKind::GmexSpot};

const std::map<CredentialsKind, std::string> kRefused{
    {CredentialsKind::BitmartSpotMargin, "This exchange is has no support yet"},
    {CredentialsKind::ApexProLinear, "This exchange is has no support yet"},
    {CredentialsKind::BitgetSpot, "This exchange has no support yet"},
    {CredentialsKind::BitgetInverse, "This exchange has no support yet"},
    {CredentialsKind::ZoomexSpot, "This exchange has no support yet"},
};

TEST(ClientFactoryTable, OneRowPerVariantInVariantOrder) {
  ASSERT_EQ(arms().size(), 42u);
  for (std::size_t i = 0; i < arms().size(); ++i) {
    const Arm& arm = arms()[i];
    const auto kind = static_cast<CredentialsKind>(i);
    EXPECT_EQ(arm.kind, kind) << i;
    EXPECT_EQ(&arm_of(kind), &arm) << i;
    if (kRefused.count(kind)) {
      EXPECT_EQ(arm.state, ArmState::NoSupport) << i;
      EXPECT_EQ(arm.refusal, kRefused.at(kind)) << i;
    } else if (kBuilt.count(kind)) {
      EXPECT_EQ(arm.state, ArmState::Built) << i;
      EXPECT_NE(arm.construct, nullptr) << i;
    } else {
      EXPECT_EQ(arm.state, ArmState::NotYetAvailable) << i;
    }
  }
  EXPECT_EQ(kRefused.at(CredentialsKind::ApexProLinear).size(), 35u);
  EXPECT_EQ(kRefused.at(CredentialsKind::ZoomexSpot).size(), 32u);
}

TEST(ClientFactory, UnbuiltMarketsAnswerTheirTextWithoutSendingOrCaching) {
  // Every exchange that has an address override points at a loopback
  // server, so a request that slipped out would be seen.
  FakeHttpServer server;
  test::EnvGuard bybit("ORVANE_BYBIT_REST_URL", server.base_url());
  test::EnvGuard bitget("ORVANE_BITGET_REST_URL", server.base_url());
  test::EnvGuard bitmart("ORVANE_BITMART_REST_URL", server.base_url());
  testing_support::LogCapture logs;

  for (auto& credentials : all_credentials()) {
    const CredentialsKind kind = credentials.kind();
    if (kBuilt.count(kind)) continue;
    const std::string name(lx_core::domain::exchanges::entities::kind_name(kind));
    auto cache = std::make_shared<InMemoryCache<std::string, std::string>>(16);
    SharedCache shared = cache;

    auto result = lx_core::runtime::block_on(Client::unified_rest_client(std::move(credentials), shared));

    ASSERT_FALSE(result.has_value()) << name;
    const std::string expected = kRefused.count(kind) ? kRefused.at(kind) : name + " is not yet available";
    EXPECT_EQ(result.error().to_string(), expected);
    EXPECT_EQ(cache->size(), 0u) << name;
    // Only this test's two handles remain: the factory kept nothing.
    EXPECT_EQ(cache.use_count(), 2) << name;
  }
  EXPECT_EQ(server.request_count(), 0u);
  for (const auto& record : logs.records()) EXPECT_NE(record.target.rfind("lx_exchanges", 0), 0u) << record.message;
}

TEST(ClientFactory, BitgetLinearOffTheMainNetworkIsRefusedBeforeTheCache) {
  FakeHttpServer server;
  test::EnvGuard bitget("ORVANE_BITGET_REST_URL", server.base_url());
  for (const Environment env : {Environment::Testnet, Environment::Demo}) {
    lx_core::domain::exchanges::entities::ApiCredentialsWithPassphrase shape;
    shape.api_key = "key";
    shape.api_secret = "secret";
    shape.api_passphrase = "phrase";
    shape.environment = env;
    auto cache = std::make_shared<InMemoryCache<std::string, std::string>>(16);
    auto result = lx_core::runtime::block_on(Client::unified_rest_client(
        ExchangeCredentials::make<CredentialsKind::BitgetLinear>(std::move(shape)), cache));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), "not yet implemented");
    EXPECT_EQ(cache->size(), 0u);
    EXPECT_EQ(cache.use_count(), 1);
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(ClientFactory, NotYetAvailableNamesTheMarket) {
  EXPECT_EQ(not_yet_available(CredentialsKind::KucoinSpot).to_string(), "KucoinSpot is not yet available");
  EXPECT_EQ(not_yet_available(CredentialsKind::ParadigmFutureSpreadDashboard).to_string(),
            "ParadigmFutureSpreadDashboard is not yet available");
}

}  // namespace
}  // namespace lx_exchanges::client
