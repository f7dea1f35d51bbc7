/*
 * Starts the construction of the unified client for five Binance markets. Each function picks the
 * native client type of its market and hands its arguments to build_cached, which reads the
 * configuration, awaits the native client's creation and boxes the result. A failure in either of
 * the first two steps comes back as the error in the Res, with no client.
 */
#include "lx_exchanges/factory/build.hpp"

#include "lx_exchanges/binance/inverse/rest/client.hpp"
#include "lx_exchanges/binance/linear/rest/client.hpp"
#include "lx_exchanges/binance/option/rest/client.hpp"
#include "lx_exchanges/binance/spot/rest/client.hpp"
#include "lx_exchanges/binance/spotmargin/rest/client.hpp"

namespace lx_exchanges::client::factory {

Task<Res<ClientBox>> binance_spot(ExchangeCredentials credentials, SharedCache cache) {
  // Nothing is awaited here, so this is a plain function passing on build_cached's task; that
  // coroutine takes both arguments by value and so refers to no local of this call.
  return build_cached<binance::spot::rest::client::Client>(std::move(credentials), std::move(cache));
}

Task<Res<ClientBox>> binance_spot_margin(ExchangeCredentials credentials, SharedCache cache) {
  return build_cached<binance::spotmargin::rest::client::Client>(std::move(credentials), std::move(cache));
}

Task<Res<ClientBox>> binance_linear(ExchangeCredentials credentials, SharedCache cache) {
  return build_cached<binance::linear::rest::client::Client>(std::move(credentials), std::move(cache));
}

Task<Res<ClientBox>> binance_inverse(ExchangeCredentials credentials, SharedCache cache) {
  return build_cached<binance::inverse::rest::client::Client>(std::move(credentials), std::move(cache));
}

Task<Res<ClientBox>> binance_option(ExchangeCredentials credentials, SharedCache cache) {
  return build_cached<binance::option::rest::client::Client>(std::move(credentials), std::move(cache));
}

}  // namespace lx_exchanges::client::factory
