#pragma once
// MEXC spot records: the exchange information (/api/v3/exchangeInfo), read
// from the exchange's camelCase reply or from the cached text written under
// the snake_case names, and the order replies.
//
// MEXC's spot order ids are texts ("C02__413..."): "orderId" reads as text,
// a JSON integer as its digits. Reply fields that no conversion needs read
// as absent when the exchange leaves them out or sends null; the client order
// ids read as empty then, the symbol as empty when null. MEXC's order types
// "IMMEDIATE_OR_CANCEL" and "FILL_OR_KILL" are limit orders with that time in
// force; a time in force left out or null is good-till-cancelled (MEXC has no
// other for its plain orders). The order records are written (as the `orig`
// of unified order responses) under the snake_case names, price and quantity
// as decimal strings. A symbol of the exchange information that does not read
// is skipped with a warning.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lx_core/domain/exchanges/entities/market.hpp"
#include "lx_core/domain/exchanges/entities/unified.hpp"
#include "lx_core/domain/exchanges/entities/order.hpp"
#include "lx_core/domain/exchanges/entities/order_serde.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_core/serde/json_error.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/serde/skipping_list.hpp"
#include "lx_core/serde/write.hpp"
#include "lx_core/serde/deserializer.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/common/serialize_as_string.hpp"

namespace lx_exchanges::mexc::spot::rest::models {

using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::SymbolInfoMap;
using lx_core::domain::exchanges::entities::TimeInForce;

struct SymbolData {
  std::string symbol;
  std::string status;
  std::string base_asset;
  std::uint16_t base_asset_precision = 0;
  std::string quote_asset;
  std::uint16_t quote_precision = 0;
  std::uint16_t quote_asset_precision = 0;
  std::uint16_t base_commission_precision = 0;
  std::uint16_t quote_commission_precision = 0;
  std::vector<std::string> order_types;
  bool is_spot_trading_allowed = false;
  bool is_margin_trading_allowed = false;
  std::vector<std::string> symbol_filters;
  std::vector<std::string> permissions;
  double quote_amount_precision = 0;
  double base_size_precision = 0;
  double max_quote_amount = 0;
  std::string maker_commission;
  std::string taker_commission;
  double quote_amount_precision_market = 0;
  double max_quote_amount_market = 0;
  std::string full_name;
};

struct SymbolInfoResult {
  std::string timezone;
  std::uint64_t server_time = 0;
  std::vector<std::string> rate_limits;
  std::vector<std::string> exchange_filters;
  lx_core::serde::SkippingList<SymbolData> symbols;

