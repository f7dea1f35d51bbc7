/*
 * Builds the GMEX spot client through build_cached with the default Config, handing over the
 * credentials and the cache reference.
 */
#include "lx_exchanges/factory/build.hpp"

#include "lx_exchanges/gmex/spot/rest/client.hpp"

namespace lx_exchanges::client::factory {

Task<Res<ClientBox>> gmex_spot(ExchangeCredentials credentials, SharedCache cache) {
  return build_cached<gmex::spot::rest::client::Client>(std::move(credentials), std::move(cache));
}

}  // namespace lx_exchanges::client::factory
