#pragma once
// The OKX v5 records of the spot and spot-margin markets: the reply envelope,
// instruments, orders, balances, order acknowledgements and the order book.
//
// Every field reads under the exchange's camelCase key and under its own
// name, which is also the key it is written under; a field given under both
// keys is a duplicate. Instrument lists are written back as the text of the
// symbol-information cache (every number a JSON string) and read by the same
// readers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "lx_core/domain/exchanges/entities/market.hpp"
#include "lx_core/domain/exchanges/entities/order.hpp"
#include "lx_core/domain/exchanges/entities/unified.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_core/serde/json_error.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/serde/skipping_list.hpp"
#include "lx_core/serde/write.hpp"
#include "lx_core/serde/deserializer.hpp"
#include "lx_core/utils/result.hpp"
#include "lx_exchanges/common/serialize_as_string.hpp"

namespace lx_exchanges::okx::models {

using lx_core::domain::exchanges::entities::Exchange;
using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::SymbolInfoMap;

// Write hooks of the cache text: a code as a JSON string of its digits, an
// optional number as the string of its plain decimal text or null (numbers
// themselves through common::serialize_as_string).
struct code_as_string {
  static void serialize(lx_core::serde::Writer& w, std::int64_t v);
};
struct optional_number_as_string {
  static void serialize(lx_core::serde::Writer& w, const std::optional<double>& v);
};

// {"code": "0", "msg": "", "data": [...]}. The code is not examined here: the
// error handler has turned failed replies into errors before they are read.
// `List` holds the entries: a plain vector, where one entry that does not read
// fails the reply, or a skipping list (ListResponse).
template <class T, class List = std::vector<T>>
struct Envelope {
  std::int64_t ret_code = 0;
  std::optional<std::string> ret_msg;
  List result;

  // The whole text; only white space may surround the envelope.
  static lx_core::Result<Envelope, lx_core::serde::JsonError> parse(std::string_view text) {
    return lx_core::serde::from_str<Envelope>(text);
  }
  std::string to_cache_text() const { return lx_core::serde::to_json(*this); }

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// A reply whose entries must all read: the answers of one operation on one
// order, book or instrument, whose first entry is used.
template <class T>
using Response = Envelope<T>;

// A reply listing records (instruments, orders, positions, balances, batch
// acknowledgements): a record that does not read is skipped with one warning
// per reply naming it, and the others are kept.
template <class T>
using ListResponse = Envelope<T, lx_core::serde::SkippingList<T>>;

// An instrument list, as fetched and as the symbol cache holds it. A fetched
// reply skips the records that do not read (parse_reply); the cached text
// reads back only whole (parse), so a text of another format is a miss and
// fetched again rather than leaving a client with part of its instruments.
template <class T>
struct InstrumentList : ListResponse<T> {
  static lx_core::Result<InstrumentList, lx_core::serde::JsonError> parse(std::string_view text) {
    auto read = Response<T>::parse(text);
    if (!read) return lx_core::Err<lx_core::serde::JsonError>{std::move(read).error()};
    InstrumentList out;
    out.ret_code = read->ret_code;
    out.ret_msg = std::move(read->ret_msg);
    out.result = lx_core::serde::SkippingList<T>(std::move(read->result));
    return out;
  }
  static lx_core::Result<InstrumentList, lx_core::serde::JsonError> parse_reply(std::string_view text) {
    auto read = ListResponse<T>::parse(text);
    if (!read) return lx_core::Err<lx_core::serde::JsonError>{std::move(read).error()};
    return InstrumentList{std::move(read).value()};
  }
};

// One instrument of GET /api/v5/public/instruments.
struct SymbolInfoResult {
  std::string instrument_type;
  std::string instrument_id;
  std::string underlying;
  std::string instrument_family;
  std::string category;
  std::string base_currency;
  std::string quote_currency;
  std::string settle_currency;
  std::optional<double> contract_value;
  std::optional<double> contract_multiplier;
  std::string contract_value_currency;
  std::string option_type;
  std::string strike_price;
  std::string listing_time;
  std::string expiry_time;
  std::string leverage;
  double tick_size = 0.0;
  double lot_size = 0.0;
  double min_size = 0.0;
  std::string contract_type;
  std::string alias;
  std::string state;
  double max_limit_size = 0.0;
  std::optional<double> max_market_size;
  std::string max_twap_size;
  std::string max_iceberg_size;
  std::string max_trigger_size;
  std::string max_stop_size;

