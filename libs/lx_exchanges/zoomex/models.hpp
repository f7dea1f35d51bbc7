#pragma once
// Zoomex v3 replies. The envelope, the order-identifier answers, the wallet
// balances and the book levels are Bybit v5's records; the tables here are
// the ones whose keys differ: the capitalised order entries, the 24-field
// positions, the order book (its "u" comes before "ts") and the symbol lists.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "lx_core/domain/exchanges/entities/balance.hpp"
#include "lx_core/domain/exchanges/entities/order.hpp"
#include "lx_core/domain/exchanges/entities/order_serde.hpp"
#include "lx_core/domain/exchanges/entities/position.hpp"
#include "lx_core/domain/exchanges/entities/unified.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_core/serde/skipping_list.hpp"
#include "lx_core/serde/json_error.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/serde/deserializer.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/bybit/models/copy_trade.hpp"
#include "lx_exchanges/bybit/models.hpp"
#include "lx_exchanges/bybit/models/balance.hpp"
#include "lx_exchanges/bybit/models/market.hpp"
#include "lx_exchanges/bybit/models/order.hpp"
#include "lx_exchanges/common/serialize_as_string.hpp"

namespace lx_exchanges::zoomex::models {

using bybit::models::CancelOrderResult;
using bybit::models::CreateOrderResult;
using bybit::models::GetBalanceData;
using bybit::models::GetBalanceFullData;
using bybit::models::GetBalanceResult;
using bybit::models::Level;
using bybit::models::Response;
using lx_core::domain::exchanges::entities::Exchange;
using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderStatus;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::SymbolInfoMap;
using lx_core::domain::exchanges::entities::TimeInForce;

// ---------------------------------------------------------------- orders

// One order of "/cloud/trade/v3/order/realtime"; its keys are capitalised.
struct GetOrderData {
  std::string OrderId;
  std::string OrderLinkId;
  std::string Symbol;
  double Price = 0.0;
  double Qty = 0.0;
  OrderSide Side = OrderSide::Buy;
  std::string IsLeverage;
  std::uint64_t PositionIdx = 0;
  OrderStatus OrderStatus_{};
  std::string CancelType;
  std::string RejectReason;
  std::optional<double> AvgPrice;
  std::optional<double> LeavesQty;
  std::optional<double> LeavesValue;
  std::optional<double> CumExecQty;
  std::optional<double> CumExecValue;
  std::optional<double> CumExecFee;
  TimeInForce TimeInForce_ = TimeInForce::GTC;
  OrderType OrderType_;
  std::string StopOrderType;
  std::optional<double> OrderIv;
  std::optional<double> TriggerPrice;
  std::optional<double> TakeProfit;
  std::optional<double> StopLoss;
  std::string TpTriggerBy;
  std::string SlTriggerBy;
  std::uint64_t TriggerDirection = 0;
  std::string TriggerBy;
  std::optional<double> LastPriceOnCreated;
  bool ReduceOnly = false;
  bool CloseOnTrigger = false;
  std::uint64_t CreatedTime = 0;  // milliseconds since the epoch
  std::uint64_t UpdatedTime = 0;
  friend bool operator==(const GetOrderData&, const GetOrderData&) = default;
};

struct GetOrderResult {
  std::string nextPageCursor;
  std::string category;
  lx_core::serde::SkippingList<GetOrderData> list;
  friend bool operator==(const GetOrderResult&, const GetOrderResult&) = default;
};

// ---------------------------------------------------------------- positions

struct PositionInfo {
  std::uint8_t positionIndex = 0;
  std::uint64_t riskId = 0;
  std::optional<double> riskLimitValue;
  std::string symbol;
  std::string side;
  double size = 0.0;
  std::optional<double> markPrice;
  std::optional<double> averageEntryPrice;
  std::optional<double> leverage;
  std::optional<double> positionBalance;
  std::int32_t adlRankIndicator = 0;
  std::optional<double> positionIm;
  std::optional<double> positionMm;
  std::optional<double> takeProfit;
  std::optional<double> stopLoss;
  std::optional<double> trailingStop;
  std::optional<double> unrealisedPnl;
  std::optional<double> cumRealisedPnl;
  std::optional<std::uint64_t> createdTime;
  std::optional<std::uint64_t> updatedTime;
  std::string tpslMode;
  std::optional<double> liquidationPrice;
  std::optional<double> bankruptcyPrice;
  std::optional<std::string> positionStatus;
  friend bool operator==(const PositionInfo&, const PositionInfo&) = default;
};

struct GetPositionResult {
  std::string nextPageCursor;
  std::string category;
  lx_core::serde::SkippingList<PositionInfo> list;
  friend bool operator==(const GetPositionResult&, const GetPositionResult&) = default;
};

// ---------------------------------------------------------------- order book

struct OrderBookSnapShotData {
  std::string s;
  std::vector<Level> b;
  std::vector<Level> a;
  std::uint64_t u = 0;
  std::uint64_t ts = 0;
  friend bool operator==(const OrderBookSnapShotData&, const OrderBookSnapShotData&) = default;
};

// ---------------------------------------------------------------- symbols

// The filters of the linear and copy-trading lists are Bybit's copy-trading
// filters key for key.
using GetLinearPriceFilter = bybit::copy_trade::models::GetLinearPriceFilter;
using GetLinearLotSizeFilter = bybit::copy_trade::models::GetLinearLotSizeFilter;
using GetLinearLeverageFilter = bybit::copy_trade::models::GetLinearLeverageFilter;

struct GetFuturesSymbolData {
  std::string symbol;
  std::string base_coin;
  std::string quote_coin;
  double price_scale = 0.0;
  GetLinearLeverageFilter leverage_filter;
  GetLinearPriceFilter price_filter;
  GetLinearLotSizeFilter lot_size_filter;
  std::uint64_t funding_interval = 0;
  std::string settle_coin;
  friend bool operator==(const GetFuturesSymbolData&, const GetFuturesSymbolData&) = default;
};

// The linear instrument list: the reply's result and the cache text.
struct GetFuturesSymbolResult {
  std::string category;
  lx_core::serde::SkippingList<GetFuturesSymbolData> list;
  // The reply's "nextPageCursor"; never written to the cache.
  std::optional<std::string> next_page_cursor;

