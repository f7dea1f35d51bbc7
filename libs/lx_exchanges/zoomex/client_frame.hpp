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
#include "lx_exchanges/bybit/frame.hpp"
#include "lx_exchanges/zoomex/error.hpp"
#include "lx_exchanges/zoomex/headers_builder.hpp"
#include "lx_exchanges/zoomex/models.hpp"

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

// The reads both markets make the same way.

// Hedge mode from the position list at `path`: `query` plus the extra
// parameter "symbol" (required when extra parameters are given); true when
// the last entry's position index is not 0, an error for an empty list.
lx_core::domain::exchanges::Task<lx_core::Res<bool>> read_hedge_mode(
    const Transport& transport, const std::string& base, std::string_view path, common::Query query,
    const lx_core::domain::exchanges::ExtraParams& extra_params, bybit::frame::LogSpec log);

// The linear order book of the pair.
lx_core::domain::exchanges::Task<lx_core::Res<lx_core::domain::exchanges::UnifiedOrderBook>> read_order_book(
    const Transport& transport, const std::string& base, const lx_core::domain::exchanges::CurrencyPair& pair,
    const lx_core::domain::exchanges::SymbolInfoMap& symbols, bybit::frame::LogSpec log);

}  // namespace lx_exchanges::zoomex
