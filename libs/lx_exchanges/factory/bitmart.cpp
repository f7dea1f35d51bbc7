/*
 * Builds the BitMart spot, linear and inverse clients through build_cached with its default
 * Config, so the markets differ only in the native type they name.
 */
#include "lx_exchanges/factory/build.hpp"

#include "lx_exchanges/bitmart/futures/client.hpp"
#include "lx_exchanges/bitmart/spot/rest/client.hpp"

namespace lx_exchanges::client::factory {

Task<Res<ClientBox>> bitmart_spot(ExchangeCredentials credentials, SharedCache cache) {
  return build_cached<bitmart::spot::rest::client::Client>(std::move(credentials), std::move(cache));
}

Task<Res<ClientBox>> bitmart_linear(ExchangeCredentials credentials, SharedCache cache) {
  // The linear and inverse native types both come from the one futures header included above.
  return build_cached<bitmart::linear::rest::client::Client>(std::move(credentials), std::move(cache));
}

Task<Res<ClientBox>> bitmart_inverse(ExchangeCredentials credentials, SharedCache cache) {
  return build_cached<bitmart::inverse::rest::client::Client>(std::move(credentials), std::move(cache));
}

}  // namespace lx_exchanges::client::factory