  static lx_core::Result<GetFuturesSymbolResult, lx_core::serde::JsonError> parse(std::string_view text) {
    return lx_core::serde::from_str<GetFuturesSymbolResult>(text);
  }
  std::string to_cache_text() const;
  friend bool operator==(const GetFuturesSymbolResult&, const GetFuturesSymbolResult&) = default;
};

struct GetFuturesCopySymbolData {
  std::string symbol;
  std::string base_currency;
  std::string quote_currency;
  double price_scale = 0.0;
  double taker_fee = 0.0;
  double maker_fee = 0.0;
  GetLinearLeverageFilter leverage_filter;
  GetLinearPriceFilter price_filter;
  GetLinearLotSizeFilter lot_size_filter;
  friend bool operator==(const GetFuturesCopySymbolData&, const GetFuturesCopySymbolData&) = default;
};

// The copy-trading symbol list: the reply's result and the cache text.
struct GetFuturesCopySymbolResult {
  lx_core::serde::SkippingList<GetFuturesCopySymbolData> list;

  static lx_core::Result<GetFuturesCopySymbolResult, lx_core::serde::JsonError> parse(std::string_view text) {
    return lx_core::serde::from_str<GetFuturesCopySymbolResult>(text);
  }
  std::string to_cache_text() const;
  friend bool operator==(const GetFuturesCopySymbolResult&, const GetFuturesCopySymbolResult&) = default;
};

// ---------------------------------------------------------------- copy trading

// One order of the copy-trading order list.
struct GetCopyOrderData {
  std::string orderId;
  std::string orderLinkId;
  std::string symbol;
  double price = 0.0;
  double qty = 0.0;
  OrderSide side = OrderSide::Buy;
  std::string leverage;
  bool isIsolated = false;
  OrderStatus copyTradeOrderStatus{};
  std::optional<double> leavesQty;
  std::optional<double> leavesValue;
  std::optional<double> cumExecValue;
  std::optional<double> cumExecFee;
  TimeInForce timeInForce = TimeInForce::GTC;
  std::optional<double> takeProfit;
  std::optional<double> stopLoss;
  std::string tpTriggerBy;
  std::string slTriggerBy;
  std::uint64_t createdTime = 0;
  std::uint64_t updatedTime = 0;
  friend bool operator==(const GetCopyOrderData&, const GetCopyOrderData&) = default;
};

struct GetCopyOrderResult {
  lx_core::serde::SkippingList<GetCopyOrderData> list;
  friend bool operator==(const GetCopyOrderResult&, const GetCopyOrderResult&) = default;
};

// One copy-trading position.
struct CopyPositionInfo {
  std::uint64_t positionIndex = 0;
  std::optional<double> positionValue;
  std::string symbol;
  std::string side;
  double size = 0.0;
  std::optional<double> markPrice;
  std::optional<double> leverage;
  std::optional<double> entryPrice;
  bool isIsolated = false;
  std::optional<double> cumRealisedPnl;
  std::optional<std::uint64_t> createdTime;
  std::optional<std::uint64_t> updatedTime;
  std::optional<double> liquidationPrice;
  std::optional<double> bankruptcyPrice;
  std::optional<std::string> positionMargin;
  std::string freeQty;
  std::optional<double> unrealisedPnl;
  friend bool operator==(const CopyPositionInfo&, const CopyPositionInfo&) = default;
};

struct GetCopyPositionResult {
  lx_core::serde::SkippingList<CopyPositionInfo> list;
  friend bool operator==(const GetCopyPositionResult&, const GetCopyPositionResult&) = default;
};

// The copy-trading wallet; every value is kept as the text sent.
struct GetCopyBalanceResult {
  std::string availableBalance;
  std::string usedMargin;
  std::string orderMargin;
  std::string positionMargin;
  std::string walletBalance;
  std::string realisedPnl;
  std::string unrealisedPnl;
  std::string cumRealisedPnl;
  std::string coin;
  std::string equity;
  friend bool operator==(const GetCopyBalanceResult&, const GetCopyBalanceResult&) = default;
};

// ---------------------------------------------------------------- conversions
// Every record made here is stamped ZoomexLinear, also for the copy-trading
// market.

inline constexpr Exchange kRecordExchange = Exchange::ZoomexLinear;

// Symbol text -> unified information: pair from the two currencies, quantity
// precision from the minimum order quantity, price precision from the tick
// size, amounts unbounded; the later of two entries with one symbol wins.
lx_core::Res<SymbolInfoMap> into_unified(const GetFuturesSymbolResult& result);
lx_core::Res<SymbolInfoMap> into_unified(const GetFuturesCopySymbolResult& result);

// A position; the pair is that of `lookup_key` in the symbol map
// ("cannot find symbol info for symbol: <symbol>" when missing). The margin
// is always isolated and the value is "positionBalance".
lx_core::Res<lx_core::domain::exchanges::entities::UnifiedPosition> position_into_unified(
    const PositionInfo& position, const std::string& lookup_key, const SymbolInfoMap& symbols);

// One balance per coin of every account, each carrying its account's
// "totalMarginBalance".
std::vector<lx_core::domain::exchanges::entities::UnifiedBalance> balances_into_unified(const GetBalanceResult& result);

lx_core::Res<lx_core::domain::exchanges::entities::UnifiedOrderBook> into_unified(
    const Response<OrderBookSnapShotData>& reply, const SymbolInfoMap& symbols);

// One unified order per entry, each holding its own entry as its record
// (moved out of `result`).
std::vector<lx_core::domain::exchanges::entities::UnifiedOrder<GetOrderData>> into_unified(GetOrderResult result);

// The order-update form of an order-details entry: the pair is the text
// before the first "USDT" against USDT; a cancelled order with fills is
// PartiallyFilledCancelled.
lx_core::domain::exchanges::entities::UnifiedOrderUpdate order_update_of(const GetOrderData& order);

// Copy trading: open orders are market orders without a reduce-only flag,
// each holding its own entry as its record.
std::vector<lx_core::domain::exchanges::entities::UnifiedOrder<GetCopyOrderData>> into_unified(
    GetCopyOrderResult result);
// The filled size is qty less leavesQty (all of qty without it).
lx_core::domain::exchanges::entities::UnifiedOrderUpdate order_update_of(const GetCopyOrderData& order);
lx_core::Res<lx_core::domain::exchanges::entities::UnifiedPosition> position_into_unified(
    const CopyPositionInfo& position, const SymbolInfoMap& symbols);
// The one balance of the wallet; an unreadable number text counts as 0
// (the margin balance is absent instead).
lx_core::domain::exchanges::entities::UnifiedBalance balance_into_unified(const GetCopyBalanceResult& result);

}  // namespace lx_exchanges::zoomex::models

