/*
 * Holds the data model of the exchange information and the tables that tell the JSON layer how to
 * read and write it. Text enters through SymbolInfoResult::parse, which works down from the top
 * record to the filters of a symbol, and to_cache_text goes the same way back out. The plain
 * records give Binance's spelling as an alias and the filters give it as a key, which decides the
 * spelling that is written. into_unified then converts the parsed result, finding the filters it
 * needs with order_rules. A new member belongs both in its struct and in its table.
 */
#pragma once
// The Binance spot exchange information (GET /api/v3/exchangeInfo), read by
// the spot and spot-margin clients: the reply under Binance's camelCase keys
// and the cache text written back under the snake_case field names read
// alike. Symbol filters keep Binance's own keys in both.
//
// A filter of a kind this system does not know (Binance adds some now and
// then) is kept as an UnknownFilter: its object is written back to the cache
// unchanged and the conversion ignores it.

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/domain/exchanges/entities/unified.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_core/serde/json_error.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/serde/skipping_list.hpp"
#include "lx_core/serde/write.hpp"
#include "lx_core/serde/deserializer.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_core/utils/result.hpp"
#include "lx_exchanges/binance/tagged_filters.hpp"
#include "lx_exchanges/common/serialize_as_string.hpp"

namespace lx_exchanges::binance::spot::models {

using lx_core::domain::exchanges::entities::Exchange;
using lx_core::domain::exchanges::entities::SymbolInfoMap;

// into_unified takes the price precision from min_price, not from tick_size, which it passes on as
// it is.
struct PriceFilter {
  double min_price = 0, max_price = 0, tick_size = 0;
  // Compares member by member with exact double equality, so 0.1 and 0.10000001 differ. The filter
  // types need it because comparing two variants compares the alternatives they hold, and
  // SymbolData's own comparison relies on that.
  friend bool operator==(const PriceFilter&, const PriceFilter&) = default;
};
struct PercentPrice {
  // Factors on an average price, not prices themselves: around an average of 100, the factors 5
  // and 0.2 allow 20 to 500.
  double multiplier_up = 0, multiplier_down = 0;
  std::uint64_t avg_price_mins = 0;
  friend bool operator==(const PercentPrice&, const PercentPrice&) = default;
};
struct PercentPriceBySide {
  // The factors of PercentPrice split by order side, so buys and sells can have different limits
  // around the same average.
  double bid_multiplier_up = 0, bid_multiplier_down = 0, ask_multiplier_up = 0, ask_multiplier_down = 0;
  std::uint64_t avg_price_mins = 0;
  friend bool operator==(const PercentPriceBySide&, const PercentPriceBySide&) = default;
};
// A symbol must have this filter to be converted. min_qty gives both the lower quantity bound and
// the quantity precision, max_qty the upper bound; step_size is kept for the cache but does not
// enter the unified information.
struct LotSize {
  double min_qty = 0, max_qty = 0, step_size = 0;
  friend bool operator==(const LotSize&, const LotSize&) = default;
};
// A separate kind from Notional, with a minimum only. order_rules does not collect it, so it has
// no influence on min_amount.
struct MinNotional {
  double min_notional = 0;
  bool apply_to_market = false;
  std::uint64_t avg_price_mins = 0;
  friend bool operator==(const MinNotional&, const MinNotional&) = default;
};
// When present, its two amounts become min_amount and max_amount in into_unified. The flags say
// whether each bound also holds for market orders, and they are not carried into the unified
// information.
struct Notional {
  double min_notional = 0;
  bool apply_min_to_market = false;
  double max_notional = 0;
  bool apply_max_to_market = false;
  std::uint64_t avg_price_mins = 0;
  friend bool operator==(const Notional&, const Notional&) = default;
};
struct IcebergParts {
  std::uint64_t limit = 0;
  friend bool operator==(const IcebergParts&, const IcebergParts&) = default;
};
// Has the same members as LotSize but must stay a type of its own: std::get_if by type compiles
// only if that type occurs once in the variant, and order_rules relies on the type to keep the two
// filters apart.
struct MarketLotSize {
  double min_qty = 0, max_qty = 0, step_size = 0;
  friend bool operator==(const MarketLotSize&, const MarketLotSize&) = default;
};
struct MaxNumOrders {
  // An integer count, so its table entry needs no decimal converter, unlike the price and quantity
  // filters.
  std::uint64_t max_num_orders = 0;
  friend bool operator==(const MaxNumOrders&, const MaxNumOrders&) = default;
};
struct MaxNumAlgoOrders {
  std::uint64_t max_num_algo_orders = 0;
  friend bool operator==(const MaxNumAlgoOrders&, const MaxNumAlgoOrders&) = default;
};
struct MaxNumIcebergOrders {
  std::uint64_t max_num_iceberg_orders = 0;
  friend bool operator==(const MaxNumIcebergOrders&, const MaxNumIcebergOrders&) = default;
};
struct MaxPosition {
  double max_position = 0;
  friend bool operator==(const MaxPosition&, const MaxPosition&) = default;
};
struct TrailingDelta {
  // Whole numbers in basis points, so 100 stands for 1 percent.
  std::uint64_t min_trailing_above_delta = 0, max_trailing_above_delta = 0, min_trailing_below_delta = 0,
                max_trailing_below_delta = 0;
  friend bool operator==(const TrailingDelta&, const TrailingDelta&) = default;
};
using binance::models::UnknownFilter;

using SymbolFilters =
    std::variant<PriceFilter, PercentPrice, PercentPriceBySide, LotSize, MinNotional, Notional, IcebergParts,
                 MarketLotSize, MaxNumOrders, MaxNumAlgoOrders, MaxNumIcebergOrders, MaxPosition, TrailingDelta,
                 UnknownFilter>;

// interval and interval_num belong together: "MINUTE" with 5 is a window of five minutes, and
// limit is the count allowed within it.
struct RateLimits {
  std::string rate_limit_type;
  std::string interval;
  std::uint16_t interval_num = 0;
  std::uint32_t limit = 0;
  friend bool operator==(const RateLimits&, const RateLimits&) = default;
};

// into_unified reads only symbol, base_asset, quote_asset and symbol_filters. It does not test
// status or the trading flags, so a symbol is converted whatever they say, and a caller that cares
// must look at them here.
struct SymbolData {
  // Binance's joined text, such as BTCUSDT. It has no separator to split at, so the unified pair
  // is built from base_asset and quote_asset, while this text serves as the map key.
  std::string symbol;
  std::string status;
  std::string base_asset;
  // This and the other precisions below are not the source of the unified ones, which come from
  // the filters' minimums.
  std::uint16_t base_asset_precision = 0;
  std::string quote_asset;
  std::uint16_t quote_precision = 0;
  std::uint16_t quote_asset_precision = 0;
  std::uint16_t base_commission_precision = 0;
  std::uint16_t quote_commission_precision = 0;
  std::vector<std::string> order_types;
  bool iceberg_allowed = false;
  bool oco_allowed = false;
  bool quote_order_qty_market_allowed = false;
  bool allow_trailing_stop = false;
  bool cancel_replace_allowed = false;
  bool is_spot_trading_allowed = false;
  bool is_margin_trading_allowed = false;
  // OrderRules points into this vector, so changing it invalidates rules taken from it earlier.
  std::vector<SymbolFilters> symbol_filters;
  std::vector<std::string> permissions;
  std::string default_self_trade_prevention_mode;
  std::vector<std::string> allowed_self_trade_prevention_modes;
  friend bool operator==(const SymbolData&, const SymbolData&) = default;
};

// The two stages treat a bad symbol differently: one that does not read costs only itself, but one
// that reads and lacks a needed filter makes into_unified fail for all of them.
struct SymbolInfoResult {
  std::string timezone;
  // Milliseconds since the Unix epoch, by Binance's clock.
  std::uint64_t server_time = 0;
  std::vector<RateLimits> rate_limits;
  std::vector<std::string> exchange_filters;
  lx_core::serde::SkippingList<SymbolData> symbols;  // a symbol that does not read is skipped

