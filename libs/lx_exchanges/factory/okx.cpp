/*
 * Builds the unified clients of five OKX markets, each from its own native type and all with
 * PassphraseConfig. If that configuration refuses the credentials, build_cached returns the error
 * before it creates a native client, so the caller gets no half-built box.
 */
#include "lx_exchanges/factory/build.hpp"

#include "lx_exchanges/okx/inverse/rest/client.hpp"
#include "lx_exchanges/okx/linear/rest/client.hpp"
#include "lx_exchanges/okx/option/rest/client.hpp"
#include "lx_exchanges/okx/spot/rest/client.hpp"
#include "lx_exchanges/okx/spotmargin/rest/client.hpp"

namespace lx_exchanges::client::factory {

Task<Res<ClientBox>> okx_spot(ExchangeCredentials credentials, SharedCache cache) {
  // build_cached resets its copy of the credentials once the configuration is made, so a caller
  // that needs them again must keep its own.
  return build_cached<okx::spot::rest::Client, PassphraseConfig>(std::move(credentials), std::move(cache));
}

Task<Res<ClientBox>> okx_spot_margin(ExchangeCredentials credentials, SharedCache cache) {
  return build_cached<okx::spotmargin::rest::Client, PassphraseConfig>(std::move(credentials), std::move(cache));
}

Task<Res<ClientBox>> okx_linear(ExchangeCredentials credentials, SharedCache cache) {
  return build_cached<okx::linear::rest::Client, PassphraseConfig>(std::move(credentials), std::move(cache));
}

Task<Res<ClientBox>> okx_inverse(ExchangeCredentials credentials, SharedCache cache) {
  return build_cached<okx::inverse::rest::Client, PassphraseConfig>(std::move(credentials), std::move(cache));
}

Task<Res<ClientBox>> okx_option(ExchangeCredentials credentials, SharedCache cache) {
  return build_cached<okx::option::rest::Client, PassphraseConfig>(std::move(credentials), std::move(cache));
}

}  // namespace lx_exchanges::client::factory
