/*
 * Gives Bitmart's client names, REST address and cache keys. The address functions form a chain,
 * get_cache_key over rest_base_url over base_url, so an environment refused at the bottom surfaces
 * as an error from each.
 */
#include "lx_exchanges/bitmart/mod.hpp"

#include "lx_exchanges/common/rest_url.hpp"

namespace lx_exchanges::bitmart {

namespace {

constexpr std::string_view kHost = "api-cloud.bitmart.com";

}  // namespace

std::string to_string(API api) {
  std::string out = "bitmart-";
  out += lx_core::serde::enum_text(api);
  return out;
}

lx_core::Res<std::string> base_url(API, Environment env) {
  if (env == Environment::Testnet) return lx_core::fail(std::string(kTestnetRefusal));
  if (env == Environment::Demo) return lx_core::fail(std::string(kDemoRefusal));
  return std::string(kHost);
}

lx_core::Res<std::string> rest_base_url(API api, Environment env) {
  return common::client_base_url(kRestUrlExchange, base_url(api, env), std::nullopt);
}

lx_core::Res<std::string> get_cache_key(API api, Environment env, std::string_view suffix) {
  auto host = rest_base_url(api, env);
  if (!host) return host;
  // The key includes the resolved address, so lists fetched through an address override do not mix
  // with those of the default host.
  std::string key = api == API::Spot ? "bitmart-spot_" : "bitmart-contract_";
  key += host.value();
  key += '_';
  key += suffix;
  return key;
}

}  // namespace lx_exchanges::bitmart
