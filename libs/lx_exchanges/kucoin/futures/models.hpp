#pragma once
// The records of KuCoin's futures REST interface, read by the linear and the
// inverse clients alike: the order acknowledgements, the open-orders page and
// its order record, the account overview, the order-book snapshot and the
// contract record, and the conversion of contracts into unified symbol rules.
//
// Every field reads under its own (snake-case) name and, where KuCoin's key
// differs, under that key too; a field given under both is a duplicate.
// Records also read from a JSON array of their values in field order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "lx_core/domain/exchanges/entities/market.hpp"
#include "lx_core/domain/exchanges/entities/order.hpp"
#include "lx_core/domain/exchanges/entities/order_serde.hpp"
#include "lx_core/domain/exchanges/entities/unified.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_core/serde/json_error.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/serde/skipping_list.hpp"
#include "lx_core/serde/write.hpp"
#include "lx_core/serde/deserializer.hpp"
#include "lx_core/utils/result.hpp"
#include "lx_exchanges/common/u128_digits.hpp"
#include "lx_exchanges/kucoin/models.hpp"

namespace lx_exchanges::kucoin::futures::models {

using lx_core::domain::exchanges::entities::CurrencyPair;
using lx_core::domain::exchanges::entities::Exchange;
using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::SymbolInfoMap;
using lx_core::domain::exchanges::entities::TimeInForce;
using lx_core::domain::exchanges::entities::UnifiedSymbolInfo;

// Every reply comes in KuCoin's one envelope.
using kucoin::models::Response;

struct CreateOrderResult {
  std::string order_id;
  friend bool operator==(const CreateOrderResult&, const CreateOrderResult&) = default;
};

// The answer to a cancellation: the cancelled identifiers ("cancelledOrderIds")
// when the order was named by KuCoin's identifier, the client identifier
// ("clientOid") when it was named by that; each field may be absent.
struct CancelOrderResult {
  std::vector<std::string> cancelled_order_ids;
  std::optional<std::string> client_order_id;  // left out of the written form when absent
  friend bool operator==(const CancelOrderResult&, const CancelOrderResult&) = default;
};

// One order of an open-orders page.
struct GetOrderResult {
  std::string id;
  std::string symbol;
  OrderType order_type;
  OrderSide side = OrderSide::Buy;
  double price = 0.0;
  double size = 0.0;
  double value = 0.0;
  double deal_value = 0.0;
  std::uint32_t deal_size = 0;
  std::string stp;
  std::string stop;
  std::string stop_price_type;
  bool stop_triggered = false;
  std::optional<std::string> stop_price;
  TimeInForce time_in_force = TimeInForce::GTC;
  bool post_only = false;
  bool hidden = false;
  bool iceberg = false;
  std::string leverage;
  bool force_hold = false;
  bool close_order = false;
  std::optional<std::string> visible_size;
  std::optional<std::string> client_order_id;
  std::optional<std::string> remark;
  std::optional<std::string> tags;
  bool is_active = false;
  bool cancel_exist = false;
  std::optional<std::uint64_t> created_at;
  std::optional<std::uint64_t> updated_at;
  std::optional<std::uint64_t> end_at;
  std::string order_time;  // an unsigned 128-bit integer, kept as its digits
  std::string settle_currency;
  std::string status;
  std::string filled_value;
  std::uint32_t filled_size = 0;
  bool reduce_only = false;
  friend bool operator==(const GetOrderResult&, const GetOrderResult&) = default;
};

// One page of the open-orders query; an order that does not read is skipped
// with a warning.
struct GetOrderResultData {
  std::uint64_t current_page = 0;
  std::uint64_t page_size = 0;
  std::uint64_t total_num = 0;
  std::uint64_t total_page = 0;
  lx_core::serde::SkippingList<GetOrderResult> items;
};

// The account overview of one currency.
struct GetBalanceResult {
  double account_equity = 0.0;
  std::string currency;
  double unrealised_pnl = 0.0;
  double margin_balance = 0.0;
  double position_margin = 0.0;
  double order_margin = 0.0;
  double frozen_funds = 0.0;
  double available_balance = 0.0;
};

// [price, quantity]: exactly two JSON numbers.
struct Level {
  double price = 0.0;
  double quantity = 0.0;
  friend bool operator==(const Level&, const Level&) = default;
};

struct OrderBookSnapshot {
  std::uint64_t sequence = 0;
  std::vector<Level> bids;
  std::vector<Level> asks;
  std::optional<std::uint64_t> ts;  // the snapshot's time, nanoseconds since the epoch
};

// One futures contract, as the active-contract list and the contract detail
// send it.
struct SymbolInfoResult {
  std::string symbol;
  std::string root_symbol;
  std::string contact_type;
  std::uint64_t first_open_date = 0;
  std::optional<std::uint64_t> expire_date;
  std::optional<std::uint64_t> settle_date;
  std::string base_currency;
  std::string quote_currency;
  std::string settle_currency;
  double max_order_qty = 0.0;
  double max_price = 0.0;
  double lot_size = 0.0;
  double tick_size = 0.0;
  double index_price_tick_size = 0.0;
  double multiplier = 0.0;
  double initial_margin = 0.0;
  double maintain_margin = 0.0;
  double max_risk_limit = 0.0;
  double min_risk_limit = 0.0;
  double risk_step = 0.0;
  double maker_fee_rate = 0.0;
  double taker_fee_rate = 0.0;
  double taker_fix_fee = 0.0;
  double maker_fix_fee = 0.0;
  std::optional<double> settlement_fee;
  bool is_deleverage = false;
  bool is_quanto = false;
  bool is_inverse = false;
  std::string mark_method;
  std::optional<std::string> fair_method;
  std::optional<std::string> funding_base_symbol;
  std::optional<std::string> funding_quote_symbol;
  std::optional<std::string> funding_rate_symbol;
  std::string index_symbol;
  std::optional<std::string> settlement_symbol;
  std::string status;
  std::optional<double> funding_fee_rate;
  std::optional<double> predicted_funding_fee_rate;
  std::string open_interest;
  double turnover_of24h = 0.0;
  double volume_of24h = 0.0;
  double mark_price = 0.0;
  double index_price = 0.0;
  double last_trade_price = 0.0;
  std::optional<std::uint64_t> next_funding_rate_time;
  std::uint64_t max_leverage = 0;
  std::vector<std::string> source_exchanges;
  std::string premiums_symbol1m;
  std::string premiums_symbol8h;
  std::optional<std::string> funding_base_symbol1m;
  std::optional<std::string> funding_quote_symbol1m;
  double low_price = 0.0;
  double high_price = 0.0;
  double price_chg_pct = 0.0;
  double price_chg = 0.0;
  friend bool operator==(const SymbolInfoResult&, const SymbolInfoResult&) = default;
};

// The active-contract list; a contract that does not read is skipped with a
// warning.
using ContractList = Response<lx_core::serde::SkippingList<SymbolInfoResult>>;

// Whether the contract belongs to `market`: KuCoin lists USDT-margined and
// inverse contracts together, told apart by "isInverse".
bool belongs_to(const SymbolInfoResult& contract, Exchange market);

// The contract's size in base units, always positive: KuCoin sends the
// multiplier of an inverse contract negative (XBTUSDM: -1).
double contract_multiplier(const SymbolInfoResult& contract);

// The pair a contract trades, as a strategy names it: a base "XBT" is "BTC"
// (XBTUSDTM is BTC/USDT, XBTUSDM BTC/USD), as the contract symbol of a pair
// writes "BTC" "XBT".
CurrencyPair contract_pair(const SymbolInfoResult& contract);

// The unified rules of one contract on `market` (KucoinLinear or
// KucoinInverse), for the pair of contract_pair. Linear: the smallest
// quantity is multiplier × lot size. Inverse: the smallest quantity is the lot
// size. The quanto multiplier is the multiplier without its sign on both.
// Precisions are the decimal places of the multiplier and the tick size.
UnifiedSymbolInfo into_unified(const SymbolInfoResult& contract, Exchange market);

// Every contract's unified rules under KuCoin's own contract symbol
// (XBTUSDTM, ETHUSDCM, XBTUSDM).
SymbolInfoMap unified_symbol_info_map(const std::vector<SymbolInfoResult>& contracts, Exchange market);

// The contract symbol of every pair that has a listed contract
// (BTC/USDT: XBTUSDTM, ETH/USDC: ETHUSDCM). Where several contracts trade one
// pair, a perpetual (no "expireDate") is chosen over a dated contract, and
// then the smaller symbol.
std::unordered_map<CurrencyPair, std::string> contract_symbols(
    const std::unordered_map<std::string, SymbolInfoResult>& contracts);

}  // namespace lx_exchanges::kucoin::futures::models

