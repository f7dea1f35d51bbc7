#pragma once
// Bybit v5 order replies ("/v5/order/create", "/amend", "/cancel",
// "/realtime") and their conversion into unified orders.
//
// Every key a record names is required, also where the value may be blank;
// keys Bybit adds are skipped. Numbers are read in the style Bybit sends each
// field: lenient (number or text), text only, or plain JSON only.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/domain/exchanges/entities/order.hpp"
#include "lx_core/domain/exchanges/entities/order_request.hpp"
#include "lx_core/domain/exchanges/entities/order_serde.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_core/serde/skipping_list.hpp"
#include "lx_core/serde/deserializer.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/bybit/models.hpp"
#include "lx_exchanges/common/option_symbol.hpp"

namespace lx_exchanges::bybit::models {

using lx_core::domain::exchanges::entities::Exchange;
using lx_core::domain::exchanges::entities::OrderRequest;
using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderStatus;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::ReplaceOrderRequest;
using lx_core::domain::exchanges::entities::TimeInForce;
using lx_core::domain::exchanges::entities::UnifiedOrder;

// The answer to placing one order: {"orderId": "...", "orderLinkId": "..."}.
struct CreateOrderResult {
  std::string orderId;
  std::string orderLinkId;
  friend bool operator==(const CreateOrderResult&, const CreateOrderResult&) = default;
};

// The answer to amending one order; same fields.
struct ReplaceOrderResult {
  std::string orderId;
  std::string orderLinkId;
  friend bool operator==(const ReplaceOrderResult&, const ReplaceOrderResult&) = default;
};

// The answer to cancelling one order; same fields.
struct CancelOrderResult {
  std::string orderId;
  std::string orderLinkId;
  friend bool operator==(const CancelOrderResult&, const CancelOrderResult&) = default;
};

// One open order.
struct GetOrderData {
  std::string orderId;
  std::string orderLinkId;
  std::string blockTradeId;
  std::string symbol;
  double price = 0.0;
  double qty = 0.0;
  OrderSide side = OrderSide::Buy;
  std::string isLeverage;  // "0" or "1", kept as sent
  std::uint64_t positionIdx = 0;
  OrderStatus orderStatus{};
  std::string cancelType;
  std::string rejectReason;
  std::optional<double> avgPrice;
  std::optional<double> leavesQty;
  std::optional<double> leavesValue;
  std::optional<double> cumExecQty;
  std::optional<double> cumExecValue;
  std::optional<double> cumExecFee;
  TimeInForce timeInForce = TimeInForce::GTC;
  OrderType orderType;
  std::string stopOrderType;
  std::optional<double> orderIv;
  std::optional<double> triggerPrice;
  std::optional<double> takeProfit;
  std::optional<double> stopLoss;
  std::string tpTriggerBy;
  std::string slTriggerBy;
  std::uint64_t triggerDirection = 0;
  std::string triggerBy;
  std::optional<double> lastPriceOnCreated;
  bool reduceOnly = false;
  bool closeOnTrigger = false;
  std::uint64_t createdTime = 0;  // milliseconds since the Unix epoch
  std::uint64_t updatedTime = 0;
  friend bool operator==(const GetOrderData&, const GetOrderData&) = default;
};

// One page of open orders of one category ("spot", "linear", "option",
// "inverse"); an order that does not read is skipped with a warning.
struct GetOrderResult {
  std::string nextPageCursor;
  std::string category;
  lx_core::serde::SkippingList<GetOrderData> list;
  friend bool operator==(const GetOrderResult&, const GetOrderResult&) = default;
};

// ---------------------------------------------------------------- conversions
//
// The envelope's code, message and extra information play no part: the
// error handler has accepted the reply before it is read. Fields the reply
// lacks are taken from the request that was sent.

// An option named by a pair's base and the extra parameters
// "option_delivery_date" (milliseconds since the epoch, written as the UTC
// day "29DEC23", "5JAN24"), "option_price" (the strike, unchanged) and
// "option_type" (c or call: "C"; p or put: "P"; any letter case). `pair` is
// the base with the quote "<date>-<strike>-<C|P>", `symbol` its text joined by
// "-": "BTC-29DEC23-40000-C". A missing parameter leaves its part empty
// ("BTC---" without any); an unreadable delivery date fails with the date
// reader's error, any other option type with
// "Invalid option_type value: \"<text>\", only c, call, p or put are valid!".
using OptionSymbol = common::OptionSymbol;
lx_core::Res<OptionSymbol> option_symbol(const lx_core::domain::exchanges::entities::CurrencyPair& pair,
                                         const lx_core::domain::exchanges::entities::ExtraParams& extra_params);

// The symbol of an order placed or amended on `exchange`: "BASE/QUOTE", or
// on the option market the option symbol of the request's extra parameters;
// the order exists by then, so a part that does not read is left empty.
std::string order_symbol(const lx_core::domain::exchanges::entities::CurrencyPair& pair,
                         const lx_core::domain::exchanges::entities::ExtraParams& extra_params, Exchange exchange);

UnifiedOrder<CreateOrderResult> into_unified(const Response<CreateOrderResult>& reply, const OrderRequest& request,
                                             Exchange exchange);
// Order type and time in force stay absent.
UnifiedOrder<ReplaceOrderResult> into_unified(const Response<ReplaceOrderResult>& reply,
                                              const ReplaceOrderRequest& request, Exchange exchange);
// Only the identifiers, the market and the record.
UnifiedOrder<CancelOrderResult> cancel_into_unified(const Response<CancelOrderResult>& reply, Exchange exchange);

// One unified order per entry, in order, each holding its own entry as its
// record (moved out of `result`); the market follows from "category". Fails
// with "Unknown category: \"<category>\"" for any other category.
lx_core::Res<std::vector<UnifiedOrder<GetOrderData>>> into_unified(GetOrderResult result);

// The records as JSON values, keys in ascending order:
// {"orderId": "...", "orderLinkId": "..."}.
boost::json::value to_json_value(const CreateOrderResult& r);
boost::json::value to_json_value(const ReplaceOrderResult& r);
boost::json::value to_json_value(const CancelOrderResult& r);

}  // namespace lx_exchanges::bybit::models

