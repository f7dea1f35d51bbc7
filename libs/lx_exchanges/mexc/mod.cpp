#include "lx_exchanges/mexc/mod.hpp"

#include "lx_exchanges/common/rest_url.hpp"

namespace lx_exchanges::mexc {

namespace {

constexpr std::string_view kSpotHost = "api.mexc.com";
constexpr std::string_view kContractHost = "contract.mexc.com";

}  // namespace

std::string to_string(API api) {
  std::string out = "mexc-";
  out += lx_core::serde::enum_text(api);
  return out;
}

lx_core::Res<std::string> base_url(API api, Environment env) {
  if (env == Environment::Testnet) return lx_core::fail(std::string(kTestnetRefusal));
  if (env == Environment::Demo) return lx_core::fail(std::string(kDemoRefusal));
  return std::string(api == API::Spot ? kSpotHost : kContractHost);
}

lx_core::Res<std::string> rest_base_url(API api, Environment env) {
  return common::client_base_url(kRestUrlExchange, base_url(api, env), std::nullopt);
}

lx_core::Res<std::string> get_cache_key(API api, Environment env, std::string_view suffix) {
  auto host = rest_base_url(api, env);
  if (!host) return host;
  std::string key = api == API::Spot ? "mexc-spot_" : "mexc-contract_";
  key += host.value();
  key += '_';
  key += suffix;
  return key;
}

}  // namespace lx_exchanges::mexc
