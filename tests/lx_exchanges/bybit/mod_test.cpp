/*
 * Checks how a Bybit API family and an environment become a text, a host, a REST address and a
 * cache key. The tests that resolve an address put an EnvGuard on the same variable first, either
 * empty of an override or holding one, so the setting of the machine that runs them can't decide
 * the outcome. Refusals are compared by their error text, which also fixes which of two reasons is
 * given first.
 */
#include "lx_exchanges/bybit/mod.hpp"

#include <gtest/gtest.h>

#include "lx_core/fmt/debug.hpp"
#include "lx_exchanges/testing/env_guard.hpp"

namespace lx_exchanges::bybit {
namespace {

constexpr const char* kVar = "ORVANE_BYBIT_REST_URL";

// The text is also the front part of the cache key, as in
// "bybit-spot_v5-rest_api.bybit.com_symbol_info", so a changed text gives different keys.
TEST(BybitApi, TextsAndDebugNames) {
  struct Case {
    API api;
    const char* text;
    const char* name;
    bool host;
  };
  const Case cases[] = {
      {API::AccountAsset, "bybit-account_asset", "AccountAsset", false},
      {API::InverseContract, "bybit-inverse_contract", "InverseContract", false},
      {API::LinearContract, "bybit-linear_contract", "LinearContract", true},
      {API::Spot, "bybit-spot", "Spot", true},
      {API::V3, "bybit-v3", "V3", true},
      {API::LinearCopyTrade, "bybit-linear_copy_trade", "LinearCopyTrade", false},
      {API::V5, "bybit-v5", "V5", true},
      {API::SpotV5, "bybit-spot_v5", "SpotV5", true},
      {API::LinearV5, "bybit-linear_v5", "LinearV5", true},
      {API::InverseV5, "bybit-inverse_v5", "InverseV5", true},
      {API::OptionV5, "bybit-option_v5", "OptionV5", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.api), c.text);
    EXPECT_EQ(lx_core::fmt::debug_string(c.api), c.name);
    EXPECT_EQ(has_host(c.api), c.host) << c.name;
  }
}

TEST(BybitApi, HostsByEnvironment) {
  test::EnvGuard env(kVar, std::nullopt);
  EXPECT_EQ(base_url(API::SpotV5, Environment::Mainnet).value(), "api.bybit.com");
  EXPECT_EQ(base_url(API::OptionV5, Environment::Mainnet).value(), "api.bybit.com");
  EXPECT_EQ(base_url(API::LinearV5, Environment::Testnet).value(), "api-testnet.bybit.com");
  EXPECT_EQ(rest_base_url(API::LinearV5, Environment::Mainnet).value(), "https://api.bybit.com");

  EXPECT_EQ(base_url(API::LinearV5, Environment::Demo).error().to_string(),
            "not implemented: Demo environment is not supported on Bybit");
  EXPECT_EQ(base_url(API::LinearCopyTrade, Environment::Mainnet).error().to_string(), "not yet implemented");
  // Demo is named first even for a family without a host.
  EXPECT_EQ(base_url(API::AccountAsset, Environment::Demo).error().to_string(),
            "not implemented: Demo environment is not supported on Bybit");
  EXPECT_EQ(rest_base_url(API::AccountAsset, Environment::Demo).error().to_string(),
            "not implemented: Demo environment is not supported on Bybit");
}

TEST(BybitApi, CacheKeys) {
  test::EnvGuard env(kVar, std::nullopt);
  // The key joins the family's text, "-rest_", the host without its scheme, "_" and the caller's
  // name. Testnet and Mainnet differ by the host alone.
  EXPECT_EQ(get_cache_key(API::SpotV5, Environment::Testnet, "symbol_info").value(),
            "bybit-spot_v5-rest_api-testnet.bybit.com_symbol_info");
  EXPECT_EQ(get_cache_key(API::SpotV5, Environment::Mainnet, "symbol_info").value(),
            "bybit-spot_v5-rest_api.bybit.com_symbol_info");
  EXPECT_EQ(get_cache_key(API::V3, Environment::Mainnet, "symbol_info").value(),
            "bybit-v3-rest_api.bybit.com_symbol_info");
  // Two families asked for the same name must not share an entry; the family text in front keeps
  // them apart.
  EXPECT_NE(get_cache_key(API::LinearV5, Environment::Mainnet, "symbol_info").value(),
            get_cache_key(API::InverseV5, Environment::Mainnet, "symbol_info").value());
  EXPECT_EQ(get_cache_key(API::SpotV5, Environment::Demo, "symbol_info").error().to_string(),
            "not implemented: Demo environment is not supported on Bybit");
  EXPECT_EQ(get_cache_key(API::InverseContract, Environment::Testnet, "symbol_info").error().to_string(),
            "not yet implemented");
}

TEST(BybitApi, AddressOverrideForEveryEnvironment) {
  test::EnvGuard env(kVar, "http://127.0.0.1:18080/");
  // Demo is in the loop on purpose: it is refused without an override, but with one the address no
  // longer depends on the environment. The slash at the end of the variable's value is dropped.
  for (const auto e : {Environment::Mainnet, Environment::Testnet, Environment::Demo}) {
    EXPECT_EQ(rest_base_url(API::LinearV5, e).value(), "http://127.0.0.1:18080");
    // The cache key names the service actually asked, never the exchange's host.
    EXPECT_EQ(get_cache_key(API::LinearV5, e, "symbol_info").value(),
              "bybit-linear_v5-rest_http://127.0.0.1:18080_symbol_info");
  }
  // The bare host stays the exchange's; families without a host stay refused.
  EXPECT_EQ(base_url(API::LinearV5, Environment::Mainnet).value(), "api.bybit.com");
  EXPECT_EQ(rest_base_url(API::LinearCopyTrade, Environment::Mainnet).error().to_string(), "not yet implemented");
}

TEST(BybitApi, UnusableOverrideIsAnError) {
  test::EnvGuard env(kVar, "127.0.0.1:18080");
  auto r = rest_base_url(API::LinearV5, Environment::Mainnet);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("ORVANE_BYBIT_REST_URL"), std::string::npos);
  EXPECT_FALSE(get_cache_key(API::LinearV5, Environment::Mainnet, "symbol_info"));
}

}  // namespace
}  // namespace lx_exchanges::bybit
