#include "lx_exchanges/bybit/models/order.hpp"

#include <algorithm>
#include <utility>

#include <boost/json/object.hpp>

#include "lx_core/fmt/debug.hpp"
#include "lx_core/utils/time.hpp"

namespace lx_exchanges::bybit::models {

template struct Response<CreateOrderResult>;
template struct Response<ReplaceOrderResult>;
template struct Response<CancelOrderResult>;
template struct Response<GetOrderResult>;

using lx_core::domain::exchanges::entities::ClientOrderId;
using lx_core::domain::exchanges::entities::CurrencyPair;
using lx_core::domain::exchanges::entities::ExchangeOrderId;
using lx_core::domain::exchanges::entities::ExtraParams;

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// "<date>-<strike>-<C|P>"; each part stays empty when its parameter is
// missing. A delivery date that is not a valid number of milliseconds leaves
// the date part empty: the order already exists, so the answer must still
// convert.
std::string option_quote(const ExtraParams& extra_params) {
  std::string date;
  std::string strike;
  std::string type;
  if (extra_params && !extra_params->empty()) {
    const auto& params = *extra_params;
    if (auto it = params.find("option_price"); it != params.end()) strike = it->second;
    if (auto it = params.find("option_delivery_date"); it != params.end()) {
      auto d = lx_core::utils::time::get_option_delivery_date(it->second, Exchange::BybitOption);
      if (d) date = std::move(d).value();
    }
    if (auto it = params.find("option_type"); it != params.end()) {
      const std::string t = ascii_lower(it->second);
      type = (t == "c" || t == "call") ? "C" : "P";
    }
  }
  return date + "-" + strike + "-" + type;
}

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

std::string order_symbol(const CurrencyPair& pair, const ExtraParams& extra_params, Exchange exchange) {
  if (exchange == Exchange::BybitOption) return CurrencyPair(pair.base, option_quote(extra_params)).symbol(U'-');
  return pair.symbol(U'/');
}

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

lx_core::Res<std::vector<UnifiedOrder<GetOrderResult>>> into_unified(const GetOrderResult& result) {
  Exchange exchange = Exchange::BybitSpot;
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

  std::vector<UnifiedOrder<GetOrderResult>> out;
  out.reserve(result.list.size());
  for (const auto& entry : result.list) {
    UnifiedOrder<GetOrderResult> order;
    order.exchange_order_id = ExchangeOrderId(entry.orderId);
    order.client_order_id = ClientOrderId(entry.orderLinkId);
    order.symbol = entry.symbol;
    order.price = entry.price;
    order.quantity = entry.qty;
    order.side = entry.side;
    order.order_type = entry.orderType;
    order.time_in_force = entry.timeInForce;
    order.reduce_only = entry.reduceOnly;
    order.exchange = exchange;
    order.orig = result;
    out.push_back(std::move(order));
  }
  return out;
}

namespace detail {

boost::json::value sorted_string_object(
    std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  std::vector<std::pair<std::string_view, std::string_view>> sorted(members);
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  boost::json::object obj;
  obj.reserve(sorted.size());
  for (const auto& [key, value] : sorted) obj.insert_or_assign(key, boost::json::string(value));
  return obj;
}

}  // namespace detail

boost::json::value to_json_value(const CreateOrderResult& r) {
  return detail::sorted_string_object({{"orderId", r.orderId}, {"orderLinkId", r.orderLinkId}});
}
boost::json::value to_json_value(const ReplaceOrderResult& r) {
  return detail::sorted_string_object({{"orderId", r.orderId}, {"orderLinkId", r.orderLinkId}});
}
boost::json::value to_json_value(const CancelOrderResult& r) {
  return detail::sorted_string_object({{"orderId", r.orderId}, {"orderLinkId", r.orderLinkId}});
}

}  // namespace lx_exchanges::bybit::models
