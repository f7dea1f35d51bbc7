#pragma once
// The Gate.io futures records, shared by the USDT-settled (linear) and the
// BTC-settled (inverse) markets: the contract, the order object in its five
// readings, the reply of a price-triggered placement, positions, the order
// book, the futures account, and their unified conversions.
//
// The order object is one JSON object of 23 keys. Its readings differ only
// in names, key aliases and number types:
//
//   record                        state key                   left    iceberg
//   GetOrderResult                "status"                    f64     u8
//   CancelOrderResult             "status"                    f64     u8
//   CreateOrderResult (linear)    "order_status" / "status"   i64     u64
//   ReplaceOrderResult            "order_status" / "status"   f64     u64
//   InverseCreateOrderResult      "order_status" / "status"   f64     u64
//
// "user", "refu", "mkfr" and "tkfr" may be missing (current replies omit
// them); they are carried, never interpreted.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "lx_core/domain/exchanges/entities/balance.hpp"
#include "lx_core/domain/exchanges/entities/market.hpp"
#include "lx_core/domain/exchanges/entities/order.hpp"
#include "lx_core/domain/exchanges/entities/order_request.hpp"
#include "lx_core/domain/exchanges/entities/order_serde.hpp"
#include "lx_core/domain/exchanges/entities/position.hpp"
#include "lx_core/domain/exchanges/entities/unified.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_core/serde/json_error.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/serde/skipping_list.hpp"
#include "lx_core/serde/deserializer.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_core/utils/result.hpp"
#include "lx_exchanges/common/serialize_as_string.hpp"

namespace lx_exchanges::gateio::futures::models {

using lx_core::domain::exchanges::entities::CurrencyPair;
using lx_core::domain::exchanges::entities::Exchange;
using lx_core::domain::exchanges::entities::SymbolInfoMap;
using lx_core::domain::exchanges::entities::TimeInForce;
using lx_core::domain::exchanges::entities::UnifiedOrder;
using lx_core::domain::exchanges::entities::UnifiedSymbolInfo;

// One futures contract of GET /api/v4/futures/{settle}/contracts. The kind
// ("direct", "inverse") arrives as "contract_type" or as "type"; current
// replies carry both, with "contract_type" empty. An empty text counts as
// absent, and where both keys hold a kind "contract_type" wins. The size
// bounds read from numbers or numeric texts, fractional ones included.
struct SymbolInfoResult {
  std::string name;
  std::string contract_type;
  double quanto_multiplier = 0.0;
  std::string ref_discount_rate;
  std::string maintenance_rate;
  std::string mark_type;
  double last_price = 0.0;
  double mark_price = 0.0;
  double index_price = 0.0;
  std::string funding_rate_indicative;
  std::string mark_price_round;
  std::uint64_t funding_offset = 0;
  bool in_delisting = false;
  std::string risk_limit_base;
  std::string interest_rate;
  double order_price_round = 0.0;
  double order_size_min = 0.0;
  double order_price_deviate = 0.0;
  std::string ref_rebate_rate;
  std::uint64_t funding_interval = 0;
  std::string risk_limit_step;
  std::uint64_t leverage_min = 0;
  std::uint64_t leverage_max = 0;
  std::string risk_limit_max;
  std::string maker_fee_rate;
  std::string taker_fee_rate;
  double funding_rate = 0.0;
  double order_size_max = 0.0;
  std::uint64_t funding_next_apply = 0;
  std::uint64_t short_users = 0;
  std::uint64_t config_change_time = 0;
  std::uint64_t trade_size = 0;
  std::uint64_t position_size = 0;
  std::uint64_t long_users = 0;
  std::string funding_impact_value;
  std::uint64_t orders_limit = 0;
  std::uint64_t trade_id = 0;
  std::uint64_t orderbook_id = 0;
  bool enable_bonus = false;
  bool enable_credit = false;

