#pragma once
// The OKX v5 records of the contract markets (swaps, options) that differ
// from the spot ones: order records with optional prices and a status,
// amendment acknowledgements, positions, funding rates and mark prices. The
// envelope, instruments, placement and cancellation acknowledgements, balance
// and book are the spot records (models.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "lx_core/domain/exchanges/entities/currency_pair.hpp"
#include "lx_core/domain/exchanges/entities/order.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_core/serde/deserializer.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/okx/models.hpp"

namespace lx_exchanges::okx::models {

using lx_core::domain::exchanges::entities::OrderStatus;

// One order of GET /api/v5/trade/orders-pending and /api/v5/trade/order.
struct ContractOrderResult {
  std::string instrument_type;
  std::string instrument_id;
  std::string target_currency;
  std::string currency;
  std::string order_id;
  std::string order_link_id;
  std::string tag;
  std::optional<double> price;
  std::optional<double> size;
  std::string pnl;
  std::string order_type;
  OrderSide side = OrderSide::Buy;
  std::string position_side;
  std::string trade_mode;
  std::string accumulated_filled_size;
  std::optional<double> filled_price;
  std::string trade_id;
  std::string filled_size;
  std::string filled_time;
  std::string average_price;
  OrderStatus state = OrderStatus::Created;
  std::string lever;
  std::string tp_trigger_price;
  std::string tp_trigger_price_type;
  std::string tp_order_price;
  std::string sl_trigger_price;
  std::string sl_trigger_price_type;
  std::string sl_order_price;
  std::string fee_currency;
  std::string fee;
  std::string rebate_currency;
  std::string source;
  std::string rebate;
  std::string category;
  bool reduce_only = false;
  std::string cancel_source;
  std::string cancel_source_reason;
  std::string quick_margin_type;
  std::string update_time;
  std::string create_time;

  friend bool operator==(const ContractOrderResult&, const ContractOrderResult&) = default;
};

// The acknowledgement of one amended order (single or batch entry).
struct ReplaceOrderResult {
  std::string order_id;
  std::string order_link_id;
  std::string request_id;
  std::string s_code;
  std::string s_msg;

  friend bool operator==(const ReplaceOrderResult&, const ReplaceOrderResult&) = default;
};
struct ReplaceBatchOrderResult : ReplaceOrderResult {};

// One position of GET /api/v5/account/positions (the members used).
struct Position {
  std::optional<double> pos;
  std::string inst_id;
  std::string inst_type;
  std::optional<double> usd_px;
  std::optional<double> avg_px;
  std::string pos_side;
  std::string mgn_mode;
  std::optional<double> notional_usd;
  std::optional<double> upl;
  std::optional<double> liq_px;
  std::optional<double> imr;
  std::optional<double> lever;
  std::int64_t u_time = 0;

  friend bool operator==(const Position&, const Position&) = default;
};

// One entry of GET /api/v5/public/funding-rate.
struct FundingRateData {
  std::string inst_type;
  std::string inst_id;
  double funding_rate = 0.0;
  std::uint64_t funding_time = 0;
  double next_funding_rate = 0.0;
  std::uint64_t next_funding_time = 0;

  friend bool operator==(const FundingRateData&, const FundingRateData&) = default;
};

// One entry of GET /api/v5/public/mark-price.
struct MarkPriceData {
  std::string inst_type;
  std::string inst_id;
  double mark_price = 0.0;
  std::uint64_t timestamp = 0;

