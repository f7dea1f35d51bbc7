/*
 * Defines the records that Zoomex v1 replies are parsed into, and for each a Describe
 * specialization that ties its members to JSON keys. A reply is read as Response<T>, where T is an
 * order record, a balance map or a symbol list, and the client then keeps only the T. A member and
 * its entry in `fields` belong together: the entry sets the key, the accepted alias and how the
 * value is read or written. into_unified takes the symbol records on to the form shared by all
 * exchanges.
 */
#pragma once
// Zoomex v1 (inverse contract) replies: the envelope, the created, cancelled
// and listed orders, the wallet balances by coin and the symbol list with
// its three filters. The order records read their numbers leniently (number
// or numeric text); the balance and symbol records take JSON numbers only.
// Created orders are written (as the `orig` of unified order responses)
// under their long keys, every number as a decimal string.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/domain/exchanges/entities/order.hpp"
#include "lx_core/domain/exchanges/entities/order_serde.hpp"
#include "lx_core/domain/exchanges/entities/unified.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_core/serde/skipping_list.hpp"
#include "lx_core/serde/deserializer.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/common/serialize_as_string.hpp"

namespace lx_exchanges::zoomex::inverse::rest::models {

using lx_core::domain::exchanges::entities::Exchange;
using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::SymbolInfoMap;
using lx_core::domain::exchanges::entities::TimeInForce;
using lx_core::domain::exchanges::entities::TriggerByType;

// The v1 reply envelope; only `result` is used.
template <class T>
struct Response {
  // The error handler judges this code from its own parse of the body into ErrorBody; the client
  // does not read this copy.
  std::int64_t ret_code = 0;
  std::optional<std::string> ret_msg;
  // The payload, value-initialised so that numbers start at zero. Its shape depends on the
  // endpoint: an object for orders, a map by coin for the wallet, a plain list for the symbols.
  T result{};
  std::optional<std::string> ext_code;
  std::optional<std::string> ext_info;
  std::optional<std::string> time_now;
  std::optional<std::uint16_t> rate_limit_status;
  std::optional<std::uint16_t> rate_limit;
  // An instant in milliseconds since the epoch, not a duration; the error handler turns its own
  // copy into a wait.
  std::optional<std::uint64_t> rate_limit_reset_ms;
  friend bool operator==(const Response&, const Response&) = default;
};

// The order as the exchange reports it after a placement. place_order copies the common fields
// into the unified order and keeps the full record as `orig`. It differs from GetOrderResultData
// in having the last execution and the update time, and in lacking leaves_value.
struct CreateOrderResult {
  std::uint64_t user_id = 0;
  std::string order_id;
  std::string symbol;
  // The initial values here and below only make a default-built record well defined; Buy or GTC in
  // such a record says nothing about an order.
  OrderSide side = OrderSide::Buy;
  OrderType order_type;
  double price = 0;
  double qty = 0;
  TimeInForce time_in_force = TimeInForce::GTC;
  std::string order_status;
  std::uint64_t last_exec_time = 0;
  double last_exec_price = 0;
  double leaves_quantity = 0;
  double cumulative_executed_quantity = 0;
  double cumulative_executed_value = 0;
  double cumulative_executed_fee = 0;
  std::string reject_reason;
  // The client-side identifier: place_order returns it as client_order_id, and cancel_order sends
  // an identifier that is not the exchange's under this name.
  std::string order_link_id;
  // Both times stay as the text received; nothing here parses them.
  std::string created_at;
  std::string updated_at;
  double take_profit = 0;
  double stop_loss = 0;
  TriggerByType tp_trigger_by = TriggerByType::UNKNOWN;
  TriggerByType sl_trigger_by = TriggerByType::UNKNOWN;
  friend bool operator==(const CreateOrderResult&, const CreateOrderResult&) = default;
};

// Holds only the id of the cancelled order, so cancel_order can fill in little else.
struct CancelOrderResult {
  std::string order_id;
  friend bool operator==(const CancelOrderResult&, const CancelOrderResult&) = default;
};

// One entry of the order list. get_open_orders copies the common fields and moves the whole entry
// into `orig`.
struct GetOrderResultData {
  std::uint64_t user_id = 0;
  std::string order_id;
  std::string symbol;
  OrderSide side = OrderSide::Buy;
  OrderType order_type;
  double price = 0;
  double qty = 0;
  TimeInForce time_in_force = TimeInForce::GTC;
  std::string order_status;
  double leaves_quantity = 0;
  // Plain text, unlike leaves_quantity beside it, and described without the lenient reader that
  // the numbers have.
  std::string leaves_value;
  double cumulative_executed_quantity = 0;
  double cumulative_executed_value = 0;
  double cumulative_executed_fee = 0;
  std::string reject_reason;
  std::string order_link_id;
  std::string created_at;
  double take_profit = 0;
  double stop_loss = 0;
  TriggerByType tp_trigger_by = TriggerByType::UNKNOWN;
  TriggerByType sl_trigger_by = TriggerByType::UNKNOWN;
  friend bool operator==(const GetOrderResultData&, const GetOrderResultData&) = default;
};

// The list sits one level down, under "data" inside `result`, unlike the symbol reply, whose
// `result` is the list itself. Whatever else the exchange puts beside "data" is not kept.
struct GetOrderResult {
  lx_core::serde::SkippingList<GetOrderResultData> data;
  friend bool operator==(const GetOrderResult&, const GetOrderResult&) = default;
};

// The wallet figures of one coin.
struct GetBalanceResult {
  double equity = 0;
  // This and wallet_balance are the only figures that get_account_balance passes on; the others
  // stay in this record and are lost to its callers.
  double available_balance = 0;
  double used_margin = 0;
  double order_margin = 0;
  double position_margin = 0;
  double occ_closing_fee = 0;
  double occ_funding_fee = 0;
  double wallet_balance = 0;
  double realised_pnl = 0;
  double unrealised_pnl = 0;
  double cum_realised_pnl = 0;
  double given_cash = 0;
  double service_cash = 0;
  friend bool operator==(const GetBalanceResult&, const GetBalanceResult&) = default;
};

// Coin name to its figures; a coin given twice keeps the later entry.
using BalanceMap = std::map<std::string, GetBalanceResult>;

// Read with each contract but not used by into_unified. The limits are whole numbers up to 65535,
// while the step is kept as text.
struct LeverageFilter {
  std::uint16_t min_leverage = 0;
  std::uint16_t max_leverage = 0;
  std::string leverage_step;
  friend bool operator==(const LeverageFilter&, const LeverageFilter&) = default;
};

// All three values are text. into_unified parses only tick_size, which gives both the unified tick
// size and the number of price decimals.
struct PriceFilter {
  std::string min_price;
  std::string max_price;
  std::string tick_size;
  friend bool operator==(const PriceFilter&, const PriceFilter&) = default;
};

// The maximum comes before the minimum here.
struct LotSizeFilter {
  // The order matters when the struct is filled by position: {100, 1} means at most 100 and at
  // least 1, and since both are doubles a swap would compile unnoticed.
  double max_trading_quantity = 0;
  // Used twice by into_unified: as the lower quantity bound and as the source of the quantity
  // precision. quantity_step plays no part there.
  double min_trading_quantity = 0;
  double quantity_step = 0;
  std::string post_only_max_trading_qty;
  friend bool operator==(const LotSizeFilter&, const LotSizeFilter&) = default;
};

// One contract of the public symbol list. into_unified uses the name, the two currencies, the tick
// size and the two trading quantities; the remaining fields are only read and stored.
struct SymbolInfoResult {
  std::string name;
  std::string status;
  std::string base_currency;
  std::string quote_currency;
  // Not the source of the unified price precision, which is worked out from the tick size instead.
  std::uint8_t price_scale = 0;
  std::string taker_fee;
  std::string maker_fee;
  std::uint16_t funding_interval = 0;
  LeverageFilter leverage_filter;
  PriceFilter price_filter;
  LotSizeFilter lot_size_filter;
  friend bool operator==(const SymbolInfoResult&, const SymbolInfoResult&) = default;
};

// One unified record per contract keyed by its `name` (a later duplicate
// replaces the earlier): the pair of its two currencies, tick size and price
// precision from `tick_size`, quantity precision from the smallest trading
// quantity, the trading quantities as bounds, no amount bounds. A tick size
// that is no decimal number, or a bound that has no decimal form, is an error
// naming the contract.
lx_core::Res<SymbolInfoMap> into_unified(const std::vector<SymbolInfoResult>& symbols, Exchange exchange);

}  // namespace lx_exchanges::zoomex::inverse::rest::models

