/*
 * Holds the USD-M reply records and the Describe specialisations that tie their members to JSON
 * keys. SymbolInfoResult::parse reads exchange information or its cached form, using the
 * SymbolFilters codec for the filters of a symbol, and into_unified makes unified records from the
 * result. Several order and account records are aliases of shared types, so a change to one of
 * those reaches the other markets that use it. The replace, query and funding records are defined
 * here on top of shared bases, and a member added to them must also be added to their Describe.
 */
#pragma once
// The records of the Binance USD-M futures REST interface ("/fapi") of its
// own (market_models.hpp says what they share with COIN-M, and how each
// reads and writes).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "lx_exchanges/binance/futures/market_models.hpp"
#include "lx_exchanges/binance/order_status.hpp"
#include "lx_exchanges/common/futures_order.hpp"
#include "lx_exchanges/common/usd_futures_models.hpp"

namespace lx_exchanges::binance::linear::rest::models {

using namespace lx_exchanges::binance::futures_models;
using lx_core::domain::exchanges::entities::OrderStatus;

using SymbolFilters =
    std::variant<PriceFilter, PercentPrice, LotSize, MinNotional, MarketLotSize, MaxNumOrders, MaxNumAlgoOrders,
                 UnknownFilter>;

// An entry of the assets list, which the COIN-M exchange information record does not have.
// margin_available is a true boolean, while auto_asset_exchange is kept as text.
struct AssetsData {
  std::string asset;
  bool margin_available = false;
  std::string auto_asset_exchange;
  friend bool operator==(const AssetsData&, const AssetsData&) = default;
};

// One entry of the symbols list. For the unified record the precisions come from the filters, not
// from price_precision and quantity_precision below. The margin percentages, fee and bound stay
// text, so no digits are lost on the way to the cache and back.
struct SymbolData {
  std::string symbol;
  std::string pair;
  std::string contract_type;
  // Milliseconds since the Unix epoch, as is onboard_date.
  std::uint64_t delivery_date = 0;
  std::uint64_t onboard_date = 0;
  std::string status;
  std::string maint_margin_percent;
  std::string required_margin_percent;
  std::string base_asset;
  std::string quote_asset;
  std::string margin_asset;
  std::uint16_t price_precision = 0;
  std::uint16_t quantity_precision = 0;
  std::uint16_t base_asset_precision = 0;
  std::uint16_t quote_precision = 0;
  std::string underlying_type;
  std::vector<std::string> underlying_sub_type;
  // Empty when the reply has no settlePlan; a present 0 remains distinct from an absent value.
  std::optional<std::uint64_t> settle_plan;
  std::string trigger_protect;
  std::string liquidation_fee;
  std::string market_take_bound;
  std::uint64_t max_move_order_limit = 0;
  // MinNotional may appear here, unlike on COIN-M, and supplies the minimum amount. filter_rules
  // points into these elements, so keep the vector unchanged while its result is in use.
  std::vector<SymbolFilters> symbol_filters;
  std::vector<std::string> order_types;
  std::vector<std::string> time_in_force;
  friend bool operator==(const SymbolData&, const SymbolData&) = default;
};

// GET /fapi/v1/exchangeInfo.
struct SymbolInfoResult {
  std::string timezone;
  std::uint64_t server_time = 0;
  std::string futures_type;
  std::vector<RateLimits> rate_limits;
  std::vector<std::string> exchange_filters;
  // A plain vector: the skipping of unreadable entries applies to symbols only.
  std::vector<AssetsData> assets;
  lx_core::serde::SkippingList<SymbolData> symbols;  // a symbol that does not read is skipped

  // The reply or the cache text; only white space may follow it.
  static lx_core::Result<SymbolInfoResult, lx_core::serde::JsonError> parse(std::string_view text) {
    return lx_core::serde::from_str<SymbolInfoResult>(text);
  }
  // The cache text: compact JSON under the snake_case names.
  std::string to_cache_text() const { return lx_core::serde::to_json(*this); }