// ---------------------------------------------------------------- field tables

template <>
struct lx_core::serde::Describe<lx_exchanges::zoomex::models::GetOrderData> {
  using T = lx_exchanges::zoomex::models::GetOrderData;
  using F = lx_core::utils::deserializer::string_or_float;
  using FO = lx_core::utils::deserializer::string_or_float_opt;
  using U = lx_core::utils::deserializer::string_or_u64;
  static constexpr auto blank = &lx_core::utils::deserializer::de_str_accept_blank<double>;
  static constexpr std::string_view name = "GetOrderData";
  static constexpr auto fields = std::make_tuple(
      field<&T::OrderId>("OrderId"), field<&T::OrderLinkId>("OrderLinkId"), field<&T::Symbol>("Symbol"),
      field<&T::Price>("Price").read_with<F>(), field<&T::Qty>("Qty").read_with<F>(), field<&T::Side>("Side"),
      field<&T::IsLeverage>("IsLeverage"), field<&T::PositionIdx>("PositionIdx"),
      field<&T::OrderStatus_>("OrderStatus"), field<&T::CancelType>("CancelType"),
      field<&T::RejectReason>("RejectReason"), field<&T::AvgPrice>("AvgPrice").read_with<blank>(),
      field<&T::LeavesQty>("LeavesQty").read_with<blank>(), field<&T::LeavesValue>("LeavesValue").read_with<blank>(),
      field<&T::CumExecQty>("CumExecQty").read_with<blank>(),
      field<&T::CumExecValue>("CumExecValue").read_with<blank>(),
      field<&T::CumExecFee>("CumExecFee").read_with<blank>(), field<&T::TimeInForce_>("TimeInForce"),
      field<&T::OrderType_>("OrderType"), field<&T::StopOrderType>("StopOrderType"),
      field<&T::OrderIv>("OrderIv").read_with<FO>(), field<&T::TriggerPrice>("TriggerPrice").read_with<blank>(),
      field<&T::TakeProfit>("TakeProfit").read_with<blank>(), field<&T::StopLoss>("StopLoss").read_with<blank>(),
      field<&T::TpTriggerBy>("TpTriggerBy"), field<&T::SlTriggerBy>("SlTriggerBy"),
      field<&T::TriggerDirection>("TriggerDirection").read_with<U>(), field<&T::TriggerBy>("TriggerBy"),
      field<&T::LastPriceOnCreated>("LastPriceOnCreated").read_with<blank>(),
      field<&T::ReduceOnly>("ReduceOnly"), field<&T::CloseOnTrigger>("CloseOnTrigger"),
      field<&T::CreatedTime>("CreatedTime").read_with<U>(), field<&T::UpdatedTime>("UpdatedTime").read_with<U>());
};