  // The reply or the cache text; only white space may surround it.
  static lx_core::Result<SymbolInfoResult, lx_core::serde::JsonError> parse(std::string_view text) {
    return lx_core::serde::from_str<SymbolInfoResult>(text);
  }
  // The cache text: compact JSON under the snake_case names.
  std::string to_cache_text() const { return lx_core::serde::to_json(*this); }
};

// One unified record per symbol (a later duplicate replaces the earlier):
// the base-size step gives the quantity precision and smallest quantity, the
// quote-asset precision the price precision and tick, the market order
// value bounds the amount bounds.
lx_core::Res<SymbolInfoMap> into_unified(const SymbolInfoResult& info);

// An order type as MEXC names it. "IMMEDIATE_OR_CANCEL" and "FILL_OR_KILL"
// read as Limit with the time in force they name; every other text as the
// common reader reads it.
struct MexcOrderType : OrderType {
  constexpr MexcOrderType(OrderType type = OrderType()) noexcept : OrderType(type) {}  // NOLINT: implicit on purpose
  constexpr MexcOrderType(OrderType::Kind kind) noexcept : OrderType(kind) {}        // NOLINT: implicit on purpose
  std::optional<TimeInForce> named_time_in_force;
};

struct CreateOrderResult {
  std::string symbol;
  std::string order_id;
  std::optional<std::int32_t> order_list_id;
  std::string client_order_id;
  std::optional<std::uint64_t> transact_time;
  double price = 0;
  double orig_quantity = 0;
  std::optional<std::string> executed_quantity;
  std::optional<std::string> cummulative_quote_quantity;
  std::optional<std::string> status;
  TimeInForce time_in_force{};
  MexcOrderType order_type{};
  OrderSide side{};
  std::optional<std::uint64_t> working_time;
  std::optional<std::string> self_trade_prevention_mode;
};

struct CancelOrderResult {
  std::string symbol;
  std::string orig_client_order_id;
  std::string order_id;
  std::optional<std::int32_t> order_list_id;
  std::string client_order_id;
  double price = 0;
  double orig_quantity = 0;
  std::optional<std::string> executed_quantity;
  std::optional<std::string> cummulative_quote_quantity;
  std::optional<std::string> status;
  TimeInForce time_in_force{};
  MexcOrderType order_type{};
  OrderSide side{};
  std::optional<std::string> self_trade_prevention_mode;
};

struct GetOrderResult {
  std::string symbol;
  std::string order_id;
  std::optional<std::int32_t> order_list_id;
  std::string client_order_id;
  double price = 0;
  double orig_quantity = 0;
  std::optional<std::string> executed_quantity;
  std::optional<std::string> cummulative_quote_quantity;
  std::optional<std::string> status;
  TimeInForce time_in_force{};
  MexcOrderType order_type{};
  OrderSide side{};
  std::optional<std::uint64_t> working_time;
  std::optional<std::string> self_trade_prevention_mode;
  std::optional<std::string> stop_price;
  std::optional<std::string> iceberg_quantity;
  std::optional<std::uint64_t> time;
  std::optional<std::uint64_t> update_time;
  std::optional<bool> is_working;
  std::optional<std::string> orig_quote_order_quantity;
};

// An order id: a JSON string, or a non-negative JSON integer kept as its digits.
struct order_id_text {
  static bool deserialize(lx_core::serde::Reader& r, std::string& out);
};

// A time in force; MEXC's "IMMEDIATE_OR_CANCEL" and "FILL_OR_KILL" beside the
// common texts, null as good-till-cancelled.
struct mexc_time_in_force {
  static bool deserialize(lx_core::serde::Reader& r, TimeInForce& out);
};

// A text; null reads as the empty text.
struct text_or_null {
  static bool deserialize(lx_core::serde::Reader& r, std::string& out);
};

}  // namespace lx_exchanges::mexc::spot::rest::models

namespace lx_core::serde::mexc_detail {
using Dec = lx_core::utils::deserializer::string_or_float;
using DecText = lx_exchanges::common::serialize_as_string;
using Id = lx_exchanges::mexc::spot::rest::models::order_id_text;
using Tif = lx_exchanges::mexc::spot::rest::models::mexc_time_in_force;
using Text = lx_exchanges::mexc::spot::rest::models::text_or_null;

// The order records read through their field tables, then take the time in
// force their order type names.
template <class R>
struct OrderRecordCodec {
  static bool read(Reader& r, R& out) {
    if (!detail::RecordReader<R>::read(r, out)) return false;
    if (out.order_type.named_time_in_force) out.time_in_force = *out.order_type.named_time_in_force;
    return true;
  }
};
}  // namespace lx_core::serde::mexc_detail

template <>
struct lx_core::serde::Codec<lx_exchanges::mexc::spot::rest::models::MexcOrderType> {
  static bool read(Reader& r, lx_exchanges::mexc::spot::rest::models::MexcOrderType& out);
  static void write(Writer& w, const lx_exchanges::mexc::spot::rest::models::MexcOrderType& v) {
    Codec<lx_core::domain::exchanges::entities::OrderType>::write(w, v);
  }
};

