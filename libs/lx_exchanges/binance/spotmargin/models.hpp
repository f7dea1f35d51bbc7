/*
 * Holds the margin order replies and the margin information as plain records, each paired with a
 * Describe specialization that lists its fields and how their values are read. The order records
 * inherit the spot market's shared fields and their descriptions splice in the base's own list, so
 * a change to the spot fields reaches these records too. The information records feed
 * get_spot_margin_info, which matches them across replies by asset name. A member added to a
 * record has to be added to its description as well, or the description will not cover it.
 */
#pragma once
// Binance spot-margin order records and the three replies of the margin
// information (asset list, account, next hourly interest rates). The exchange
// information and the balance records are those of the spot market.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lx_core/serde/skipping_list.hpp"
#include "lx_exchanges/binance/spot/models.hpp"

namespace lx_exchanges::binance::spotmargin::models {

using spot::models::OrderSide;
using spot::models::OrderType;
using spot::models::TimeInForce;

// The order records: the fields they share with the spot market's
// (SpotOrderFields, and a query's SpotOrderQueryFields) and their own.
using spot::models::SpotOrderFields;
using spot::models::SpotOrderQueryFields;

// The defaulted comparison covers the inherited SpotOrderFields as well as the members here, so
// two results that differ only in a shared field are unequal.
struct CreateOrderResult : SpotOrderFields {
  std::string symbol;
  std::uint64_t order_id = 0;
  std::string client_order_id;
  std::uint64_t transact_time = 0;
  bool is_isolated = false;
  std::string self_trade_prevention_mode;
  friend bool operator==(const CreateOrderResult&, const CreateOrderResult&) = default;
};

// Carries two client order ids: the cancelled order's own is orig_client_order_id, so matching a
// cancel to its order by client_order_id would use the wrong one.
struct CancelOrderResult : SpotOrderFields {
  std::string symbol;
  std::string orig_client_order_id;
  std::uint64_t order_id = 0;  // a JSON integer or its digits as a string
  bool is_isolated = false;
  std::string client_order_id;
  friend bool operator==(const CancelOrderResult&, const CancelOrderResult&) = default;
};

// With two bases, a field name present in both would be ambiguous on this record, so the shared
// fields and the query fields have to stay disjoint.
struct GetOrderResult : SpotOrderFields, SpotOrderQueryFields {
  std::string symbol;
  std::uint64_t order_id = 0;
  std::string client_order_id;
  bool is_isolated = false;
  std::string self_trade_prevention_mode;
  friend bool operator==(const GetOrderResult&, const GetOrderResult&) = default;
};

struct MarginAssetInfo {
  std::string asset_full_name;
  std::string asset_name;
  bool is_borrowable = false;
  bool is_mortgageable = false;
  // Becomes min_borrow_amount of the unified entry; the record has no upper limit to go with it.
  double user_min_borrow = 0;
  double user_min_repay = 0;
};

// The unified margin entry takes borrowed and net_asset from here; free, interest and locked are
// read but not used by get_spot_margin_info.
struct UserAsset {
  std::string asset;
  double borrowed = 0, free = 0, interest = 0, locked = 0, net_asset = 0;
};

struct MarginAccountInfo {
  bool borrow_enabled = false;
  double margin_level = 0, total_asset_of_btc = 0, total_liability_of_btc = 0, total_net_asset_of_btc = 0;
  bool trade_enabled = false, transfer_enabled = false;
  // Searched from the front by asset name, the first match winning.
  lx_core::serde::SkippingList<UserAsset> user_assets;
};

struct HourlyInterestRate {
  std::string asset;
  double next_hourly_interest_rate = 0;
};

}  // namespace lx_exchanges::binance::spotmargin::models

