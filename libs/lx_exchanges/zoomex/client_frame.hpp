#pragma once
// What every Zoomex market client of the linear-contract family is built
// on: its signed transport, its base address and its identifier.

#include <memory>
#include <optional>
#include <string>

#include "lx_core/client/rest/exchange_client.hpp"
#include "lx_core/domain/exchanges/config.hpp"
#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/zoomex/error.hpp"
#include "lx_exchanges/zoomex/headers_builder.hpp"

namespace lx_exchanges::zoomex {

using Transport = lx_core::client::rest::ExchangeClient<ErrorHandlerZoomex, HeadersBuilderZoomex>;

struct ClientFrame {
  Transport rest_client;
  std::string base_url;
  std::string client_id;
};

// The signer (receive window 15000 ms unless configured), the reply check
// labelled with `exchange`, and the base address (ORVANE_ZOOMEX_REST_URL
// over the host, a configured address over both). The identifier defaults to
// "zoomex-linear_contract". Demo is refused before anything is built.
lx_core::Res<ClientFrame> make_client_frame(lx_core::domain::exchanges::entities::Exchange exchange,
                                            lx_core::domain::exchanges::config::RestConfigCachedWithAPI<>& config,
                                            std::optional<std::string> client_id,
                                            std::shared_ptr<lx_core::client::rest::HttpSender> sender);

}  // namespace lx_exchanges::zoomex
