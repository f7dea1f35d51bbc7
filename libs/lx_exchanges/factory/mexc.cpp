/*
 * Builds the MEXC spot, linear and inverse clients through build_cached with its default Config,
 * returning each task to the caller unawaited.
 */
#include "lx_exchanges/factory/build.hpp"

#include "lx_exchanges/mexc/futures/client.hpp"
#include "lx_exchanges/mexc/spot/rest/client.hpp"

namespace lx_exchanges::client::factory {

Task<Res<ClientBox>> mexc_spot(ExchangeCredentials credentials, SharedCache cache) {
  return build_cached<mexc::spot::rest::client::Client>(std::move(credentials), std::move(cache));
}

Task<Res<ClientBox>> mexc_linear(ExchangeCredentials credentials, SharedCache cache) {
  // The linear and inverse types share the futures header, though each keeps its own namespace.
  return build_cached<mexc::linear::rest::client::Client>(std::move(credentials), std::move(cache));
}

Task<Res<ClientBox>> mexc_inverse(ExchangeCredentials credentials, SharedCache cache) {
  return build_cached<mexc::inverse::rest::client::Client>(std::move(credentials), std::move(cache));
}

}  // namespace lx_exchanges::client::factory