  // The reply or the cache text; only white space may surround it.
  static lx_core::Result<SymbolInfoResult, lx_core::serde::JsonError> parse(std::string_view text) {
    return lx_core::serde::from_str<SymbolInfoResult>(text);
  }
  // The cache text: compact JSON under the snake_case names.
  std::string to_cache_text() const { return lx_core::serde::to_json(*this); }

  friend bool operator==(const SymbolInfoResult&, const SymbolInfoResult&) = default;
};

// Symbol text -> unified information labelled `exchange`. Quantity precision
// from the lot size's minQty, price precision from the price filter's
// minPrice; quantity bounds from the lot size (the market lot size bounds
// market orders only, see order_quantity); notional bounds from NOTIONAL (largest double and 1.0 without one). A symbol
// without LOT_SIZE or PRICE_FILTER, or with a minimum that has no decimal form,
// fails the whole conversion.
lx_core::Res<SymbolInfoMap> into_unified(const SymbolInfoResult& info, Exchange exchange);

// The rules placement reads from a symbol's filters (the last of each kind).
struct OrderRules {
  // These pointers own nothing: they lead into the vector given to order_rules and hold only while
  // it lives and is not changed. Passing a temporary vector leaves them invalid after that
  // statement. Null means the symbol has no filter of that kind.
  const PriceFilter* price = nullptr;
  const LotSize* lot = nullptr;
  const MarketLotSize* market_lot = nullptr;
  // Null is an accepted case here, for which into_unified has default amounts, while a null price
  // or lot is an error there.
  const Notional* notional = nullptr;
};
OrderRules order_rules(const std::vector<SymbolFilters>& filters);

}  // namespace lx_exchanges::binance::spot::models

