/*
 * Builds the Bitget linear client through build_cached, with PassphraseConfig named in place of
 * the default Config.
 */
#include "lx_exchanges/factory/build.hpp"

#include "lx_exchanges/bitget/linear/rest/client.hpp"

namespace lx_exchanges::client::factory {

Task<Res<ClientBox>> bitget_linear(ExchangeCredentials credentials, SharedCache cache) {
  return build_cached<bitget::linear::rest::client::Client, PassphraseConfig>(std::move(credentials), std::move(cache));
}

}  // namespace lx_exchanges::client::factory
