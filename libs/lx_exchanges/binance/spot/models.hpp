#pragma once
// Binance spot order and balance records. Order records accept Binance's
// camelCase keys and the snake_case field names; they are written (as the
// `orig` of unified order responses) under the snake_case names, price and
// quantity as decimal strings.
//
// Binance reports a conditional order that is not working yet with
// "workingTime": -1, so that time is signed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lx_core/domain/exchanges/entities/order.hpp"
#include "lx_core/domain/exchanges/entities/order_request.hpp"
#include "lx_core/domain/exchanges/entities/order_serde.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_core/serde/deserializer.hpp"
#include "lx_exchanges/binance/spot/exchange_info.hpp"
#include "lx_exchanges/common/serialize_as_string.hpp"
#include "lx_exchanges/common/u128_digits.hpp"

namespace lx_exchanges::binance::spot::models {

using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::TimeInForce;

// What every spot and spot-margin order record reports of the order's terms
// and progress, as one run of its fields. A record derives from it and
// declares its own fields, its table setting this one's among its own at
// their place in the reply:
//
//   fields = std::tuple_cat(std::make_tuple(LX_BN_F(T, symbol), ...), Describe<SpotOrderFields>::fields,
//                           std::make_tuple(LX_BN_F(T, self_trade_prevention_mode)));
//
// Each such record declares its own operator== so that two of them never
// compare by these fields alone.
struct SpotOrderFields {
  double price = 0;
  double orig_quantity = 0;
  std::string executed_quantity;
  std::string cummulative_quote_quantity;
  std::string status;
  TimeInForce time_in_force{};
  OrderType order_type{};
  OrderSide side{};
  friend bool operator==(const SpotOrderFields&, const SpotOrderFields&) = default;
};

// What the query of one order (and each open order) adds of its trigger
// and its times, on the spot and the spot-margin market alike.
struct SpotOrderQueryFields {
  std::string stop_price;
  std::string iceberg_quantity;
  std::uint64_t time = 0;
  std::uint64_t update_time = 0;
  bool is_working = false;
  friend bool operator==(const SpotOrderQueryFields&, const SpotOrderQueryFields&) = default;
};

struct CreateOrderResult : SpotOrderFields {
  std::string symbol;
  std::uint64_t order_id = 0;
  std::int32_t order_list_id = 0;
  std::string client_order_id;
  std::uint64_t transact_time = 0;
  std::int64_t working_time = 0;
  std::string self_trade_prevention_mode;
  friend bool operator==(const CreateOrderResult&, const CreateOrderResult&) = default;
};

struct GetOrderResult : SpotOrderFields, SpotOrderQueryFields {
  std::string symbol;
  std::uint64_t order_id = 0;
  std::int32_t order_list_id = 0;
  std::string client_order_id;
  std::int64_t working_time = 0;
  std::string self_trade_prevention_mode;
  std::string orig_quote_order_quantity;
  friend bool operator==(const GetOrderResult&, const GetOrderResult&) = default;
};

struct CancelOrderResult : SpotOrderFields {
  std::string symbol;
  std::string orig_client_order_id;
  std::uint64_t order_id = 0;
  std::int32_t order_list_id = 0;
  std::string client_order_id;
  std::string self_trade_prevention_mode;
  friend bool operator==(const CancelOrderResult&, const CancelOrderResult&) = default;
};

struct NetworkList {
  std::string address_regex;
  std::string coin;
  std::optional<std::string> deposit_desc;
  bool deposit_enable = false;
  bool is_default = false;
  std::string memo_regex;
  std::string min_confirm;  // unsigned 128-bit, kept as its digits
  std::string name;
  std::string network;
  bool reset_address_status = false;
  std::optional<std::string> special_tips;
  std::string un_lock_confirm;
  std::string withdraw_desc;
  bool withdraw_enable = false;
  std::string withdraw_fee;
  std::string withdraw_integer_multiple;
  std::string withdraw_max;
  std::string withdraw_min;
  bool same_address = false;
  std::string estimated_arrival_time;
  bool busy = false;
};

// One coin of /sapi/v1/capital/config/getall.
struct GetBalanceResult {
  std::string coin;
  bool deposit_all_enable = false;
  double free = 0;
  double freeze = 0;
  double ipoable = 0;
  double ipoing = 0;
  bool is_legal_money = false;
  double locked = 0;
  std::string name;
  std::vector<NetworkList> network_list;
};

using common::u128_digits;

// The order type of a spot order record. Binance's spot types map to the
// unified ones: "STOP_LOSS" to BinanceStopMarket, "STOP_LOSS_LIMIT" to
// BinanceStopLimit, "TAKE_PROFIT" (a market order once triggered) to
// TakeProfitMarket, "TAKE_PROFIT_LIMIT" to TakeProfit and "LIMIT_MAKER" to
// LimitMaker; every other text (and the unified names the records are
// written under) goes to the shared OrderType reader.
struct spot_order_type {
  static bool deserialize(lx_core::serde::Reader& r, OrderType& out);
};

}  // namespace lx_exchanges::binance::spot::models

