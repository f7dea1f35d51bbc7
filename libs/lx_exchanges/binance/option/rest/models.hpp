#pragma once
// Records of the Binance options REST interface ("/eapi").
//
// The exchange information is read from the exchange's camelCase reply,
// cached as compact JSON under the snake_case field names and read back from
// that text: every field whose two keys differ accepts both. Its symbol
// filters keep the exchange's keys in both texts, and a filter kind outside
// the seven below fails the read of its symbol, which is then skipped with a
// warning. The placement and cancellation replies are written under their
// snake_case names into the `orig` of unified order responses; the
// open-orders, position and account replies are only read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/domain/exchanges/entities/order.hpp"
#include "lx_core/domain/exchanges/entities/position.hpp"
#include "lx_core/domain/exchanges/entities/unified.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_core/describe/enum_table.hpp"
#include "lx_core/serde/json_error.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/serde/skipping_list.hpp"
#include "lx_core/serde/write.hpp"
#include "lx_core/serde/deserializer.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_core/utils/result.hpp"
#include "lx_exchanges/binance/futures/filters.hpp"
#include "lx_exchanges/binance/spot/exchange_info.hpp"
#include "lx_exchanges/common/futures_order.hpp"
#include "lx_exchanges/common/usd_futures_models.hpp"

namespace lx_exchanges::binance::option::rest::models {

using lx_core::domain::exchanges::entities::Exchange;
using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::SymbolInfoMap;
using lx_core::domain::exchanges::entities::TimeInForce;
using lx_core::domain::exchanges::entities::UnifiedPosition;

// The filter kinds of an option symbol (the futures shapes); no catch-all.
using futures_models::LotSize;
using futures_models::MarketLotSize;
using futures_models::MaxNumAlgoOrders;
using futures_models::MaxNumOrders;
using futures_models::MinNotional;
using futures_models::PercentPrice;
using futures_models::PriceFilter;
using SymbolFilters =
    std::variant<PriceFilter, PercentPrice, LotSize, MinNotional, MarketLotSize, MaxNumOrders, MaxNumAlgoOrders>;

// An unsigned 128-bit count (the expiry milliseconds), read from a JSON
// integer of any size below 2^128 and written with all its digits.
__extension__ typedef unsigned __int128 U128;
struct Uint128 {
  U128 value = 0;
  friend bool operator==(const Uint128&, const Uint128&) = default;
};
std::string to_string(Uint128 v);
inline void debug_fmt(lx_core::fmt::DebugWriter& w, const Uint128& v) { w.write(to_string(v)); }

struct SymbolData {
  std::uint64_t contract_id = 0;
  Uint128 expiry_date;
  std::uint64_t id = 0;
  std::string symbol;
  std::string side;
  double strike_price = 0;
  std::string underlying;
  std::uint64_t unit = 0;
  double maker_fee_rate = 0;
  double taker_fee_rate = 0;
  double min_qty = 0;
  std::string quote_asset;
  double max_qty = 0;
  double initial_margin = 0;
  double maintenance_margin = 0;
  double min_initial_margin = 0;
  double min_maintenance_margin = 0;
  std::uint64_t price_scale = 0;
  std::uint64_t quantity_scale = 0;
  std::vector<SymbolFilters> filters;
  friend bool operator==(const SymbolData&, const SymbolData&) = default;
};

struct ContractData {
  std::uint64_t id = 0;
  std::string base_asset;
  std::string quote_asset;
  std::string underlying;
  std::string settle_asset;
  friend bool operator==(const ContractData&, const ContractData&) = default;
};

struct AssetsData {
  std::uint64_t id = 0;
  std::string name;
  friend bool operator==(const AssetsData&, const AssetsData&) = default;
};

using spot::models::RateLimits;

// GET /eapi/v1/exchangeInfo.
struct SymbolInfoResult {
  std::string timezone;
  std::uint64_t server_time = 0;
  std::vector<ContractData> option_contracts;
  std::vector<AssetsData> option_assets;
  lx_core::serde::SkippingList<SymbolData> option_symbols;  // a symbol that does not read is skipped
  std::vector<RateLimits> rate_limits;

  // The reply or the cache text; only white space may follow it.
  static lx_core::Result<SymbolInfoResult, lx_core::serde::JsonError> parse(std::string_view text) {
    return lx_core::serde::from_str<SymbolInfoResult>(text);
  }
  // The cache text: compact JSON under the snake_case names.
  std::string to_cache_text() const { return lx_core::serde::to_json(*this); }

