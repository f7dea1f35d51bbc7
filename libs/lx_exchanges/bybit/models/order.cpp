#include "lx_exchanges/bybit/models/order.hpp"

#include "lx_core/serde/write.hpp"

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
// missing. A part whose parameter does not read stays empty too, and the
// first such failure is kept in `failure` (when given).
std::string option_quote(const ExtraParams& extra_params, std::optional<lx_core::Error>* failure) {
  std::string date;
  std::string strike;
  std::string type;
  const auto fail_once = [failure](lx_core::Error e) {
    if (failure != nullptr && !*failure) *failure = std::move(e);
  };
  if (extra_params && !extra_params->empty()) {
    const auto& params = *extra_params;
    if (auto it = params.find("option_price"); it != params.end()) strike = it->second;
    if (auto it = params.find("option_delivery_date"); it != params.end()) {
      auto d = lx_core::utils::time::get_option_delivery_date(it->second, Exchange::BybitOption);
      if (d) {
        date = std::move(d).value();
      } else {
        fail_once(std::move(d).error());
      }
    }
    if (auto it = params.find("option_type"); it != params.end()) {
      const std::string t = ascii_lower(it->second);
      if (t == "c" || t == "call") {
        type = "C";
      } else if (t == "p" || t == "put") {
        type = "P";
      } else {
        fail_once(lx_core::Error("Invalid option_type value: " + lx_core::fmt::debug_string(it->second) +
                                 ", only c, call, p or put are valid!"));
      }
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

lx_core::Res<OptionSymbol> option_symbol(const CurrencyPair& pair, const ExtraParams& extra_params) {
  std::optional<lx_core::Error> failure;
  CurrencyPair option_pair(pair.base, option_quote(extra_params, &failure));
  if (failure) return lx_core::Err<lx_core::Error>{std::move(*failure)};
  std::string symbol = option_pair.symbol(U'-');
  return OptionSymbol{std::move(option_pair), std::move(symbol)};
}

std::string order_symbol(const CurrencyPair& pair, const ExtraParams& extra_params, Exchange exchange) {
  if (exchange == Exchange::BybitOption) return CurrencyPair(pair.base, option_quote(extra_params, nullptr)).symbol(U'-');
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


boost::json::value to_json_value(const CreateOrderResult& r) { return lx_core::serde::to_json_value(r); }
boost::json::value to_json_value(const ReplaceOrderResult& r) { return lx_core::serde::to_json_value(r); }
boost::json::value to_json_value(const CancelOrderResult& r) { return lx_core::serde::to_json_value(r); }

}  // namespace lx_exchanges::bybit::models
