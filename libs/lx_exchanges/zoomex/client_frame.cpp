/*
 * Builds the parts a linear-contract client runs on and makes two reads that need only those
 * parts. Control starts in make_client_frame, whose transport and base address are then passed by
 * reference to read_hedge_mode and read_order_book. Failures travel back as Res errors, and the
 * first one ends the call.
 */
#include "lx_exchanges/zoomex/client_frame.hpp"

#include "lx_exchanges/common/rest_url.hpp"

namespace lx_exchanges::zoomex {

// Consumes part of `config`: the API key is moved out, while the environment and the cache stay
// usable, which load_parts relies on afterwards.
lx_core::Res<ClientFrame> make_client_frame(lx_core::domain::exchanges::entities::Exchange exchange,
                                            lx_core::domain::exchanges::config::RestConfigCachedWithAPI<>& config,
                                            std::optional<std::string> client_id,
                                            std::shared_ptr<lx_core::client::rest::HttpSender> sender) {
  auto host = base_url(config.environment);
  if (!host) return lx_core::Err<lx_core::Error>{std::move(host).error()};
  // An identifier that is given but empty is kept; the default applies only to nullopt.
  std::string id = client_id ? std::move(*client_id) : to_string(API::LinearContract);
  HeadersBuilderZoomex signer(API::LinearContract, std::move(config.api_key), config.api_secret,
                              config.recv_window.value_or(headers_builder::kDefaultRecvWindow));
  // The handler gets a copy of `id`, because the frame returned at the end still takes the string
  // itself.
  lx_core::domain::exchanges::common::ExchangeErrorHandler<ErrorHandlerZoomex> handler(id, false, exchange);
  Transport transport = sender ? Transport(std::move(handler), std::move(signer), std::move(sender))
                               : Transport(std::move(handler), std::move(signer));
  auto base = common::client_base_url(kRestUrlExchange, std::move(host), config.base_url);
  if (!base) return lx_core::Err<lx_core::Error>{std::move(base).error()};
  return ClientFrame{std::move(transport), std::move(base).value(), std::move(id)};
}

// A coroutine that holds `transport`, `base`, `path` and `extra_params` without owning them, so
// the caller must keep them alive until the task finishes; awaiting it directly does that.
lx_core::domain::exchanges::Task<lx_core::Res<bool>> read_hedge_mode(
    const Transport& transport, const std::string& base, std::string_view path, common::Query query,
    const lx_core::domain::exchanges::ExtraParams& extra_params, common::RawLog log) {
  auto positions = co_await common::v5::read_position_list<models::GetPositionResult>(
      transport, base, path, std::move(query), extra_params, log, "Zoomex");
  if (!positions) co_return lx_core::Err<lx_core::Error>{std::move(positions).error()};
  co_return common::v5::hedge_mode_of(positions->list, "Zoomex");
}

lx_core::domain::exchanges::Task<lx_core::Res<lx_core::domain::exchanges::UnifiedOrderBook>> read_order_book(
    const Transport& transport, const std::string& base, const lx_core::domain::exchanges::CurrencyPair& pair,
    const lx_core::domain::exchanges::SymbolInfoMap& symbols, common::RawLog log) {
  const common::Query query{{"category", "linear"}, {"symbol", pair.symbol()}};
  auto sent = co_await common::send_get(transport, base, "/cloud/trade/v3/market/orderbook", query,
                                        "Retrieving order book snapshot", "get_order_book_snapshot", log);
  if (!sent) co_return lx_core::Err<lx_core::Error>{std::move(sent).error()};
  // A reply that arrives but cannot be read ends here, separately from a failed send above.
  auto reply = common::v5::read_reply<models::OrderBookSnapShotData>(sent.value(), "Unable to parse order book: ");
  if (!reply) co_return lx_core::Err<lx_core::Error>{std::move(reply).error()};
  co_return models::into_unified(reply.value(), symbols);
}

}  // namespace lx_exchanges::zoomex