template <>
struct lx_core::serde::Describe<lx_exchanges::mexc::spot::rest::models::SymbolData> {
  using T = lx_exchanges::mexc::spot::rest::models::SymbolData;
  using Dec = mexc_detail::Dec;
  using Txt = mexc_detail::DecText;
  static constexpr std::string_view name = "SymbolData";
  static constexpr auto fields = std::make_tuple(
      field<&T::symbol>("symbol"), field<&T::status>("status"), field<&T::base_asset>("base_asset").alias("baseAsset"),
      field<&T::base_asset_precision>("base_asset_precision").alias("baseAssetPrecision"),
      field<&T::quote_asset>("quote_asset").alias("quoteAsset"),
      field<&T::quote_precision>("quote_precision").alias("quotePrecision"),
      field<&T::quote_asset_precision>("quote_asset_precision").alias("quoteAssetPrecision"),
      field<&T::base_commission_precision>("base_commission_precision").alias("baseCommissionPrecision"),
      field<&T::quote_commission_precision>("quote_commission_precision").alias("quoteCommissionPrecision"),
      field<&T::order_types>("order_types").alias("orderTypes"),
      field<&T::is_spot_trading_allowed>("is_spot_trading_allowed").alias("isSpotTradingAllowed"),
      field<&T::is_margin_trading_allowed>("is_margin_trading_allowed").alias("isMarginTradingAllowed"),
      field<&T::symbol_filters>("symbol_filters").alias("filters"), field<&T::permissions>("permissions"),
      field<&T::quote_amount_precision>("quote_amount_precision")
          .alias("quoteAmountPrecision")
          .read_with<Dec>()
          .write_with<Txt>(),
      field<&T::base_size_precision>("base_size_precision").alias("baseSizePrecision").read_with<Dec>().write_with<Txt>(),
      field<&T::max_quote_amount>("max_quote_amount").alias("maxQuoteAmount").read_with<Dec>().write_with<Txt>(),
      field<&T::maker_commission>("maker_commission").alias("makerCommission"),
      field<&T::taker_commission>("taker_commission").alias("takerCommission"),
      field<&T::quote_amount_precision_market>("quote_amount_precision_market")
          .alias("quoteAmountPrecisionMarket")
          .read_with<Dec>()
          .write_with<Txt>(),
      field<&T::max_quote_amount_market>("max_quote_amount_market")
          .alias("maxQuoteAmountMarket")
          .read_with<Dec>()
          .write_with<Txt>(),
      field<&T::full_name>("full_name").alias("fullName"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::mexc::spot::rest::models::SymbolInfoResult> {
  using T = lx_exchanges::mexc::spot::rest::models::SymbolInfoResult;
  static constexpr std::string_view name = "SymbolInfoResult";
  static constexpr auto fields = std::make_tuple(
      field<&T::timezone>("timezone"), field<&T::server_time>("server_time").alias("serverTime"),
      field<&T::rate_limits>("rate_limits").alias("rateLimits"),
      field<&T::exchange_filters>("exchange_filters").alias("exchangeFilters"), field<&T::symbols>("symbols"));
};

// The fields the three order records share, by name.
#define LX_MX_F_symbol(T) field<&T::symbol>("symbol").read_with<mexc_detail::Text>()
#define LX_MX_F_order_id(T) field<&T::order_id>("order_id").alias("orderId").read_with<mexc_detail::Id>()
#define LX_MX_F_order_list_id(T) field<&T::order_list_id>("order_list_id").alias("orderListId")
#define LX_MX_F_client_order_id(T) \
  field<&T::client_order_id>("client_order_id").alias("clientOrderId").read_with<mexc_detail::Text>().default_()
#define LX_MX_F_price(T) field<&T::price>("price").read_with<mexc_detail::Dec>().write_with<mexc_detail::DecText>()
#define LX_MX_F_orig_quantity(T) \
  field<&T::orig_quantity>("orig_quantity").alias("origQty").read_with<mexc_detail::Dec>().write_with<mexc_detail::DecText>()
#define LX_MX_F_executed_quantity(T) field<&T::executed_quantity>("executed_quantity").alias("executedQty")
#define LX_MX_F_cummulative_quote_quantity(T) \
  field<&T::cummulative_quote_quantity>("cummulative_quote_quantity").alias("cummulativeQuoteQty")
#define LX_MX_F_status(T) field<&T::status>("status")
#define LX_MX_F_time_in_force(T) \
  field<&T::time_in_force>("time_in_force").alias("timeInForce").read_with<mexc_detail::Tif>().default_()
#define LX_MX_F_order_type(T) field<&T::order_type>("order_type").alias("type")
#define LX_MX_F_side(T) field<&T::side>("side")
#define LX_MX_F_self_trade_prevention_mode(T) \
  field<&T::self_trade_prevention_mode>("self_trade_prevention_mode").alias("selfTradePreventionMode")
#define LX_MX_F_working_time(T) field<&T::working_time>("working_time").alias("workingTime")
#define LX_MX_F_transact_time(T) field<&T::transact_time>("transact_time").alias("transactTime")
#define LX_MX_F(T, name) LX_MX_F_##name(T)

template <>
struct lx_core::serde::Describe<lx_exchanges::mexc::spot::rest::models::CreateOrderResult> {
  using T = lx_exchanges::mexc::spot::rest::models::CreateOrderResult;
  static constexpr std::string_view name = "CreateOrderResult";
  static constexpr auto fields = std::make_tuple(
      LX_MX_F(T, symbol), LX_MX_F(T, order_id), LX_MX_F(T, order_list_id), LX_MX_F(T, client_order_id),
      LX_MX_F(T, transact_time), LX_MX_F(T, price), LX_MX_F(T, orig_quantity), LX_MX_F(T, executed_quantity),
      LX_MX_F(T, cummulative_quote_quantity), LX_MX_F(T, status), LX_MX_F(T, time_in_force), LX_MX_F(T, order_type),
      LX_MX_F(T, side), LX_MX_F(T, working_time), LX_MX_F(T, self_trade_prevention_mode));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::mexc::spot::rest::models::CancelOrderResult> {
  using T = lx_exchanges::mexc::spot::rest::models::CancelOrderResult;
  static constexpr std::string_view name = "CancelOrderResult";
  static constexpr auto fields = std::make_tuple(
      LX_MX_F(T, symbol),
      field<&T::orig_client_order_id>("orig_client_order_id")
          .alias("origClientOrderId")
          .read_with<mexc_detail::Text>()
          .default_(),
      LX_MX_F(T, order_id), LX_MX_F(T, order_list_id), LX_MX_F(T, client_order_id), LX_MX_F(T, price),
      LX_MX_F(T, orig_quantity), LX_MX_F(T, executed_quantity), LX_MX_F(T, cummulative_quote_quantity),
      LX_MX_F(T, status), LX_MX_F(T, time_in_force), LX_MX_F(T, order_type), LX_MX_F(T, side),
      LX_MX_F(T, self_trade_prevention_mode));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::mexc::spot::rest::models::GetOrderResult> {
  using T = lx_exchanges::mexc::spot::rest::models::GetOrderResult;
  static constexpr std::string_view name = "GetOrderResult";
  static constexpr auto fields = std::make_tuple(
      LX_MX_F(T, symbol), LX_MX_F(T, order_id), LX_MX_F(T, order_list_id), LX_MX_F(T, client_order_id),
      LX_MX_F(T, price), LX_MX_F(T, orig_quantity), LX_MX_F(T, executed_quantity),
      LX_MX_F(T, cummulative_quote_quantity), LX_MX_F(T, status), LX_MX_F(T, time_in_force), LX_MX_F(T, order_type),
      LX_MX_F(T, side), LX_MX_F(T, working_time), LX_MX_F(T, self_trade_prevention_mode),
      field<&T::stop_price>("stop_price").alias("stopPrice"),
      field<&T::iceberg_quantity>("iceberg_quantity").alias("icebergQty"), field<&T::time>("time"),
      field<&T::update_time>("update_time").alias("updateTime"), field<&T::is_working>("is_working").alias("isWorking"),
      field<&T::orig_quote_order_quantity>("orig_quote_order_quantity").alias("origQuoteOrderQty"));
};

#undef LX_MX_F

template <>
struct lx_core::serde::Codec<lx_exchanges::mexc::spot::rest::models::CreateOrderResult>
    : mexc_detail::OrderRecordCodec<lx_exchanges::mexc::spot::rest::models::CreateOrderResult> {};
template <>
struct lx_core::serde::Codec<lx_exchanges::mexc::spot::rest::models::CancelOrderResult>
    : mexc_detail::OrderRecordCodec<lx_exchanges::mexc::spot::rest::models::CancelOrderResult> {};
template <>
struct lx_core::serde::Codec<lx_exchanges::mexc::spot::rest::models::GetOrderResult>
    : mexc_detail::OrderRecordCodec<lx_exchanges::mexc::spot::rest::models::GetOrderResult> {};
