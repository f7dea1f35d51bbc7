/*
 * Builds the Zoomex linear, copy-trade and inverse clients through build_cached with its default
 * Config. Each call is independent and yields a boxed client or an error.
 */
#include "lx_exchanges/factory/build.hpp"

#include "lx_exchanges/zoomex/copy_trade/rest/client.hpp"
#include "lx_exchanges/zoomex/inverse/rest/client.hpp"
#include "lx_exchanges/zoomex/linear/rest/client.hpp"

namespace lx_exchanges::client::factory {

Task<Res<ClientBox>> zoomex_linear(ExchangeCredentials credentials, SharedCache cache) {
  return build_cached<zoomex::linear::rest::Client>(std::move(credentials), std::move(cache));
}

Task<Res<ClientBox>> zoomex_copy_trade(ExchangeCredentials credentials, SharedCache cache) {
  // Copy trading has its own native type and header, separate from the linear market's.
  return build_cached<zoomex::copy_trade::rest::Client>(std::move(credentials), std::move(cache));
}

Task<Res<ClientBox>> zoomex_inverse(ExchangeCredentials credentials, SharedCache cache) {
  return build_cached<zoomex::inverse::rest::Client>(std::move(credentials), std::move(cache));
}

}  // namespace lx_exchanges::client::factory