namespace lx_core::serde::binance_detail {
using Dec = lx_core::utils::deserializer::string_or_float;
using DecText = lx_exchanges::common::serialize_as_string;
using SpotType = lx_exchanges::binance::spot::models::spot_order_type;
}  // namespace lx_core::serde::binance_detail

// The fields of the spot and spot-margin order records, by name.
#define LX_BN_ORDER_FIELD_symbol(T) field<&T::symbol>("symbol")
#define LX_BN_ORDER_FIELD_order_id(T) field<&T::order_id>("order_id").alias("orderId")
#define LX_BN_ORDER_FIELD_order_list_id(T) field<&T::order_list_id>("order_list_id").alias("orderListId")
#define LX_BN_ORDER_FIELD_client_order_id(T) field<&T::client_order_id>("client_order_id").alias("clientOrderId")
#define LX_BN_ORDER_FIELD_orig_client_order_id(T) \
  field<&T::orig_client_order_id>("orig_client_order_id").alias("origClientOrderId")
#define LX_BN_ORDER_FIELD_price(T) \
  field<&T::price>("price").read_with<binance_detail::Dec>().write_with<binance_detail::DecText>()
#define LX_BN_ORDER_FIELD_orig_quantity(T)                                                               \
  field<&T::orig_quantity>("orig_quantity").alias("origQty").read_with<binance_detail::Dec>().write_with< \
      binance_detail::DecText>()
#define LX_BN_ORDER_FIELD_executed_quantity(T) field<&T::executed_quantity>("executed_quantity").alias("executedQty")
#define LX_BN_ORDER_FIELD_cummulative_quote_quantity(T) \
  field<&T::cummulative_quote_quantity>("cummulative_quote_quantity").alias("cummulativeQuoteQty")
#define LX_BN_ORDER_FIELD_status(T) field<&T::status>("status")
#define LX_BN_ORDER_FIELD_time_in_force(T) field<&T::time_in_force>("time_in_force").alias("timeInForce")
#define LX_BN_ORDER_FIELD_order_type(T) \
  field<&T::order_type>("order_type").alias("type").read_with<binance_detail::SpotType>()
#define LX_BN_ORDER_FIELD_side(T) field<&T::side>("side")
#define LX_BN_ORDER_FIELD_self_trade_prevention_mode(T) \
  field<&T::self_trade_prevention_mode>("self_trade_prevention_mode").alias("selfTradePreventionMode")
#define LX_BN_ORDER_FIELD_working_time(T) field<&T::working_time>("working_time").alias("workingTime")
#define LX_BN_ORDER_FIELD_transact_time(T) field<&T::transact_time>("transact_time").alias("transactTime")
#define LX_BN_ORDER_FIELD_is_isolated(T) field<&T::is_isolated>("is_isolated").alias("isIsolated")
#define LX_BN_F(T, name) LX_BN_ORDER_FIELD_##name(T)

