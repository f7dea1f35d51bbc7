#pragma once
// Definitions of the shared spot / spot-margin client, instantiated by each
// market's client source.

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include <boost/url/url.hpp>

#include "lx_core/fmt/number.hpp"
#include "lx_core/log/log.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_exchanges/binance/frame.hpp"
#include "lx_exchanges/binance/models.hpp"
#include "lx_exchanges/binance/spot/client.hpp"
#include "lx_exchanges/binance/spot/models.hpp"
#include "lx_exchanges/common/params.hpp"
#include "lx_exchanges/common/quantity.hpp"

namespace lx_exchanges::binance::spot_family {

namespace impl {

using lx_core::client::rest::HTTPMethod;
using lx_core::client::rest::NoParams;
using lx_core::client::rest::RestResponse;
using lx_core::domain::exchanges::common::ExchangeError;
using lx_core::domain::exchanges::common::ExchangeErrorKind;

inline constexpr std::string_view kOrderPrefix = "Unable to parse order: ";

// The unified order of a reply record; `client_order_id` is the identifier it reports.
template <class R>
Order<R> unified_order(R record, std::string client_order_id, Exchange exchange) {
  Order<R> o;
  o.exchange_order_id = lx_core::domain::exchanges::entities::ExchangeOrderId(record.order_id);
  o.client_order_id = lx_core::domain::exchanges::entities::ClientOrderId(std::move(client_order_id));
  o.symbol = record.symbol;
  o.price = record.price;
  o.quantity = record.orig_quantity;
  o.order_type = record.order_type;
  o.side = record.side;
  o.time_in_force = record.time_in_force;
  o.exchange = exchange;
  o.orig = std::move(record);
  return o;
}

using binance::read_reply;

inline std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

}  // namespace impl

template <class Records>
void BasicClient<Records>::debug(lx_core::fmt::DebugWriter& w) const {
  debug_client(w, parts_);
}

template <class Records>
Task<Res<lx_core::client::rest::RestResponse>> BasicClient<Records>::send(impl::HTTPMethod method,
                                                                          std::string_view path, Query query,
                                                                          common::QuerySigning signing,
                                                                          std::string description,
                                                                          std::string_view operation) const {
  auto uri = common::build_uri(parts_.base_url, path, std::move(query), parts_.rkey, signing, clock_);
  if (!uri) co_return lx_core::Err<Error>{std::move(uri).error()};
  boost::urls::url url(uri.value());
  lx_core::client::rest::RestResult sent = co_await [&]() -> Task<lx_core::client::rest::RestResult> {
    switch (method) {
      case impl::HTTPMethod::POST:
        co_return co_await parts_.rest_client.template post<impl::NoParams>(std::move(url), std::nullopt, std::nullopt,
                                                                            std::move(description), operation);
      case impl::HTTPMethod::DELETE:
        co_return co_await parts_.rest_client.template delete_<impl::NoParams>(
            std::move(url), std::nullopt, std::nullopt, std::move(description), operation);
      default:
        co_return co_await parts_.rest_client.template get<impl::NoParams>(std::move(url), std::nullopt, std::nullopt,
                                                                           std::move(description), operation);
    }
  }();
  if (!sent) co_return lx_core::Err<Error>{sent.error().to_error()};
  if (lx_core::log::enabled(lx_core::log::Level::Debug, market_.log_target)) {
    std::string message = "Raw response from [";
    message += operation;
    message += "]: ";
    message += sent.value().debug();
    lx_core::log::write(lx_core::log::Level::Debug, market_.log_target, std::move(message));
  }
  co_return std::move(sent).value();
}

template <class Records>
Res<Query> BasicClient<Records>::order_params(const OrderRequest& order) const {
  using Kind = lx_core::domain::exchanges::entities::OrderType::Kind;
  using lx_core::domain::exchanges::entities::OrderSide;
  Query q;
  if (order.client_order_id) q["newClientOrderId"] = order.client_order_id->str();
  q["symbol"] = order.currency_pair.base + order.currency_pair.quote;

  const auto it = parts_.symbol_info.find(order.currency_pair.symbol());
  if (it == parts_.symbol_info.end())
    return lx_core::fail("This currency pair is invalid: " + order.currency_pair.debug_string());
  const spot::models::OrderRules rules = spot::models::order_rules(it->second.symbol_filters);
  if (rules.market_lot == nullptr) return lx_core::fail("no market_min_qty");
  if (rules.price == nullptr) return lx_core::fail("no min_price");
  if (rules.lot == nullptr) return lx_core::fail("no min_qty");
  if (rules.notional == nullptr) return lx_core::fail("no min_notional");

  const double q0 = order.quantity;
  // Every bound is checked; the refusal names the lot bounds whichever failed.
  const bool fits = q0 <= rules.market_lot->max_qty && q0 >= rules.market_lot->min_qty && q0 >= rules.lot->min_qty &&
                    q0 <= rules.lot->max_qty && order.price * q0 >= rules.notional->min_notional;
  if (!fits) return lx_core::Err<Error>{common::invalid_quantity(q0, rules.lot->min_qty, rules.lot->max_qty)};
  auto cut = common::cut_to_places_of(q0, rules.lot->min_qty);
  if (!cut) return lx_core::Err<Error>{std::move(cut).error()};
  // A market buy sends the cut base quantity too; quote sizing goes through
  // the "quoteOrderQty" extra parameter.
  q["quantity"] = lx_core::fmt::f64_display(cut.value());
  q["side"] = order.side == OrderSide::Buy ? "BUY" : "SELL";
  q["type"] = impl::upper(order.order_type.to_string());
  if (order.order_type.kind() == Kind::Limit) {
    q["price"] = lx_core::fmt::f64_display(order.price);
    q["timeInForce"] = lx_core::domain::exchanges::entities::to_string(order.time_in_force);
  }
  if (!market_.side_effect.empty()) q["sideEffectType"] = std::string(market_.side_effect);
  if (order.extra_params) {
    for (const auto& [key, value] : *order.extra_params) {
      if (std::find(market_.order_extras.begin(), market_.order_extras.end(), key) != market_.order_extras.end())
        q[key] = value;
    }
  }
  return q;
}

template <class Records>
Task<Res<Order<typename Records::Create>>> BasicClient<Records>::place_order(OrderRequest order) const {
  std::string description = "Place order for " + lx_core::fmt::debug_string(order);
  auto params = order_params(order);
  if (!params) co_return lx_core::Err<Error>{std::move(params).error()};
  auto sent = co_await send(impl::HTTPMethod::POST, market_.order_path, std::move(params).value(), common::kSigned,
                            std::move(description), "place_order");
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  auto reply = impl::read_reply<Create>(sent.value(), impl::kOrderPrefix);
  if (!reply) co_return lx_core::Err<Error>{std::move(reply).error()};
  std::string id = reply.value().client_order_id;
  co_return impl::unified_order(std::move(reply).value(), std::move(id), market_.exchange);
}

template <class Records>
Task<Res<Order<typename Records::Cancel>>> BasicClient<Records>::cancel_order(CancelOrderRequest request) const {
  if (!request.currency_pair) co_return lx_core::fail("Symbol is required!");
  Query q;
  q["symbol"] = request.currency_pair->base + request.currency_pair->quote;
  q[request.order_id.is_exchange() ? "orderId" : "origClientOrderId"] = request.order_id.str();
  auto sent = co_await send(impl::HTTPMethod::DELETE, market_.order_path, std::move(q), common::kSigned,
                            "Cancel order", "cancel_order");
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  auto reply = impl::read_reply<Cancel>(sent.value(), impl::kOrderPrefix);
  if (!reply) co_return lx_core::Err<Error>{std::move(reply).error()};
  std::string id = reply.value().orig_client_order_id;
  co_return impl::unified_order(std::move(reply).value(), std::move(id), market_.exchange);
}

template <class Records>
Task<Res<void>> BasicClient<Records>::cancel_all_orders(CancelAllOrdersRequest request) const {
  Query q;
  q["symbol"] = request.currency_pair.base + request.currency_pair.quote;
  auto sent = co_await send(impl::HTTPMethod::DELETE, market_.open_orders_path, std::move(q), common::kSigned,
                            "Cancel all order", "cancel_all_orders");
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  co_return cancellation_status(sent.value());
}

template <class Records>
Task<Res<std::vector<Order<typename Records::GetOrder>>>> BasicClient<Records>::get_open_orders(
    std::optional<CurrencyPair> currency_pair, ExtraParams extra_params) const {
  Query q;
  if (currency_pair) q["symbol"] = currency_pair->symbol();
  if (extra_params) {
    for (const auto& [key, value] : *extra_params) {
      const auto& keys = market_.open_order_extras;
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
      if (key == "limit") {
        auto limit = open_orders_limit(value);
        if (!limit) co_return lx_core::Err<Error>{std::move(limit).error()};
        q[key] = std::move(limit).value();
      } else {
        q[key] = value;
      }
    }
  }
  auto sent = co_await send(impl::HTTPMethod::GET, market_.open_orders_path, std::move(q), common::kSigned,
                            "Get open orders", "get_open_orders");
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  auto reply = impl::read_reply<std::vector<GetOrder>>(sent.value(), impl::kOrderPrefix);
  if (!reply) co_return lx_core::Err<Error>{std::move(reply).error()};
  std::vector<Order<GetOrder>> out;
  out.reserve(reply.value().size());
  for (auto& record : reply.value()) {
    std::string id = record.client_order_id;
    out.push_back(impl::unified_order(std::move(record), std::move(id), market_.exchange));
  }
  co_return out;
}

template <class Records>
Task<Res<std::vector<UnifiedPosition>>> BasicClient<Records>::get_open_positions(std::optional<CurrencyPair>,
                                                                                ExtraParams) const {
  co_return lx_core::fail("Rest API does not support get open positions!");
}

template <class Records>
Task<Res<std::vector<UnifiedBalance>>> BasicClient<Records>::get_account_balance(std::optional<std::vector<std::string>>,
                                                                                ExtraParams) const {
  auto sent = co_await send(impl::HTTPMethod::GET, "/sapi/v1/capital/config/getall", Query{}, common::kSigned,
                            "Get wallet balance", "get_account_balance");
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  auto reply = impl::read_reply<std::vector<spot::models::GetBalanceResult>>(sent.value(), impl::kOrderPrefix);
  if (!reply) co_return lx_core::Err<Error>{std::move(reply).error()};
  std::vector<UnifiedBalance> out;
  out.reserve(reply.value().size());
  for (auto& coin : reply.value()) {
    UnifiedBalance b;
    b.coin = std::move(coin.coin);
    b.wallet_balance = coin.locked + coin.free;
    b.available_balance = coin.free;
    b.exchange = market_.exchange;
    out.push_back(std::move(b));
  }
  co_return out;
}

template <class Records>
Task<Res<SymbolInfoMap>> BasicClient<Records>::get_symbol_info(std::optional<CurrencyPair> currency_pair,
                                                              ExtraParams) const {
  if (!currency_pair) co_return parts_.unified_symbol_info;
  const std::string key = currency_pair->symbol();
  const auto it = parts_.unified_symbol_info.find(key);
  if (it == parts_.unified_symbol_info.end()) co_return lx_core::fail("Unable to find symbol info for " + key);
  SymbolInfoMap one;
  one.emplace(key, it->second);
  co_return one;
}

template <class Records>
Task<Res<UnifiedOrderBook>> BasicClient<Records>::get_order_book_snapshot(CurrencyPair currency_pair,
                                                                         ExtraParams extra_params) const {
  std::string description = "Order book for '" + currency_pair.to_string() + "'";
  const std::string symbol = currency_pair.symbol_by_exchange(market_.exchange);
  auto q = depth_query(symbol, market_.exchange, extra_params);
  if (!q) co_return lx_core::Err<Error>{std::move(q).error()};
  auto sent = co_await send(impl::HTTPMethod::GET, "/api/v3/depth", std::move(q).value(), common::kUnsigned,
                            std::move(description), "get_order_book_snapshot");
  if (!sent) co_return lx_core::Err<Error>{std::move(sent).error()};
  co_return read_order_book(sent.value(), symbol, parts_.unified_symbol_info, market_.exchange);
}

}  // namespace lx_exchanges::binance::spot_family