namespace lx_core::serde::binance_detail {
using R = lx_core::utils::deserializer::string_or_float;
using W = lx_exchanges::common::serialize_as_string;
}  // namespace lx_core::serde::binance_detail

// Builds the table entry of a decimal member, which is read by R and written by W. With min_price,
// "min_price" and "minPrice" it gives field<&T::min_price>("min_price").key("minPrice") plus the
// two converters. The names field and binance_detail are found without qualification because the
// tables specialize a template of lx_core::serde, so the macro works only inside such a
// specialization. It is undefined after the last filter table to keep it out of including files.
#define LX_BINANCE_DECIMAL(T, m_, n_, k_) \
  field<&T::m_>(n_).key(k_).read_with<binance_detail::R>().write_with<binance_detail::W>()

template <>
struct lx_core::serde::Describe<lx_exchanges::binance::spot::models::PriceFilter> {
  using T = lx_exchanges::binance::spot::models::PriceFilter;
  static constexpr std::string_view name = "PriceFilter";
  // The field name comes first and Binance's key second. Both are plain strings, so swapping them
  // would still compile and show only at run time.
  static constexpr auto fields = std::make_tuple(LX_BINANCE_DECIMAL(T, min_price, "min_price", "minPrice"),
                                                 LX_BINANCE_DECIMAL(T, max_price, "max_price", "maxPrice"),
                                                 LX_BINANCE_DECIMAL(T, tick_size, "tick_size", "tickSize"));
};
template <>
struct lx_core::serde::Describe<lx_exchanges::binance::spot::models::PercentPrice> {
  using T = lx_exchanges::binance::spot::models::PercentPrice;
  static constexpr std::string_view name = "PercentPrice";
  static constexpr auto fields =
      std::make_tuple(LX_BINANCE_DECIMAL(T, multiplier_up, "multiplier_up", "multiplierUp"),
                      LX_BINANCE_DECIMAL(T, multiplier_down, "multiplier_down", "multiplierDown"),
                      field<&T::avg_price_mins>("avg_price_mins").key("avgPriceMins"));
};
template <>
struct lx_core::serde::Describe<lx_exchanges::binance::spot::models::PercentPriceBySide> {
  using T = lx_exchanges::binance::spot::models::PercentPriceBySide;
  static constexpr std::string_view name = "PercentPriceBySide";
  // Member, field name and key must agree on side and direction in each entry; the compiler checks
  // no more than that the member exists.
  static constexpr auto fields =
      std::make_tuple(LX_BINANCE_DECIMAL(T, bid_multiplier_up, "bid_multiplier_up", "bidMultiplierUp"),
                      LX_BINANCE_DECIMAL(T, bid_multiplier_down, "bid_multiplier_down", "bidMultiplierDown"),
                      LX_BINANCE_DECIMAL(T, ask_multiplier_up, "ask_multiplier_up", "askMultiplierUp"),
                      LX_BINANCE_DECIMAL(T, ask_multiplier_down, "ask_multiplier_down", "askMultiplierDown"),
                      field<&T::avg_price_mins>("avg_price_mins").key("avgPriceMins"));
};
template <>
struct lx_core::serde::Describe<lx_exchanges::binance::spot::models::LotSize> {
  using T = lx_exchanges::binance::spot::models::LotSize;
  static constexpr std::string_view name = "LotSize";
  static constexpr auto fields = std::make_tuple(LX_BINANCE_DECIMAL(T, min_qty, "min_qty", "minQty"),
                                                 LX_BINANCE_DECIMAL(T, max_qty, "max_qty", "maxQty"),
                                                 LX_BINANCE_DECIMAL(T, step_size, "step_size", "stepSize"));
};
template <>
struct lx_core::serde::Describe<lx_exchanges::binance::spot::models::MinNotional> {
  using T = lx_exchanges::binance::spot::models::MinNotional;
  static constexpr std::string_view name = "MinNotional";
  // Only the amount is a decimal that needs the converter; the flag and the minutes are read as
  // their own types.
  static constexpr auto fields =
      std::make_tuple(LX_BINANCE_DECIMAL(T, min_notional, "min_notional", "minNotional"),
                      field<&T::apply_to_market>("apply_to_market").key("applyToMarket"),
                      field<&T::avg_price_mins>("avg_price_mins").key("avgPriceMins"));
};
template <>
struct lx_core::serde::Describe<lx_exchanges::binance::spot::models::Notional> {
  using T = lx_exchanges::binance::spot::models::Notional;
  static constexpr std::string_view name = "Notional";
  static constexpr auto fields =
      std::make_tuple(LX_BINANCE_DECIMAL(T, min_notional, "min_notional", "minNotional"),
                      field<&T::apply_min_to_market>("apply_min_to_market").key("applyMinToMarket"),
                      LX_BINANCE_DECIMAL(T, max_notional, "max_notional", "maxNotional"),
                      field<&T::apply_max_to_market>("apply_max_to_market").key("applyMaxToMarket"),
                      field<&T::avg_price_mins>("avg_price_mins").key("avgPriceMins"));
};
template <>
struct lx_core::serde::Describe<lx_exchanges::binance::spot::models::IcebergParts> {
  using T = lx_exchanges::binance::spot::models::IcebergParts;
  static constexpr std::string_view name = "IcebergParts";
  // No key is given because Binance's spelling and the field name are the same word.
  static constexpr auto fields = std::make_tuple(field<&T::limit>("limit"));
};
template <>
struct lx_core::serde::Describe<lx_exchanges::binance::spot::models::MarketLotSize> {
  using T = lx_exchanges::binance::spot::models::MarketLotSize;
  static constexpr std::string_view name = "MarketLotSize";
  // The keys equal those of LotSize, so in the text only the filterType value tells the two kinds
  // apart.
  static constexpr auto fields = std::make_tuple(LX_BINANCE_DECIMAL(T, min_qty, "min_qty", "minQty"),
                                                 LX_BINANCE_DECIMAL(T, max_qty, "max_qty", "maxQty"),
                                                 LX_BINANCE_DECIMAL(T, step_size, "step_size", "stepSize"));
};
template <>
struct lx_core::serde::Describe<lx_exchanges::binance::spot::models::MaxNumOrders> {
  using T = lx_exchanges::binance::spot::models::MaxNumOrders;
  static constexpr std::string_view name = "MaxNumOrders";
  static constexpr auto fields = std::make_tuple(field<&T::max_num_orders>("max_num_orders").key("maxNumOrders"));
};
template <>
struct lx_core::serde::Describe<lx_exchanges::binance::spot::models::MaxNumAlgoOrders> {
  using T = lx_exchanges::binance::spot::models::MaxNumAlgoOrders;
  static constexpr std::string_view name = "MaxNumAlgoOrders";
  static constexpr auto fields =
      std::make_tuple(field<&T::max_num_algo_orders>("max_num_algo_orders").key("maxNumAlgoOrders"));
};
template <>
struct lx_core::serde::Describe<lx_exchanges::binance::spot::models::MaxNumIcebergOrders> {
  using T = lx_exchanges::binance::spot::models::MaxNumIcebergOrders;
  static constexpr std::string_view name = "MaxNumIcebergOrders";
  static constexpr auto fields =
      std::make_tuple(field<&T::max_num_iceberg_orders>("max_num_iceberg_orders").key("maxNumIcebergOrders"));
};
template <>
struct lx_core::serde::Describe<lx_exchanges::binance::spot::models::MaxPosition> {
  using T = lx_exchanges::binance::spot::models::MaxPosition;
  static constexpr std::string_view name = "MaxPosition";
  static constexpr auto fields = std::make_tuple(LX_BINANCE_DECIMAL(T, max_position, "max_position", "maxPosition"));
};
template <>
struct lx_core::serde::Describe<lx_exchanges::binance::spot::models::TrailingDelta> {
  using T = lx_exchanges::binance::spot::models::TrailingDelta;
  static constexpr std::string_view name = "TrailingDelta";
  static constexpr auto fields = std::make_tuple(
      field<&T::min_trailing_above_delta>("min_trailing_above_delta").key("minTrailingAboveDelta"),
      field<&T::max_trailing_above_delta>("max_trailing_above_delta").key("maxTrailingAboveDelta"),
      field<&T::min_trailing_below_delta>("min_trailing_below_delta").key("minTrailingBelowDelta"),
      field<&T::max_trailing_below_delta>("max_trailing_below_delta").key("maxTrailingBelowDelta"));
};
#undef LX_BINANCE_DECIMAL

