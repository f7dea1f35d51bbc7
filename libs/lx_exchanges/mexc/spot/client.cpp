#include "lx_exchanges/mexc/spot/rest/client.hpp"

// GCC 12 reports the coroutine frames of these operations as freed by a
// mismatched operator delete; Asio's awaitable frames allocate and free
// through their own class operators, so the report is spurious.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "lx_core/fmt/number.hpp"
#include "lx_exchanges/common/snapshot_book.hpp"
#include "lx_exchanges/binance/spot/client_impl.hpp"
#include "lx_exchanges/common/client_parts.hpp"
#include "lx_exchanges/common/quantity.hpp"

namespace lx_exchanges::binance::spot_family {
template class BasicClient<mexc::spot::rest::client::Records>;
}  // namespace lx_exchanges::binance::spot_family

namespace lx_exchanges::mexc::spot::rest::client {

using family::Error;
using family::Res;
using family::Task;
using Transport = MexcFamily::Transport;

namespace {

// The exchange information for the shared construction sequence: one
// unsigned GET of "/api/v3/exchangeInfo", the reply cached as its text.
struct ExchangeInfoSource {
  using Reply = models::SymbolInfoResult;
  using Record = models::SymbolData;

  const common::HmacSha256Key* rkey;

  std::string_view log_target() const { return kMexcSpot.log_target; }
  Task<Res<Reply>> fetch(const Transport& rest_c, const std::string& base) const {
    auto uri = common::build_uri(base, "/api/v3/exchangeInfo", common::Query{}, *rkey, common::kUnsigned);
    if (!uri) co_return lx_core::Err<Error>{std::move(uri).error()};
    auto sent = co_await rest_c.get<lx_core::client::rest::NoParams>(boost::urls::url(uri.value()), std::nullopt,
                                                                     std::nullopt, "Get Exchange Info",
                                                                     "get_symbol_info");
    if (!sent) co_return lx_core::Err<Error>{sent.error().to_error()};
    LX_DEBUG(kMexcSpot.log_target, "Raw response from [get_symbol_info]: " + sent.value().debug());
    co_return family::impl::read_reply<Reply>(sent.value(), "Unable to parse symbol info: ");
  }
  std::vector<Record>& records(Reply& reply) const { return reply.symbols; }
  std::string key_of(const Record& record) const { return record.symbol; }
  Res<family::SymbolInfoMap> to_unified(const Reply& reply) const { return models::into_unified(reply); }
};

}  // namespace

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
  common::HmacSha256Key rkey(config.api_secret);
  HeadersBuilderMexc signer(API::Spot, std::move(config.api_key), config.api_secret,
                            config.recv_window.value_or(common::kDefaultRecvWindow));
  config.api_secret.clear();
  lx_core::domain::exchanges::common::ExchangeErrorHandler<error::ErrorHandlerMexc> handler(id, false,
                                                                                          kMexcSpot.exchange);
  Transport rest_c = sender ? Transport(std::move(handler), std::move(signer), std::move(sender))
                            : Transport(std::move(handler), std::move(signer));

  common::SymbolCaching caching{common::SymbolCacheUse::RawReply, config.cache.get(), std::move(key).value()};
  auto parts = co_await common::load_client_parts(std::move(rest_c), std::move(base).value(), std::move(id),
                                                  ExchangeInfoSource{&rkey}, std::move(caching));
  if (!parts) co_return lx_core::Err<Error>{std::move(parts).error()};
  auto& p = parts.value();
  co_return Client(ClientParts{std::move(p.rest_client), std::move(p.base_url), std::move(p.client_id),
                               std::move(rkey), std::move(p.symbol_info), std::move(p.unified_symbol_info)});
}

}  // namespace lx_exchanges::mexc::spot::rest::client