  friend bool operator==(const SymbolInfoResult&, const SymbolInfoResult&) = default;
};

// Option symbol text -> unified information: the pair of the symbol's first
// part and the quote asset, precisions from the decimal places of LOT_SIZE
// minQty and PRICE_FILTER minPrice, the strike (the symbol's third part),
// the settle coin, call or put by `side`, and the expiry as delivery time.
// The first symbol that does not convert fails the whole map.
lx_core::Res<SymbolInfoMap> into_unified(const SymbolInfoResult& info);

// What every placement, cancellation and open-order record says of its
// order, and what each ends with of the option's terms (its scales, call or
// put, the quote asset) and the order's market-maker protection. A record
// derives from both and declares its own fields (a `source`, which follows
// `client_order_id`), its table setting them between the two runs. Each such
// record declares its own operator== so that two of them never compare by
// these fields alone.
struct OptionOrderFields {
  std::uint64_t order_id = 0;
  std::string symbol;
  double price = 0;
  double quantity = 0;
  std::string executed_qty;
  std::string fee;
  OrderSide side{};
  OrderType order_type{};
  TimeInForce time_in_force{};
  bool reduce_only = false;
  bool post_only = false;
  std::uint64_t create_time = 0;
  std::uint64_t update_time = 0;
  std::string status;
  std::string avg_price;
  std::string client_order_id;
  friend bool operator==(const OptionOrderFields&, const OptionOrderFields&) = default;
};

struct OptionOrderContractFields {
  std::uint64_t price_scale = 0;
  std::uint64_t quantity_scale = 0;
  std::string option_side;
  std::string quote_asset;
  bool mmp = false;
  friend bool operator==(const OptionOrderContractFields&, const OptionOrderContractFields&) = default;
};

// POST /eapi/v1/order.
struct CreateOrderResult : OptionOrderFields, OptionOrderContractFields {
  friend bool operator==(const CreateOrderResult&, const CreateOrderResult&) = default;
};

// DELETE /eapi/v1/order.
struct CancelOrderResult : OptionOrderFields, OptionOrderContractFields {
  std::string source;
  friend bool operator==(const CancelOrderResult&, const CancelOrderResult&) = default;
};

// Each entry of GET /eapi/v1/openOrders.
struct GetOrderResult : OptionOrderFields, OptionOrderContractFields {
  std::string source;
  friend bool operator==(const GetOrderResult&, const GetOrderResult&) = default;
};

enum class EventPositionSide : std::uint8_t { BOTH, LONG, SHORT };

// Each entry of GET /eapi/v1/position: the exchange's camelCase keys only,
// amounts as numeric strings.
struct PositionRisk {
  double entry_price = 0;
  std::string symbol;
  EventPositionSide position_side = EventPositionSide::BOTH;
  double quantity = 0;
  double reducible_qty = 0;
  double mark_value = 0;
  double ror = 0;
  double unrealized_profit = 0;
  double mark_price = 0;
  double strike_price = 0;
  double position_cost = 0;
  std::uint64_t expiry_date = 0;
  std::uint64_t price_scale = 0;
  std::uint64_t quantity_scale = 0;
  std::string option_side;
  std::string quote_asset;
  std::uint64_t time = 0;
  friend bool operator==(const PositionRisk&, const PositionRisk&) = default;
};

// The unified position of a record, its pair taken from `symbols` under the
// record's symbol ("Symbol <symbol> not found" otherwise): size and value
// from the quantity, leverage 1, cross margin, the side from the record's
// side (BOTH: the quantity's sign).
lx_core::Res<UnifiedPosition> into_unified(const PositionRisk& record, const SymbolInfoMap& symbols);

// GET /eapi/v2/account: the keys and records of the USD-margined account.
using AssetData = common::usd_futures::AssetData;
using PositionData = common::usd_futures::PositionData;
using GetBalanceResult = common::usd_futures::GetBalanceResult;

}  // namespace lx_exchanges::binance::option::rest::models

// ---------------------------------------------------------------- tables

template <>
struct lx_core::serde::Codec<lx_exchanges::binance::option::rest::models::Uint128> {
  static bool read(Reader& r, lx_exchanges::binance::option::rest::models::Uint128& out);
  static void write(Writer& w, const lx_exchanges::binance::option::rest::models::Uint128& v);
};

template <>
struct lx_core::serde::Describe<lx_exchanges::binance::option::rest::models::SymbolFilters> {
  static constexpr std::string_view name = "SymbolFilters";
  static constexpr auto choice =
      internally_tagged("filterType", tags("PRICE_FILTER", "PERCENT_PRICE", "LOT_SIZE", "MIN_NOTIONAL",
                                           "MARKET_LOT_SIZE", "MAX_NUM_ORDERS", "MAX_NUM_ALGO_ORDERS"));
};

