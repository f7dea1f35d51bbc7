#pragma once
// The construction of each built market's unified client, one unit per
// exchange: instantiating every client's unified form in one unit took more
// memory than a compile unit may use. Private to the factory (client.cpp).

#include <utility>

#include "lx_core/domain/exchanges/config.hpp"
#include "lx_exchanges/factory/construction.hpp"

namespace lx_exchanges::client::factory {

using Config = lx_core::domain::exchanges::config::RestConfigCachedWithAPI<>;
using PassphraseConfig = lx_core::domain::exchanges::config::RestConfigCachedWithAPIPassphrase<>;

// Markets built by their client's own construction with its default client
// identifier and receive window; it loads the symbol list through the cache
// and keeps no reference to it. Passphrase markets (OKX) read the passphrase
// credential's configuration, which may refuse the credential.
template <class Native, class Cfg = Config>
Task<Res<ClientBox>> build_cached(ExchangeCredentials credentials, SharedCache cache) {
  Res<Cfg> config = Cfg::from_credentials(credentials, std::move(cache));
  credentials = ExchangeCredentials();
  if (!config) co_return lx_core::err(std::move(config).error());
  auto client = co_await Native::create(std::move(config).value());
  if (!client) co_return lx_core::err(std::move(client).error());
  ClientBox box = lx_core::domain::exchanges::make_unified_client<Native>(std::move(client).value());
  co_return box;
}

// binance/
Task<Res<ClientBox>> binance_spot(ExchangeCredentials credentials, SharedCache cache);
Task<Res<ClientBox>> binance_spot_margin(ExchangeCredentials credentials, SharedCache cache);
Task<Res<ClientBox>> binance_linear(ExchangeCredentials credentials, SharedCache cache);
Task<Res<ClientBox>> binance_inverse(ExchangeCredentials credentials, SharedCache cache);
Task<Res<ClientBox>> binance_option(ExchangeCredentials credentials, SharedCache cache);
// bitget/
Task<Res<ClientBox>> bitget_linear(ExchangeCredentials credentials, SharedCache cache);
// bitmart/
Task<Res<ClientBox>> bitmart_spot(ExchangeCredentials credentials, SharedCache cache);
Task<Res<ClientBox>> bitmart_linear(ExchangeCredentials credentials, SharedCache cache);
Task<Res<ClientBox>> bitmart_inverse(ExchangeCredentials credentials, SharedCache cache);
// bybit/
Task<Res<ClientBox>> bybit_linear(ExchangeCredentials credentials, SharedCache cache);
Task<Res<ClientBox>> bybit_inverse(ExchangeCredentials credentials, SharedCache cache);
Task<Res<ClientBox>> bybit_spot(ExchangeCredentials credentials, SharedCache cache);
Task<Res<ClientBox>> bybit_spot_margin(ExchangeCredentials credentials, SharedCache cache);
Task<Res<ClientBox>> bybit_copy_trade(ExchangeCredentials credentials, SharedCache cache);
Task<Res<ClientBox>> bybit_option(ExchangeCredentials credentials, SharedCache cache);
// gateio/
Task<Res<ClientBox>> gate_io_spot(ExchangeCredentials credentials, SharedCache cache);
Task<Res<ClientBox>> gate_io_spot_margin(ExchangeCredentials credentials, SharedCache cache);
Task<Res<ClientBox>> gate_io_option(ExchangeCredentials credentials, SharedCache cache);
Task<Res<ClientBox>> gate_io_linear(ExchangeCredentials credentials, SharedCache cache);
Task<Res<ClientBox>> gate_io_inverse(ExchangeCredentials credentials, SharedCache cache);
// gmex/
Task<Res<ClientBox>> gmex_spot(ExchangeCredentials credentials, SharedCache cache);
// kucoin/
Task<Res<ClientBox>> kucoin_spot(ExchangeCredentials credentials, SharedCache cache);
Task<Res<ClientBox>> kucoin_spot_margin(ExchangeCredentials credentials, SharedCache cache);
Task<Res<ClientBox>> kucoin_linear(ExchangeCredentials credentials, SharedCache cache);
Task<Res<ClientBox>> kucoin_inverse(ExchangeCredentials credentials, SharedCache cache);
// mexc/
Task<Res<ClientBox>> mexc_spot(ExchangeCredentials credentials, SharedCache cache);
Task<Res<ClientBox>> mexc_linear(ExchangeCredentials credentials, SharedCache cache);
Task<Res<ClientBox>> mexc_inverse(ExchangeCredentials credentials, SharedCache cache);
// okx/
Task<Res<ClientBox>> okx_spot(ExchangeCredentials credentials, SharedCache cache);
Task<Res<ClientBox>> okx_spot_margin(ExchangeCredentials credentials, SharedCache cache);
Task<Res<ClientBox>> okx_linear(ExchangeCredentials credentials, SharedCache cache);
Task<Res<ClientBox>> okx_inverse(ExchangeCredentials credentials, SharedCache cache);
Task<Res<ClientBox>> okx_option(ExchangeCredentials credentials, SharedCache cache);
// paradigm/
Task<Res<ClientBox>> paradigm_future_spread_dashboard(ExchangeCredentials credentials, SharedCache cache);
// zoomex/
Task<Res<ClientBox>> zoomex_linear(ExchangeCredentials credentials, SharedCache cache);
Task<Res<ClientBox>> zoomex_copy_trade(ExchangeCredentials credentials, SharedCache cache);
Task<Res<ClientBox>> zoomex_inverse(ExchangeCredentials credentials, SharedCache cache);

}  // namespace lx_exchanges::client::factory
