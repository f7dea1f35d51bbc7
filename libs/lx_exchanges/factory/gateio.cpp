/*
 * Builds the unified clients of five Gate.io markets. Every function relies on build_cached's
 * default Config, so no passphrase configuration is involved, and returns the task without
 * awaiting it.
 */
#include "lx_exchanges/factory/build.hpp"

#include "lx_exchanges/gateio/inverse/rest/client.hpp"
#include "lx_exchanges/gateio/linear/rest/client.hpp"
#include "lx_exchanges/gateio/option/rest/client.hpp"
#include "lx_exchanges/gateio/spot/rest/client.hpp"
#include "lx_exchanges/gateio/spotmargin/rest/client.hpp"

namespace lx_exchanges::client::factory {

Task<Res<ClientBox>> gate_io_spot(ExchangeCredentials credentials, SharedCache cache) {
  // The moves matter for the cache: build_cached passes its reference on into the configuration,
  // so no extra reference stays behind in this call.
  return build_cached<gateio::spot::rest::Client>(std::move(credentials), std::move(cache));
}

Task<Res<ClientBox>> gate_io_spot_margin(ExchangeCredentials credentials, SharedCache cache) {
  return build_cached<gateio::spotmargin::rest::Client>(std::move(credentials), std::move(cache));
}

Task<Res<ClientBox>> gate_io_option(ExchangeCredentials credentials, SharedCache cache) {
  return build_cached<gateio::option::rest::Client>(std::move(credentials), std::move(cache));
}

Task<Res<ClientBox>> gate_io_linear(ExchangeCredentials credentials, SharedCache cache) {
  // Linear and inverse are distinct native types here, each with a header of its own.
  return build_cached<gateio::linear::rest::Client>(std::move(credentials), std::move(cache));
}

Task<Res<ClientBox>> gate_io_inverse(ExchangeCredentials credentials, SharedCache cache) {
  return build_cached<gateio::inverse::rest::Client>(std::move(credentials), std::move(cache));
}

}  // namespace lx_exchanges::client::factory
