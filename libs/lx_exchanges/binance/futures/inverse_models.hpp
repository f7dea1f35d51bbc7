/*
 * Holds the COIN-M reply records and, below them, the Describe specialisations that tie members to
 * JSON keys. Exchange information enters through SymbolInfoResult::parse, which reads the symbols
 * and their filters by way of those specialisations and the SymbolFilters codec; into_unified then
 * turns the parsed symbols into unified records. Order, account and funding records inherit the
 * members they share with other markets, and their field tuples are built from the base's tuple in
 * the same way. A member added to a record needs an entry in its Describe as well, or it is
 * neither read nor written.
 */
#pragma once
// The records of the Binance COIN-M futures REST interface ("/dapi") of its
// own (market_models.hpp says what they share with USD-M, and how each
// reads and writes).

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "lx_exchanges/binance/futures/market_models.hpp"
#include "lx_exchanges/common/futures_account.hpp"
#include "lx_exchanges/common/futures_order.hpp"

namespace lx_exchanges::binance::inverse::rest::models {

using namespace lx_exchanges::binance::futures_models;

// No MIN_NOTIONAL on this market: that tag is refused rather than kept.
using SymbolFilters =
    std::variant<PriceFilter, PercentPrice, LotSize, MarketLotSize, MaxNumOrders, MaxNumAlgoOrders, UnknownFilter>;

// One entry of the symbols list. The COIN-M into_unified callback takes the contract size from
// here and the amounts from the filters; the precision members below do not feed the unified
// precisions, which are worked out from minQty and tickSize.
struct SymbolData {
  std::string liquidation_fee;
  std::string market_take_bound;
  std::string symbol;
  // Several contracts can share one pair: BTCUSD_PERP and the dated BTCUSD contracts all have
  // BTCUSD. Use symbol, not pair, as a key.
  std::string pair;
  std::string contract_type;
  // This and onboard_date are Binance timestamps, in milliseconds since the Unix epoch.
  std::uint64_t delivery_date = 0;
  std::uint64_t onboard_date = 0;
  // COIN-M sends the state under contractStatus, where the USD-M record has status.
  std::string contract_status;
  // An integer here; into_unified converts it to double for the quanto multiplier, so 100 becomes
  // 100.0.
  std::uint64_t contract_size = 0;
  std::string quote_asset;
  std::string base_asset;
  std::string margin_asset;
  std::uint16_t price_precision = 0;
  std::uint16_t quantity_precision = 0;
  std::uint16_t base_asset_precision = 0;
  std::uint16_t quote_precision = 0;
  std::uint16_t equal_qty_precision = 0;
  std::string trigger_protect;
  std::string maint_margin_percent;
  std::string required_margin_percent;
  std::string underlying_type;
  std::vector<std::string> underlying_sub_type;
  // filter_rules hands out pointers into these elements, so the vector must stay alive and
  // unchanged while a FilterRules made from it is in use. If a kind it collects appears twice, the
  // later element wins.
  std::vector<SymbolFilters> symbol_filters;
  std::vector<std::string> order_types;
  friend bool operator==(const SymbolData&, const SymbolData&) = default;
};

// GET /dapi/v1/exchangeInfo.
struct SymbolInfoResult {
  std::string timezone;
  std::uint64_t server_time = 0;
  // A plain vector, without the skipping of unreadable entries that symbols has.
  std::vector<RateLimits> rate_limits;
  std::vector<std::string> exchange_filters;
  lx_core::serde::SkippingList<SymbolData> symbols;  // a symbol that does not read is skipped

  // The reply or the cache text; only white space may follow it.
  static lx_core::Result<SymbolInfoResult, lx_core::serde::JsonError> parse(std::string_view text) {
    return lx_core::serde::from_str<SymbolInfoResult>(text);
  }
  // The cache text: compact JSON under the snake_case names.
  std::string to_cache_text() const { return lx_core::serde::to_json(*this); }

