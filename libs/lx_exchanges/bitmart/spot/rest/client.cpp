/*
 * Builds the Bitmart spot client on the spot client code shared with Binance. Client::create
 * resolves the address and cache key, sets up signing and transport, and hands SymbolListSource to
 * the shared loader, which supplies the raw and unified symbol lists the finished client keeps.
 * The BitmartFamily functions supply the quantity rule and the order book conversion.
 */
#include "lx_exchanges/bitmart/spot/rest/client.hpp"

#include "lx_exchanges/binance/spot/client_impl.hpp"
#include "lx_exchanges/common/client_parts.hpp"
#include "lx_exchanges/common/query_request.hpp"
#include "lx_exchanges/common/quantity.hpp"
#include "lx_exchanges/common/snapshot_book.hpp"

namespace lx_exchanges::binance::spot_family {
// The explicit instantiation has to stand in a namespace enclosing the template, hence this block
// apart from Bitmart's own.
template class BasicClient<bitmart::spot::rest::client::Records>;
}  // namespace lx_exchanges::binance::spot_family

namespace lx_exchanges::bitmart::spot::rest::client {

using family::Error;
using family::Res;
using family::Task;
using Transport = BitmartFamily::Transport;

namespace {

// The symbol list for the shared construction sequence: one unsigned GET of
// "/spot/v1/symbols/details", the reply cached as its text.
struct SymbolListSource {
  using Reply = models::SymbolListReply;
  using Record = models::SymbolInfoResult;

  // Borrowed, not owned: the key it points to must stay alive and in place until the load has
  // finished.
  const common::HmacSha256Key* rkey;

  std::string_view log_target() const { return kBitmartSpot.log_target; }
  Task<Res<Reply>> fetch(const Transport& rest_c, const std::string& base) const {
    // The list is public, so the request goes unsigned with an empty query, although the shared
    // sender still takes the key.
    auto sent = co_await common::send_query(rest_c, lx_core::client::rest::HTTPMethod::GET, base,
                                            "/spot/v1/symbols/details", common::Query{}, *rkey, common::kUnsigned,
                                            nullptr, "Get Exchange Info", "get_symbol_info",
                                            common::RawLog{kBitmartSpot.log_target});
    if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
    co_return common::read_reply<Reply>(sent.value(), "Unable to parse symbol info: ");
  }
  // Returns a reference into the reply itself, so changes made through it alter the reply.
  std::vector<Record>& records(Reply& reply) const { return reply.data.symbols; }
  std::string key_of(const Record& record) const { return record.symbol; }
  Res<family::SymbolInfoMap> to_unified(const Reply& reply) const { return models::into_unified(reply); }
};

}  // namespace

Res<double> BitmartFamily::order_quantity(const SymbolData& symbol, const family::OrderRequest& order) {
  // Only the lower bound has effect, as the upper one is the largest double. The check sees the
  // quantity as ordered, before it is cut to the places of the smallest size: 0.001 keeps three.
  auto fits = common::check_quantity_bounds(order.quantity, symbol.base_min_size, std::numeric_limits<double>::max());
  if (!fits) return lx_core::Err<Error>{std::move(fits).error()};
  return common::cut_to_places_of(order.quantity, symbol.base_min_size);
}

// The symbol map is left unnamed because the book is built from the snapshot, pair and exchange
// alone.
Res<family::UnifiedOrderBook> BitmartFamily::order_book(const binance::models::OrderBookSnapshot& snapshot,
                                                        family::CurrencyPair pair, const family::SymbolInfoMap&,
                                                        family::Exchange exchange) {
  return common::snapshot_book(snapshot, std::move(pair), exchange);
}

Task<Res<Client>> Client::create(lx_core::domain::exchanges::config::RestConfigCachedWithAPI<> config,
                                 std::optional<std::string> client_id,
                                 std::shared_ptr<lx_core::client::rest::HttpSender> sender) {
  // Testnet and Demo have no Bitmart host: refused before the cache or the network.
  auto base = rest_base_url(API::Spot, config.environment);
  if (!base) co_return lx_core::Err<Error>{std::move(base).error()};
  auto key = get_cache_key(API::Spot, config.environment, "symbol_info");
  if (!key) co_return lx_core::Err<Error>{std::move(key).error()};

  // Without a caller's id the client is called "bitmart-spot".
  std::string id = client_id ? std::move(*client_id) : bitmart::to_string(API::Spot);
  common::HmacSha256Key rkey(config.api_secret);
  HeadersBuilderBitmart signer(API::Spot, std::move(config.api_key), config.api_secret,
                               config.recv_window.value_or(common::kDefaultRecvWindow));
  // Both the signing key and the headers builder read the secret, so it can be cleared only after
  // the two are built.
  config.api_secret.clear();
  lx_core::domain::exchanges::common::ExchangeErrorHandler<error::ErrorHandlerBitmart> handler(id, false,
                                                                                             kBitmartSpot.exchange);
  // A sender given by the caller carries the requests; otherwise the transport is built without
  // one.
  Transport rest_c = sender ? Transport(std::move(handler), std::move(signer), std::move(sender))
                            : Transport(std::move(handler), std::move(signer));

  // The cache is passed as a raw pointer; config, held by this coroutine, keeps its owner alive
  // across the await below.
  common::SymbolCaching caching{common::SymbolCacheUse::RawReply, config.cache.get(), std::move(key).value()};
  auto parts = co_await common::load_client_parts(std::move(rest_c), std::move(base).value(), std::move(id),
                                                  SymbolListSource{&rkey}, std::move(caching));
  if (!parts) co_return lx_core::Err<Error>{std::move(parts).error()};
  auto& p = parts.value();
  // The signing key moves only now, since the symbol source pointed at it throughout the load.
  co_return Client(ClientParts{std::move(p.rest_client), std::move(p.base_url), std::move(p.client_id),
                               std::move(rkey), std::move(p.symbol_info), std::move(p.unified_symbol_info)});
}

}  // namespace lx_exchanges::bitmart::spot::rest::client