  friend bool operator==(const MarkPriceData&, const MarkPriceData&) = default;
};

// The "ctType" of the swaps of each swap market. OKX lists both kinds under
// instType SWAP; each market keeps its own.
inline constexpr std::string_view kLinearSwaps = "linear";
inline constexpr std::string_view kInverseSwaps = "inverse";

// The pair of a swap id: BTC-USDT-SWAP is BTC/USDT, BTC-USD-SWAP is BTC/USD;
// none for an id of another form.
std::optional<lx_core::domain::exchanges::entities::CurrencyPair> swap_pair(std::string_view inst_id);

// Whether a record of the SWAP list is a swap of the kind `contract_type`.
inline bool is_swap_of(const SymbolInfoResult& s, std::string_view contract_type) {
  return s.contract_type == contract_type;
}

// Linear swaps (the records of "ctType" linear), instrument id -> unified
// information: the pair from the id, quantities count the base (contracts ×
// ctVal × ctMult, OKX's ctMult of linear swaps being 1), the quantity
// precision is that of one lot (lotSz × ctVal × ctMult), the smallest and
// largest quantities those of minSz and maxMktSz, the quanto multiplier is
// ctVal × ctMult. An id of another form is skipped with a warning.
lx_core::Res<SymbolInfoMap> linear_into_unified(const SymbolInfoResponse& reply);

// Inverse swaps (the records of "ctType" inverse): the pair from the id (BTC/USD),
// quantities count the contract-value currency (contracts × ctVal), the
// quantity precision is that of one lot (lotSz × ctVal), the quanto
// multiplier is ctVal.
lx_core::Res<SymbolInfoMap> inverse_into_unified(const SymbolInfoResponse& reply);

}  // namespace lx_exchanges::okx::models

template <>
struct lx_core::serde::Describe<lx_exchanges::okx::models::ContractOrderResult> {
  using T = lx_exchanges::okx::models::ContractOrderResult;
  using FOpt = lx_exchanges::okx::models::detail::FOpt;
  static constexpr std::string_view name = "GetOrderResult";
  static constexpr auto fields = std::make_tuple(
      field<&T::instrument_type>("instrument_type").alias("instType"),
      field<&T::instrument_id>("instrument_id").alias("instId"),
      field<&T::target_currency>("target_currency").alias("tgtCcy"), field<&T::currency>("currency").alias("ccy"),
      field<&T::order_id>("order_id").alias("ordId"), field<&T::order_link_id>("order_link_id").alias("clOrdId"),
      field<&T::tag>("tag"), field<&T::price>("price").alias("px").read_with<FOpt>().default_(),
      field<&T::size>("size").alias("sz").read_with<FOpt>().default_(), field<&T::pnl>("pnl"),
      field<&T::order_type>("order_type").alias("ordType"), field<&T::side>("side"),
      field<&T::position_side>("position_side").alias("posSide"),
      field<&T::trade_mode>("trade_mode").alias("tdMode"),
      field<&T::accumulated_filled_size>("accumulated_filled_size").alias("accFillSz"),
      field<&T::filled_price>("filled_price").alias("fillPx").read_with<FOpt>().default_(),
      // Before a fill OKX writes "" in these, or may leave them out.
      field<&T::trade_id>("trade_id").alias("tradeId").default_(),
      field<&T::filled_size>("filled_size").alias("fillSz").default_(),
      field<&T::filled_time>("filled_time").alias("fillTime").default_(),
      field<&T::average_price>("average_price").alias("avgPx").default_(), field<&T::state>("state"),
      field<&T::lever>("lever"),
      field<&T::tp_trigger_price>("tp_trigger_price").alias("tpTriggerPx"),
      field<&T::tp_trigger_price_type>("tp_trigger_price_type").alias("tpTriggerPxType"),
      field<&T::tp_order_price>("tp_order_price").alias("tpOrdPx"),
      field<&T::sl_trigger_price>("sl_trigger_price").alias("slTriggerPx"),
      field<&T::sl_trigger_price_type>("sl_trigger_price_type").alias("slTriggerPxType"),
      field<&T::sl_order_price>("sl_order_price").alias("slOrdPx"),
      field<&T::fee_currency>("fee_currency").alias("feeCcy"), field<&T::fee>("fee"),
      field<&T::rebate_currency>("rebate_currency").alias("rebateCcy"), field<&T::source>("source"),
      field<&T::rebate>("rebate"), field<&T::category>("category"),
      field<&T::reduce_only>("reduce_only")
          .alias("reduceOnly")
          .read_with<lx_core::utils::deserializer::string_or_bool>(),
      field<&T::cancel_source>("cancel_source").alias("cancelSource"),
      field<&T::cancel_source_reason>("cancel_source_reason").alias("cancelSourceReason"),
      field<&T::quick_margin_type>("quick_margin_type").alias("quickMgnType"),
      field<&T::update_time>("update_time").alias("uTime"), field<&T::create_time>("create_time").alias("cTime"));
};