  friend bool operator==(const SymbolInfoResult&, const SymbolInfoResult&) = default;
};

using SymbolInfoResponse = InstrumentList<SymbolInfoResult>;

// Instrument id -> unified information labelled `exchange`: quantity
// precision from the lot size, price precision from the tick size, the market
// maximum (else the limit maximum) as maximum quantity and amount, minimum
// amount 1.0; the later of two entries with one id wins. Fails only for a
// size without a decimal form.
lx_core::Res<SymbolInfoMap> into_unified(const SymbolInfoResponse& reply, Exchange exchange);

// One open order of GET /api/v5/trade/orders-pending. The spot and inverse
// markets list the reduce-only flag as text, the option market as a flag.
template <class ReduceOnly>
struct BasicOrderResult {
  std::string instrument_type;
  std::string instrument_id;
  std::string target_currency;
  std::string currency;
  std::string order_id;
  std::string order_link_id;
  std::string tag;
  double price = 0.0;
  double size = 0.0;
  std::string pnl;
  std::string order_type;
  OrderSide side = OrderSide::Buy;
  std::string position_side;
  std::string trade_mode;
  std::string accumulated_filled_size;
  std::string filled_price;
  std::string trade_id;
  std::string filled_size;
  std::string filled_time;
  std::string average_price;
  std::string state;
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
  ReduceOnly reduce_only{};
  std::string cancel_source;
  std::string cancel_source_reason;
  std::string quick_margin_type;
  std::string update_time;
  std::string create_time;

  friend bool operator==(const BasicOrderResult&, const BasicOrderResult&) = default;
};
using GetOrderResult = BasicOrderResult<std::string>;

struct BalanceDetailsResult {
  std::string currency;
  std::string equity;
  double cash_balance = 0.0;
  std::string update_time;
  std::string isolated_equity;
  std::string available_equity;
  std::string discount_equity;
  double available_balance = 0.0;
  std::string frozen_balance;
  std::string order_frozen;
  std::string _liability;
  std::string unrealised_pnl;
  std::string unrealised_pnl_liability;
  std::string cross_liability;
  std::string isolated_liability;
  std::string margin_ratio;
  std::string interest;
  std::string twap;
  std::string max_loan;
  std::string equity_usd;
  std::string notional_leverage;
  std::string strategy_equity;
  std::string isolated_unrealised_pnl;
  std::string spot_in_use_amount;

  friend bool operator==(const BalanceDetailsResult&, const BalanceDetailsResult&) = default;
};

// One account of GET /api/v5/account/balance; a currency entry that does not
// read is skipped with a warning.
struct GetBalanceResult {
  std::string updated_time;
  std::string total_equity;
  std::string isolated_equity;
  std::string adjusted_equity;
  std::string order_frozen;
  std::string initial_margin_requirement;
  std::string maintenance_margin_requirement;
  std::string margin_ratio;
  std::string notional_usd;
  lx_core::serde::SkippingList<BalanceDetailsResult> details;

  friend bool operator==(const GetBalanceResult&, const GetBalanceResult&) = default;
};

// The acknowledgement of one placed order (single or batch entry). "sCode"
// other than "0" marks an entry OKX refused.
struct CreateOrderResult {
  std::string order_id;
  std::string order_link_id;
  std::optional<std::string> tag;
  std::optional<std::string> s_code;
  std::optional<std::string> s_msg;

  friend bool operator==(const CreateOrderResult&, const CreateOrderResult&) = default;
};
struct CreateBatchOrderResult : CreateOrderResult {};

// The acknowledgement of one cancelled order (single or batch entry).
struct CancelOrderResult {
  std::string order_id;
  std::string order_link_id;
  std::string code;
  std::string msg;