// Covers every payload type at once, so a new endpoint needs only a record for T that the reader
// can handle. The specializations stay in this header because C++ wants them declared before the
// first use that would instantiate them, in each source file that parses or writes these types.
template <class T>
struct lx_core::serde::Describe<lx_exchanges::zoomex::inverse::rest::models::Response<T>> {
  using R = lx_exchanges::zoomex::inverse::rest::models::Response<T>;
  static constexpr std::string_view name = "Response";
  static constexpr auto fields = std::make_tuple(
      field<&R::ret_code>("ret_code"), field<&R::ret_msg>("ret_msg"), field<&R::result>("result"),
      field<&R::ext_code>("ext_code"), field<&R::ext_info>("ext_info"), field<&R::time_now>("time_now"),
      field<&R::rate_limit_status>("rate_limit_status"), field<&R::rate_limit>("rate_limit"),
      field<&R::rate_limit_reset_ms>("rate_limit_reset_ms"));
};

// F and U read a number given either as a JSON number or as text, and W writes it as text. An
// alias is a second key accepted when reading, while writing uses the main key: "cum_exec_qty":
// 0.5 or "cum_exec_qty": "0.5" both fill cumulative_executed_quantity, which is written as
// "cumulative_executed_quantity": "0.5". Renaming a main key therefore changes what consumers of
// `orig` see, and dropping an alias stops the exchange's short key from being recognised.
template <>
struct lx_core::serde::Describe<lx_exchanges::zoomex::inverse::rest::models::CreateOrderResult> {
  using T = lx_exchanges::zoomex::inverse::rest::models::CreateOrderResult;
  using F = lx_core::utils::deserializer::string_or_float;
  using U = lx_core::utils::deserializer::string_or_u64;
  using W = lx_exchanges::common::serialize_as_string;
  static constexpr std::string_view name = "CreateOrderResult";
  static constexpr auto fields = std::make_tuple(
      field<&T::user_id>("user_id").read_with<U>().write_with<W>(), field<&T::order_id>("order_id"),
      field<&T::symbol>("symbol"), field<&T::side>("side"), field<&T::order_type>("order_type"),
      field<&T::price>("price").read_with<F>().write_with<W>(), field<&T::qty>("qty").read_with<F>().write_with<W>(),
      field<&T::time_in_force>("time_in_force"), field<&T::order_status>("order_status"),
      field<&T::last_exec_time>("last_exec_time").read_with<U>().write_with<W>(),
      field<&T::last_exec_price>("last_exec_price").read_with<F>().write_with<W>(),
      field<&T::leaves_quantity>("leaves_quantity").alias("leaves_qty").read_with<F>().write_with<W>(),
      field<&T::cumulative_executed_quantity>("cumulative_executed_quantity")
          .alias("cum_exec_qty")
          .read_with<F>()
          .write_with<W>(),
      field<&T::cumulative_executed_value>("cumulative_executed_value")
          .alias("cum_exec_value")
          .read_with<F>()
          .write_with<W>(),
      field<&T::cumulative_executed_fee>("cumulative_executed_fee").alias("cum_exec_fee").read_with<F>().write_with<W>(),
      field<&T::reject_reason>("reject_reason"), field<&T::order_link_id>("order_link_id"),
      field<&T::created_at>("created_at"), field<&T::updated_at>("updated_at"),
      field<&T::take_profit>("take_profit").read_with<F>().write_with<W>(),
      field<&T::stop_loss>("stop_loss").read_with<F>().write_with<W>(), field<&T::tp_trigger_by>("tp_trigger_by"),
      field<&T::sl_trigger_by>("sl_trigger_by"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::zoomex::inverse::rest::models::CancelOrderResult> {
  using T = lx_exchanges::zoomex::inverse::rest::models::CancelOrderResult;
  static constexpr std::string_view name = "CancelOrderResult";
  static constexpr auto fields = std::make_tuple(field<&T::order_id>("order_id"));
};

// Reads like CreateOrderResult, with the same aliases and lenient readers, but has no write_with.
// A listed order's numbers are thus not turned into text when written, so the two order records
// differ in output even where their fields match.
template <>
struct lx_core::serde::Describe<lx_exchanges::zoomex::inverse::rest::models::GetOrderResultData> {
  using T = lx_exchanges::zoomex::inverse::rest::models::GetOrderResultData;
  using F = lx_core::utils::deserializer::string_or_float;
  using U = lx_core::utils::deserializer::string_or_u64;
  static constexpr std::string_view name = "GetOrderResultData";
  static constexpr auto fields = std::make_tuple(
      field<&T::user_id>("user_id").read_with<U>(), field<&T::order_id>("order_id"), field<&T::symbol>("symbol"),
      field<&T::side>("side"), field<&T::order_type>("order_type"), field<&T::price>("price").read_with<F>(),
      field<&T::qty>("qty").read_with<F>(), field<&T::time_in_force>("time_in_force"),
      field<&T::order_status>("order_status"),
      field<&T::leaves_quantity>("leaves_quantity").alias("leaves_qty").read_with<F>(),
      field<&T::leaves_value>("leaves_value"),
      field<&T::cumulative_executed_quantity>("cumulative_executed_quantity").alias("cum_exec_qty").read_with<F>(),
      field<&T::cumulative_executed_value>("cumulative_executed_value").alias("cum_exec_value").read_with<F>(),
      field<&T::cumulative_executed_fee>("cumulative_executed_fee").alias("cum_exec_fee").read_with<F>(),
      field<&T::reject_reason>("reject_reason"), field<&T::order_link_id>("order_link_id"),
      field<&T::created_at>("created_at"), field<&T::take_profit>("take_profit").read_with<F>(),
      field<&T::stop_loss>("stop_loss").read_with<F>(), field<&T::tp_trigger_by>("tp_trigger_by"),
      field<&T::sl_trigger_by>("sl_trigger_by"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::zoomex::inverse::rest::models::GetOrderResult> {
  using T = lx_exchanges::zoomex::inverse::rest::models::GetOrderResult;
  static constexpr std::string_view name = "GetOrderResult";
  static constexpr auto fields = std::make_tuple(field<&T::data>("data"));
};

// No entry has an alias or a special reader, so each key must match its member's name, and a
// figure sent as text such as "1.5" does not fit.
template <>
struct lx_core::serde::Describe<lx_exchanges::zoomex::inverse::rest::models::GetBalanceResult> {
  using T = lx_exchanges::zoomex::inverse::rest::models::GetBalanceResult;
  static constexpr std::string_view name = "GetBalanceResult";
  static constexpr auto fields = std::make_tuple(
      field<&T::equity>("equity"), field<&T::available_balance>("available_balance"),
      field<&T::used_margin>("used_margin"), field<&T::order_margin>("order_margin"),
      field<&T::position_margin>("position_margin"), field<&T::occ_closing_fee>("occ_closing_fee"),
      field<&T::occ_funding_fee>("occ_funding_fee"), field<&T::wallet_balance>("wallet_balance"),
      field<&T::realised_pnl>("realised_pnl"), field<&T::unrealised_pnl>("unrealised_pnl"),
      field<&T::cum_realised_pnl>("cum_realised_pnl"), field<&T::given_cash>("given_cash"),
      field<&T::service_cash>("service_cash"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::zoomex::inverse::rest::models::LeverageFilter> {
  using T = lx_exchanges::zoomex::inverse::rest::models::LeverageFilter;
  static constexpr std::string_view name = "LeverageFilter";
  static constexpr auto fields = std::make_tuple(field<&T::min_leverage>("min_leverage"),
                                                 field<&T::max_leverage>("max_leverage"),
                                                 field<&T::leverage_step>("leverage_step"));
};

// The members are strings, so the values must arrive as JSON text; the conversion to a number
// waits until into_unified, which can then name the contract in its error.
template <>
struct lx_core::serde::Describe<lx_exchanges::zoomex::inverse::rest::models::PriceFilter> {
  using T = lx_exchanges::zoomex::inverse::rest::models::PriceFilter;
  static constexpr std::string_view name = "PriceFilter";
  static constexpr auto fields = std::make_tuple(field<&T::min_price>("min_price"), field<&T::max_price>("max_price"),
                                                 field<&T::tick_size>("tick_size"));
};

// The three numbers accept the short "qty" keys as aliases and are written under the long ones.
// The post-only limit has the short form as its main key and needs no alias. Reading matches by
// key, so the order of the entries does not decide which bound gets which value.
template <>
struct lx_core::serde::Describe<lx_exchanges::zoomex::inverse::rest::models::LotSizeFilter> {
  using T = lx_exchanges::zoomex::inverse::rest::models::LotSizeFilter;
  static constexpr std::string_view name = "LotSizeFilter";
  static constexpr auto fields = std::make_tuple(
      field<&T::max_trading_quantity>("max_trading_quantity").alias("max_trading_qty"),
      field<&T::min_trading_quantity>("min_trading_quantity").alias("min_trading_qty"),
      field<&T::quantity_step>("quantity_step").alias("qty_step"),
      field<&T::post_only_max_trading_qty>("post_only_max_trading_qty"));
};

// The three filters are nested objects read through their own descriptions above, which is why
// those come first. price_scale and funding_interval use the default reader and so must be JSON
// numbers within the range of their 8-bit and 16-bit types.
template <>
struct lx_core::serde::Describe<lx_exchanges::zoomex::inverse::rest::models::SymbolInfoResult> {
  using T = lx_exchanges::zoomex::inverse::rest::models::SymbolInfoResult;
  static constexpr std::string_view name = "SymbolInfoResult";
  static constexpr auto fields = std::make_tuple(
      field<&T::name>("name"), field<&T::status>("status"), field<&T::base_currency>("base_currency"),
      field<&T::quote_currency>("quote_currency"), field<&T::price_scale>("price_scale"),
      field<&T::taker_fee>("taker_fee"), field<&T::maker_fee>("maker_fee"),
      field<&T::funding_interval>("funding_interval"), field<&T::leverage_filter>("leverage_filter"),
      field<&T::price_filter>("price_filter"), field<&T::lot_size_filter>("lot_size_filter"));
};