  friend bool operator==(const SymbolInfoResult&, const SymbolInfoResult&) = default;
};

// One contract, or the list of GET .../contracts, read whole (only white
// space after it). A record without a kind under either key fails as a
// missing `contract_type`; in the list such a record, like any other that
// does not read, is skipped with a warning naming it.
lx_core::Result<SymbolInfoResult, lx_core::serde::JsonError> read_contract(std::string_view text);
lx_core::Result<lx_core::serde::SkippingList<SymbolInfoResult>, lx_core::serde::JsonError> read_contracts(
    std::string_view text);

// The unified information of a contract of `exchange`: base and quote the
// first two "_"-separated parts of the name ("unable to find quote in
// symbol" without a "_"); decimals of the multiplier and of the price step;
// tick size the price step (`order_price_round`); quantity bounds
// multiplier × size bounds, amount bounds the size bounds. A multiplier of 0
// (the inverse market: one contract is one quote unit) counts as 1 when
// `zero_multiplier_is_one`.
lx_core::Res<UnifiedSymbolInfo> into_unified(const SymbolInfoResult& contract, Exchange exchange,
                                             bool zero_multiplier_is_one);

// The futures order object (see the table above).
template <int Reading, class Left, class Iceberg>
struct OrderObject {
  std::uint64_t id = 0;
  std::optional<std::uint64_t> user;
  std::string contract;
  double create_time = 0.0;
  double size = 0.0;
  Iceberg iceberg = 0;
  Left left = 0;
  double price = 0.0;
  std::string fill_price;
  std::optional<std::string> mkfr;
  std::optional<std::string> tkfr;
  TimeInForce tif = TimeInForce::GTC;
  std::optional<std::uint64_t> refu;
  bool is_reduce_only = false;
  std::optional<bool> reduce_only;
  std::optional<bool> close;
  bool is_close = false;
  bool is_liq = false;
  std::string text;
  std::string status;  // written as "status" or "order_status" by reading
  std::optional<double> finish_time;
  std::optional<std::string> finish_as;
  std::optional<std::string> auto_size;

  friend bool operator==(const OrderObject&, const OrderObject&) = default;
};

using GetOrderResult = OrderObject<0, double, std::uint8_t>;
using CancelOrderResult = OrderObject<1, double, std::uint8_t>;
using CreateOrderResult = OrderObject<2, std::int64_t, std::uint64_t>;
using ReplaceOrderResult = OrderObject<3, double, std::uint64_t>;
using InverseCreateOrderResult = OrderObject<4, double, std::uint64_t>;

// The reply of a price-triggered placement (POST .../price_orders): the id
// of the trigger Gate.io holds, and nothing else.
struct PriceOrderResult {
  std::uint64_t id = 0;