namespace lx_core::serde {

template <>
struct Describe<lx_exchanges::kucoin::futures::models::CreateOrderResult> {
  using T = lx_exchanges::kucoin::futures::models::CreateOrderResult;
  static constexpr std::string_view name = "CreateOrderResult";
  static constexpr auto fields = std::make_tuple(field<&T::order_id>("order_id").alias("orderId"));
};

template <>
struct Describe<lx_exchanges::kucoin::futures::models::CancelOrderResult> {
  using T = lx_exchanges::kucoin::futures::models::CancelOrderResult;
  static constexpr std::string_view name = "CancelOrderResult";
  static constexpr auto fields = std::make_tuple(
      field<&T::cancelled_order_ids>("cancelled_order_ids").alias("cancelledOrderIds").default_(),
      field<&T::client_order_id>("client_order_id").alias("clientOid").default_().skip_if_none());
};

template <>
struct Describe<lx_exchanges::kucoin::futures::models::GetOrderResult> {
  using T = lx_exchanges::kucoin::futures::models::GetOrderResult;
  using Lenient = lx_core::utils::deserializer::string_or_float;
  using U128 = lx_exchanges::common::u128_digits;
  static constexpr std::string_view name = "GetOrderResult";
  static constexpr auto fields = std::make_tuple(
      field<&T::id>("id"), field<&T::symbol>("symbol"), field<&T::order_type>("order_type").alias("type"),
      field<&T::side>("side"), field<&T::price>("price").read_with<Lenient>(), field<&T::size>("size"),
      field<&T::value>("value").read_with<Lenient>(), field<&T::deal_value>("deal_value").alias("dealValue").read_with<Lenient>(),
      field<&T::deal_size>("deal_size").alias("dealSize"), field<&T::stp>("stp"), field<&T::stop>("stop"),
      field<&T::stop_price_type>("stop_price_type").alias("stopPriceType"),
      field<&T::stop_triggered>("stop_triggered").alias("stopTriggered"),
      field<&T::stop_price>("stop_price").alias("stopPrice"),
      field<&T::time_in_force>("time_in_force").alias("timeInForce"), field<&T::post_only>("post_only").alias("postOnly"),
      field<&T::hidden>("hidden"), field<&T::iceberg>("iceberg"), field<&T::leverage>("leverage"),
      field<&T::force_hold>("force_hold").alias("forceHold"), field<&T::close_order>("close_order").alias("closeOrder"),
      field<&T::visible_size>("visible_size")
          .alias("visibleSize")
          .read_with<lx_exchanges::kucoin::models::text_or_number_opt>()
          .default_(),
      field<&T::client_order_id>("client_order_id").alias("clientOid"), field<&T::remark>("remark"),
      field<&T::tags>("tags"), field<&T::is_active>("is_active").alias("isActive"),
      field<&T::cancel_exist>("cancel_exist").alias("cancelExist"), field<&T::created_at>("created_at").alias("createdAt"),
      field<&T::updated_at>("updated_at").alias("updatedAt"), field<&T::end_at>("end_at").alias("endAt"),
      field<&T::order_time>("order_time").alias("orderTime").read_with<U128>(),
      field<&T::settle_currency>("settle_currency").alias("settleCurrency"), field<&T::status>("status"),
      field<&T::filled_value>("filled_value").alias("filledValue"),
      field<&T::filled_size>("filled_size").alias("filledSize"),
      field<&T::reduce_only>("reduce_only").alias("reduceOnly"));
};

template <>
struct Describe<lx_exchanges::kucoin::futures::models::GetOrderResultData> {
  using T = lx_exchanges::kucoin::futures::models::GetOrderResultData;
  static constexpr std::string_view name = "GetOrderResultData";
  static constexpr auto fields = std::make_tuple(
      field<&T::current_page>("current_page").alias("currentPage"), field<&T::page_size>("page_size").alias("pageSize"),
      field<&T::total_num>("total_num").alias("totalNum"), field<&T::total_page>("total_page").alias("totalPage"),
      field<&T::items>("items"));
};

template <>
struct Describe<lx_exchanges::kucoin::futures::models::GetBalanceResult> {
  using T = lx_exchanges::kucoin::futures::models::GetBalanceResult;
  static constexpr std::string_view name = "GetBalanceResult";
  static constexpr auto fields = std::make_tuple(
      field<&T::account_equity>("account_equity").alias("accountEquity"), field<&T::currency>("currency"),
      field<&T::unrealised_pnl>("unrealised_pnl").alias("unrealisedPNL"),
      field<&T::margin_balance>("margin_balance").alias("marginBalance"),
      field<&T::position_margin>("position_margin").alias("positionMargin"),
      field<&T::order_margin>("order_margin").alias("orderMargin"),
      field<&T::frozen_funds>("frozen_funds").alias("frozenFunds"),
      field<&T::available_balance>("available_balance").alias("availableBalance"));
};

template <>
struct Codec<lx_exchanges::kucoin::futures::models::Level> {
  static bool read(Reader& r, lx_exchanges::kucoin::futures::models::Level& out);
};

template <>
struct Describe<lx_exchanges::kucoin::futures::models::OrderBookSnapshot> {
  using T = lx_exchanges::kucoin::futures::models::OrderBookSnapshot;
  static constexpr std::string_view name = "OrderBookSnapshot";
  static constexpr auto fields =
      std::make_tuple(field<&T::sequence>("sequence").read_with<lx_core::utils::deserializer::string_or_u64>(),
                      field<&T::bids>("bids"), field<&T::asks>("asks"), field<&T::ts>("ts"));
};

template <>
struct Describe<lx_exchanges::kucoin::futures::models::SymbolInfoResult> {
  using T = lx_exchanges::kucoin::futures::models::SymbolInfoResult;
  using F = lx_core::utils::deserializer::string_or_float_opt;
  using U = lx_core::utils::deserializer::string_or_u64_opt;
  static constexpr std::string_view name = "SymbolInfoResult";
  // The six lenient fields carry a read hook and no default: their key is
  // required while null reads as absent.
  static constexpr auto fields = std::make_tuple(
      field<&T::symbol>("symbol"), field<&T::root_symbol>("root_symbol").alias("rootSymbol"),
      field<&T::contact_type>("contact_type").alias("type"),
      field<&T::first_open_date>("first_open_date").alias("firstOpenDate"),
      field<&T::expire_date>("expire_date").alias("expireDate").read_with<U>(),
      field<&T::settle_date>("settle_date").alias("settleDate").read_with<U>(),
      field<&T::base_currency>("base_currency").alias("baseCurrency"),
      field<&T::quote_currency>("quote_currency").alias("quoteCurrency"),
      field<&T::settle_currency>("settle_currency").alias("settleCurrency"),
      field<&T::max_order_qty>("max_order_qty").alias("maxOrderQty"), field<&T::max_price>("max_price").alias("maxPrice"),
      field<&T::lot_size>("lot_size").alias("lotSize"), field<&T::tick_size>("tick_size").alias("tickSize"),
      field<&T::index_price_tick_size>("index_price_tick_size").alias("indexPriceTickSize"),
      field<&T::multiplier>("multiplier"), field<&T::initial_margin>("initial_margin").alias("initialMargin"),
      field<&T::maintain_margin>("maintain_margin").alias("maintainMargin"),
      field<&T::max_risk_limit>("max_risk_limit").alias("maxRiskLimit"),
      field<&T::min_risk_limit>("min_risk_limit").alias("minRiskLimit"),
      field<&T::risk_step>("risk_step").alias("riskStep"), field<&T::maker_fee_rate>("maker_fee_rate").alias("makerFeeRate"),
      field<&T::taker_fee_rate>("taker_fee_rate").alias("takerFeeRate"),
      field<&T::taker_fix_fee>("taker_fix_fee").alias("takerFixFee"),
      field<&T::maker_fix_fee>("maker_fix_fee").alias("makerFixFee"),
      field<&T::settlement_fee>("settlement_fee").alias("settlementFee").read_with<F>(),
      field<&T::is_deleverage>("is_deleverage").alias("isDeleverage"), field<&T::is_quanto>("is_quanto").alias("isQuanto"),
      field<&T::is_inverse>("is_inverse").alias("isInverse"), field<&T::mark_method>("mark_method").alias("markMethod"),
      field<&T::fair_method>("fair_method").alias("fairMethod"),
      field<&T::funding_base_symbol>("funding_base_symbol").alias("fundingBaseSymbol"),
      field<&T::funding_quote_symbol>("funding_quote_symbol").alias("fundingQuoteSymbol"),
      field<&T::funding_rate_symbol>("funding_rate_symbol").alias("fundingRateSymbol"),
      field<&T::index_symbol>("index_symbol").alias("indexSymbol"),
      field<&T::settlement_symbol>("settlement_symbol").alias("settlementSymbol"), field<&T::status>("status"),
      field<&T::funding_fee_rate>("funding_fee_rate").alias("fundingFeeRate").read_with<F>(),
      field<&T::predicted_funding_fee_rate>("predicted_funding_fee_rate").alias("predictedFundingFeeRate").read_with<F>(),
      field<&T::open_interest>("open_interest").alias("openInterest"),
      field<&T::turnover_of24h>("turnover_of24h").alias("turnoverOf24h"),
      field<&T::volume_of24h>("volume_of24h").alias("volumeOf24h"), field<&T::mark_price>("mark_price").alias("markPrice"),
      field<&T::index_price>("index_price").alias("indexPrice"),
      field<&T::last_trade_price>("last_trade_price").alias("lastTradePrice"),
      field<&T::next_funding_rate_time>("next_funding_rate_time").alias("nextFundingRateTime").read_with<U>(),
      field<&T::max_leverage>("max_leverage").alias("maxLeverage"),
      field<&T::source_exchanges>("source_exchanges").alias("sourceExchanges"),
      field<&T::premiums_symbol1m>("premiums_symbol1m").alias("premiumsSymbol1M"),
      field<&T::premiums_symbol8h>("premiums_symbol8h").alias("premiumsSymbol8H"),
      field<&T::funding_base_symbol1m>("funding_base_symbol1m").alias("fundingBaseSymbol1M"),
      field<&T::funding_quote_symbol1m>("funding_quote_symbol1m").alias("fundingQuoteSymbol1M"),
      field<&T::low_price>("low_price").alias("lowPrice"), field<&T::high_price>("high_price").alias("highPrice"),
      field<&T::price_chg_pct>("price_chg_pct").alias("priceChgPct"), field<&T::price_chg>("price_chg").alias("priceChg"));
};

}  // namespace lx_core::serde
