#pragma once
// What the clients of the USD-margined futures interfaces (MEXC, Bitmart)
// share around their order records: the unified order of a reply record, and
// the cancel-all request with its reading of the reply.

#include <cstdint>
#include <string_view>
#include <utility>

#include <boost/url/url.hpp>

#include "lx_core/client/rest/common.hpp"
#include "lx_core/domain/exchanges/common/error.hpp"
#include "lx_core/domain/exchanges/traits.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/common/query_frame.hpp"
#include "lx_exchanges/common/query_request.hpp"
#include "lx_exchanges/common/query_signer.hpp"

namespace lx_exchanges::common::usd_futures {

// Whether an order of a hedge account closes its position side: a sell of
// the "LONG" side or a buy of the "SHORT" side. The exchange refuses
// "reduceOnly" beside a position side, so its records of such an order say
// false although the order can only reduce the position.
inline bool closes_hedge_side(lx_core::domain::exchanges::entities::OrderSide side, std::string_view position_side) {
  using lx_core::domain::exchanges::entities::OrderSide;
  return (side == OrderSide::Sell && position_side == "LONG") || (side == OrderSide::Buy && position_side == "SHORT");
}

// The unified order of a create, cancel or open-order record; an order that
// closes a hedge account's side is reduce-only.
template <class R>
lx_core::domain::exchanges::UnifiedOrder<R> unified_order(R record, lx_core::domain::exchanges::Exchange exchange) {
  lx_core::domain::exchanges::UnifiedOrder<R> o;
  o.exchange_order_id = lx_core::domain::exchanges::entities::ExchangeOrderId(record.order_id);
  o.client_order_id = lx_core::domain::exchanges::entities::ClientOrderId(record.client_order_id);
  o.symbol = record.symbol;
  o.price = record.price;
  o.quantity = record.orig_qty;
  o.order_type = record.order_type;
  o.side = record.side;
  o.reduce_only = record.reduce_only;
  if constexpr (requires { record.position_side; })
    o.reduce_only = record.reduce_only || closes_hedge_side(record.side, record.position_side);
  o.time_in_force = record.time_in_force;
  o.exchange = exchange;
  o.orig = std::move(record);
  return o;
}

// A signed DELETE of `path` that cancels every open order of the query's
// symbol. The exchanges answer success with {"code":200,"msg":"success"},
// which the code table reads as an Unknown error of code 200: that one
// counts as success. A failing status that no rule claimed is an error
// carrying the body; the body of a success is not read.
template <class Transport>
lx_core::domain::exchanges::Task<lx_core::Res<void>> cancel_all(const Transport& transport, std::string_view base,
                                                               std::string_view path, Query query,
                                                               const HmacSha256Key& key, MillisClock clock,
                                                               std::string_view log_target) {
  using lx_core::domain::exchanges::common::ExchangeErrorKind;
  using Err = lx_core::Err<lx_core::Error>;
  auto uri = build_uri(base, path, std::move(query), key, kSigned, clock);
  if (!uri) co_return Err{std::move(uri).error()};
  auto sent = co_await transport.template delete_<lx_core::client::rest::NoParams>(
      boost::urls::url(uri.value()), std::nullopt, std::nullopt, "Cancel all order", "cancel_all_orders");
  if (!sent) {
    const auto& e = sent.error();
    if (e.error_type.kind() == ExchangeErrorKind::Unknown && e.code == 200) co_return lx_core::Res<void>{};
    co_return Err{e.to_error()};
  }
  const lx_core::client::rest::RestResponse& response = sent.value();
  if (lx_core::log::enabled(lx_core::log::Level::Debug, log_target))
    lx_core::log::write(lx_core::log::Level::Debug, log_target,
                        "Raw response from [cancel_all_orders]: " + response.debug());
  co_return cancellation_status(response);
}

}  // namespace lx_exchanges::common::usd_futures