  friend bool operator==(const PriceOrderResult&, const PriceOrderResult&) = default;
};

// What a linear placement returns: the placed order's record, or the id of a
// price-triggered order.
using PlaceOrderResult = std::variant<CreateOrderResult, PriceOrderResult>;

// How an order record becomes a unified order.
struct OrderConversion {
  Exchange exchange;
  // The reduce-only flag from "reduce_only" (absent when the reply has none)
  // instead of "is_reduce_only".
  bool reduce_only_as_sent = false;
};

// The unified order of a record: its contract must be in `symbols`
// ("Cannot find symbol info for <contract> in exchange <exchange text>"); side
// from the sign of the size (a size of 0, a close order, has none and is an
// error); quantity |size| × the contract's multiplier (1 when it has none);
// GTC and post-only are limit orders, the others market orders; the client
// id the text without its "t-".
template <class R>
lx_core::Res<UnifiedOrder<R>> into_unified(const R& record, const SymbolInfoMap& symbols, OrderConversion how);

// One position of GET /api/v4/futures/usdt/positions.
struct Position {
  std::string contract;
  double value = 0.0;  // in the settle currency, at the mark price
  double unrealised_pnl = 0.0;
  double entry_price = 0.0;
  double history_pnl = 0.0;
  double history_point = 0.0;
  double last_close_pnl = 0.0;
  double leverage = 0.0;
  double leverage_max = 0.0;
  double liq_price = 0.0;
  double maintenance_rate = 0.0;
  double margin = 0.0;
  std::string mode;
  double realised_pnl = 0.0;
  double realised_point = 0.0;
  double risk_limit = 0.0;
  double size = 0.0;
  std::uint64_t user = 0;
};

// The unified position: quantity |size| × `multiplier`, value and
// unrealised result as Gate.io gives them; "single" is one-way (long for a
// size of 0 or more),
// "dual_long" and "dual_short" are hedge sides; another mode is refused
// ("Unknown position mode: <mode>").
lx_core::Res<lx_core::domain::exchanges::entities::UnifiedPosition> into_unified(const Position& position,
                                                                                double multiplier, Exchange exchange);

// One level of the futures order book: the price as text, the size in
// contracts as a number.
struct Level {
  double p = 0.0;
  double s = 0.0;
};

// GET /api/v4/futures/usdt/order_book with "with_id"; `update` in
// milliseconds since the epoch.
struct OrderBookSnapShotData {
  std::uint64_t id = 0;
  std::vector<Level> bids;
  std::vector<Level> asks;
  double current = 0.0;
  double update = 0.0;
};

// The running totals of a futures account.
struct BalanceHistory {
  double dnw = 0.0;
  double pnl = 0.0;
  double fee = 0.0;
  double refr = 0.0;
  double fund = 0.0;
  double point_dnw = 0.0;
  double point_fee = 0.0;
  double point_refr = 0.0;
  double bonus_dnw = 0.0;
  double bonus_offset = 0.0;
};

// The futures account of GET /api/v4/futures/{settle}/accounts.
struct FuturesAccount {
  __extension__ typedef unsigned __int128 U128;
  U128 user = 0;
  std::string currency;
  double total = 0.0;
  double unrealised_pnl = 0.0;
  double position_margin = 0.0;
  double order_margin = 0.0;
  double available = 0.0;
  double point = 0.0;
  double bonus = 0.0;
  bool in_dual_mode = false;
  BalanceHistory history;
};

// The one balance of a futures account: its currency, wallet the total,
// the available amount, the unrealised result, initial margin position
// margin + order margin.
lx_core::domain::exchanges::entities::UnifiedBalance into_unified(const FuturesAccount& account, Exchange exchange);

namespace detail {

// "contract_type": taken unless empty.
struct kind_given {
  static bool deserialize(lx_core::serde::Reader& r, std::string& out);
};
// "type": taken unless empty, or a kind was read before it.
struct type_unless_given {
  static bool deserialize(lx_core::serde::Reader& r, std::string& out);
};
// An unsigned 128-bit JSON integer.
struct u128_integer {
  static bool deserialize(lx_core::serde::Reader& r, FuturesAccount::U128& out);
  static void serialize(lx_core::serde::Writer& w, const FuturesAccount::U128& v);
};
// An optional number written as its plain decimal text, or null.
struct optional_decimal_text {
  static void serialize(lx_core::serde::Writer& w, const std::optional<double>& v);
};

using Dec = lx_core::utils::deserializer::string_or_float;
using DecOpt = lx_core::utils::deserializer::string_or_float_opt;
using DecText = lx_exchanges::common::serialize_as_string;

// The 45.102-order table ("status").
template <class T>
constexpr auto listed_order_fields() {
  using lx_core::serde::field;
  return std::make_tuple(
      field<&T::id>("id"), field<&T::user>("user"), field<&T::contract>("contract"),
      field<&T::create_time>("create_time"), field<&T::size>("size"), field<&T::iceberg>("iceberg"),
      field<&T::left>("left"), field<&T::price>("price").template read_with<Dec>().template write_with<DecText>(),
      field<&T::fill_price>("fill_price"), field<&T::mkfr>("mkfr"), field<&T::tkfr>("tkfr"), field<&T::tif>("tif"),
      field<&T::refu>("refu"), field<&T::is_reduce_only>("is_reduce_only"), field<&T::reduce_only>("reduce_only"),
      field<&T::close>("close"), field<&T::is_close>("is_close"), field<&T::is_liq>("is_liq"),
      field<&T::text>("text"), field<&T::status>("status"),
      field<&T::finish_time>("finish_time")
          .template read_with<DecOpt>()
          .template write_with<optional_decimal_text>()
          .default_(),
      field<&T::finish_as>("finish_as"), field<&T::auto_size>("auto_size"));
}

// The placement and amendment table ("order_status", also read as "status").
template <class T>
constexpr auto placed_order_fields() {
  using lx_core::serde::field;
  return std::make_tuple(
      field<&T::id>("id"), field<&T::user>("user"), field<&T::create_time>("create_time"),
      field<&T::finish_time>("finish_time")
          .template read_with<DecOpt>()
          .template write_with<optional_decimal_text>()
          .default_(),
      field<&T::finish_as>("finish_as"), field<&T::status>("order_status").alias("status"),
      field<&T::contract>("contract"), field<&T::size>("size"), field<&T::iceberg>("iceberg"),
      field<&T::price>("price").template read_with<Dec>().template write_with<DecText>(), field<&T::close>("close"),
      field<&T::is_close>("is_close"), field<&T::reduce_only>("reduce_only"),
      field<&T::is_reduce_only>("is_reduce_only"), field<&T::is_liq>("is_liq"), field<&T::tif>("tif"),
      field<&T::left>("left"), field<&T::fill_price>("fill_price"), field<&T::text>("text"),
      field<&T::tkfr>("tkfr"), field<&T::mkfr>("mkfr"), field<&T::refu>("refu"),
      field<&T::auto_size>("auto_size"));
}

}  // namespace detail

}  // namespace lx_exchanges::gateio::futures::models

