/*
 * Builds the unified clients of six Bybit markets, one native type per function. The functions
 * share no state: each call moves its credentials and cache reference into a build_cached task of
 * its own, and the caller gets either a boxed client or the first error met.
 */
#include "lx_exchanges/factory/build.hpp"

#include "lx_exchanges/bybit/copy_trade/rest/client.hpp"
#include "lx_exchanges/bybit/inverse/rest/client.hpp"
#include "lx_exchanges/bybit/linear/rest/client.hpp"
#include "lx_exchanges/bybit/option/rest/client.hpp"
#include "lx_exchanges/bybit/spot/rest/client.hpp"
#include "lx_exchanges/bybit/spotmargin/rest/client.hpp"

namespace lx_exchanges::client::factory {

Task<Res<ClientBox>> bybit_linear(ExchangeCredentials credentials, SharedCache cache) {
  return build_cached<bybit::linear::rest::Client>(std::move(credentials), std::move(cache));
}

Task<Res<ClientBox>> bybit_inverse(ExchangeCredentials credentials, SharedCache cache) {
  return build_cached<bybit::inverse::rest::Client>(std::move(credentials), std::move(cache));
}

Task<Res<ClientBox>> bybit_spot(ExchangeCredentials credentials, SharedCache cache) {
  return build_cached<bybit::spot::rest::Client>(std::move(credentials), std::move(cache));
}

Task<Res<ClientBox>> bybit_spot_margin(ExchangeCredentials credentials, SharedCache cache) {
  // Spot margin has a native type apart from spot's, so it is a separate instantiation of
  // build_cached.
  return build_cached<bybit::spotmargin::rest::Client>(std::move(credentials), std::move(cache));
}

Task<Res<ClientBox>> bybit_copy_trade(ExchangeCredentials credentials, SharedCache cache) {
  // Copy trading likewise names its own client, not the linear one.
  return build_cached<bybit::copy_trade::rest::Client>(std::move(credentials), std::move(cache));
}

Task<Res<ClientBox>> bybit_option(ExchangeCredentials credentials, SharedCache cache) {
  return build_cached<bybit::option::rest::Client>(std::move(credentials), std::move(cache));
}

}  // namespace lx_exchanges::client::factory
