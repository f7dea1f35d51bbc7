/*
 * Maps an API family and environment to the address requests are sent to and to the key cached
 * data is stored under. Both rest_base_url and get_cache_key ask override_for first and turn to
 * base_url only when no override is set, so address and key follow the same choice of host.
 */
#include "lx_exchanges/bybit/mod.hpp"

#include "lx_exchanges/common/rest_url.hpp"

namespace lx_exchanges::bybit {

std::string_view family_text(API api) noexcept { return lx_core::serde::enum_text(api); }

std::string to_string(API api) {
  std::string out = "bybit-";
  out += family_text(api);
  return out;
}

bool has_host(API api) noexcept {
  switch (api) {
    case API::AccountAsset:
    case API::InverseContract:
    case API::LinearCopyTrade:
      return false;
    case API::LinearContract:
    case API::Spot:
    case API::V3:
    case API::V5:
    case API::SpotV5:
    case API::LinearV5:
    case API::InverseV5:
    case API::OptionV5:
      return true;
  }
  return false;
}

lx_core::Res<std::string> base_url(API api, Environment env) {
  if (env == Environment::Demo) return lx_core::fail("not implemented: Demo environment is not supported on Bybit");
  if (!has_host(api)) return lx_core::fail("not yet implemented");
  // Demo has already been refused, so whatever is not Mainnet here gets the testnet host.
  return std::string(env == Environment::Mainnet ? kMainnetHost : kTestnetHost);
}

namespace {

// The override address, or the failure to read it; absent when unset.
lx_core::Res<std::optional<std::string>> override_for(API api, Environment env) {
  // A family without a host is refused as base_url refuses it (Demo first).
  if (!has_host(api)) return lx_core::Err<lx_core::Error>{base_url(api, env).error()};
  // Only a family with a host gets this far, so an override cannot open up AccountAsset, for
  // example.
  return common::rest_url_override(kRestUrlExchange);
}

}  // namespace

lx_core::Res<std::string> rest_base_url(API api, Environment env) {
  auto over = override_for(api, env);
  if (!over) return lx_core::Err<lx_core::Error>{std::move(over).error()};
  // The override is returned as it stands, with no scheme put in front.
  if (over.value()) return std::move(*over.value());
  auto host = base_url(api, env);
  if (!host) return host;
  return "https://" + host.value();
}

lx_core::Res<std::string> get_cache_key(API api, Environment env, std::string_view name) {
  auto over = override_for(api, env);
  if (!over) return lx_core::Err<lx_core::Error>{std::move(over).error()};
  std::string host;
  if (over.value()) {
    host = std::move(*over.value());
  } else {
    auto h = base_url(api, env);
    if (!h) return h;
    host = std::move(h).value();
  }
  // The family keeps lists apart that share a host: LinearV5 on Testnet with "symbol_info" gives
  // "bybit-linear_v5-rest_api-testnet.bybit.com_symbol_info", while InverseV5 differs only in
  // "inverse_v5".
  std::string key = to_string(api);
  key += "-rest_";
  key += host;
  key += '_';
  key += name;
  return key;
}

}  // namespace lx_exchanges::bybit