// "PriceFilter { min_price: 0.01, .. }": the filter's own form.
template <>
struct lx_core::fmt::Debug<lx_exchanges::binance::option::rest::models::SymbolFilters> {
  static void fmt(DebugWriter& w, const lx_exchanges::binance::option::rest::models::SymbolFilters& v) {
    std::visit([&w](const auto& f) { w.value(f); }, v);
  }
};

namespace lx_core::serde::binance_option_detail {
using Dec = lx_core::utils::deserializer::string_or_float;
using DecText = lx_exchanges::common::serialize_as_string;
}  // namespace lx_core::serde::binance_option_detail

#define LX_BOPT_DEC(T, m_, camel_)                                     \
  field<&T::m_>(#m_).alias(camel_).read_with<binance_option_detail::Dec>().write_with< \
      binance_option_detail::DecText>()

template <>
struct lx_core::serde::Describe<lx_exchanges::binance::option::rest::models::SymbolData> {
  using T = lx_exchanges::binance::option::rest::models::SymbolData;
  static constexpr std::string_view name = "SymbolData";
  static constexpr auto fields = std::make_tuple(
      LX_FO(T, contract_id, "contractId"), LX_FO(T, expiry_date, "expiryDate"), LX_FO1(T, id), LX_FO1(T, symbol),
      LX_FO1(T, side), LX_BOPT_DEC(T, strike_price, "strikePrice"), LX_FO1(T, underlying), LX_FO1(T, unit),
      LX_BOPT_DEC(T, maker_fee_rate, "makerFeeRate"), LX_BOPT_DEC(T, taker_fee_rate, "takerFeeRate"),
      LX_BOPT_DEC(T, min_qty, "minQty"), LX_FO(T, quote_asset, "quoteAsset"), LX_BOPT_DEC(T, max_qty, "maxQty"),
      LX_BOPT_DEC(T, initial_margin, "initialMargin"), LX_BOPT_DEC(T, maintenance_margin, "maintenanceMargin"),
      LX_BOPT_DEC(T, min_initial_margin, "minInitialMargin"),
      LX_BOPT_DEC(T, min_maintenance_margin, "minMaintenanceMargin"), LX_FO(T, price_scale, "priceScale"),
      LX_FO(T, quantity_scale, "quantityScale"), LX_FO1(T, filters));
};
#undef LX_BOPT_DEC

template <>
struct lx_core::serde::Describe<lx_exchanges::binance::option::rest::models::ContractData> {
  using T = lx_exchanges::binance::option::rest::models::ContractData;
  static constexpr std::string_view name = "ContractData";
  static constexpr auto fields =
      std::make_tuple(LX_FO1(T, id), LX_FO(T, base_asset, "baseAsset"), LX_FO(T, quote_asset, "quoteAsset"),
                      LX_FO1(T, underlying), LX_FO(T, settle_asset, "settleAsset"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::binance::option::rest::models::AssetsData> {
  using T = lx_exchanges::binance::option::rest::models::AssetsData;
  static constexpr std::string_view name = "AssetsData";
  static constexpr auto fields = std::make_tuple(LX_FO1(T, id), LX_FO1(T, name));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::binance::option::rest::models::SymbolInfoResult> {
  using T = lx_exchanges::binance::option::rest::models::SymbolInfoResult;
  static constexpr std::string_view name = "SymbolInfoResult";
  static constexpr auto fields = std::make_tuple(
      LX_FO1(T, timezone), LX_FO(T, server_time, "serverTime"), LX_FO(T, option_contracts, "optionContracts"),
      LX_FO(T, option_assets, "optionAssets"), LX_FO(T, option_symbols, "optionSymbols"),
      LX_FO(T, rate_limits, "rateLimits"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::binance::option::rest::models::OptionOrderFields> {
  using T = lx_exchanges::binance::option::rest::models::OptionOrderFields;
  static constexpr std::string_view name = "OptionOrderFields";
  static constexpr auto fields = std::make_tuple(
      LX_FO(T, order_id, "orderId"), LX_FO1(T, symbol), LX_FO_PRICE(T),
      LX_FO1(T, quantity).read_with<futures_order_detail::Dec>().write_with<futures_order_detail::DecText>(),
      LX_FO(T, executed_qty, "executedQty"), LX_FO1(T, fee), LX_FO1(T, side), LX_FO(T, order_type, "type"),
      LX_FO(T, time_in_force, "timeInForce"), LX_FO(T, reduce_only, "reduceOnly"), LX_FO(T, post_only, "postOnly"),
      LX_FO(T, create_time, "createTime"), LX_FO(T, update_time, "updateTime"), LX_FO1(T, status),
      LX_FO(T, avg_price, "avgPrice"), LX_FO(T, client_order_id, "clientOrderId"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::binance::option::rest::models::OptionOrderContractFields> {
  using T = lx_exchanges::binance::option::rest::models::OptionOrderContractFields;
  static constexpr std::string_view name = "OptionOrderContractFields";
  static constexpr auto fields =
      std::make_tuple(LX_FO(T, price_scale, "priceScale"), LX_FO(T, quantity_scale, "quantityScale"),
                      LX_FO(T, option_side, "optionSide"), LX_FO(T, quote_asset, "quoteAsset"), LX_FO1(T, mmp));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::binance::option::rest::models::CreateOrderResult> {
  static constexpr std::string_view name = "CreateOrderResult";
  static constexpr auto fields =
      std::tuple_cat(Describe<lx_exchanges::binance::option::rest::models::OptionOrderFields>::fields,
                     Describe<lx_exchanges::binance::option::rest::models::OptionOrderContractFields>::fields);
};
template <>
struct lx_core::serde::Describe<lx_exchanges::binance::option::rest::models::CancelOrderResult> {
  using T = lx_exchanges::binance::option::rest::models::CancelOrderResult;
  static constexpr std::string_view name = "CancelOrderResult";
  static constexpr auto fields =
      std::tuple_cat(Describe<lx_exchanges::binance::option::rest::models::OptionOrderFields>::fields,
                     std::make_tuple(LX_FO1(T, source)),
                     Describe<lx_exchanges::binance::option::rest::models::OptionOrderContractFields>::fields);
};
template <>
struct lx_core::serde::Describe<lx_exchanges::binance::option::rest::models::GetOrderResult> {
  using T = lx_exchanges::binance::option::rest::models::GetOrderResult;
  static constexpr std::string_view name = "GetOrderResult";
  static constexpr auto fields =
      std::tuple_cat(Describe<lx_exchanges::binance::option::rest::models::OptionOrderFields>::fields,
                     std::make_tuple(LX_FO1(T, source)),
                     Describe<lx_exchanges::binance::option::rest::models::OptionOrderContractFields>::fields);
};

template <>
struct lx_core::serde::EnumInfo<lx_exchanges::binance::option::rest::models::EventPositionSide> {
  using E = lx_exchanges::binance::option::rest::models::EventPositionSide;
  static constexpr std::string_view type_name = "EventPositionSide";
  static constexpr std::array<std::pair<E, std::string_view>, 3> names{
      {{E::BOTH, "BOTH"}, {E::LONG, "LONG"}, {E::SHORT, "SHORT"}}};
  static constexpr std::array<std::pair<E, std::string_view>, 3> texts = names;
  static constexpr std::array<std::pair<std::string_view, E>, 3> accepted{
      {{"BOTH", E::BOTH}, {"LONG", E::LONG}, {"SHORT", E::SHORT}}};
};

// Fields go by the exchange's key alone, which also names them in errors.
#define LX_BOPT_STR_NUM(T, m_, camel_) \
  field<&T::m_>(camel_).read_with<&lx_core::utils::deserializer::de_str<double>>()

template <>
struct lx_core::serde::Describe<lx_exchanges::binance::option::rest::models::PositionRisk> {
  using T = lx_exchanges::binance::option::rest::models::PositionRisk;
  static constexpr std::string_view name = "PositionRisk";
  static constexpr auto fields = std::make_tuple(
      LX_BOPT_STR_NUM(T, entry_price, "entryPrice"), field<&T::symbol>("symbol"),
      field<&T::position_side>("positionSide").alias("side"), LX_BOPT_STR_NUM(T, quantity, "quantity"),
      LX_BOPT_STR_NUM(T, reducible_qty, "reducibleQty"), LX_BOPT_STR_NUM(T, mark_value, "markValue"),
      LX_BOPT_STR_NUM(T, ror, "ror"), LX_BOPT_STR_NUM(T, unrealized_profit, "unrealizedProfit").alias("unrealizedPNL"),
      LX_BOPT_STR_NUM(T, mark_price, "markPrice"), LX_BOPT_STR_NUM(T, strike_price, "strikePrice"),
      LX_BOPT_STR_NUM(T, position_cost, "positionCost"), field<&T::expiry_date>("expiryDate"),
      field<&T::price_scale>("priceScale"), field<&T::quantity_scale>("quantityScale"),
      field<&T::option_side>("optionSide"), field<&T::quote_asset>("quoteAsset"), field<&T::time>("time"));
};
#undef LX_BOPT_STR_NUM


