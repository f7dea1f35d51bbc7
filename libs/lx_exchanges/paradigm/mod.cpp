/*
 * Resolves the REST host of an environment and builds cache keys on top of it. Each step passes a
 * refusal on, so a refused environment yields an error from get_cache_key too.
 */
#include "lx_exchanges/paradigm/mod.hpp"

#include "lx_exchanges/common/environment_hosts.hpp"
#include "lx_exchanges/common/rest_url.hpp"

namespace lx_exchanges::paradigm {

namespace {

constexpr std::string_view kMainnetHost = "api.fs.prod.paradigm.trade";
constexpr std::string_view kTestnetHost = "api.fs.testnet.paradigm.trade";

}  // namespace

std::string to_string(API api) {
  std::string out = "paradigm-";
  out += lx_core::serde::enum_text(api);
  return out;
}

lx_core::Res<std::string> base_url(Environment env) {
  return common::main_or_test_host(env, kMainnetHost, kTestnetHost, kDemoRefusal);
}

lx_core::Res<std::string> rest_base_url(Environment env) {
  return common::client_base_url(kRestUrlExchange, base_url(env), std::nullopt);
}

// The address leads the key, so Mainnet, Testnet and an overridden address keep separate cached
// lists.
lx_core::Res<std::string> get_cache_key(Environment env, std::string_view suffix) {
  auto host = rest_base_url(env);
  if (!host) return host;
  std::string key = std::move(host).value();
  key += '_';
  key += suffix;
  return key;
}

}  // namespace lx_exchanges::paradigm