  friend bool operator==(const CancelOrderResult&, const CancelOrderResult&) = default;
};
struct CancelBatchOrderResult : CancelOrderResult {};

// One level of a book: four texts, price, size, liquidated orders (unused)
// and the number of orders.
struct BookLevel {
  double price = 0.0;
  double size = 0.0;
  std::uint64_t liquidated_orders = 0;
  std::uint64_t orders = 0;

  friend bool operator==(const BookLevel&, const BookLevel&) = default;
};

// One book of GET /api/v5/market/books.
struct OrderBookSnapShotData {
  std::vector<BookLevel> asks;
  std::vector<BookLevel> bids;
  std::uint64_t ts = 0;

  friend bool operator==(const OrderBookSnapShotData&, const OrderBookSnapShotData&) = default;
};

// The first book of a books reply as the unified snapshot of `pair`: levels
// in reply order with the action Update, the reply time; a time beyond the
// time type is an error.
lx_core::Res<lx_core::domain::exchanges::entities::UnifiedOrderBook> book_into_unified(
    const OrderBookSnapShotData& book, lx_core::domain::exchanges::entities::CurrencyPair pair, Exchange exchange);

// GET /api/v5/public/interest-rate-loan-quota: the basic quota and daily rate
// per currency, and the VIP and regular interest tiers (read, not used).
struct BasicInfo {
  std::string ccy;
  double quota = 0.0;
  double rate = 0.0;  // per day

  friend bool operator==(const BasicInfo&, const BasicInfo&) = default;
};
struct InterestInfo {
  std::string level;
  std::string loan_quota_coef;
  std::string ir_discount;

  friend bool operator==(const InterestInfo&, const InterestInfo&) = default;
};
struct BorrowInfo {
  lx_core::serde::SkippingList<BasicInfo> basic;
  lx_core::serde::SkippingList<InterestInfo> vip;
  lx_core::serde::SkippingList<InterestInfo> regular;