template <>
struct lx_core::serde::Describe<lx_exchanges::binance::spot::models::SpotOrderFields> {
  using T = lx_exchanges::binance::spot::models::SpotOrderFields;
  static constexpr std::string_view name = "SpotOrderFields";
  static constexpr auto fields = std::make_tuple(
      LX_BN_F(T, price), LX_BN_F(T, orig_quantity), LX_BN_F(T, executed_quantity),
      LX_BN_F(T, cummulative_quote_quantity), LX_BN_F(T, status), LX_BN_F(T, time_in_force), LX_BN_F(T, order_type),
      LX_BN_F(T, side));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::binance::spot::models::SpotOrderQueryFields> {
  using T = lx_exchanges::binance::spot::models::SpotOrderQueryFields;
  static constexpr std::string_view name = "SpotOrderQueryFields";
  static constexpr auto fields = std::make_tuple(
      field<&T::stop_price>("stop_price").alias("stopPrice"),
      field<&T::iceberg_quantity>("iceberg_quantity").alias("icebergQty"), field<&T::time>("time"),
      field<&T::update_time>("update_time").alias("updateTime"), field<&T::is_working>("is_working").alias("isWorking"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::binance::spot::models::CreateOrderResult> {
  using T = lx_exchanges::binance::spot::models::CreateOrderResult;
  static constexpr std::string_view name = "CreateOrderResult";
  static constexpr auto fields = std::tuple_cat(
      std::make_tuple(LX_BN_F(T, symbol), LX_BN_F(T, order_id), LX_BN_F(T, order_list_id), LX_BN_F(T, client_order_id),
                      LX_BN_F(T, transact_time)),
      Describe<lx_exchanges::binance::spot::models::SpotOrderFields>::fields,
      std::make_tuple(LX_BN_F(T, working_time), LX_BN_F(T, self_trade_prevention_mode)));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::binance::spot::models::GetOrderResult> {
  using T = lx_exchanges::binance::spot::models::GetOrderResult;
  static constexpr std::string_view name = "GetOrderResult";
  static constexpr auto fields = std::tuple_cat(
      std::make_tuple(LX_BN_F(T, symbol), LX_BN_F(T, order_id), LX_BN_F(T, order_list_id), LX_BN_F(T, client_order_id)),
      Describe<lx_exchanges::binance::spot::models::SpotOrderFields>::fields,
      std::make_tuple(LX_BN_F(T, working_time), LX_BN_F(T, self_trade_prevention_mode)),
      Describe<lx_exchanges::binance::spot::models::SpotOrderQueryFields>::fields,
      std::make_tuple(field<&T::orig_quote_order_quantity>("orig_quote_order_quantity").alias("origQuoteOrderQty")));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::binance::spot::models::CancelOrderResult> {
  using T = lx_exchanges::binance::spot::models::CancelOrderResult;
  static constexpr std::string_view name = "CancelOrderResult";
  static constexpr auto fields = std::tuple_cat(
      std::make_tuple(LX_BN_F(T, symbol), LX_BN_F(T, orig_client_order_id), LX_BN_F(T, order_id),
                      LX_BN_F(T, order_list_id), LX_BN_F(T, client_order_id)),
      Describe<lx_exchanges::binance::spot::models::SpotOrderFields>::fields,
      std::make_tuple(LX_BN_F(T, self_trade_prevention_mode)));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::binance::spot::models::NetworkList> {
  using T = lx_exchanges::binance::spot::models::NetworkList;
  using U = lx_exchanges::binance::spot::models::u128_digits;
  static constexpr std::string_view name = "NetworkList";
  static constexpr auto fields = std::make_tuple(
      field<&T::address_regex>("addressRegex"), field<&T::coin>("coin"), field<&T::deposit_desc>("depositDesc"),
      field<&T::deposit_enable>("depositEnable"), field<&T::is_default>("isDefault"),
      field<&T::memo_regex>("memoRegex"), field<&T::min_confirm>("minConfirm").read_with<U>(),
      field<&T::name>("name"), field<&T::network>("network"), field<&T::reset_address_status>("resetAddressStatus"),
      field<&T::special_tips>("specialTips"), field<&T::un_lock_confirm>("unLockConfirm").read_with<U>(),
      field<&T::withdraw_desc>("withdrawDesc"), field<&T::withdraw_enable>("withdrawEnable"),
      field<&T::withdraw_fee>("withdrawFee"), field<&T::withdraw_integer_multiple>("withdrawIntegerMultiple"),
      field<&T::withdraw_max>("withdrawMax"), field<&T::withdraw_min>("withdrawMin"),
      field<&T::same_address>("sameAddress"),
      field<&T::estimated_arrival_time>("estimatedArrivalTime").read_with<U>(), field<&T::busy>("busy"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::binance::spot::models::GetBalanceResult> {
  using T = lx_exchanges::binance::spot::models::GetBalanceResult;
  static constexpr auto dec = &lx_core::utils::deserializer::de_str<double>;
  static constexpr std::string_view name = "GetBalanceResult";
  static constexpr auto fields = std::make_tuple(
      field<&T::coin>("coin"), field<&T::deposit_all_enable>("deposit_all_enable").alias("depositAllEnable"),
      field<&T::free>("free").read_with<dec>(), field<&T::freeze>("freeze").read_with<dec>(),
      field<&T::ipoable>("ipoable").read_with<dec>(), field<&T::ipoing>("ipoing").read_with<dec>(),
      field<&T::is_legal_money>("is_legal_money").alias("isLegalMoney"), field<&T::locked>("locked").read_with<dec>(),
      field<&T::name>("name"), field<&T::network_list>("network_list").alias("networkList"));
};
