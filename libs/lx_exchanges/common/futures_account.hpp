#pragma once
// The account records of the futures markets that speak Binance's order
// vocabulary (the USD-margined interface shape and Binance COIN-M): the
// fields every asset, position and account record of theirs carries. A
// market's record derives from one of these and declares only its own
// fields, its table joining this one's with its own (as futures_order.hpp
// shows for the order records); each such record declares its own
// operator== so that two of them never compare by these fields alone. Every
// field reads under its snake_case name or the exchange's camelCase key, and
// is written under the snake_case name; the wallet and available balances
// read from a number or a numeric string and are written as strings.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "lx_core/describe/describe.hpp"
#include "lx_exchanges/common/futures_order.hpp"

namespace lx_exchanges::common {

// One asset of the account reply.
struct FuturesAssetFields {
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
  friend bool operator==(const FuturesAssetFields&, const FuturesAssetFields&) = default;
};

// One position of the account reply.
struct FuturesPositionFields {
  std::string symbol;
  std::string initial_margin;
  std::string maint_margin;
  std::string unrealized_profit;
  std::string position_initial_margin;
  std::string open_order_initial_margin;
  std::string leverage;
  bool isolated = false;
  std::string entry_price;
  std::string position_side;
  std::string position_amt;
  std::uint64_t update_time = 0;
  friend bool operator==(const FuturesPositionFields&, const FuturesPositionFields&) = default;
};

// The head of the account reply, before its totals and lists.
struct FuturesAccountFields {
  std::uint16_t fee_tier = 0;
  bool can_trade = false;
  bool can_deposit = false;
  bool can_withdraw = false;
  std::uint64_t update_time = 0;
  friend bool operator==(const FuturesAccountFields&, const FuturesAccountFields&) = default;
};

}  // namespace lx_exchanges::common

template <>
struct lx_core::serde::Describe<lx_exchanges::common::FuturesAssetFields> {
  using T = lx_exchanges::common::FuturesAssetFields;
  static constexpr std::string_view name = "FuturesAssetFields";
  static constexpr auto fields = std::make_tuple(
      LX_FO1(T, asset), LX_FO_NUM(T, wallet_balance, "walletBalance"), LX_FO(T, unrealized_profit, "unrealizedProfit"),
      LX_FO(T, margin_balance, "marginBalance"), LX_FO(T, maint_margin, "maintMargin"),
      LX_FO(T, initial_margin, "initialMargin"), LX_FO(T, position_initial_margin, "positionInitialMargin"),
      LX_FO(T, open_order_initial_margin, "openOrderInitialMargin"),
      LX_FO(T, cross_wallet_balance, "crossWalletBalance"), LX_FO(T, cross_un_pnl, "crossUnPnl"),
      LX_FO_NUM(T, available_balance, "availableBalance"), LX_FO(T, max_withdraw_amount, "maxWithdrawAmount"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::common::FuturesPositionFields> {
  using T = lx_exchanges::common::FuturesPositionFields;
  static constexpr std::string_view name = "FuturesPositionFields";
  static constexpr auto fields = std::make_tuple(
      LX_FO1(T, symbol), LX_FO(T, initial_margin, "initialMargin"), LX_FO(T, maint_margin, "maintMargin"),
      LX_FO(T, unrealized_profit, "unrealizedProfit"), LX_FO(T, position_initial_margin, "positionInitialMargin"),
      LX_FO(T, open_order_initial_margin, "openOrderInitialMargin"), LX_FO1(T, leverage), LX_FO1(T, isolated),
      LX_FO(T, entry_price, "entryPrice"), LX_FO(T, position_side, "positionSide"),
      LX_FO(T, position_amt, "positionAmt"), LX_FO(T, update_time, "updateTime"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::common::FuturesAccountFields> {
  using T = lx_exchanges::common::FuturesAccountFields;
  static constexpr std::string_view name = "FuturesAccountFields";
  static constexpr auto fields =
      std::make_tuple(LX_FO(T, fee_tier, "feeTier"), LX_FO(T, can_trade, "canTrade"),
                      LX_FO(T, can_deposit, "canDeposit"), LX_FO(T, can_withdraw, "canWithdraw"),
                      LX_FO(T, update_time, "updateTime"));
};
