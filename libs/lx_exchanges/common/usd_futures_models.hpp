/*
 * Declares six record types and, for each, the table that ties its members to JSON keys. A record
 * inherits the fields shared with other futures interfaces and adds its own; its Describe
 * specialization joins the two field lists, base first. A member added to a struct therefore also
 * needs an entry in its table: the defaulted equality picks it up by itself, the table does not.
 * GetBalanceResult contains the asset and position records.
 */
#pragma once
// The order and account records of the USD-margined futures interface shape
// (/fapi/v1/order, /fapi/v1/openOrders, /fapi/v2/account) that Binance USD-M,
// Binance options (the account) and the MEXC and Bitmart futures markets
// answer with, declared once for every exchange that shares it: each is the
// fields of its kind that Binance COIN-M shares too (futures_order.hpp,
// futures_account.hpp) and the USD-margined ones. Every field reads under its
// snake_case name or the exchange's camelCase key; order and cancel results
// are written (as the `orig` of unified order responses) under the snake_case
// names, price and quantity as decimal strings.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lx_core/domain/exchanges/entities/order.hpp"
#include "lx_core/domain/exchanges/entities/order_serde.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_exchanges/common/futures_account.hpp"
#include "lx_exchanges/common/futures_order.hpp"

namespace lx_exchanges::common::usd_futures {

// The defaulted comparison includes the base, so two results are equal only when the shared order
// fields match as well. Amounts stay text, which keeps the exchange's digits free of binary
// rounding.
struct CreateOrderResult : FuturesOrderFields {
  std::string cum_qty;
  std::string cum_quote;
  std::string avg_price;
  std::string status;
  friend bool operator==(const CreateOrderResult&, const CreateOrderResult&) = default;
};

struct CancelOrderResult : FuturesOrderFields {
  std::string cum_qty;
  std::string cum_quote;
  std::string status;
  friend bool operator==(const CancelOrderResult&, const CancelOrderResult&) = default;
};

// Carries time but no cum_qty, while the cancel result has cum_qty but no avg_price, so code
// generic over the order results can't count on the same members in each.
struct GetOrderResult : FuturesOrderFields {
  std::string avg_price;
  std::string cum_quote;
  std::string status;
  std::uint64_t time = 0;
  friend bool operator==(const GetOrderResult&, const GetOrderResult&) = default;
};

struct AssetData : FuturesAssetFields {
  bool margin_available = false;
  std::uint64_t update_time = 0;
  friend bool operator==(const AssetData&, const AssetData&) = default;
};

// The amounts start as empty text, which is not the same as "0", and equality compares characters,
// so "1.0" and "1.00" differ.
struct PositionData : FuturesPositionFields {
  std::string max_notional;
  std::string bid_notional;
  std::string ask_notional;
  friend bool operator==(const PositionData&, const PositionData&) = default;
};

struct GetBalanceResult : FuturesAccountFields {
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
  std::vector<AssetData> assets;
  // An absent list and an empty one are different values here and compare unequal, so test the
  // optional before going through it. The assets list makes no such distinction.
  std::optional<std::vector<PositionData>> positions;
  friend bool operator==(const GetBalanceResult&, const GetBalanceResult&) = default;
};

}  // namespace lx_exchanges::common::usd_futures

