#pragma once
// The order and account records of the USD-margined futures interface shape
// (/fapi/v1/order, /fapi/v1/openOrders, /fapi/v2/account) that the MEXC
// futures markets answer with, declared once for every exchange that shares
// it. Every field reads under its snake_case name or the exchange's camelCase
// key; order and cancel results are written (as the `orig` of unified order
// responses) under the snake_case names, price and quantity as decimal
// strings.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lx_core/domain/exchanges/entities/order.hpp"
#include "lx_core/domain/exchanges/entities/order_serde.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_core/serde/deserializer.hpp"
#include "lx_exchanges/common/futures_order.hpp"
#include "lx_exchanges/common/serialize_as_string.hpp"

namespace lx_exchanges::common::usd_futures {

using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::TimeInForce;

struct CreateOrderResult {
  std::string client_order_id;
  std::string cum_qty;
  std::string cum_quote;
  std::string executed_qty;
  std::uint64_t order_id = 0;
  std::string avg_price;
  double orig_qty = 0;
  double price = 0;
  bool reduce_only = false;
  OrderSide side{};
  std::string position_side;
  std::string status;
  std::string stop_price;
  bool close_position = false;
  std::string symbol;
  TimeInForce time_in_force{};
  OrderType order_type{};
  std::string orig_type;
  std::uint64_t update_time = 0;
  std::string working_type;
  bool price_protect = false;
  friend bool operator==(const CreateOrderResult&, const CreateOrderResult&) = default;
};

struct CancelOrderResult {
  std::string client_order_id;
  std::string cum_qty;
  std::string cum_quote;
  std::string executed_qty;
  std::uint64_t order_id = 0;
  double orig_qty = 0;
  std::string orig_type;
  double price = 0;
  bool reduce_only = false;
  OrderSide side{};
  std::string position_side;
  std::string status;
  std::string stop_price;
  bool close_position = false;
  std::string symbol;
  TimeInForce time_in_force{};
  OrderType order_type{};
  std::uint64_t update_time = 0;
  std::string working_type;
  bool price_protect = false;
  friend bool operator==(const CancelOrderResult&, const CancelOrderResult&) = default;
};

struct GetOrderResult {
  std::string avg_price;
  std::string client_order_id;
  std::string cum_quote;
  std::string executed_qty;
  std::uint64_t order_id = 0;
  double orig_qty = 0;
  std::string orig_type;
  double price = 0;
  bool reduce_only = false;
  OrderSide side{};
  std::string position_side;
  std::string status;
  std::string stop_price;
  bool close_position = false;
  std::string symbol;
  std::uint64_t time = 0;
  TimeInForce time_in_force{};
  OrderType order_type{};
  std::uint64_t update_time = 0;
  std::string working_type;
  bool price_protect = false;
  friend bool operator==(const GetOrderResult&, const GetOrderResult&) = default;
};

struct AssetData {
  std::string asset;
  double wallet_balance = 0;
  std::string unrealized_profit;
  std::string margin_balance;
  std::string maint_margin;
  std::string initial_margin;
  std::string position_initial_margin;
  std::string open_order_initial_margin;
  std::string cross_wallet_balance;
  std::string cross_un_pnl;
  double available_balance = 0;
  std::string max_withdraw_amount;
  bool margin_available = false;
  std::uint64_t update_time = 0;
};

struct PositionData {
  std::string symbol;
  std::string initial_margin;
  std::string maint_margin;
  std::string unrealized_profit;
  std::string position_initial_margin;
  std::string open_order_initial_margin;
  std::string leverage;
  bool isolated = false;
  std::string entry_price;
  std::string max_notional;
  std::string bid_notional;
  std::string ask_notional;
  std::string position_side;
  std::string position_amt;
  std::uint64_t update_time = 0;
};

// The account reply of the USD-margined family over its asset and position
// records (Binance options send the same keys over records of their own).
template <class Asset, class Position>
struct BasicBalanceResult {
  std::uint16_t fee_tier = 0;
  bool can_trade = false;
  bool can_deposit = false;
  bool can_withdraw = false;
  std::uint64_t update_time = 0;
  bool multi_assets_margin = false;
  std::string total_initial_margin;
  std::string total_maint_margin;
  std::string total_wallet_balance;
  std::string total_unrealized_profit;
  std::string total_margin_balance;
  std::string total_position_initial_margin;
  std::string total_open_order_initial_margin;
  std::string total_cross_wallet_balance;
  std::string total_cross_un_pnl;
  std::string available_balance;
  std::string max_withdraw_amount;
  std::vector<Asset> assets;
  std::optional<std::vector<Position>> positions;
  friend bool operator==(const BasicBalanceResult&, const BasicBalanceResult&) = default;
};

using GetBalanceResult = BasicBalanceResult<AssetData, PositionData>;

}  // namespace lx_exchanges::common::usd_futures