  friend bool operator==(const BorrowInfo&, const BorrowInfo&) = default;
};

}  // namespace lx_exchanges::okx::models

namespace lx_exchanges::okx::models::detail {
using F = lx_core::utils::deserializer::string_or_float;
using FOpt = lx_core::utils::deserializer::string_or_float_opt;
}  // namespace lx_exchanges::okx::models::detail

template <class T, class List>
struct lx_core::serde::Describe<lx_exchanges::okx::models::Envelope<T, List>> {
  using R = lx_exchanges::okx::models::Envelope<T, List>;
  static constexpr std::string_view name = "Response";
  static constexpr auto fields = std::make_tuple(
      field<&R::ret_code>("ret_code")
          .alias("code")
          .template read_with<lx_core::utils::deserializer::string_or_i64>()
          .template write_with<lx_exchanges::okx::models::code_as_string>(),
      field<&R::ret_msg>("ret_msg").alias("msg"), field<&R::result>("result").alias("data"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::okx::models::SymbolInfoResult> {
  using T = lx_exchanges::okx::models::SymbolInfoResult;
  using F = lx_exchanges::okx::models::detail::F;
  using FOpt = lx_exchanges::okx::models::detail::FOpt;
  using W = lx_exchanges::common::serialize_as_string;
  using WOpt = lx_exchanges::okx::models::optional_number_as_string;
  static constexpr std::string_view name = "SymbolInfoResult";
  static constexpr auto fields = std::make_tuple(
      field<&T::instrument_type>("instrument_type").alias("instType"),
      field<&T::instrument_id>("instrument_id").alias("instId"),
      field<&T::underlying>("underlying").alias("uly"),
      field<&T::instrument_family>("instrument_family").alias("instFamily"), field<&T::category>("category"),
      field<&T::base_currency>("base_currency").alias("baseCcy"),
      field<&T::quote_currency>("quote_currency").alias("quoteCcy"),
      field<&T::settle_currency>("settle_currency").alias("settleCcy"),
      field<&T::contract_value>("contract_value").alias("ctVal").read_with<FOpt>().write_with<WOpt>().default_(),
      field<&T::contract_multiplier>("contract_multiplier")
          .alias("ctMult")
          .read_with<FOpt>()
          .write_with<WOpt>()
          .default_(),
      field<&T::contract_value_currency>("contract_value_currency").alias("ctValCcy"),
      field<&T::option_type>("option_type").alias("optType"), field<&T::strike_price>("strike_price").alias("stk"),
      field<&T::listing_time>("listing_time").alias("listTime"),
      field<&T::expiry_time>("expiry_time").alias("expTime"), field<&T::leverage>("leverage").alias("lever"),
      field<&T::tick_size>("tick_size").alias("tickSz").read_with<F>().write_with<W>(),
      field<&T::lot_size>("lot_size").alias("lotSz").read_with<F>().write_with<W>(),
      field<&T::min_size>("min_size").alias("minSz").read_with<F>().write_with<W>(),
      field<&T::contract_type>("contract_type").alias("ctType"), field<&T::alias>("alias"),
      field<&T::state>("state"),
      field<&T::max_limit_size>("max_limit_size").alias("maxLmtSz").read_with<F>().write_with<W>(),
      field<&T::max_market_size>("max_market_size")
          .alias("maxMktSz")
          .read_with<FOpt>()
          .write_with<WOpt>()
          .default_(),
      field<&T::max_twap_size>("max_twap_size").alias("maxTwapSz"),
      field<&T::max_iceberg_size>("max_iceberg_size").alias("maxIcebergSz"),
      field<&T::max_trigger_size>("max_trigger_size").alias("maxTriggerSz"),
      field<&T::max_stop_size>("max_stop_size").alias("maxStopSz"));
};

template <class ReduceOnly>
struct lx_core::serde::Describe<lx_exchanges::okx::models::BasicOrderResult<ReduceOnly>> {
  using T = lx_exchanges::okx::models::BasicOrderResult<ReduceOnly>;
  static constexpr auto reduce_only_field() {
    auto f = field<&T::reduce_only>("reduce_only").alias("reduceOnly");
    if constexpr (std::is_same_v<ReduceOnly, bool>) {
      return f.template read_with<lx_core::utils::deserializer::string_or_bool>();
    } else {
      return f;
    }
  }
  using F = lx_exchanges::okx::models::detail::F;
  static constexpr std::string_view name = "GetOrderResult";
  static constexpr auto fields = std::make_tuple(
      field<&T::instrument_type>("instrument_type").alias("instType"),
      field<&T::instrument_id>("instrument_id").alias("instId"),
      field<&T::target_currency>("target_currency").alias("tgtCcy"), field<&T::currency>("currency").alias("ccy"),
      field<&T::order_id>("order_id").alias("ordId"), field<&T::order_link_id>("order_link_id").alias("clOrdId"),
      field<&T::tag>("tag"), field<&T::price>("price").alias("px").template read_with<F>(),
      field<&T::size>("size").alias("sz").template read_with<F>(), field<&T::pnl>("pnl"),
      field<&T::order_type>("order_type").alias("ordType"), field<&T::side>("side"),
      field<&T::position_side>("position_side").alias("posSide"),
      field<&T::trade_mode>("trade_mode").alias("tdMode"),
      field<&T::accumulated_filled_size>("accumulated_filled_size").alias("accFillSz"),
      field<&T::filled_price>("filled_price").alias("fillPx"), field<&T::trade_id>("trade_id").alias("tradeId"),
      field<&T::filled_size>("filled_size").alias("fillSz"),
      field<&T::filled_time>("filled_time").alias("fillTime"),
      field<&T::average_price>("average_price").alias("avgPx"), field<&T::state>("state"), field<&T::lever>("lever"),
      field<&T::tp_trigger_price>("tp_trigger_price").alias("tpTriggerPx"),
      field<&T::tp_trigger_price_type>("tp_trigger_price_type").alias("tpTriggerPxType"),
      field<&T::tp_order_price>("tp_order_price").alias("tpOrdPx"),
      field<&T::sl_trigger_price>("sl_trigger_price").alias("slTriggerPx"),
      field<&T::sl_trigger_price_type>("sl_trigger_price_type").alias("slTriggerPxType"),
      field<&T::sl_order_price>("sl_order_price").alias("slOrdPx"),
      field<&T::fee_currency>("fee_currency").alias("feeCcy"), field<&T::fee>("fee"),
      field<&T::rebate_currency>("rebate_currency").alias("rebateCcy"), field<&T::source>("source"),
      field<&T::rebate>("rebate"), field<&T::category>("category"), reduce_only_field(),
      field<&T::cancel_source>("cancel_source").alias("cancelSource"),
      field<&T::cancel_source_reason>("cancel_source_reason").alias("cancelSourceReason"),
      field<&T::quick_margin_type>("quick_margin_type").alias("quickMgnType"),
      field<&T::update_time>("update_time").alias("uTime"), field<&T::create_time>("create_time").alias("cTime"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::okx::models::BalanceDetailsResult> {
  using T = lx_exchanges::okx::models::BalanceDetailsResult;
  using F = lx_exchanges::okx::models::detail::F;
  static constexpr std::string_view name = "BalanceDetailsResult";
  static constexpr auto fields = std::make_tuple(
      field<&T::currency>("currency").alias("ccy"), field<&T::equity>("equity").alias("eq"),
      field<&T::cash_balance>("cash_balance").alias("cashBal").read_with<F>(),
      field<&T::update_time>("update_time").alias("uTime"),
      field<&T::isolated_equity>("isolated_equity").alias("isoEq"),
      field<&T::available_equity>("available_equity").alias("availEq"),
      field<&T::discount_equity>("discount_equity").alias("disEq"),
      field<&T::available_balance>("available_balance").alias("availBal").read_with<F>(),
      field<&T::frozen_balance>("frozen_balance").alias("frozenBal"),
      field<&T::order_frozen>("order_frozen").alias("ordFrozen"), field<&T::_liability>("_liability").alias("liab"),
      field<&T::unrealised_pnl>("unrealised_pnl").alias("upl"),
      field<&T::unrealised_pnl_liability>("unrealised_pnl_liability").alias("uplLiab"),
      field<&T::cross_liability>("cross_liability").alias("crossLiab"),
      field<&T::isolated_liability>("isolated_liability").alias("isoLiab"),
      field<&T::margin_ratio>("margin_ratio").alias("mgnRatio"), field<&T::interest>("interest"),
      field<&T::twap>("twap"), field<&T::max_loan>("max_loan").alias("maxLoan"),
      field<&T::equity_usd>("equity_usd").alias("eqUsd"),
      field<&T::notional_leverage>("notional_leverage").alias("notionalLever"),
      field<&T::strategy_equity>("strategy_equity").alias("stgyEq"),
      field<&T::isolated_unrealised_pnl>("isolated_unrealised_pnl").alias("isoUpl"),
      field<&T::spot_in_use_amount>("spot_in_use_amount").alias("spotInUseAmt"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::okx::models::GetBalanceResult> {
  using T = lx_exchanges::okx::models::GetBalanceResult;
  static constexpr std::string_view name = "GetBalanceResult";
  static constexpr auto fields = std::make_tuple(
      field<&T::updated_time>("updated_time").alias("uTime"), field<&T::total_equity>("total_equity").alias("totalEq"),
      field<&T::isolated_equity>("isolated_equity").alias("isoEq"),
      field<&T::adjusted_equity>("adjusted_equity").alias("adjEq"),
      field<&T::order_frozen>("order_frozen").alias("ordFroz"),
      field<&T::initial_margin_requirement>("initial_margin_requirement").alias("imr"),
      field<&T::maintenance_margin_requirement>("maintenance_margin_requirement").alias("mmr"),
      field<&T::margin_ratio>("margin_ratio").alias("mgnRatio"),
      field<&T::notional_usd>("notional_usd").alias("notionalUsd"), field<&T::details>("details"));
};

namespace lx_exchanges::okx::models::detail {
template <class T>
constexpr auto create_fields() {
  using lx_core::serde::field;
  return std::make_tuple(field<&T::order_id>("order_id").alias("ordId"),
                         field<&T::order_link_id>("order_link_id").alias("clOrdId"), field<&T::tag>("tag"),
                         field<&T::s_code>("s_code").alias("sCode"), field<&T::s_msg>("s_msg").alias("sMsg"));
}
template <class T>
constexpr auto cancel_fields() {
  using lx_core::serde::field;
  return std::make_tuple(field<&T::order_id>("order_id").alias("ordId"),
                         field<&T::order_link_id>("order_link_id").alias("clOrdId"),
                         field<&T::code>("code").alias("sCode"), field<&T::msg>("msg").alias("sMsg"));
}
}  // namespace lx_exchanges::okx::models::detail

template <>
struct lx_core::serde::Describe<lx_exchanges::okx::models::CreateOrderResult> {
  static constexpr std::string_view name = "CreateOrderResult";
  static constexpr auto fields =
      lx_exchanges::okx::models::detail::create_fields<lx_exchanges::okx::models::CreateOrderResult>();
};
template <>
struct lx_core::serde::Describe<lx_exchanges::okx::models::CreateBatchOrderResult> {
  static constexpr std::string_view name = "CreateBatchOrderResult";
  static constexpr auto fields =
      lx_exchanges::okx::models::detail::create_fields<lx_exchanges::okx::models::CreateOrderResult>();
};
template <>
struct lx_core::serde::Describe<lx_exchanges::okx::models::CancelOrderResult> {
  static constexpr std::string_view name = "CancelOrderResult";
  static constexpr auto fields =
      lx_exchanges::okx::models::detail::cancel_fields<lx_exchanges::okx::models::CancelOrderResult>();
};
template <>
struct lx_core::serde::Describe<lx_exchanges::okx::models::CancelBatchOrderResult> {
  static constexpr std::string_view name = "CancelBatchOrderResult";
  static constexpr auto fields =
      lx_exchanges::okx::models::detail::cancel_fields<lx_exchanges::okx::models::CancelOrderResult>();
};

template <>
struct lx_core::serde::Describe<lx_exchanges::okx::models::BookLevel> {
  using T = lx_exchanges::okx::models::BookLevel;
  static constexpr std::string_view name = "BookLevel";
  static constexpr auto fields = std::make_tuple(
      field<&T::price>("price").read_with<&lx_core::utils::deserializer::de_str<double>>(),
      field<&T::size>("size").read_with<&lx_core::utils::deserializer::de_str<double>>(),
      field<&T::liquidated_orders>("liquidated_orders")
          .read_with<&lx_core::utils::deserializer::de_str<std::uint64_t>>(),
      field<&T::orders>("orders").read_with<&lx_core::utils::deserializer::de_str<std::uint64_t>>());
};

template <>
struct lx_core::serde::Describe<lx_exchanges::okx::models::OrderBookSnapShotData> {
  using T = lx_exchanges::okx::models::OrderBookSnapShotData;
  static constexpr std::string_view name = "OrderBookSnapShotData";
  static constexpr auto fields =
      std::make_tuple(field<&T::asks>("asks"), field<&T::bids>("bids"),
                      field<&T::ts>("ts").read_with<lx_core::utils::deserializer::string_or_u64>());
};

template <>
struct lx_core::serde::Describe<lx_exchanges::okx::models::BasicInfo> {
  using T = lx_exchanges::okx::models::BasicInfo;
  using F = lx_exchanges::okx::models::detail::F;
  static constexpr std::string_view name = "BasicInfo";
  static constexpr auto fields = std::make_tuple(field<&T::ccy>("ccy"), field<&T::quota>("quota").read_with<F>(),
                                                 field<&T::rate>("rate").read_with<F>());
};

template <>
struct lx_core::serde::Describe<lx_exchanges::okx::models::InterestInfo> {
  using T = lx_exchanges::okx::models::InterestInfo;
  static constexpr std::string_view name = "InterestInfo";
  static constexpr auto fields =
      std::make_tuple(field<&T::level>("level"), field<&T::loan_quota_coef>("loan_quota_coef").alias("loanQuotaCoef"),
                      field<&T::ir_discount>("ir_discount").alias("irDiscount"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::okx::models::BorrowInfo> {
  using T = lx_exchanges::okx::models::BorrowInfo;
  static constexpr std::string_view name = "BorrowInfo";
  static constexpr auto fields =
      std::make_tuple(field<&T::basic>("basic"), field<&T::vip>("vip"), field<&T::regular>("regular"));
};