// Has a choice in place of fields: a tag inside the object decides which alternative is held.
template <>
struct lx_core::serde::Describe<lx_exchanges::binance::spot::models::SymbolFilters> {
  static constexpr std::string_view name = "SymbolFilters";
  // The 13 tags stand in the order of the variant's alternatives, from PRICE_FILTER for
  // PriceFilter to TRAILING_DELTA for TrailingDelta. UnknownFilter comes last in the variant and
  // has no tag. A new kind must go in at the same position in both lists, ahead of UnknownFilter,
  // or the tags after it would no longer line up with their types.
  static constexpr auto choice = internally_tagged(
      "filterType", tags("PRICE_FILTER", "PERCENT_PRICE", "PERCENT_PRICE_BY_SIDE", "LOT_SIZE", "MIN_NOTIONAL",
                         "NOTIONAL", "ICEBERG_PARTS", "MARKET_LOT_SIZE", "MAX_NUM_ORDERS", "MAX_NUM_ALGO_ORDERS",
                         "MAX_NUM_ICEBERG_ORDERS", "MAX_POSITION", "TRAILING_DELTA"));
};

// The tagged choice, plus the unknown kind kept as read.
template <>
struct lx_core::serde::Codec<lx_exchanges::binance::spot::models::SymbolFilters> {
  // The specialization has to be declared before anything makes the compiler instantiate the
  // general codec for this type, so it stays in the header, next to the variant's table, although
  // the bodies are in the source file.
  static bool read(Reader& r, lx_exchanges::binance::spot::models::SymbolFilters& out);
  static void write(Writer& w, const lx_exchanges::binance::spot::models::SymbolFilters& v);
};