  friend bool operator==(const SymbolInfoResult&, const SymbolInfoResult&) = default;
};

// Symbol text -> unified information of `exchange`: quantity precision from
// minQty, price precision from tickSize, quantity and amount bounds from the
// market lot size when there is one (else the lot size), the contract size as
// quanto multiplier.
lx_core::Res<SymbolInfoMap> into_unified(const SymbolInfoResult& info, Exchange exchange);

// The order records: the fields every one shares with USD-M and the
// USD-margined markets (FuturesOrderFields), and their COIN-M own.

// POST /dapi/v1/order.
struct CreateOrderResult : common::FuturesOrderFields {
  // The cumulative amounts stay text, so the digits Binance sent are kept without rounding.
  // cum_base counts in the base asset, where the USD-M order records have cum_quote.
  std::string cum_qty;
  std::string cum_base;
  std::string avg_price;
  std::string status;
  std::string pair;
  friend bool operator==(const CreateOrderResult&, const CreateOrderResult&) = default;
};

// DELETE /dapi/v1/order.
struct CancelOrderResult : common::FuturesOrderFields {
  // Reads the same avgPrice key as avg_price in the other order records; only the member name
  // differs.
  std::string average_price;
  std::string cum_qty;
  std::string cum_base;
  std::string status;
  std::string pair;
  friend bool operator==(const CancelOrderResult&, const CancelOrderResult&) = default;
};

// PUT /dapi/v1/order.
struct ReplaceOrderResult : common::FuturesOrderFields {
  // This record has no pair member, unlike the other three order records of this market.
  std::string status;
  std::string avg_price;
  std::string cum_qty;
  std::string cum_base;
  friend bool operator==(const ReplaceOrderResult&, const ReplaceOrderResult&) = default;
};

// Each entry of GET /dapi/v1/openOrders.
struct GetOrderResult : common::FuturesOrderFields {
  // A number here, while the create, cancel and replace records hold their average price as text.
  // Code that handles several of these records must convert one or the other.
  double avg_price = 0;
  std::string cum_base;
  std::string status;
  std::string pair;
  std::uint64_t time = 0;
  friend bool operator==(const GetOrderResult&, const GetOrderResult&) = default;
};

// The account records: the fields shared with the USD-margined account
// (FuturesAssetFields, ...) and their COIN-M own; an asset has none.
struct AssetData : common::FuturesAssetFields {
  // The defaulted comparison covers the base class, so two assets are equal when their shared
  // fields are, even though this type adds no members.
  friend bool operator==(const AssetData&, const AssetData&) = default;
};

struct PositionData : common::FuturesPositionFields {
  // The one COIN-M addition to the shared position fields; its key in the reply is the shorter
  // maxQty.
  std::string max_quantity;
  friend bool operator==(const PositionData&, const PositionData&) = default;
};

// GET /dapi/v1/account.
struct GetBalanceResult : common::FuturesAccountFields {
  // Both lists drop entries that do not read. An asset or position absent from them is therefore
  // no proof that the reply had none.
  lx_core::serde::SkippingList<AssetData> assets;
  lx_core::serde::SkippingList<PositionData> positions;
  friend bool operator==(const GetBalanceResult&, const GetBalanceResult&) = default;
};

// One entry of GET /dapi/v1/premiumIndex (a list).
struct FundingRateData : FundingRateFields {
  // Not unique within the list, since a perpetual and its dated contracts share a pair; the
  // entries cannot be keyed by it.
  std::string pair;
  friend bool operator==(const FundingRateData&, const FundingRateData&) = default;
};

}  // namespace lx_exchanges::binance::inverse::rest::models

// Six tags for seven alternatives: the names follow the order of the SymbolFilters variant, and
// UnknownFilter, the last alternative, has no tag of its own. A new kind must go into the variant
// and this list at the same position, before UnknownFilter.
template <>
struct lx_core::serde::Describe<lx_exchanges::binance::inverse::rest::models::SymbolFilters> {
  static constexpr std::string_view name = "SymbolFilters";
  static constexpr auto choice = internally_tagged(
      "filterType",
      tags("PRICE_FILTER", "PERCENT_PRICE", "LOT_SIZE", "MARKET_LOT_SIZE", "MAX_NUM_ORDERS", "MAX_NUM_ALGO_ORDERS"));
};

