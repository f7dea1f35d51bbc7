#pragma once
// Order requests (place, amend, cancel, cancel all) and the order records a
// market client reads from an exchange's answers.
//
// All of them are plain values; nothing here validates a field (a negative
// quantity or an empty pair passes through): the strategies and the
// connectors check what they need.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lx_core/domain/exchanges/entities/currency_pair.hpp"
#include "lx_core/domain/exchanges/entities/entity_debug.hpp"
#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/domain/exchanges/entities/order.hpp"
#include "lx_core/domain/exchanges/entities/order_id.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_core/utils/result.hpp"

namespace lx_core::domain::exchanges::entities {

// Exchange-specific parameters the unified fields do not cover. Keys in use:
// "option_price", "option_delivery_date", "option_type" (the option markets
// form the option's symbol from them) and "Referer".
using ParamMap = std::map<std::string, std::string>;
using ExtraParams = std::optional<ParamMap>;

// One order to place.
struct OrderRequest {
  CurrencyPair currency_pair;
  OrderSide side = OrderSide::Buy;
  OrderType order_type;
  TimeInForce time_in_force = TimeInForce::GTC;
  double quantity = 0.0;
  // When absent, the trader generates one before the order is sent.
  std::optional<ClientOrderId> client_order_id;
  // Always present, also for order types that send no price.
  double price = 0.0;
  bool reduce_only = false;
  bool post_only = false;
  bool hedge_mode = false;
  ExtraParams extra_params;

  friend bool operator==(const OrderRequest&, const OrderRequest&) = default;
};

// One amendment of an existing order.
struct ReplaceOrderRequest {
  CurrencyPair currency_pair;
  OrderSide side = OrderSide::Buy;
  double quantity = 0.0;
  OrderId order_id = ExchangeOrderId();
  std::optional<ClientOrderId> client_order_id;
  double price = 0.0;
  bool reduce_only = false;
  std::optional<OrderType> order_type;
  std::optional<bool> post_only;
  std::optional<TimeInForce> time_in_force;
  bool hedge_mode = false;
  ExtraParams extra_params;

  friend bool operator==(const ReplaceOrderRequest&, const ReplaceOrderRequest&) = default;
};

// One cancellation; the pair is for exchanges that need the symbol to cancel.
struct CancelOrderRequest {
  std::optional<CurrencyPair> currency_pair;
  OrderId order_id = ExchangeOrderId();
  ExtraParams extra_params;

  friend bool operator==(const CancelOrderRequest&, const CancelOrderRequest&) = default;
};

// Cancellation of every open order of one pair. No text form.
struct CancelAllOrdersRequest {
  CurrencyPair currency_pair;
  ExtraParams extra_params;

  friend bool operator==(const CancelAllOrdersRequest&, const CancelAllOrdersRequest&) = default;
};

// One open order as the open-orders query reports it.
struct UnifiedGetOrder {
  ExchangeOrderId exchange_order_id;
  ClientOrderId client_order_id;
  std::optional<std::string> symbol;
  std::optional<OrderType> order_type;
  double price = 0.0;     // 0.0 when the order had none
  double quantity = 0.0;  // 0.0 when the order had none
  std::optional<OrderSide> side;
  std::optional<bool> reduce_only;
  std::optional<TimeInForce> time_in_force;
  Exchange exchange = Exchange::BinanceSpot;
  // The take-profit and stop-loss attached to the order, where the answer
  // carries them.
  std::optional<double> take_profit;
  std::optional<double> stop_loss;

  friend bool operator==(const UnifiedGetOrder&, const UnifiedGetOrder&) = default;
};

// One order as a connector read it from an exchange's answer, with the
// exchange's own record `T` it was read from. Fields the answer lacks come
// from the request that was answered, where the connector has it; the others
// stay absent. No text or JSON form of its own.
template <class T>
struct UnifiedOrder {
  ExchangeOrderId exchange_order_id;
  ClientOrderId client_order_id;
  // The exchange's symbol text, or one made from the request's pair.
  std::optional<std::string> symbol;
  std::optional<double> price;
  std::optional<double> quantity;
  std::optional<OrderType> order_type;
  std::optional<OrderSide> side;
  std::optional<bool> reduce_only;
  std::optional<TimeInForce> time_in_force;
  Exchange exchange = Exchange::BinanceSpot;
  // The take-profit and stop-loss attached to the order, where the answer
  // carries them.
  std::optional<double> take_profit;
  std::optional<double> stop_loss;
  T orig{};

  // The open-order view: the record is dropped, an absent price or quantity
  // becomes 0.0.
  UnifiedGetOrder into_get_order() && {
    return UnifiedGetOrder{std::move(exchange_order_id),
                           std::move(client_order_id),
                           std::move(symbol),
                           order_type,
                           price.value_or(0.0),
                           quantity.value_or(0.0),
                           side,
                           reduce_only,
                           time_in_force,
                           exchange,
                           take_profit,
                           stop_loss};
  }
  UnifiedGetOrder to_get_order() const& { return UnifiedOrder(*this).into_get_order(); }

  // The same order over another record of it.
  template <class U>
  UnifiedOrder<U> with_orig(U record) && {
    return UnifiedOrder<U>{std::move(exchange_order_id), std::move(client_order_id), std::move(symbol), price,
                           quantity, order_type, side, reduce_only, time_in_force, exchange, take_profit, stop_loss,
                           std::move(record)};
  }

  friend bool operator==(const UnifiedOrder&, const UnifiedOrder&) = default;
};

// Reduces per-order outcomes, in order, into open orders. The first error
// stops the reduction: what was reduced so far and what follows is dropped.
template <class T, class E>
Result<std::vector<UnifiedGetOrder>, E> collect_open_orders(std::vector<Result<UnifiedOrder<T>, E>> entries) {
  std::vector<UnifiedGetOrder> out;
  out.reserve(entries.size());
  for (auto& entry : entries) {
    if (!entry) return Err<E>{std::move(entry).error()};
    out.push_back(std::move(entry).value().into_get_order());
  }
  return out;
}

template <class T>
std::vector<UnifiedGetOrder> collect_open_orders(std::vector<UnifiedOrder<T>> orders) {
  std::vector<UnifiedGetOrder> out;
  out.reserve(orders.size());
  for (auto& o : orders) out.push_back(std::move(o).into_get_order());
  return out;
}

// Debug texts: "OrderRequest { currency_pair: CurrencyPair { .. }, side: Buy, .. }",
// pretty with one field per line. Connectors quote them after
// "Place order for ", "Replace order for " and "Cancel order for ".
void debug_fmt(fmt::DebugWriter& w, const OrderRequest& r);
void debug_fmt(fmt::DebugWriter& w, const ReplaceOrderRequest& r);
void debug_fmt(fmt::DebugWriter& w, const CancelOrderRequest& r);


}  // namespace lx_core::domain::exchanges::entities
