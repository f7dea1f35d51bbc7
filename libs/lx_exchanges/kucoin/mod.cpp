/*
 * Turns an API family and environment into the family's text, its REST host and a cache key built
 * on that host.
 */
#include "lx_exchanges/kucoin/mod.hpp"

#include <optional>

#include "lx_exchanges/common/rest_url.hpp"

namespace lx_exchanges::kucoin {

std::string_view family_text(API api) noexcept {
  // The enum value is the index, so the table must keep the enum's declaration order: Spot is 2
  // and picks the third entry, "spot".
  return lx_core::serde::EnumInfo<API>::texts[static_cast<std::size_t>(api)].second;
}

std::string to_string(API api) {
  std::string out = "kucoin-";
  out += family_text(api);
  return out;
}

std::string_view base_url(API api, Environment env) noexcept {
  const bool spot = api == API::Spot;
  if (env == Environment::Mainnet) return spot ? kSpotHost : kFuturesHost;
  return spot ? kSpotSandboxHost : kFuturesSandboxHost;
}

lx_core::Res<std::string> get_cache_key(API api, Environment env, std::string_view name) {
  auto address = common::client_base_url(kRestUrlExchange, std::string(base_url(api, env)), std::nullopt);
  if (!address) return address;
  std::string key = std::move(address).value();
  key += '_';
  key += name;
  return key;
}

}  // namespace lx_exchanges::kucoin