template <>
struct lx_core::serde::Describe<lx_exchanges::gateio::futures::models::SymbolInfoResult> {
  using T = lx_exchanges::gateio::futures::models::SymbolInfoResult;
  using F = lx_core::utils::deserializer::string_or_float;
  using U = lx_core::utils::deserializer::string_or_u64;
  static constexpr std::string_view name = "SymbolInfoResult";
  static constexpr auto fields = std::make_tuple(
      field<&T::name>("name"),
      field<&T::contract_type>("contract_type")
          .read_with<lx_exchanges::gateio::futures::models::detail::kind_given>()
          .default_(),
      field<&T::quanto_multiplier>("quanto_multiplier").read_with<F>(),
      field<&T::ref_discount_rate>("ref_discount_rate"), field<&T::maintenance_rate>("maintenance_rate"),
      field<&T::mark_type>("mark_type"), field<&T::last_price>("last_price").read_with<F>(),
      field<&T::mark_price>("mark_price").read_with<F>(), field<&T::index_price>("index_price").read_with<F>(),
      field<&T::funding_rate_indicative>("funding_rate_indicative"), field<&T::mark_price_round>("mark_price_round"),
      field<&T::funding_offset>("funding_offset"), field<&T::in_delisting>("in_delisting"),
      field<&T::risk_limit_base>("risk_limit_base"), field<&T::interest_rate>("interest_rate"),
      field<&T::order_price_round>("order_price_round").read_with<F>(),
      field<&T::order_size_min>("order_size_min").read_with<F>(),
      field<&T::order_price_deviate>("order_price_deviate").read_with<F>(),
      field<&T::ref_rebate_rate>("ref_rebate_rate"), field<&T::funding_interval>("funding_interval"),
      field<&T::risk_limit_step>("risk_limit_step"), field<&T::leverage_min>("leverage_min").read_with<U>(),
      field<&T::leverage_max>("leverage_max").read_with<U>(), field<&T::risk_limit_max>("risk_limit_max"),
      field<&T::maker_fee_rate>("maker_fee_rate"), field<&T::taker_fee_rate>("taker_fee_rate"),
      field<&T::funding_rate>("funding_rate").read_with<F>(),
      field<&T::order_size_max>("order_size_max").read_with<F>(), field<&T::funding_next_apply>("funding_next_apply"),
      field<&T::short_users>("short_users"), field<&T::config_change_time>("config_change_time"),
      field<&T::trade_size>("trade_size"), field<&T::position_size>("position_size"),
      field<&T::long_users>("long_users"), field<&T::funding_impact_value>("funding_impact_value"),
      field<&T::orders_limit>("orders_limit"), field<&T::trade_id>("trade_id"),
      field<&T::orderbook_id>("orderbook_id"), field<&T::enable_bonus>("enable_bonus"),
      field<&T::enable_credit>("enable_credit"),
      // After the 40 fields, so the array form keeps its order.
      field<&T::contract_type>("type").read_with<lx_exchanges::gateio::futures::models::detail::type_unless_given>()
          .default_());
};