// ---------------------------------------------------------------- declarations

namespace lx_exchanges::bybit::models::detail {
// The two identifier fields shared by the single-order answers.
template <class T>
struct OrderIdsFields {
  static constexpr auto fields = std::make_tuple(lx_core::serde::field<&T::orderId>("orderId"),
                                                 lx_core::serde::field<&T::orderLinkId>("orderLinkId"));
};
inline constexpr auto blank_f64 = &lx_core::utils::deserializer::de_str_accept_blank<double>;
}  // namespace lx_exchanges::bybit::models::detail

template <>
struct lx_core::serde::Describe<lx_exchanges::bybit::models::CreateOrderResult>
    : lx_exchanges::bybit::models::detail::OrderIdsFields<lx_exchanges::bybit::models::CreateOrderResult> {
  static constexpr std::string_view name = "CreateOrderResult";
};
template <>
struct lx_core::serde::Describe<lx_exchanges::bybit::models::ReplaceOrderResult>
    : lx_exchanges::bybit::models::detail::OrderIdsFields<lx_exchanges::bybit::models::ReplaceOrderResult> {
  static constexpr std::string_view name = "ReplaceOrderResult";
};
template <>
struct lx_core::serde::Describe<lx_exchanges::bybit::models::CancelOrderResult>
    : lx_exchanges::bybit::models::detail::OrderIdsFields<lx_exchanges::bybit::models::CancelOrderResult> {
  static constexpr std::string_view name = "CancelOrderResult";
};

template <>
struct lx_core::serde::Describe<lx_exchanges::bybit::models::GetOrderData> {
  using T = lx_exchanges::bybit::models::GetOrderData;
  using F = lx_core::utils::deserializer::string_or_float;
  using FO = lx_core::utils::deserializer::string_or_float_opt;
  using U = lx_core::utils::deserializer::string_or_u64;
  static constexpr auto blank = lx_exchanges::bybit::models::detail::blank_f64;
  static constexpr std::string_view name = "GetOrderData";
  static constexpr auto fields = std::make_tuple(
      field<&T::orderId>("orderId"), field<&T::orderLinkId>("orderLinkId"),
      field<&T::blockTradeId>("blockTradeId"), field<&T::symbol>("symbol"),
      field<&T::price>("price").read_with<F>(), field<&T::qty>("qty").read_with<F>(), field<&T::side>("side"),
      field<&T::isLeverage>("isLeverage"), field<&T::positionIdx>("positionIdx"),
      field<&T::orderStatus>("orderStatus"), field<&T::cancelType>("cancelType"),
      field<&T::rejectReason>("rejectReason"), field<&T::avgPrice>("avgPrice").read_with<blank>(),
      field<&T::leavesQty>("leavesQty").read_with<blank>(),
      field<&T::leavesValue>("leavesValue").read_with<blank>(),
      field<&T::cumExecQty>("cumExecQty").read_with<blank>(),
      field<&T::cumExecValue>("cumExecValue").read_with<blank>(),
      field<&T::cumExecFee>("cumExecFee").read_with<blank>(), field<&T::timeInForce>("timeInForce"),
      field<&T::orderType>("orderType"), field<&T::stopOrderType>("stopOrderType"),
      field<&T::orderIv>("orderIv").read_with<FO>(), field<&T::triggerPrice>("triggerPrice").read_with<blank>(),
      field<&T::takeProfit>("takeProfit").read_with<blank>(), field<&T::stopLoss>("stopLoss").read_with<blank>(),
      field<&T::tpTriggerBy>("tpTriggerBy"), field<&T::slTriggerBy>("slTriggerBy"),
      field<&T::triggerDirection>("triggerDirection").read_with<U>(), field<&T::triggerBy>("triggerBy"),
      field<&T::lastPriceOnCreated>("lastPriceOnCreated").read_with<blank>(),
      field<&T::reduceOnly>("reduceOnly"), field<&T::closeOnTrigger>("closeOnTrigger"),
      field<&T::createdTime>("createdTime").read_with<U>(), field<&T::updatedTime>("updatedTime").read_with<U>());
};

template <>
struct lx_core::serde::Describe<lx_exchanges::bybit::models::GetOrderResult> {
  using T = lx_exchanges::bybit::models::GetOrderResult;
  static constexpr std::string_view name = "GetOrderResult";
  static constexpr auto fields = std::make_tuple(field<&T::nextPageCursor>("nextPageCursor"),
                                                 field<&T::category>("category"), field<&T::list>("list"));
};

namespace lx_exchanges::common::v5 {
extern template struct Response<bybit::models::CreateOrderResult>;
extern template struct Response<bybit::models::ReplaceOrderResult>;
extern template struct Response<bybit::models::CancelOrderResult>;
extern template struct Response<bybit::models::GetOrderResult>;
}  // namespace lx_exchanges::common::v5
