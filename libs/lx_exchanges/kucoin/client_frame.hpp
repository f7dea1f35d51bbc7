#pragma once
// The construction every KuCoin market client shares: the signed transport
// (the one reply check, the version-2 signer), the host of the market's
// family in the environment (or the ORVANE_KUCOIN_REST_URL override, or the
// configured address), and the symbol list, fetched on every construction;
// the unified map comes from the shared cache under the market's own key, or
// is converted and stored there.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lx_core/client/rest/exchange_client.hpp"
#include "lx_core/client/rest/exchange_error_handler.hpp"
#include "lx_core/domain/exchanges/config.hpp"
#include "lx_core/domain/exchanges/traits.hpp"
#include "lx_exchanges/common/client_parts.hpp"
#include "lx_exchanges/common/rest_url.hpp"
#include "lx_exchanges/kucoin/error.hpp"
#include "lx_exchanges/kucoin/headers_builder.hpp"
#include "lx_exchanges/kucoin/mod.hpp"

namespace lx_exchanges::kucoin {

// The signed KuCoin transport.
using Transport = lx_core::client::rest::ExchangeClient<ErrorHandlerKucoin, HeadersBuilderKucoin>;
using Config = lx_core::domain::exchanges::config::RestConfigCachedWithAPIPassphrase<>;

// The parts of a client of `exchange`, whose family is `api`, with its list
// from `source` (see common/client_parts.hpp). `client_id` defaults to the
// family's text ("kucoin-spot"); `sender` replaces the HTTPS client and
// `clock` the signer's millisecond clock (tests).
template <class Source>
lx_core::domain::exchanges::Task<lx_core::Res<common::ClientParts<Transport, typename Source::Record>>> load_parts(
    API api, lx_core::domain::exchanges::Exchange exchange, std::string_view cache_name, Config config,
    std::optional<std::string> client_id, std::shared_ptr<lx_core::client::rest::HttpSender> sender,
    HeadersBuilderKucoin::Clock clock, Source source) {
  using Err = lx_core::Err<lx_core::Error>;
  auto key = get_cache_key(api, config.environment, cache_name);
  if (!key) co_return Err{std::move(key).error()};
  std::string id = client_id ? std::move(*client_id) : to_string(api);
  HeadersBuilderKucoin signer(api, std::move(config.api_key), config.api_secret, std::move(config.api_passphrase),
                              clock);
  lx_core::domain::exchanges::common::ExchangeErrorHandler<ErrorHandlerKucoin> handler(id, false, exchange);
  Transport rest_c = sender ? Transport(std::move(handler), std::move(signer), std::move(sender))
                            : Transport(std::move(handler), std::move(signer));
  auto base = common::client_base_url(kRestUrlExchange, std::string(base_url(api, config.environment)), config.base_url);
  if (!base) co_return Err{std::move(base).error()};
  common::SymbolCaching caching{common::SymbolCacheUse::UnifiedMap, config.cache.get(), std::move(key).value()};
  co_return co_await common::load_client_parts(std::move(rest_c), std::move(base).value(), std::move(id),
                                               std::move(source), std::move(caching));
}

}  // namespace lx_exchanges::kucoin