namespace lx_core::serde::usd_futures_detail {
using Dec = lx_core::utils::deserializer::string_or_float;
using DecText = lx_exchanges::common::serialize_as_string;
}  // namespace lx_core::serde::usd_futures_detail

// A field under its snake_case name with the exchange's camelCase key.
#define LX_UF(T, name, key) field<&T::name>(#name).alias(key)
#define LX_UF_DEC(T, name, key) \
  field<&T::name>(#name).alias(key).read_with<usd_futures_detail::Dec>().write_with<usd_futures_detail::DecText>()

template <>
struct lx_core::serde::Describe<lx_exchanges::common::usd_futures::CreateOrderResult> {
  using T = lx_exchanges::common::usd_futures::CreateOrderResult;
  static constexpr std::string_view name = "CreateOrderResult";
  static constexpr auto fields = std::make_tuple(
      LX_UF(T, client_order_id, "clientOrderId"), LX_UF(T, cum_qty, "cumQty"), LX_UF(T, cum_quote, "cumQuote"),
      LX_UF(T, executed_qty, "executedQty"), LX_UF(T, order_id, "orderId"), LX_UF(T, avg_price, "avgPrice"),
      LX_UF_DEC(T, orig_qty, "origQty"), field<&T::price>("price").read_with<usd_futures_detail::Dec>().write_with<usd_futures_detail::DecText>(),
      LX_UF(T, reduce_only, "reduceOnly"), field<&T::side>("side"), LX_UF(T, position_side, "positionSide"),
      field<&T::status>("status"), LX_UF(T, stop_price, "stopPrice"), LX_UF(T, close_position, "closePosition"),
      field<&T::symbol>("symbol"), LX_UF(T, time_in_force, "timeInForce"), LX_UF(T, order_type, "type").read_with<futures_order_detail::Type>(),
      LX_UF(T, orig_type, "origType"), LX_UF(T, update_time, "updateTime"), LX_UF(T, working_type, "workingType"),
      LX_UF(T, price_protect, "priceProtect"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::common::usd_futures::CancelOrderResult> {
  using T = lx_exchanges::common::usd_futures::CancelOrderResult;
  static constexpr std::string_view name = "CancelOrderResult";
  static constexpr auto fields = std::make_tuple(
      LX_UF(T, client_order_id, "clientOrderId"), LX_UF(T, cum_qty, "cumQty"), LX_UF(T, cum_quote, "cumQuote"),
      LX_UF(T, executed_qty, "executedQty"), LX_UF(T, order_id, "orderId"), LX_UF_DEC(T, orig_qty, "origQty"),
      LX_UF(T, orig_type, "origType"),
      field<&T::price>("price").read_with<usd_futures_detail::Dec>().write_with<usd_futures_detail::DecText>(),
      LX_UF(T, reduce_only, "reduceOnly"), field<&T::side>("side"), LX_UF(T, position_side, "positionSide"),
      field<&T::status>("status"), LX_UF(T, stop_price, "stopPrice"), LX_UF(T, close_position, "closePosition"),
      field<&T::symbol>("symbol"), LX_UF(T, time_in_force, "timeInForce"), LX_UF(T, order_type, "type").read_with<futures_order_detail::Type>(),
      LX_UF(T, update_time, "updateTime"), LX_UF(T, working_type, "workingType"),
      LX_UF(T, price_protect, "priceProtect"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::common::usd_futures::GetOrderResult> {
  using T = lx_exchanges::common::usd_futures::GetOrderResult;
  static constexpr std::string_view name = "GetOrderResult";
  static constexpr auto fields = std::make_tuple(
      LX_UF(T, avg_price, "avgPrice"), LX_UF(T, client_order_id, "clientOrderId"), LX_UF(T, cum_quote, "cumQuote"),
      LX_UF(T, executed_qty, "executedQty"), LX_UF(T, order_id, "orderId"), LX_UF_DEC(T, orig_qty, "origQty"),
      LX_UF(T, orig_type, "origType"),
      field<&T::price>("price").read_with<usd_futures_detail::Dec>().write_with<usd_futures_detail::DecText>(),
      LX_UF(T, reduce_only, "reduceOnly"), field<&T::side>("side"), LX_UF(T, position_side, "positionSide"),
      field<&T::status>("status"), LX_UF(T, stop_price, "stopPrice"), LX_UF(T, close_position, "closePosition"),
      field<&T::symbol>("symbol"), field<&T::time>("time"), LX_UF(T, time_in_force, "timeInForce"),
      LX_UF(T, order_type, "type").read_with<futures_order_detail::Type>(), LX_UF(T, update_time, "updateTime"), LX_UF(T, working_type, "workingType"),
      LX_UF(T, price_protect, "priceProtect"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::common::usd_futures::AssetData> {
  using T = lx_exchanges::common::usd_futures::AssetData;
  static constexpr std::string_view name = "AssetData";
  static constexpr auto fields = std::make_tuple(
      field<&T::asset>("asset"), LX_UF_DEC(T, wallet_balance, "walletBalance"),
      LX_UF(T, unrealized_profit, "unrealizedProfit"), LX_UF(T, margin_balance, "marginBalance"),
      LX_UF(T, maint_margin, "maintMargin"), LX_UF(T, initial_margin, "initialMargin"),
      LX_UF(T, position_initial_margin, "positionInitialMargin"),
      LX_UF(T, open_order_initial_margin, "openOrderInitialMargin"),
      LX_UF(T, cross_wallet_balance, "crossWalletBalance"), LX_UF(T, cross_un_pnl, "crossUnPnl"),
      LX_UF_DEC(T, available_balance, "availableBalance"), LX_UF(T, max_withdraw_amount, "maxWithdrawAmount"),
      LX_UF(T, margin_available, "marginAvailable"), LX_UF(T, update_time, "updateTime"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::common::usd_futures::PositionData> {
  using T = lx_exchanges::common::usd_futures::PositionData;
  static constexpr std::string_view name = "PositionData";
  static constexpr auto fields = std::make_tuple(
      field<&T::symbol>("symbol"), LX_UF(T, initial_margin, "initialMargin"), LX_UF(T, maint_margin, "maintMargin"),
      LX_UF(T, unrealized_profit, "unrealizedProfit"), LX_UF(T, position_initial_margin, "positionInitialMargin"),
      LX_UF(T, open_order_initial_margin, "openOrderInitialMargin"), field<&T::leverage>("leverage"),
      field<&T::isolated>("isolated"), LX_UF(T, entry_price, "entryPrice"), LX_UF(T, max_notional, "maxNotional"),
      LX_UF(T, bid_notional, "bidNotional"), LX_UF(T, ask_notional, "askNotional"),
      LX_UF(T, position_side, "positionSide"), LX_UF(T, position_amt, "positionAmt"),
      LX_UF(T, update_time, "updateTime"));
};

template <class Asset, class Position>
struct lx_core::serde::Describe<lx_exchanges::common::usd_futures::BasicBalanceResult<Asset, Position>> {
  using T = lx_exchanges::common::usd_futures::BasicBalanceResult<Asset, Position>;
  static constexpr std::string_view name = "GetBalanceResult";
  static constexpr auto fields = std::make_tuple(
      LX_UF(T, fee_tier, "feeTier"), LX_UF(T, can_trade, "canTrade"), LX_UF(T, can_deposit, "canDeposit"),
      LX_UF(T, can_withdraw, "canWithdraw"), LX_UF(T, update_time, "updateTime"),
      LX_UF(T, multi_assets_margin, "multiAssetsMargin"), LX_UF(T, total_initial_margin, "totalInitialMargin"),
      LX_UF(T, total_maint_margin, "totalMaintMargin"), LX_UF(T, total_wallet_balance, "totalWalletBalance"),
      LX_UF(T, total_unrealized_profit, "totalUnrealizedProfit"),
      LX_UF(T, total_margin_balance, "totalMarginBalance"),
      LX_UF(T, total_position_initial_margin, "totalPositionInitialMargin"),
      LX_UF(T, total_open_order_initial_margin, "totalOpenOrderInitialMargin"),
      LX_UF(T, total_cross_wallet_balance, "totalCrossWalletBalance"),
      LX_UF(T, total_cross_un_pnl, "totalCrossUnPnl"), LX_UF(T, available_balance, "availableBalance"),
      LX_UF(T, max_withdraw_amount, "maxWithdrawAmount"), field<&T::assets>("assets"),
      field<&T::positions>("positions"));
};

#undef LX_UF
#undef LX_UF_DEC
