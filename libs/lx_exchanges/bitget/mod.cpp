/*
 * Turns an API and an environment into a host, a request base address and a cache key, each built
 * on the one before, so the Mainnet check in base_url governs them all.
 */
#include "lx_exchanges/bitget/mod.hpp"

#include "lx_exchanges/common/rest_url.hpp"

namespace lx_exchanges::bitget {

namespace {

constexpr std::string_view kHost = "api.bitget.com";

}  // namespace

std::string to_string(API api) {
  std::string out = "bitget-";
  out += lx_core::serde::enum_text(api);
  return out;
}

lx_core::Res<std::string> base_url(API, Environment env) {
  if (env != Environment::Mainnet) return lx_core::fail(std::string(kNoHostRefusal));
  return std::string(kHost);
}

lx_core::Res<std::string> rest_base_url(API api, Environment env) {
  return common::client_base_url(kRestUrlExchange, base_url(api, env), std::nullopt);
}

lx_core::Res<std::string> get_cache_key(Environment env, std::string_view suffix) {
  auto host = rest_base_url(API::Linear, env);
  // The key carries the base address, so an address override gets its own cached list.
  if (!host) return host;
  std::string key = to_string(API::Linear) + "-rest_";
  key += host.value();
  key += '_';
  key += suffix;
  return key;
}

}  // namespace lx_exchanges::bitget