// A contract reads through its description, then needs a kind.
template <>
struct lx_core::serde::Codec<lx_exchanges::gateio::futures::models::SymbolInfoResult> {
  static bool read(Reader& r, lx_exchanges::gateio::futures::models::SymbolInfoResult& out);
};

template <>
struct lx_core::serde::Describe<lx_exchanges::gateio::futures::models::PriceOrderResult> {
  using T = lx_exchanges::gateio::futures::models::PriceOrderResult;
  static constexpr std::string_view name = "PriceOrderResult";
  static constexpr auto fields = std::make_tuple(field<&T::id>("id"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::gateio::futures::models::PlaceOrderResult> {
  static constexpr std::string_view name = "PlaceOrderResult";
  static constexpr auto choice = untagged();
};

template <>
struct lx_core::serde::Describe<lx_exchanges::gateio::futures::models::GetOrderResult> {
  static constexpr std::string_view name = "GetOrderResult";
  static constexpr auto fields = lx_exchanges::gateio::futures::models::detail::listed_order_fields<
      lx_exchanges::gateio::futures::models::GetOrderResult>();
};
template <>
struct lx_core::serde::Describe<lx_exchanges::gateio::futures::models::CancelOrderResult> {
  static constexpr std::string_view name = "CancelOrderResult";
  static constexpr auto fields = lx_exchanges::gateio::futures::models::detail::listed_order_fields<
      lx_exchanges::gateio::futures::models::CancelOrderResult>();
};
template <>
struct lx_core::serde::Describe<lx_exchanges::gateio::futures::models::CreateOrderResult> {
  static constexpr std::string_view name = "CreateOrderResult";
  static constexpr auto fields = lx_exchanges::gateio::futures::models::detail::placed_order_fields<
      lx_exchanges::gateio::futures::models::CreateOrderResult>();
};
template <>
struct lx_core::serde::Describe<lx_exchanges::gateio::futures::models::ReplaceOrderResult> {
  static constexpr std::string_view name = "ReplaceOrderResult";
  static constexpr auto fields = lx_exchanges::gateio::futures::models::detail::placed_order_fields<
      lx_exchanges::gateio::futures::models::ReplaceOrderResult>();
};
template <>
struct lx_core::serde::Describe<lx_exchanges::gateio::futures::models::InverseCreateOrderResult> {
  static constexpr std::string_view name = "CreateOrderResult";
  static constexpr auto fields = lx_exchanges::gateio::futures::models::detail::placed_order_fields<
      lx_exchanges::gateio::futures::models::InverseCreateOrderResult>();
};

template <>
struct lx_core::serde::Describe<lx_exchanges::gateio::futures::models::Position> {
  using T = lx_exchanges::gateio::futures::models::Position;
  using F = lx_core::utils::deserializer::string_or_float;
  static constexpr std::string_view name = "Position";
  static constexpr auto fields = std::make_tuple(
      field<&T::contract>("contract"), field<&T::value>("value").read_with<F>(),
      field<&T::unrealised_pnl>("unrealised_pnl").read_with<F>(), field<&T::entry_price>("entry_price").read_with<F>(),
      field<&T::history_pnl>("history_pnl").read_with<F>(), field<&T::history_point>("history_point").read_with<F>(),
      field<&T::last_close_pnl>("last_close_pnl").read_with<F>(), field<&T::leverage>("leverage").read_with<F>(),
      field<&T::leverage_max>("leverage_max").read_with<F>(), field<&T::liq_price>("liq_price").read_with<F>(),
      field<&T::maintenance_rate>("maintenance_rate").read_with<F>(), field<&T::margin>("margin").read_with<F>(),
      field<&T::mode>("mode"), field<&T::realised_pnl>("realised_pnl").read_with<F>(),
      field<&T::realised_point>("realised_point").read_with<F>(), field<&T::risk_limit>("risk_limit").read_with<F>(),
      field<&T::size>("size"), field<&T::user>("user"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::gateio::futures::models::Level> {
  using T = lx_exchanges::gateio::futures::models::Level;
  static constexpr std::string_view name = "Level";
  static constexpr auto fields = std::make_tuple(
      field<&T::p>("p").read_with<&lx_core::utils::deserializer::de_str<double>>(), field<&T::s>("s"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::gateio::futures::models::OrderBookSnapShotData> {
  using T = lx_exchanges::gateio::futures::models::OrderBookSnapShotData;
  static constexpr std::string_view name = "OrderBookSnapShotData";
  static constexpr auto fields =
      std::make_tuple(field<&T::id>("id"), field<&T::bids>("bids"), field<&T::asks>("asks"),
                      field<&T::current>("current"), field<&T::update>("update"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::gateio::futures::models::BalanceHistory> {
  using T = lx_exchanges::gateio::futures::models::BalanceHistory;
  using F = lx_core::utils::deserializer::string_or_float;
  static constexpr std::string_view name = "BalanceHistory";
  static constexpr auto fields = std::make_tuple(
      field<&T::dnw>("dnw").read_with<F>(), field<&T::pnl>("pnl").read_with<F>(), field<&T::fee>("fee").read_with<F>(),
      field<&T::refr>("refr").read_with<F>(), field<&T::fund>("fund").read_with<F>(),
      field<&T::point_dnw>("point_dnw").read_with<F>(), field<&T::point_fee>("point_fee").read_with<F>(),
      field<&T::point_refr>("point_refr").read_with<F>(), field<&T::bonus_dnw>("bonus_dnw").read_with<F>(),
      field<&T::bonus_offset>("bonus_offset").read_with<F>());
};

template <>
struct lx_core::serde::Describe<lx_exchanges::gateio::futures::models::FuturesAccount> {
  using T = lx_exchanges::gateio::futures::models::FuturesAccount;
  using F = lx_core::utils::deserializer::string_or_float;
  using U = lx_exchanges::gateio::futures::models::detail::u128_integer;
  static constexpr std::string_view name = "BalanceResultResponse";
  static constexpr auto fields = std::make_tuple(
      field<&T::user>("user").read_with<U>().write_with<U>(), field<&T::currency>("currency"),
      field<&T::total>("total").read_with<F>(), field<&T::unrealised_pnl>("unrealised_pnl").read_with<F>(),
      field<&T::position_margin>("position_margin").read_with<F>(),
      field<&T::order_margin>("order_margin").read_with<F>(), field<&T::available>("available").read_with<F>(),
      field<&T::point>("point").read_with<F>(), field<&T::bonus>("bonus").read_with<F>(),
      field<&T::in_dual_mode>("in_dual_mode"), field<&T::history>("history"));
};
