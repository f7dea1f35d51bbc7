/*
 * Maps a market and environment to its REST host, and derives cache keys from that host. An
 * environment without a host gives an error, which the key function passes on.
 */
#include "lx_exchanges/gateio/mod.hpp"

#include <optional>

#include "lx_exchanges/common/rest_url.hpp"

namespace lx_exchanges::gateio {

std::string to_string(API api) {
  std::string out = "gateio-";
  // The enum's number is the table index, so both must keep the same order.
  out += lx_core::serde::EnumInfo<API>::texts[static_cast<std::size_t>(api)].second;
  return out;
}

lx_core::Res<std::string_view> base_url(API api, Environment env) {
  switch (env) {
    case Environment::Mainnet:
      return api == API::Spot ? kSpotHost : kFuturesHost;
    case Environment::Testnet:
      return kFuturesTestnetHost;
    case Environment::Demo:
      break;
  }
  return lx_core::fail(std::string(kDemoRefusal));
}

lx_core::Res<std::string> get_cache_key(API api, Environment env, std::string_view suffix) {
  auto host = base_url(api, env);
  if (!host) return lx_core::Err<lx_core::Error>{std::move(host).error()};
  auto address = common::client_base_url(kRestUrlExchange, std::string(host.value()), std::nullopt);
  if (!address) return address;
  // On Testnet both markets share a host, so only the suffix tells their keys apart.
  std::string key = std::move(address).value();
  key += '_';
  key += suffix;
  return key;
}

}  // namespace lx_exchanges::gateio