// Declared beside the type so that code including this header uses this codec; the bodies are in
// the .cpp file. It adds the refusal of MIN_NOTIONAL, which the tag list above merely leaves out.
template <>
struct lx_core::serde::Codec<lx_exchanges::binance::inverse::rest::models::SymbolFilters> {
  static bool read(Reader& r, lx_exchanges::binance::inverse::rest::models::SymbolFilters& out);
  static void write(Writer& w, const lx_exchanges::binance::inverse::rest::models::SymbolFilters& v);
};

template <>
struct lx_core::serde::Describe<lx_exchanges::binance::inverse::rest::models::SymbolData> {
  using T = lx_exchanges::binance::inverse::rest::models::SymbolData;
  static constexpr std::string_view name = "SymbolData";
  // LX_FO pairs a member with its camelCase reply key; LX_FO1 serves one-word names that are the
  // same in both forms. symbol_filters is the exception to plain case conversion, as its key is
  // filters.
  static constexpr auto fields = std::make_tuple(
      LX_FO(T, liquidation_fee, "liquidationFee"), LX_FO(T, market_take_bound, "marketTakeBound"), LX_FO1(T, symbol),
      LX_FO1(T, pair), LX_FO(T, contract_type, "contractType"), LX_FO(T, delivery_date, "deliveryDate"),
      LX_FO(T, onboard_date, "onboardDate"), LX_FO(T, contract_status, "contractStatus"),
      LX_FO(T, contract_size, "contractSize"), LX_FO(T, quote_asset, "quoteAsset"), LX_FO(T, base_asset, "baseAsset"),
      LX_FO(T, margin_asset, "marginAsset"), LX_FO(T, price_precision, "pricePrecision"),
      LX_FO(T, quantity_precision, "quantityPrecision"), LX_FO(T, base_asset_precision, "baseAssetPrecision"),
      LX_FO(T, quote_precision, "quotePrecision"), LX_FO(T, equal_qty_precision, "equalQtyPrecision"),
      LX_FO(T, trigger_protect, "triggerProtect"), LX_FO(T, maint_margin_percent, "maintMarginPercent"),
      LX_FO(T, required_margin_percent, "requiredMarginPercent"), LX_FO(T, underlying_type, "underlyingType"),
      LX_FO(T, underlying_sub_type, "underlyingSubType"), LX_FO(T, symbol_filters, "filters"),
      LX_FO(T, order_types, "orderTypes"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::binance::inverse::rest::models::SymbolInfoResult> {
  using T = lx_exchanges::binance::inverse::rest::models::SymbolInfoResult;
  static constexpr std::string_view name = "SymbolInfoResult";
  // symbols goes through the SkippingList member, so a bad symbol costs that symbol and not the
  // whole reply.
  static constexpr auto fields =
      std::make_tuple(LX_FO1(T, timezone), LX_FO(T, server_time, "serverTime"), LX_FO(T, rate_limits, "rateLimits"),
                      LX_FO(T, exchange_filters, "exchangeFilters"), LX_FO1(T, symbols));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::binance::inverse::rest::models::CreateOrderResult> {
  using T = lx_exchanges::binance::inverse::rest::models::CreateOrderResult;
  static constexpr std::string_view name = "CreateOrderResult";
  // The shared order fields come first and the COIN-M ones follow. A field added to the
  // FuturesOrderFields description therefore reaches this record without a change here, and must
  // not be listed again.
  static constexpr auto fields = std::tuple_cat(
      Describe<lx_exchanges::common::FuturesOrderFields>::fields,
      std::make_tuple(LX_FO(T, cum_qty, "cumQty"), LX_FO(T, cum_base, "cumBase"), LX_FO(T, avg_price, "avgPrice"),
                      LX_FO1(T, status), LX_FO1(T, pair)));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::binance::inverse::rest::models::CancelOrderResult> {
  using T = lx_exchanges::binance::inverse::rest::models::CancelOrderResult;
  static constexpr std::string_view name = "CancelOrderResult";
  // average_price is mapped to avgPrice by hand; deriving the key from the member name would look
  // for averagePrice instead.
  static constexpr auto fields = std::tuple_cat(
      Describe<lx_exchanges::common::FuturesOrderFields>::fields,
      std::make_tuple(LX_FO(T, average_price, "avgPrice"), LX_FO(T, cum_qty, "cumQty"), LX_FO(T, cum_base, "cumBase"),
                      LX_FO1(T, status), LX_FO1(T, pair)));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::binance::inverse::rest::models::ReplaceOrderResult> {
  using T = lx_exchanges::binance::inverse::rest::models::ReplaceOrderResult;
  static constexpr std::string_view name = "ReplaceOrderResult";
  // No pair entry, to match the struct: a pair in the reply has no member to go to.
  static constexpr auto fields = std::tuple_cat(
      Describe<lx_exchanges::common::FuturesOrderFields>::fields,
      std::make_tuple(LX_FO1(T, status), LX_FO(T, avg_price, "avgPrice"), LX_FO(T, cum_qty, "cumQty"),
                      LX_FO(T, cum_base, "cumBase")));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::binance::inverse::rest::models::GetOrderResult> {
  using T = lx_exchanges::binance::inverse::rest::models::GetOrderResult;
  static constexpr std::string_view name = "GetOrderResult";
  // avg_price needs LX_FO_NUM because the member is a double; plain LX_FO serves the text members
  // around it.
  static constexpr auto fields = std::tuple_cat(
      Describe<lx_exchanges::common::FuturesOrderFields>::fields,
      std::make_tuple(LX_FO_NUM(T, avg_price, "avgPrice"), LX_FO(T, cum_base, "cumBase"), LX_FO1(T, status),
                      LX_FO1(T, pair), LX_FO1(T, time)));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::binance::inverse::rest::models::AssetData> {
  static constexpr std::string_view name = "AssetData";
  // The base's tuple is used as it stands. Its entries point to base class members, which are
  // reachable through the derived AssetData too.
  static constexpr auto fields = Describe<lx_exchanges::common::FuturesAssetFields>::fields;
};

template <>
struct lx_core::serde::Describe<lx_exchanges::binance::inverse::rest::models::PositionData> {
  using T = lx_exchanges::binance::inverse::rest::models::PositionData;
  static constexpr std::string_view name = "PositionData";
  // max_quantity reads maxQty, so the key is not the camelCase form of the member name.
  static constexpr auto fields = std::tuple_cat(Describe<lx_exchanges::common::FuturesPositionFields>::fields,
                                                std::make_tuple(LX_FO(T, max_quantity, "maxQty")));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::binance::inverse::rest::models::GetBalanceResult> {
  using T = lx_exchanges::binance::inverse::rest::models::GetBalanceResult;
  static constexpr std::string_view name = "GetBalanceResult";
  // The account totals come from the shared tuple; only the two lists are described here, since
  // their element types belong to this market.
  static constexpr auto fields = std::tuple_cat(Describe<lx_exchanges::common::FuturesAccountFields>::fields,
                                                std::make_tuple(LX_FO1(T, assets), LX_FO1(T, positions)));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::binance::inverse::rest::models::FundingRateData> {
  using T = lx_exchanges::binance::inverse::rest::models::FundingRateData;
  static constexpr std::string_view name = "FundingRateData";
  // Adds pair to the shared funding fields; the USD-M counterpart uses the shared tuple alone.
  static constexpr auto fields = std::tuple_cat(
      Describe<lx_exchanges::binance::futures_models::FundingRateFields>::fields, std::make_tuple(LX_FO1(T, pair)));
};
