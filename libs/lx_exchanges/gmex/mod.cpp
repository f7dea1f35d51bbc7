/*
 * Derives the GMEX address and cache key in a chain: the environment picks a host, the host or its
 * override gives the base address, and that address becomes part of the key.
 */
#include "lx_exchanges/gmex/mod.hpp"

#include "lx_exchanges/common/environment_hosts.hpp"
#include "lx_exchanges/common/rest_url.hpp"

namespace lx_exchanges::gmex {

namespace {

constexpr std::string_view kMainnetHost = "api-spot.gmex.io";
constexpr std::string_view kTestnetHost = "api-spot.testnet.gmex.io";

}  // namespace

std::string to_string(API api) {
  std::string out = "gmex-";
  out += lx_core::serde::enum_text(api);
  return out;
}

lx_core::Res<std::string> base_url(Environment env) {
  return common::main_or_test_host(env, kMainnetHost, kTestnetHost, kDemoRefusal);
}

lx_core::Res<std::string> rest_base_url(Environment env) {
  return common::client_base_url(kRestUrlExchange, base_url(env), std::nullopt);
}

lx_core::Res<std::string> get_cache_key(API api, Environment env, std::string_view name) {
  // Lists fetched from different addresses get different keys; an environment without an address
  // gets no key at all.
  auto host = rest_base_url(env);
  if (!host) return host;
  std::string key = to_string(api);
  key += "-rest_";
  key += host.value();
  key += '_';
  key += name;
  return key;
}

}  // namespace lx_exchanges::gmex