// Stands at global scope, after the records' namespace is closed, because a specialization has to
// be declared in a namespace that encloses the template. Inside it, Describe can name the template
// without qualification, which is how the base's list is reached.
template <>
struct lx_core::serde::Describe<lx_exchanges::common::usd_futures::CreateOrderResult> {
  using T = lx_exchanges::common::usd_futures::CreateOrderResult;
  static constexpr std::string_view name = "CreateOrderResult";
  // The joined tuple is flat and built at compile time, so shared and own fields appear as one
  // list.
  static constexpr auto fields = std::tuple_cat(
      Describe<lx_exchanges::common::FuturesOrderFields>::fields,
      std::make_tuple(LX_FO(T, cum_qty, "cumQty"), LX_FO(T, cum_quote, "cumQuote"), LX_FO(T, avg_price, "avgPrice"),
                      LX_FO1(T, status)));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::common::usd_futures::CancelOrderResult> {
  using T = lx_exchanges::common::usd_futures::CancelOrderResult;
  static constexpr std::string_view name = "CancelOrderResult";
  static constexpr auto fields =
      std::tuple_cat(Describe<lx_exchanges::common::FuturesOrderFields>::fields,
                     std::make_tuple(LX_FO(T, cum_qty, "cumQty"), LX_FO(T, cum_quote, "cumQuote"), LX_FO1(T, status)));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::common::usd_futures::GetOrderResult> {
  using T = lx_exchanges::common::usd_futures::GetOrderResult;
  static constexpr std::string_view name = "GetOrderResult";
  // LX_FO1 is given no second key where the snake_case and camelCase spellings are the same, as
  // for status and time.
  static constexpr auto fields = std::tuple_cat(
      Describe<lx_exchanges::common::FuturesOrderFields>::fields,
      std::make_tuple(LX_FO(T, avg_price, "avgPrice"), LX_FO(T, cum_quote, "cumQuote"), LX_FO1(T, status),
                      LX_FO1(T, time)));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::common::usd_futures::AssetData> {
  using T = lx_exchanges::common::usd_futures::AssetData;
  static constexpr std::string_view name = "AssetData";
  static constexpr auto fields =
      std::tuple_cat(Describe<lx_exchanges::common::FuturesAssetFields>::fields,
                     std::make_tuple(LX_FO(T, margin_available, "marginAvailable"), LX_FO(T, update_time, "updateTime")));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::common::usd_futures::PositionData> {
  using T = lx_exchanges::common::usd_futures::PositionData;
  static constexpr std::string_view name = "PositionData";
  static constexpr auto fields = std::tuple_cat(
      Describe<lx_exchanges::common::FuturesPositionFields>::fields,
      std::make_tuple(LX_FO(T, max_notional, "maxNotional"), LX_FO(T, bid_notional, "bidNotional"),
                      LX_FO(T, ask_notional, "askNotional")));
};

// The asset and position tables stand above this one, as a specialization has to be declared
// before the first use that would instantiate the template for that type.
template <>
struct lx_core::serde::Describe<lx_exchanges::common::usd_futures::GetBalanceResult> {
  using T = lx_exchanges::common::usd_futures::GetBalanceResult;
  static constexpr std::string_view name = "GetBalanceResult";
  // Each camelCase key is written out by hand and not derived from the member's name, so a
  // misspelt one compiles all the same.
  static constexpr auto fields = std::tuple_cat(
      Describe<lx_exchanges::common::FuturesAccountFields>::fields,
      std::make_tuple(LX_FO(T, multi_assets_margin, "multiAssetsMargin"),
                      LX_FO(T, total_initial_margin, "totalInitialMargin"),
                      LX_FO(T, total_maint_margin, "totalMaintMargin"),
                      LX_FO(T, total_wallet_balance, "totalWalletBalance"),
                      LX_FO(T, total_unrealized_profit, "totalUnrealizedProfit"),
                      LX_FO(T, total_margin_balance, "totalMarginBalance"),
                      LX_FO(T, total_position_initial_margin, "totalPositionInitialMargin"),
                      LX_FO(T, total_open_order_initial_margin, "totalOpenOrderInitialMargin"),
                      LX_FO(T, total_cross_wallet_balance, "totalCrossWalletBalance"),
                      LX_FO(T, total_cross_un_pnl, "totalCrossUnPnl"), LX_FO(T, available_balance, "availableBalance"),
                      LX_FO(T, max_withdraw_amount, "maxWithdrawAmount"), LX_FO1(T, assets), LX_FO1(T, positions)));
};
