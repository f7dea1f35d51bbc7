#include "lx_exchanges/zoomex/client_frame.hpp"

#include "lx_exchanges/common/rest_url.hpp"

namespace lx_exchanges::zoomex {

lx_core::Res<ClientFrame> make_client_frame(lx_core::domain::exchanges::entities::Exchange exchange,
                                            lx_core::domain::exchanges::config::RestConfigCachedWithAPI<>& config,
                                            std::optional<std::string> client_id,
                                            std::shared_ptr<lx_core::client::rest::HttpSender> sender) {
  auto host = base_url(config.environment);
  if (!host) return lx_core::Err<lx_core::Error>{std::move(host).error()};
  std::string id = client_id ? std::move(*client_id) : to_string(API::LinearContract);
  HeadersBuilderZoomex signer(API::LinearContract, std::move(config.api_key), config.api_secret,
                              config.recv_window.value_or(headers_builder::kDefaultRecvWindow));
  lx_core::domain::exchanges::common::ExchangeErrorHandler<ErrorHandlerZoomex> handler(id, false, exchange);
  Transport transport = sender ? Transport(std::move(handler), std::move(signer), std::move(sender))
                               : Transport(std::move(handler), std::move(signer));
  auto base = common::client_base_url(kRestUrlExchange, std::move(host), config.base_url);
  if (!base) return lx_core::Err<lx_core::Error>{std::move(base).error()};
  return ClientFrame{std::move(transport), std::move(base).value(), std::move(id)};
}

}  // namespace lx_exchanges::zoomex