template <>
struct lx_core::serde::Describe<lx_exchanges::binance::spotmargin::models::CreateOrderResult> {
  using T = lx_exchanges::binance::spotmargin::models::CreateOrderResult;
  static constexpr std::string_view name = "CreateOrderResult";
  // The base's field list can be spliced in unchanged because a pointer to a base member also
  // applies to an object of the derived type.
  static constexpr auto fields = std::tuple_cat(
      std::make_tuple(LX_BN_F(T, symbol), LX_BN_F(T, order_id), LX_BN_F(T, client_order_id), LX_BN_F(T, transact_time)),
      Describe<lx_exchanges::binance::spot::models::SpotOrderFields>::fields,
      std::make_tuple(LX_BN_F(T, is_isolated), LX_BN_F(T, self_trade_prevention_mode)));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::binance::spotmargin::models::CancelOrderResult> {
  using T = lx_exchanges::binance::spotmargin::models::CancelOrderResult;
  static constexpr std::string_view name = "CancelOrderResult";
  // order_id is spelled out here, unlike in the other order records, because it needs its own
  // reader and writer: both 42 and "42" give the id 42.
  static constexpr auto fields = std::tuple_cat(
      std::make_tuple(LX_BN_F(T, symbol), LX_BN_F(T, orig_client_order_id),
                      field<&T::order_id>("order_id")
                          .alias("orderId")
                          .read_with<lx_core::utils::deserializer::string_or_u64>()
                          .write_with<binance_detail::DecText>(),
                      LX_BN_F(T, is_isolated), LX_BN_F(T, client_order_id)),
      Describe<lx_exchanges::binance::spot::models::SpotOrderFields>::fields);
};

template <>
struct lx_core::serde::Describe<lx_exchanges::binance::spotmargin::models::GetOrderResult> {
  using T = lx_exchanges::binance::spotmargin::models::GetOrderResult;
  static constexpr std::string_view name = "GetOrderResult";
  // The query fields are a separate list from the shared ones, so both bases must be spliced in;
  // leaving one out would drop its fields from the description.
  static constexpr auto fields = std::tuple_cat(
      std::make_tuple(LX_BN_F(T, symbol), LX_BN_F(T, order_id), LX_BN_F(T, client_order_id)),
      Describe<lx_exchanges::binance::spot::models::SpotOrderFields>::fields,
      std::make_tuple(LX_BN_F(T, is_isolated), LX_BN_F(T, self_trade_prevention_mode)),
      Describe<lx_exchanges::binance::spot::models::SpotOrderQueryFields>::fields);
};

template <>
struct lx_core::serde::Describe<lx_exchanges::binance::spotmargin::models::MarginAssetInfo> {
  using T = lx_exchanges::binance::spotmargin::models::MarginAssetInfo;
  // Has to be a constant expression, as read_with takes it as a template argument. It turns a
  // number sent as a JSON string into a double, "0.5" giving 0.5; the booleans name no reader and
  // go by their type.
  static constexpr auto dec = &lx_core::utils::deserializer::de_str<double>;
  static constexpr std::string_view name = "MarginAssetInfo";
  static constexpr auto fields = std::make_tuple(
      field<&T::asset_full_name>("assetFullName"), field<&T::asset_name>("assetName"),
      field<&T::is_borrowable>("isBorrowable"), field<&T::is_mortgageable>("isMortgageable"),
      field<&T::user_min_borrow>("userMinBorrow").read_with<dec>(),
      field<&T::user_min_repay>("userMinRepay").read_with<dec>());
};

template <>
struct lx_core::serde::Describe<lx_exchanges::binance::spotmargin::models::UserAsset> {
  using T = lx_exchanges::binance::spotmargin::models::UserAsset;
  static constexpr auto dec = &lx_core::utils::deserializer::de_str<double>;
  static constexpr std::string_view name = "UserAsset";
  // The amounts arrive as text and each needs the converter; asset is text already and is taken as
  // it is.
  static constexpr auto fields =
      std::make_tuple(field<&T::asset>("asset"), field<&T::borrowed>("borrowed").read_with<dec>(),
                      field<&T::free>("free").read_with<dec>(), field<&T::interest>("interest").read_with<dec>(),
                      field<&T::locked>("locked").read_with<dec>(), field<&T::net_asset>("netAsset").read_with<dec>());
};

// Stands after the UserAsset specialization because user_assets holds that type, and an explicit
// specialization must be declared before the first use that would instantiate it.
template <>
struct lx_core::serde::Describe<lx_exchanges::binance::spotmargin::models::MarginAccountInfo> {
  using T = lx_exchanges::binance::spotmargin::models::MarginAccountInfo;
  static constexpr auto dec = &lx_core::utils::deserializer::de_str<double>;
  static constexpr std::string_view name = "MarginAccountInfo";
  // The keys are given directly in the exchange's spelling, with no alias as order_id has, so they
  // must follow the reply and not the member names.
  static constexpr auto fields = std::make_tuple(
      field<&T::borrow_enabled>("borrowEnabled"), field<&T::margin_level>("marginLevel").read_with<dec>(),
      field<&T::total_asset_of_btc>("totalAssetOfBtc").read_with<dec>(),
      field<&T::total_liability_of_btc>("totalLiabilityOfBtc").read_with<dec>(),
      field<&T::total_net_asset_of_btc>("totalNetAssetOfBtc").read_with<dec>(),
      field<&T::trade_enabled>("tradeEnabled"), field<&T::transfer_enabled>("transferEnabled"),
      field<&T::user_assets>("userAssets"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::binance::spotmargin::models::HourlyInterestRate> {
  using T = lx_exchanges::binance::spotmargin::models::HourlyInterestRate;
  static constexpr auto dec = &lx_core::utils::deserializer::de_str<double>;
  static constexpr std::string_view name = "HourlyInterestRate";
  // asset must keep the same spelling as in the asset list, since the rate is joined to its entry
  // by exact comparison.
  static constexpr auto fields = std::make_tuple(
      field<&T::asset>("asset"), field<&T::next_hourly_interest_rate>("nextHourlyInterestRate").read_with<dec>());
};
