#pragma once
// Pieces of the request frame that every Binance-family client shares: the
// reading of a reply into its record, the depth snapshot and the debug form,
// beside the query rules of common/query_frame.hpp.

#include <string>
#include <string_view>
#include <utility>

#include "lx_core/client/rest/common.hpp"
#include "lx_core/client/rest/exchange_client.hpp"
#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/domain/exchanges/entities/market.hpp"
#include "lx_core/domain/exchanges/traits.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/binance/models.hpp"
#include "lx_exchanges/common/query_frame.hpp"
#include "lx_exchanges/common/query_request.hpp"
#include "lx_exchanges/common/uri.hpp"

namespace lx_exchanges::binance {

using common::read_reply;

using common::cancellation_status;
using common::depth_query;
using common::open_orders_limit;

// The depth reply read as the snapshot of `symbol` ("Unable to parse order book: ").
lx_core::Res<models::OrderBookSnapshot> read_book_snapshot(const lx_core::client::rest::RestResponse& response,
                                                           const std::string& symbol);

// The depth reply as the book of `symbol` ("Unable to parse order book: ").
lx_core::Res<lx_core::domain::exchanges::entities::UnifiedOrderBook> read_order_book(
    const lx_core::client::rest::RestResponse& response, const std::string& symbol,
    const lx_core::domain::exchanges::entities::SymbolInfoMap& symbols,
    lx_core::domain::exchanges::entities::Exchange exchange);

// Client { rest_client: .., base_url: "..", client_id: "..", rkey: HmacSha256Key, symbol_info: {..}, unified_symbol_info: {..} }
template <class Parts>
void debug_client(lx_core::fmt::DebugWriter& w, const Parts& parts) {
  w.struct_("Client")
      .field_with("rest_client", [&parts](lx_core::fmt::DebugWriter& dw) { dw.write(parts.rest_client.debug()); })
      .field("base_url", parts.base_url)
      .field("client_id", parts.client_id)
      .field("rkey", parts.rkey)
      .field("symbol_info", parts.symbol_info)
      .field("unified_symbol_info", parts.unified_symbol_info)
      .finish();
}

}  // namespace lx_exchanges::binance
