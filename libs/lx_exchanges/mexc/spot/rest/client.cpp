/*
 * Supplies what MEXC adds to the shared spot family client: its quantity check, its order book
 * conversion and the steps that create a client. The request logic itself is compiled here by
 * instantiating BasicClient for MEXC's records. Creation settles the host and cache key first,
 * then builds the signer and loads the exchange information.
 */
#include "lx_exchanges/mexc/spot/rest/client.hpp"

#include "lx_core/fmt/number.hpp"
#include "lx_exchanges/common/snapshot_book.hpp"
#include "lx_exchanges/binance/spot/client_impl.hpp"
#include "lx_exchanges/common/client_parts.hpp"
#include "lx_exchanges/common/quantity.hpp"

namespace lx_exchanges::binance::spot_family {
// An explicit instantiation has to stand in a namespace enclosing the template, hence the return
// to the Binance namespace.
template class BasicClient<mexc::spot::rest::client::Records>;
}  // namespace lx_exchanges::binance::spot_family

namespace lx_exchanges::mexc::spot::rest::client {

using family::Error;
using family::Res;
using family::Task;
using Transport = MexcFamily::Transport;

// With a step of 0.001 and a price of 100, a quantity of 0.12345 has the value 12.345; if that
// lies within the bounds, the quantity is cut to 0.123.
Res<double> MexcFamily::order_quantity(const SymbolData& symbol, const family::OrderRequest& order) {
  const double q = order.quantity;
  const double value = order.price * q;
  // A comparison with a value that is not a number fails the check.
  const bool fits = q >= symbol.base_size_precision && value <= symbol.max_quote_amount_market &&
                    value >= symbol.quote_amount_precision_market;
  if (!fits) {
    return lx_core::fail("The quantity is invalid: " + lx_core::fmt::f64_debug(q) +
                         ", quantity must be within: " + lx_core::fmt::f64_debug(symbol.base_size_precision));
  }
  return common::cut_to_places_of(q, symbol.base_size_precision);
}

Res<family::UnifiedOrderBook> MexcFamily::order_book(const binance::models::OrderBookSnapshot& snapshot,
                                                     family::CurrencyPair pair, const family::SymbolInfoMap&,
                                                     family::Exchange exchange) {
  return common::snapshot_book(snapshot, std::move(pair), exchange);
}

Task<Res<Client>> Client::create(lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
                                 std::optional<std::string> client_id,
                                 std::shared_ptr<lx_core::client::rest::HttpSender> sender) {
  // Testnet and Demo have no MEXC host: refused before the cache or the network.
  auto base = rest_base_url(API::Spot, config.environment);
  if (!base) co_return lx_core::Err<Error>{std::move(base).error()};
  auto key = get_cache_key(API::Spot, config.environment, "symbol_info");
  if (!key) co_return lx_core::Err<Error>{std::move(key).error()};

  std::string id = client_id ? std::move(*client_id) : mexc::to_string(API::Spot);
  // The key is moved out, but the secret is copied because the load below takes it as well.
  HeadersBuilderMexc signer(API::Spot, std::move(config.api_key), config.api_secret,
                            config.recv_window.value_or(common::kDefaultRecvWindow));
  auto parts = co_await family::load_family_parts<MexcFamily>(kMexcSpot, std::move(base).value(),
                                                              std::move(key).value(), std::move(id),
                                                              std::move(signer), config.api_secret,
                                                              config.cache.get(), std::move(sender));
  // This has to follow the load, which is given the secret; it runs before the error check, so a
  // failed load clears it too.
  config.api_secret.clear();
  if (!parts) co_return lx_core::Err<Error>{std::move(parts).error()};
  co_return Client(std::move(parts).value());
}

}  // namespace lx_exchanges::mexc::spot::rest::client
