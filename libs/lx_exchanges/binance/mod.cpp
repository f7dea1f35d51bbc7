/*
 * Turns an API family and an environment into a host, a request base address and a cache key. Each
 * is built on the one before, so a refusal in base_url reaches all three.
 */
#include "lx_exchanges/binance/mod.hpp"

#include "lx_exchanges/common/rest_url.hpp"

namespace lx_exchanges::binance {

namespace {

constexpr std::string_view kSpotHost = "api.binance.com";
constexpr std::string_view kSpotTestHost = "testnet.binance.vision";
constexpr std::string_view kLinearHost = "fapi.binance.com";
constexpr std::string_view kInverseHost = "dapi.binance.com";
constexpr std::string_view kFuturesTestHost = "testnet.binancefuture.com";
constexpr std::string_view kOptionHost = "eapi.binance.com";

}  // namespace

std::string to_string(API api) {
  std::string out = "binance-";
  out += lx_core::serde::enum_text(api);
  return out;
}

lx_core::Res<std::string> base_url(API api, Environment env) {
  if (env == Environment::Demo) return lx_core::fail(std::string(kDemoRefusal));
  const bool main = env == Environment::Mainnet;
  switch (api) {
    case API::InverseContract: return std::string(main ? kInverseHost : kFuturesTestHost);
    case API::LinearContract: return std::string(main ? kLinearHost : kFuturesTestHost);
    case API::Spot: return std::string(main ? kSpotHost : kSpotTestHost);
    // Options give the same host for Testnet as for Mainnet, so the options client has to refuse
    // Testnet itself.
    case API::Option: return std::string(kOptionHost);
  }
  return lx_core::fail("unknown Binance API family");
}

lx_core::Res<std::string> rest_base_url(API api, Environment env) {
  auto host = base_url(api, env);
  if (!host) return host;
  auto over = common::rest_url_override(kRestUrlExchange);
  // A failed override lookup is an error of its own and does not fall back to the host; an empty
  // optional does.
  if (!over) return lx_core::Err<lx_core::Error>{std::move(over).error()};
  if (over.value()) return std::move(*over.value());
  return host;
}

lx_core::Res<std::string> get_cache_key(API api, Environment env, std::string_view suffix) {
  auto host = rest_base_url(api, env);
  if (!host) return host;
  // The family word keeps entries apart where hosts coincide: on Testnet, USD-M and COIN-M share
  // one host but start with "binance-linear_contract_" and "binance-inverse_contract_".
  std::string key = to_string(api);
  key += '_';
  key += host.value();
  key += '_';
  key += suffix;
  return key;
}

}  // namespace lx_exchanges::binance
