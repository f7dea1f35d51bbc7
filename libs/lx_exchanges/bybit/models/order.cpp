/*
 * Turns Bybit order replies into unified orders. Replies to create, amend and cancel carry only
 * two identifiers, so a shared helper fills those in, and the create and amend conversions copy
 * the remaining terms from the request that was sent. Open orders take the other path: the page's
 * category picks the market once, then each entry is converted from its own fields and moved into
 * the result.
 */
#include "lx_exchanges/bybit/models/order.hpp"

#include "lx_core/serde/write.hpp"

#include <algorithm>
#include <utility>

#include <boost/json/object.hpp>

#include "lx_core/fmt/debug.hpp"
#include "lx_exchanges/bybit/models/convert.hpp"
#include "lx_exchanges/common/option_symbol.hpp"
#include "lx_exchanges/common/order_price.hpp"

namespace lx_exchanges::common::v5 {

// These definitions pair with the extern template declarations in the header, which stop including
// files from instantiating the envelope themselves. A new reply type needs a line in both places,
// or linking can fail.
template struct Response<bybit::models::CreateOrderResult>;
template struct Response<bybit::models::ReplaceOrderResult>;
template struct Response<bybit::models::CancelOrderResult>;
template struct Response<bybit::models::GetOrderResult>;

}  // namespace lx_exchanges::common::v5

namespace lx_exchanges::bybit::models {

using lx_core::domain::exchanges::entities::ClientOrderId;
using lx_core::domain::exchanges::entities::CurrencyPair;
using lx_core::domain::exchanges::entities::ExchangeOrderId;
using lx_core::domain::exchanges::entities::ExtraParams;

namespace {

// Works for any record with orderId and orderLinkId. The record is copied because callers hold a
// const reply; fields not set here keep their defaults until the caller fills them.
template <class Record>
UnifiedOrder<Record> identified(const Record& r, Exchange exchange) {
  UnifiedOrder<Record> out;
  out.exchange_order_id = ExchangeOrderId(r.orderId);
  out.client_order_id = ClientOrderId(r.orderLinkId);
  out.exchange = exchange;
  out.orig = r;
  return out;
}

}  // namespace

lx_core::Res<OptionSymbol> option_symbol(const CurrencyPair& pair, const ExtraParams& extra_params) {
  return common::option_symbol(pair, extra_params, Exchange::BybitOption);
}

// Returns plain text, so unlike option_symbol it has no way to report an error. For options the
// pair's own quote is ignored and replaced by one built from the extra parameters.
std::string order_symbol(const CurrencyPair& pair, const ExtraParams& extra_params, Exchange exchange) {
  if (exchange == Exchange::BybitOption) return CurrencyPair(pair.base, common::option_quote(extra_params, Exchange::BybitOption, nullptr)).symbol(U'-');
  return pair.symbol(U'/');
}

// Price and quantity are the requested ones, not what was executed.
UnifiedOrder<CreateOrderResult> into_unified(const Response<CreateOrderResult>& reply, const OrderRequest& request,
                                             Exchange exchange) {
  auto out = identified(reply.result, exchange);
  out.symbol = order_symbol(request.currency_pair, request.extra_params, exchange);
  out.price = request.price;
  out.quantity = request.quantity;
  out.side = request.side;
  out.order_type = request.order_type;
  out.time_in_force = request.time_in_force;
  out.reduce_only = request.reduce_only;
  return out;
}

UnifiedOrder<ReplaceOrderResult> into_unified(const Response<ReplaceOrderResult>& reply,
                                              const ReplaceOrderRequest& request, Exchange exchange) {
  auto out = identified(reply.result, exchange);
  out.symbol = order_symbol(request.currency_pair, request.extra_params, exchange);
  out.price = request.price;
  out.quantity = request.quantity;
  out.side = request.side;
  out.reduce_only = request.reduce_only;
  return out;
}

UnifiedOrder<CancelOrderResult> cancel_into_unified(const Response<CancelOrderResult>& reply, Exchange exchange) {
  return identified(reply.result, exchange);
}

// Taken by value so that entries can be moved out instead of copied.
lx_core::Res<std::vector<UnifiedOrder<GetOrderData>>> into_unified(GetOrderResult result) {
  Exchange exchange = Exchange::BybitSpot;
  // The category is settled before any entry is read, so an unknown one fails even when the list
  // is empty.
  if (result.category == "spot")
    exchange = Exchange::BybitSpot;
  else if (result.category == "linear")
    exchange = Exchange::BybitLinear;
  else if (result.category == "option")
    exchange = Exchange::BybitOption;
  else if (result.category == "inverse")
    exchange = Exchange::BybitInverse;
  else
    return lx_core::fail("Unknown category: " + lx_core::fmt::debug_string(result.category));

  std::vector<UnifiedOrder<GetOrderData>> out;
  out.reserve(result.list.size());
  for (auto& entry : result.list) {
    // Order status and executed amounts are not copied to unified fields here; they stay reachable
    // through orig.
    UnifiedOrder<GetOrderData> order;
    order.exchange_order_id = ExchangeOrderId(entry.orderId);
    order.client_order_id = ClientOrderId(entry.orderLinkId);
    order.symbol = entry.symbol;
    // An open order's own price: a take-profit's or stop-loss's closing
    // order, and a stop market order, without a limit are at their trigger.
    order.price = common::reported_price(std::nullopt, 0.0, entry.price, entry.triggerPrice);
    order.quantity = entry.qty;
    order.side = entry.side;
    order.time_in_force = entry.timeInForce;
    order.reduce_only = entry.reduceOnly;
    order.exchange = exchange;
    // The type depends on the stop and trigger fields as well as orderType, so all five are passed
    // together.
    order.order_type = reported_order_type(entry.orderType, entry.stopOrderType, entry.triggerPrice,
                                           entry.triggerDirection, entry.side);
    // "" or "0": none attached.
    if (entry.takeProfit && *entry.takeProfit > 0.0) order.take_profit = entry.takeProfit;
    // The presence test must come first, since a blank is read as an absent value. A stop loss of
    // 25000 is copied; 0 leaves the field unset.
    if (entry.stopLoss && *entry.stopLoss > 0.0) order.stop_loss = entry.stopLoss;
    // Must stay the last use of entry: the move may leave its strings empty, and the identifiers
    // and symbol are read from them above.
    order.orig = std::move(entry);
    out.push_back(std::move(order));
  }
  return out;
}


// The qualified name matters in these three: an unqualified call would pick the overload itself
// and recurse without end.
boost::json::value to_json_value(const CreateOrderResult& r) { return lx_core::serde::to_json_value(r); }
boost::json::value to_json_value(const ReplaceOrderResult& r) { return lx_core::serde::to_json_value(r); }
boost::json::value to_json_value(const CancelOrderResult& r) { return lx_core::serde::to_json_value(r); }

}  // namespace lx_exchanges::bybit::models
