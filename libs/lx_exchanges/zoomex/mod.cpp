/*
 * Turns an API family into a client identifier, and an environment into its REST host and cache
 * key.
 */
#include "lx_exchanges/zoomex/mod.hpp"

#include "lx_exchanges/common/rest_url.hpp"

namespace lx_exchanges::zoomex {

std::string to_string(API api) {
  std::string out = "zoomex-";
  out += lx_core::serde::enum_text(api);
  return out;
}

lx_core::Res<std::string> base_url(Environment env) {
  if (env == Environment::Demo) return lx_core::fail(std::string(kDemoRefusal));
  return std::string(env == Environment::Mainnet ? kMainnetHost : kTestnetHost);
}

lx_core::Res<std::string> get_cache_key(Environment env, std::string_view name) {
  // Resolved before the override is read, so Demo is refused even when an override is set; a
  // failed override lookup also ends without a key.
  auto host = base_url(env);
  if (!host) return host;
  auto over = common::rest_url_override(kRestUrlExchange);
  if (!over) return lx_core::Err<lx_core::Error>{std::move(over).error()};
  std::string key = over.value() ? std::move(*over.value()) : std::move(host).value();
  key += '_';
  key += name;
  return key;
}

}  // namespace lx_exchanges::zoomex