namespace lx_exchanges::okx::models::detail {
template <class T>
constexpr auto replace_fields() {
  using lx_core::serde::field;
  return std::make_tuple(field<&T::order_id>("order_id").alias("ordId"),
                         field<&T::order_link_id>("order_link_id").alias("clOrdId"),
                         field<&T::request_id>("request_id").alias("reqId"),
                         field<&T::s_code>("s_code").alias("sCode"), field<&T::s_msg>("s_msg").alias("sMsg"));
}
}  // namespace lx_exchanges::okx::models::detail

template <>
struct lx_core::serde::Describe<lx_exchanges::okx::models::ReplaceOrderResult> {
  static constexpr std::string_view name = "ReplaceOrderResult";
  static constexpr auto fields =
      lx_exchanges::okx::models::detail::replace_fields<lx_exchanges::okx::models::ReplaceOrderResult>();
};
template <>
struct lx_core::serde::Describe<lx_exchanges::okx::models::ReplaceBatchOrderResult> {
  static constexpr std::string_view name = "ReplaceBatchOrderResult";
  static constexpr auto fields =
      lx_exchanges::okx::models::detail::replace_fields<lx_exchanges::okx::models::ReplaceOrderResult>();
};

template <>
struct lx_core::serde::Describe<lx_exchanges::okx::models::Position> {
  using T = lx_exchanges::okx::models::Position;
  using FOpt = lx_exchanges::okx::models::detail::FOpt;
  static constexpr std::string_view name = "Position";
  static constexpr auto fields = std::make_tuple(
      field<&T::pos>("pos").read_with<FOpt>().default_(), field<&T::inst_id>("instId"),
      field<&T::inst_type>("instType"), field<&T::usd_px>("usdPx").read_with<FOpt>().default_(),
      field<&T::avg_px>("avgPx").read_with<FOpt>().default_(), field<&T::pos_side>("posSide"),
      field<&T::mgn_mode>("mgnMode"), field<&T::notional_usd>("notionalUsd").read_with<FOpt>().default_(),
      field<&T::upl>("upl").read_with<FOpt>().default_(), field<&T::liq_px>("liqPx").read_with<FOpt>().default_(),
      field<&T::imr>("imr").read_with<FOpt>().default_(), field<&T::lever>("lever").read_with<FOpt>().default_(),
      field<&T::u_time>("uTime").read_with<lx_core::utils::deserializer::string_or_i64>());
};

template <>
struct lx_core::serde::Describe<lx_exchanges::okx::models::FundingRateData> {
  using T = lx_exchanges::okx::models::FundingRateData;
  using F = lx_exchanges::okx::models::detail::F;
  using U = lx_core::utils::deserializer::string_or_u64;
  static constexpr std::string_view name = "FundingRateData";
  static constexpr auto fields = std::make_tuple(
      field<&T::inst_type>("inst_type").alias("instType"), field<&T::inst_id>("inst_id").alias("instId"),
      field<&T::funding_rate>("funding_rate").alias("fundingRate").read_with<F>(),
      field<&T::funding_time>("funding_time").alias("fundingTime").read_with<U>(),
      field<&T::next_funding_rate>("next_funding_rate").alias("nextFundingRate").read_with<F>(),
      field<&T::next_funding_time>("next_funding_time").alias("nextFundingTime").read_with<U>());
};

template <>
struct lx_core::serde::Describe<lx_exchanges::okx::models::MarkPriceData> {
  using T = lx_exchanges::okx::models::MarkPriceData;
  static constexpr std::string_view name = "MarkPriceData";
  static constexpr auto fields = std::make_tuple(
      field<&T::inst_type>("inst_type").alias("instType"), field<&T::inst_id>("inst_id").alias("instId"),
      field<&T::mark_price>("mark_price").alias("markPx").read_with<lx_exchanges::okx::models::detail::F>(),
      field<&T::timestamp>("timestamp").alias("ts").read_with<lx_core::utils::deserializer::string_or_u64>());
};