  friend bool operator==(const SymbolInfoResult&, const SymbolInfoResult&) = default;
};

// Symbol text -> unified information of `exchange`: precisions from minQty
// and tickSize, quantity bounds from the market lot size when there is one,
// the minimum amount from MIN_NOTIONAL (1.0 without one), no maximum amount.
lx_core::Res<SymbolInfoMap> into_unified(const SymbolInfoResult& info, Exchange exchange);

// The order, cancellation and account records are those every USD-M shaped
// interface shares.
using CreateOrderResult = common::usd_futures::CreateOrderResult;
using CancelOrderResult = common::usd_futures::CancelOrderResult;
using AssetData = common::usd_futures::AssetData;
using PositionData = common::usd_futures::PositionData;
using GetBalanceResult = common::usd_futures::GetBalanceResult;

// PUT /fapi/v1/order: the fields every order record shares
// (FuturesOrderFields) and its own.
struct ReplaceOrderResult : common::FuturesOrderFields {
  // Text as sent, while GetOrderResult turns the status into an OrderStatus. Comparing the two
  // needs a conversion first.
  std::string status;
  std::string avg_price;
  std::string cum_qty;
  // The filled amount in the quote asset; the COIN-M order records have cum_base in its place.
  std::string cum_quote;
  std::string price_match;
  std::string self_trade_prevention_mode;
  // A timestamp in milliseconds, not a duration.
  std::uint64_t good_till_date = 0;
  friend bool operator==(const ReplaceOrderResult&, const ReplaceOrderResult&) = default;
};

// GET /fapi/v1/order and each entry of GET /fapi/v1/openOrders. The status
// reads Binance's texts, "EXPIRED_IN_MATCH" as Cancelled (order_status).
struct GetOrderResult : common::FuturesOrderFields {
  // Text here, while the COIN-M record of the same name holds a double.
  std::string avg_price;
  std::string cum_quote;
  // The braces give the enumerator of value zero until a reply is read, so a default-built record
  // does not hold a real order state.
  OrderStatus status{};
  std::uint64_t time = 0;
  friend bool operator==(const GetOrderResult&, const GetOrderResult&) = default;
};

// GET /fapi/v1/premiumIndex for one symbol: the shared fields alone.
struct FundingRateData : FundingRateFields {
  // A type of its own with no added members, so it stays distinct from the COIN-M record, which
  // adds a pair.
  friend bool operator==(const FundingRateData&, const FundingRateData&) = default;
};

}  // namespace lx_exchanges::binance::linear::rest::models

// Seven tags for eight alternatives, in the order of the variant: MIN_NOTIONAL stands fourth, as
// MinNotional does. UnknownFilter comes last and has no tag. Adding or moving a kind means
// changing both lists together.
template <>
struct lx_core::serde::Describe<lx_exchanges::binance::linear::rest::models::SymbolFilters> {
  static constexpr std::string_view name = "SymbolFilters";
  static constexpr auto choice =
      internally_tagged("filterType", tags("PRICE_FILTER", "PERCENT_PRICE", "LOT_SIZE", "MIN_NOTIONAL",
                                           "MARKET_LOT_SIZE", "MAX_NUM_ORDERS", "MAX_NUM_ALGO_ORDERS"));
};

// Same shape as the COIN-M codec, but its read passes no refused tags, so MIN_NOTIONAL reads as a
// MinNotional.
template <>
struct lx_core::serde::Codec<lx_exchanges::binance::linear::rest::models::SymbolFilters> {
  static bool read(Reader& r, lx_exchanges::binance::linear::rest::models::SymbolFilters& out);
  static void write(Writer& w, const lx_exchanges::binance::linear::rest::models::SymbolFilters& v);
};

