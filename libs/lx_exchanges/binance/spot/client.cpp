#include "lx_exchanges/binance/spot/client.hpp"

#include "lx_exchanges/binance/market_lot.hpp"
#include "lx_exchanges/binance/spot/client_impl.hpp"
#include "lx_exchanges/common/client_parts.hpp"
#include "lx_exchanges/common/quantity.hpp"

namespace lx_exchanges::binance::spot_family {

Res<double> BinanceFamily::order_quantity(const SymbolData& symbol, const OrderRequest& order) {
  const spot::models::OrderRules rules = spot::models::order_rules(symbol.symbol_filters);
  if (rules.price == nullptr) return lx_core::fail("no min_price");
  if (rules.lot == nullptr) return lx_core::fail("no min_qty");
  if (rules.notional == nullptr) return lx_core::fail("no min_notional");

  const double q0 = order.quantity;
  // Every order keeps within the lot size and the minimum notional, a market
  // order also within the market lot size (within_market_lot). A market
  // order sent without a price (what a live strategy's market order carries)
  // leaves the notional to Binance, which knows the price. The refusal names
  // the lot bounds whichever failed.
  const bool is_market = order.order_type.kind() == lx_core::domain::exchanges::entities::OrderType::Kind::Market;
  const bool notional_known = !(is_market && order.price == 0.0);
  const bool fits = q0 >= rules.lot->min_qty && q0 <= rules.lot->max_qty &&
                    (!notional_known || order.price * q0 >= rules.notional->min_notional) &&
                    (!is_market || within_market_lot(q0, rules.market_lot));
  if (!fits) return lx_core::Err<Error>{common::invalid_quantity(q0, rules.lot->min_qty, rules.lot->max_qty)};
  return common::cut_to_places_of(q0, rules.lot->min_qty);
}

Res<UnifiedOrderBook> BinanceFamily::order_book(const models::OrderBookSnapshot& snapshot, CurrencyPair /*pair*/,
                                                const SymbolInfoMap& symbols, Exchange exchange) {
  return models::into_unified(snapshot, symbols, exchange);
}

Task<Res<ClientParts>> load_client_parts(Market market, lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
                                         std::optional<std::string> client_id,
                                         std::shared_ptr<lx_core::client::rest::HttpSender> sender) {
  // Demo has no Binance host: refused before the cache or the network.
  auto base = rest_base_url(API::Spot, config.environment);
  if (!base) co_return lx_core::Err<Error>{std::move(base).error()};
  auto key = get_cache_key(API::Spot, config.environment, "symbol_info");
  if (!key) co_return lx_core::Err<Error>{std::move(key).error()};

  std::string id = client_id ? std::move(*client_id) : binance::to_string(API::Spot);
  HeadersBuilderBinance signer(API::Spot, std::move(config.api_key), config.api_secret,
                               config.recv_window.value_or(headers_builder::kDefaultRecvWindow));
  // Spot and spot margin share the entry: the same family, host and text.
  auto parts = co_await load_family_parts<BinanceFamily>(market, std::move(base).value(), std::move(key).value(),
                                                         std::move(id), std::move(signer), config.api_secret,
                                                         config.cache.get(), std::move(sender));
  config.api_secret.clear();
  co_return parts;
}

}  // namespace lx_exchanges::binance::spot_family