// From here on the tables use alias: "rateLimitType" is accepted from the reply, and
// "rate_limit_type" is both written to the cache and accepted back. Members without an alias are
// spelled alike in both.
template <>
struct lx_core::serde::Describe<lx_exchanges::binance::spot::models::RateLimits> {
  using T = lx_exchanges::binance::spot::models::RateLimits;
  static constexpr std::string_view name = "RateLimits";
  static constexpr auto fields = std::make_tuple(
      field<&T::rate_limit_type>("rate_limit_type").alias("rateLimitType"), field<&T::interval>("interval"),
      field<&T::interval_num>("interval_num").alias("intervalNum"), field<&T::limit>("limit"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::binance::spot::models::SymbolData> {
  using T = lx_exchanges::binance::spot::models::SymbolData;
  static constexpr std::string_view name = "SymbolData";
  // The alias "filters" for symbol_filters is the only one here that is not simply the camelCase
  // form of its field name, so it cannot be derived by rule.
  static constexpr auto fields = std::make_tuple(
      field<&T::symbol>("symbol"), field<&T::status>("status"), field<&T::base_asset>("base_asset").alias("baseAsset"),
      field<&T::base_asset_precision>("base_asset_precision").alias("baseAssetPrecision"),
      field<&T::quote_asset>("quote_asset").alias("quoteAsset"),
      field<&T::quote_precision>("quote_precision").alias("quotePrecision"),
      field<&T::quote_asset_precision>("quote_asset_precision").alias("quoteAssetPrecision"),
      field<&T::base_commission_precision>("base_commission_precision").alias("baseCommissionPrecision"),
      field<&T::quote_commission_precision>("quote_commission_precision").alias("quoteCommissionPrecision"),
      field<&T::order_types>("order_types").alias("orderTypes"),
      field<&T::iceberg_allowed>("iceberg_allowed").alias("icebergAllowed"),
      field<&T::oco_allowed>("oco_allowed").alias("ocoAllowed"),
      field<&T::quote_order_qty_market_allowed>("quote_order_qty_market_allowed").alias("quoteOrderQtyMarketAllowed"),
      field<&T::allow_trailing_stop>("allow_trailing_stop").alias("allowTrailingStop"),
      field<&T::cancel_replace_allowed>("cancel_replace_allowed").alias("cancelReplaceAllowed"),
      field<&T::is_spot_trading_allowed>("is_spot_trading_allowed").alias("isSpotTradingAllowed"),
      field<&T::is_margin_trading_allowed>("is_margin_trading_allowed").alias("isMarginTradingAllowed"),
      field<&T::symbol_filters>("symbol_filters").alias("filters"), field<&T::permissions>("permissions"),
      field<&T::default_self_trade_prevention_mode>("default_self_trade_prevention_mode")
          .alias("defaultSelfTradePreventionMode"),
      field<&T::allowed_self_trade_prevention_modes>("allowed_self_trade_prevention_modes")
          .alias("allowedSelfTradePreventionModes"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::binance::spot::models::SymbolInfoResult> {
  using T = lx_exchanges::binance::spot::models::SymbolInfoResult;
  static constexpr std::string_view name = "SymbolInfoResult";
  // Of the three lists only symbols is a SkippingList; rate_limits and exchange_filters are plain
  // vectors without that tolerance.
  static constexpr auto fields = std::make_tuple(
      field<&T::timezone>("timezone"), field<&T::server_time>("server_time").alias("serverTime"),
      field<&T::rate_limits>("rate_limits").alias("rateLimits"),
      field<&T::exchange_filters>("exchange_filters").alias("exchangeFilters"), field<&T::symbols>("symbols"));
};