template <>
struct lx_core::serde::Describe<lx_exchanges::zoomex::models::GetOrderResult> {
  using T = lx_exchanges::zoomex::models::GetOrderResult;
  static constexpr std::string_view name = "GetOrderResult";
  static constexpr auto fields = std::make_tuple(field<&T::nextPageCursor>("nextPageCursor"),
                                                 field<&T::category>("category"), field<&T::list>("list"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::zoomex::models::PositionInfo> {
  using T = lx_exchanges::zoomex::models::PositionInfo;
  static constexpr auto blank = &lx_core::utils::deserializer::de_str_accept_blank<double>;
  static constexpr auto blank_u64 = &lx_core::utils::deserializer::de_str_accept_blank<std::uint64_t>;
  static constexpr std::string_view name = "PositionInfo";
  static constexpr auto fields = std::make_tuple(
      field<&T::positionIndex>("positionIndex").alias("positionIdx"), field<&T::riskId>("riskId"),
      field<&T::riskLimitValue>("riskLimitValue").read_with<blank>(), field<&T::symbol>("symbol"),
      field<&T::side>("side"), field<&T::size>("size").read_with<&lx_core::utils::deserializer::de_str<double>>(),
      field<&T::markPrice>("markPrice").read_with<blank>(),
      field<&T::averageEntryPrice>("averageEntryPrice").alias("avgPrice").read_with<blank>(),
      field<&T::leverage>("leverage").read_with<blank>(),
      field<&T::positionBalance>("positionBalance").read_with<blank>().default_(),
      field<&T::adlRankIndicator>("adlRankIndicator").default_(),
      field<&T::positionIm>("positionIm").alias("positionIM").read_with<blank>(),
      field<&T::positionMm>("positionMm").alias("positionMM").read_with<blank>(),
      field<&T::takeProfit>("takeProfit").read_with<blank>(), field<&T::stopLoss>("stopLoss").read_with<blank>(),
      field<&T::trailingStop>("trailingStop").read_with<blank>(),
      field<&T::unrealisedPnl>("unrealisedPnl").read_with<blank>(),
      field<&T::cumRealisedPnl>("cumRealisedPnl").read_with<blank>(),
      field<&T::createdTime>("createdTime").read_with<blank_u64>(),
      field<&T::updatedTime>("updatedTime").read_with<blank_u64>(), field<&T::tpslMode>("tpslMode"),
      field<&T::liquidationPrice>("liquidationPrice").alias("liqPrice").read_with<blank>(),
      field<&T::bankruptcyPrice>("bankruptcyPrice").alias("bustPrice").read_with<blank>(),
      field<&T::positionStatus>("positionStatus"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::zoomex::models::GetPositionResult> {
  using T = lx_exchanges::zoomex::models::GetPositionResult;
  static constexpr std::string_view name = "GetPositionResult";
  static constexpr auto fields = std::make_tuple(field<&T::nextPageCursor>("nextPageCursor"),
                                                 field<&T::category>("category"), field<&T::list>("list"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::zoomex::models::OrderBookSnapShotData> {
  using T = lx_exchanges::zoomex::models::OrderBookSnapShotData;
  static constexpr std::string_view name = "OrderBookSnapShotData";
  static constexpr auto fields = std::make_tuple(field<&T::s>("s"), field<&T::b>("b"), field<&T::a>("a"),
                                                 field<&T::u>("u"), field<&T::ts>("ts"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::zoomex::models::GetFuturesSymbolData> {
  using T = lx_exchanges::zoomex::models::GetFuturesSymbolData;
  using F = lx_core::utils::deserializer::string_or_float;
  using W = lx_exchanges::common::serialize_as_string;
  static constexpr std::string_view name = "GetFuturesSymbolData";
  static constexpr auto fields = std::make_tuple(
      field<&T::symbol>("symbol"), field<&T::base_coin>("base_coin").key("baseCoin"),
      field<&T::quote_coin>("quote_coin").key("quoteCoin"),
      field<&T::price_scale>("price_scale").key("priceScale").read_with<F>().write_with<W>(),
      field<&T::leverage_filter>("leverage_filter").key("leverageFilter"),
      field<&T::price_filter>("price_filter").key("priceFilter"),
      field<&T::lot_size_filter>("lot_size_filter").key("lotSizeFilter"),
      field<&T::funding_interval>("funding_interval").key("fundingInterval"),
      field<&T::settle_coin>("settle_coin").key("settleCoin"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::zoomex::models::GetFuturesSymbolResult> {
  using T = lx_exchanges::zoomex::models::GetFuturesSymbolResult;
  static constexpr std::string_view name = "GetFuturesSymbolResult";
  static constexpr auto fields = std::make_tuple(
      field<&T::category>("category"), field<&T::list>("list"),
      field<&T::next_page_cursor>("next_page_cursor").key("nextPageCursor").default_().skip_if_none());
};

template <>
struct lx_core::serde::Describe<lx_exchanges::zoomex::models::GetFuturesCopySymbolData> {
  using T = lx_exchanges::zoomex::models::GetFuturesCopySymbolData;
  using F = lx_core::utils::deserializer::string_or_float;
  using W = lx_exchanges::common::serialize_as_string;
  static constexpr std::string_view name = "GetFuturesCopySymbolData";
  static constexpr auto fields = std::make_tuple(
      field<&T::symbol>("symbol"), field<&T::base_currency>("base_currency").key("baseCurrency"),
      field<&T::quote_currency>("quote_currency").key("quoteCurrency"),
      field<&T::price_scale>("price_scale").key("priceScale").read_with<F>().write_with<W>(),
      field<&T::taker_fee>("taker_fee").key("takerFee").read_with<F>().write_with<W>(),
      field<&T::maker_fee>("maker_fee").key("makerFee").read_with<F>().write_with<W>(),
      field<&T::leverage_filter>("leverage_filter").key("leverageFilter"),
      field<&T::price_filter>("price_filter").key("priceFilter"),
      field<&T::lot_size_filter>("lot_size_filter").key("lotSizeFilter"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::zoomex::models::GetFuturesCopySymbolResult> {
  using T = lx_exchanges::zoomex::models::GetFuturesCopySymbolResult;
  static constexpr std::string_view name = "GetFuturesCopySymbolResult";
  static constexpr auto fields = std::make_tuple(field<&T::list>("list"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::zoomex::models::GetCopyOrderData> {
  using T = lx_exchanges::zoomex::models::GetCopyOrderData;
  using F = lx_core::utils::deserializer::string_or_float;
  using U = lx_core::utils::deserializer::string_or_u64;
  static constexpr auto blank = &lx_core::utils::deserializer::de_str_accept_blank<double>;
  static constexpr std::string_view name = "GetCopyOrderData";
  static constexpr auto fields = std::make_tuple(
      field<&T::orderId>("orderId"), field<&T::orderLinkId>("orderLinkId"), field<&T::symbol>("symbol"),
      field<&T::price>("price").read_with<F>(), field<&T::qty>("qty").read_with<F>(), field<&T::side>("side"),
      field<&T::leverage>("leverage"), field<&T::isIsolated>("isIsolated"),
      field<&T::copyTradeOrderStatus>("copyTradeOrderStatus"), field<&T::leavesQty>("leavesQty").read_with<blank>(),
      field<&T::leavesValue>("leavesValue").read_with<blank>(),
      field<&T::cumExecValue>("cumExecValue").read_with<blank>(),
      field<&T::cumExecFee>("cumExecFee").read_with<blank>(), field<&T::timeInForce>("timeInForce"),
      field<&T::takeProfit>("takeProfit").read_with<blank>(), field<&T::stopLoss>("stopLoss").read_with<blank>(),
      field<&T::tpTriggerBy>("tpTriggerBy"), field<&T::slTriggerBy>("slTriggerBy"),
      field<&T::createdTime>("createdTime").read_with<U>(), field<&T::updatedTime>("updatedTime").read_with<U>());
};

template <>
struct lx_core::serde::Describe<lx_exchanges::zoomex::models::GetCopyOrderResult> {
  using T = lx_exchanges::zoomex::models::GetCopyOrderResult;
  static constexpr std::string_view name = "GetCopyOrderResult";
  static constexpr auto fields = std::make_tuple(field<&T::list>("list"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::zoomex::models::CopyPositionInfo> {
  using T = lx_exchanges::zoomex::models::CopyPositionInfo;
  using FO = lx_core::utils::deserializer::string_or_float_opt;
  using U = lx_core::utils::deserializer::string_or_u64;
  static constexpr auto blank = &lx_core::utils::deserializer::de_str_accept_blank<double>;
  static constexpr auto blank_u64 = &lx_core::utils::deserializer::de_str_accept_blank<std::uint64_t>;
  static constexpr std::string_view name = "CopyPositionInfo";
  static constexpr auto fields = std::make_tuple(
      field<&T::positionIndex>("positionIndex").alias("positionIdx").read_with<U>(),
      field<&T::positionValue>("positionValue").read_with<FO>(), field<&T::symbol>("symbol"),
      field<&T::side>("side"), field<&T::size>("size").read_with<&lx_core::utils::deserializer::de_str<double>>(),
      field<&T::markPrice>("markPrice").read_with<blank>(), field<&T::leverage>("leverage").read_with<blank>(),
      field<&T::entryPrice>("entryPrice").read_with<blank>(), field<&T::isIsolated>("isIsolated"),
      field<&T::cumRealisedPnl>("cumRealisedPnl").read_with<blank>(),
      field<&T::createdTime>("createdTime").read_with<blank_u64>(),
      field<&T::updatedTime>("updatedTime").read_with<blank_u64>(),
      field<&T::liquidationPrice>("liquidationPrice").alias("liqPrice").read_with<blank>(),
      field<&T::bankruptcyPrice>("bankruptcyPrice").alias("bustPrice").read_with<blank>(),
      field<&T::positionMargin>("positionMargin"), field<&T::freeQty>("freeQty"),
      field<&T::unrealisedPnl>("unrealisedPnl").read_with<FO>());
};

template <>
struct lx_core::serde::Describe<lx_exchanges::zoomex::models::GetCopyPositionResult> {
  using T = lx_exchanges::zoomex::models::GetCopyPositionResult;
  static constexpr std::string_view name = "GetCopyPositionResult";
  static constexpr auto fields = std::make_tuple(field<&T::list>("list"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::zoomex::models::GetCopyBalanceResult> {
  using T = lx_exchanges::zoomex::models::GetCopyBalanceResult;
  static constexpr std::string_view name = "GetCopyBalanceResult";
  static constexpr auto fields = std::make_tuple(
      field<&T::availableBalance>("availableBalance"), field<&T::usedMargin>("usedMargin"),
      field<&T::orderMargin>("orderMargin"), field<&T::positionMargin>("positionMargin"),
      field<&T::walletBalance>("walletBalance"), field<&T::realisedPnl>("realisedPnl"),
      field<&T::unrealisedPnl>("unrealisedPnl"), field<&T::cumRealisedPnl>("cumRealisedPnl"), field<&T::coin>("coin"),
      field<&T::equity>("equity"));
};