template <>
struct lx_core::serde::Describe<lx_exchanges::binance::linear::rest::models::AssetsData> {
  using T = lx_exchanges::binance::linear::rest::models::AssetsData;
  static constexpr std::string_view name = "AssetsData";
  // These are the reply's camelCase keys; asset is one word and needs no second name.
  static constexpr auto fields =
      std::make_tuple(LX_FO1(T, asset), LX_FO(T, margin_available, "marginAvailable"),
                      LX_FO(T, auto_asset_exchange, "autoAssetExchange"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::binance::linear::rest::models::SymbolData> {
  using T = lx_exchanges::binance::linear::rest::models::SymbolData;
  static constexpr std::string_view name = "SymbolData";
  // settle_plan alone carries default_(), so a symbol without settlePlan still reads and is not
  // dropped from the list. symbol_filters reads the key filters, the one key here that is not the
  // camelCase form of its member.
  static constexpr auto fields = std::make_tuple(
      LX_FO1(T, symbol), LX_FO1(T, pair), LX_FO(T, contract_type, "contractType"),
      LX_FO(T, delivery_date, "deliveryDate"), LX_FO(T, onboard_date, "onboardDate"), LX_FO1(T, status),
      LX_FO(T, maint_margin_percent, "maintMarginPercent"), LX_FO(T, required_margin_percent, "requiredMarginPercent"),
      LX_FO(T, base_asset, "baseAsset"), LX_FO(T, quote_asset, "quoteAsset"), LX_FO(T, margin_asset, "marginAsset"),
      LX_FO(T, price_precision, "pricePrecision"), LX_FO(T, quantity_precision, "quantityPrecision"),
      LX_FO(T, base_asset_precision, "baseAssetPrecision"), LX_FO(T, quote_precision, "quotePrecision"),
      LX_FO(T, underlying_type, "underlyingType"), LX_FO(T, underlying_sub_type, "underlyingSubType"),
      LX_FO(T, settle_plan, "settlePlan").default_(), LX_FO(T, trigger_protect, "triggerProtect"),
      LX_FO(T, liquidation_fee, "liquidationFee"), LX_FO(T, market_take_bound, "marketTakeBound"),
      LX_FO(T, max_move_order_limit, "maxMoveOrderLimit"), LX_FO(T, symbol_filters, "filters"),
      LX_FO(T, order_types, "orderTypes"), LX_FO(T, time_in_force, "timeInForce"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::binance::linear::rest::models::SymbolInfoResult> {
  using T = lx_exchanges::binance::linear::rest::models::SymbolInfoResult;
  static constexpr std::string_view name = "SymbolInfoResult";
  // futuresType and assets are the two entries the COIN-M description lacks.
  static constexpr auto fields = std::make_tuple(
      LX_FO1(T, timezone), LX_FO(T, server_time, "serverTime"), LX_FO(T, futures_type, "futuresType"),
      LX_FO(T, rate_limits, "rateLimits"), LX_FO(T, exchange_filters, "exchangeFilters"), LX_FO1(T, assets),
      LX_FO1(T, symbols));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::binance::linear::rest::models::ReplaceOrderResult> {
  using T = lx_exchanges::binance::linear::rest::models::ReplaceOrderResult;
  static constexpr std::string_view name = "ReplaceOrderResult";
  // The shared order tuple comes first, then the fields of this reply. Listing a shared field
  // again here would describe it twice.
  static constexpr auto fields = std::tuple_cat(
      Describe<lx_exchanges::common::FuturesOrderFields>::fields,
      std::make_tuple(LX_FO1(T, status), LX_FO(T, avg_price, "avgPrice"), LX_FO(T, cum_qty, "cumQty"),
                      LX_FO(T, cum_quote, "cumQuote"), LX_FO(T, price_match, "priceMatch"),
                      LX_FO(T, self_trade_prevention_mode, "selfTradePreventionMode"),
                      LX_FO(T, good_till_date, "goodTillDate")));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::binance::linear::rest::models::GetOrderResult> {
  using T = lx_exchanges::binance::linear::rest::models::GetOrderResult;
  static constexpr std::string_view name = "GetOrderResult";
  // status needs the order_status reader because the member is an enum and the reply holds
  // Binance's text. The other entries use the default readers of their types.
  static constexpr auto fields = std::tuple_cat(
      Describe<lx_exchanges::common::FuturesOrderFields>::fields,
      std::make_tuple(LX_FO(T, avg_price, "avgPrice"), LX_FO(T, cum_quote, "cumQuote"),
                      LX_FO1(T, status).read_with<lx_exchanges::binance::order_status>(), LX_FO1(T, time)));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::binance::linear::rest::models::FundingRateData> {
  static constexpr std::string_view name = "FundingRateData";
  // Reuses the shared tuple whole, so a funding field added to FundingRateFields and its
  // description appears here and in the COIN-M record alike.
  static constexpr auto fields = Describe<lx_exchanges::binance::futures_models::FundingRateFields>::fields;
};

