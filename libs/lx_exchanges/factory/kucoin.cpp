/*
 * Builds the unified clients of four KuCoin markets. All of them name PassphraseConfig as the
 * second template argument, so the credentials are read as a passphrase credential before any
 * native client is created.
 */
#include "lx_exchanges/factory/build.hpp"

#include "lx_exchanges/kucoin/inverse/rest/client.hpp"
#include "lx_exchanges/kucoin/linear/rest/client.hpp"
#include "lx_exchanges/kucoin/spot/rest/client.hpp"
#include "lx_exchanges/kucoin/spotmargin/rest/client.hpp"

namespace lx_exchanges::client::factory {

Task<Res<ClientBox>> kucoin_spot(ExchangeCredentials credentials, SharedCache cache) {
  // Leaving out the second argument would select the default Config, so a new market added here
  // has to name PassphraseConfig as well.
  return build_cached<kucoin::spot::rest::Client, PassphraseConfig>(std::move(credentials), std::move(cache));
}

Task<Res<ClientBox>> kucoin_spot_margin(ExchangeCredentials credentials, SharedCache cache) {
  return build_cached<kucoin::spotmargin::rest::Client, PassphraseConfig>(std::move(credentials), std::move(cache));
}

Task<Res<ClientBox>> kucoin_linear(ExchangeCredentials credentials, SharedCache cache) {
  return build_cached<kucoin::linear::rest::Client, PassphraseConfig>(std::move(credentials), std::move(cache));
}

Task<Res<ClientBox>> kucoin_inverse(ExchangeCredentials credentials, SharedCache cache) {
  return build_cached<kucoin::inverse::rest::Client, PassphraseConfig>(std::move(credentials), std::move(cache));
}

}  // namespace lx_exchanges::client::factory
