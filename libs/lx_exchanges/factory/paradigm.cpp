/*
 * Builds the client of Paradigm's future spread dashboard through build_cached with the default
 * Config, the same path as a single market elsewhere.
 */
#include "lx_exchanges/factory/build.hpp"

#include "lx_exchanges/paradigm/future_spread_dashboard/rest/client.hpp"

namespace lx_exchanges::client::factory {

Task<Res<ClientBox>> paradigm_future_spread_dashboard(ExchangeCredentials credentials, SharedCache cache) {
  return build_cached<paradigm::future_spread_dashboard::rest::client::Client>(std::move(credentials), std::move(cache));
}

}  // namespace lx_exchanges::client::factory
