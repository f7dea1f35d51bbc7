/*
 * Pairs plain structs with compile-time field tables, so that the serde layer can decode KuCoin's
 * JSON without a parser written for each record. A struct holds the decoded values, and its
 * Describe specialization in the second half gives the keys and any special conversion; Level has
 * a Codec of its own instead. Decoded symbols, orders and order books then go through to_unified
 * or into_unified to become the entities shared between exchanges. The account, lending and
 * cancellation records have no such step and are used as they are. A field added to a struct takes
 * part in reading only once its table lists it.
 */
#pragma once
// The records of the KuCoin spot REST interface, read by the spot and the
// spot-margin clients: symbols, accounts, orders and placements, the order
// book, and the spot-margin account and lending market. Every record reads
// from an object (each field under its snake_case name and KuCoin's own key,
// other keys skipped, a field twice refused) or from the array of its values
// in field order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lx_core/domain/exchanges/entities/currency_pair.hpp"
#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/domain/exchanges/entities/market.hpp"
#include "lx_core/domain/exchanges/entities/order.hpp"
#include "lx_core/domain/exchanges/entities/order_request.hpp"
#include "lx_core/domain/exchanges/entities/order_serde.hpp"
#include "lx_core/domain/exchanges/entities/unified.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_core/serde/skipping_list.hpp"
#include "lx_core/serde/deserializer.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/common/serialize_as_string.hpp"
#include "lx_exchanges/kucoin/models.hpp"

namespace lx_core::serde {
// Forward declarations are enough here: Reader and Writer appear only as references, and Codec is
// only specialized. The source file includes the full read and write headers.
class Reader;
class Writer;
template <class T>
struct Codec;
}  // namespace lx_core::serde

namespace lx_exchanges::kucoin::spot::rest::models {

using kucoin::models::Resp;
using kucoin::models::Response;
using lx_core::domain::exchanges::entities::CurrencyPair;
using lx_core::domain::exchanges::entities::Exchange;
using lx_core::domain::exchanges::entities::OrderRequest;
using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::SymbolInfoMap;
using lx_core::domain::exchanges::entities::TimeInForce;
using lx_core::domain::exchanges::entities::UnifiedOrder;
using lx_core::domain::exchanges::entities::UnifiedOrderBook;

// One market of GET /api/v2/symbols.
struct SymbolInfoResult {
  // KuCoin's own market code. The unified record does not take its pair from here but from
  // base_currency and quote_currency, so the text never has to be split at a separator.
  std::string symbol;
  std::string name;
  std::string base_currency;
  std::string quote_currency;
  std::string market;
  // The base_ bounds count units of the base currency and become the quantity limits; the quote_
  // bounds count units of the quote currency and become the amount limits. Mixing them up would
  // still compile, since all are plain doubles.
  double base_min_size = 0.0;
  double quote_min_size = 0.0;
  double base_max_size = 0.0;
  double quote_max_size = 0.0;
  // base_increment sets the quantity precision and price_increment the price precision and tick
  // size. quote_increment is decoded but does not enter the unified record.
  double base_increment = 0.0;
  double quote_increment = 0.0;
  double price_increment = 0.0;
  std::string fee_currency;
  bool enable_trading = false;
  bool is_margin_enabled = false;
  // Kept as text with no number conversion in the table, so a caller that wants to calculate with
  // it has to parse it first.
  std::string price_limit_rate;
  // Optional text that plays no part in the unified limits; min_amount comes from quote_min_size
  // even when this is present.
  std::optional<std::string> min_funds;
  // Compares member by member, with doubles compared exactly and no tolerance. A record holding a
  // NaN is therefore unequal to itself.
  friend bool operator==(const SymbolInfoResult&, const SymbolInfoResult&) = default;
};

// The unified record of one market: pair from the two currencies, precisions
// from the increments, bounds from the sizes. An increment without a decimal
// form (infinite) is an error naming it.
lx_core::Res<lx_core::domain::exchanges::entities::UnifiedSymbolInfo> to_unified(const SymbolInfoResult& record,
                                                                                 Exchange exchange);
// Every record under "<base>-<quote>"; a later record with the same pair wins.
lx_core::Res<SymbolInfoMap> into_unified(const std::vector<SymbolInfoResult>& records, Exchange exchange);

// The symbol list; a market that does not read is skipped with a warning.
using SymbolList = lx_core::serde::SkippingList<SymbolInfoResult>;

// One account of GET /api/v1/accounts.
struct GetBalanceResult {
  // The account's own identifier, not the currency's. The list is a plain sequence with no key, so
  // code that wants one figure per currency must decide itself how to treat several accounts in
  // the same currency.
  std::string id;
  std::string currency;
  std::string account_type;
  // Three separate figures as received. Nothing here checks that available and holds add up to
  // balance, and a record built in code starts with all three at zero.
  double balance = 0.0;
  double available = 0.0;
  double holds = 0.0;
};
using BalanceList = lx_core::serde::SkippingList<GetBalanceResult>;

// The answer to one placement (spot or margin).
struct CreateOrderResult {
  // The only part of the answer that into_unified lifts into a field of the unified order; the two
  // optionals below remain reachable through its orig member.
  std::string order_id;
  // Empty means that no size was given, which differs from a size of 0. Writing keeps the
  // difference: null for the first, a quoted number for the second.
  std::optional<double> borrow_size;
  std::optional<std::string> loan_apply_id;
  friend bool operator==(const CreateOrderResult&, const CreateOrderResult&) = default;
};

// The placed order: identifiers, the request's pair as "BASE/QUOTE", type,
// side, time in force, price and quantity.
UnifiedOrder<CreateOrderResult> into_unified(const Response<CreateOrderResult>& reply, const OrderRequest& order,
                                             Exchange exchange);

// One open order of GET /api/v1/orders.
struct GetOrderResult {
  // Becomes the exchange order id of the unified order, while client_order_id further down
  // supplies the client side's.
  std::string id;
  std::string symbol;
  std::string op_type;
  OrderType order_type;
  OrderSide side = OrderSide::Buy;
  // The price and size of the order as listed, and the only amounts here that are decoded to
  // numbers. The unified order takes its price and quantity from them.
  double price = 0.0;
  double size = 0.0;
  // This and the deal and fee amounts below stay as text, which keeps their digits exact but means
  // they must be parsed before any arithmetic. into_unified sets no field from them, so progress
  // on an order has to be looked up in the kept record.
  std::string funds;
  std::string deal_funds;
  std::string deal_size;
  std::string fee;
  std::string fee_currency;
  std::string stp;
  std::string stop;
  bool stop_triggered = false;
  std::string stop_price;
  TimeInForce time_in_force = TimeInForce::GTC;
  bool post_only = false;
  bool hidden = false;
  bool iceberg = false;
  // Text even when the JSON holds a number, because its table entry reads either form.
  std::string visible_size;
  // A number here, whereas the batch placement answer carries the same setting as text.
  std::uint64_t cancel_after = 0;
  std::string channel;
  // Optional because an order can lack one. into_unified replaces an empty value with an empty
  // identifier, so check this field when the difference matters.
  std::optional<std::string> client_order_id;
  std::optional<std::string> remark;
  std::optional<std::string> tags;
  bool is_active = false;
  bool cancel_exist = false;
  std::uint64_t created_at = 0;
  std::string trade_type;
};

// The open order as a unified order of `exchange` (the whole record kept).
UnifiedOrder<GetOrderResult> into_unified(GetOrderResult record, Exchange exchange);

// One page of open orders; an order that does not read is skipped with a
// warning.
struct GetOrderResultData {
  // The counters come from the exchange and are not recomputed after reading. Since unreadable
  // orders are dropped, items can be shorter than the page really was: with page_size 50 and one
  // bad order it holds 49, even on page 1 of 3. Decide whether to fetch more from current_page and
  // total_page, not from the length of items.
  std::uint64_t current_page = 0;
  std::uint64_t page_size = 0;
  std::uint64_t total_num = 0;
  std::uint64_t total_page = 0;
  lx_core::serde::SkippingList<GetOrderResult> items;
};

// The answer to a spot cancellation: the cancelled identifiers.
struct CancelOrderResult {
  // A list in spite of its singular name. It is a plain vector, not a skipping list, so it has no
  // provision for dropping a bad entry with a warning.
  std::vector<std::string> order_id;
  friend bool operator==(const CancelOrderResult&, const CancelOrderResult&) = default;
};

// One entry of the batch placement answer.
struct CreateBatchOrderResult {
  // Each entry reports on one order of the batch, so look at status and fail_msg entry by entry
  // rather than judging the batch as a whole. An entry that does not read is dropped from the
  // list, which shifts those after it; match entries to requests by client_order_id, not by
  // position.
  std::string symbol;
  OrderType order_type;
  OrderSide side = OrderSide::Buy;
  double price = 0.0;
  double size = 0.0;
  std::string funds;
  std::string stp;
  std::string stop;
  std::string stop_price;
  TimeInForce time_in_force = TimeInForce::GTC;
  // This and the flags below are text here, while GetOrderResult holds a number and bools. Testing
  // one of them for being non-empty is not the same as testing for true, since the text "false" is
  // non-empty too.
  std::string cancel_after;
  std::string post_only;
  std::string hidden;
  // A separate field with its own key, not another spelling accepted for iceberg. The table lists
  // both, so a value under one never fills the other.
  std::string iceberge;
  std::string iceberg;
  std::string visible_size;
  std::string channel;
  std::string id;
  std::string status;
  std::string fail_msg;
  std::string client_order_id;
};

using BatchResultList = lx_core::serde::SkippingList<CreateBatchOrderResult>;

// One price level: ["price", "quantity"], both decimal texts.
struct Level {
  // Stored as binary doubles, so the decimal text received is not kept: "0.1" becomes the nearest
  // double. Code that needs the exact digits cannot recover them from here.
  double price = 0.0;
  double quantity = 0.0;
};

// One view of the book, with both sides belonging to the same sequence and time. The sides are
// plain vectors rather than skipping lists, because a silently dropped level would leave a book
// that looks complete but is not.
struct OrderBookSnapshot {
  // Becomes last_update_id of the unified book. It is held as a full 64-bit integer and not as a
  // double, which could no longer tell neighbouring values apart above 2^53.
  std::uint64_t sequence = 0;
  std::uint64_t time = 0;  // milliseconds since the epoch
  // Both sides keep the order in which they arrived; neither reading nor into_unified sorts them
  // or merges equal prices.
  std::vector<Level> bids;
  std::vector<Level> asks;
};

// The book of `pair` as received, at the snapshot's own time; a time beyond
// the calendar's range is an error.
lx_core::Res<UnifiedOrderBook> into_unified(const OrderBookSnapshot& snapshot, CurrencyPair pair, Exchange exchange);

// ---- spot margin

// One currency of the margin account.
struct MarginInfo {
  // Names the unit of the amounts below. They are not converted to a common currency, so adding
  // them up across entries has no meaning without prices.
  std::string currency;
  // The figures are taken over as sent, with none derived from another, so a change to one in code
  // leaves the rest as they were.
  double total_balance = 0.0;
  double available_balance = 0.0;
  double hold_balance = 0.0;
  double liability = 0.0;
  double max_borrow_size = 0.0;
};

// GET /api/v1/margin/account.
struct MarginAccountInfo {
  // Left as text; parse it before comparing it with a limit, since comparing texts puts "0.9"
  // after "0.10" but also "9" after "10".
  std::string debt_ratio;
  // A currency missing from this list may be one whose entry did not read, so absence alone does
  // not prove a zero balance or no debt.
  lx_core::serde::SkippingList<MarginInfo> accounts;
};

// One currency of the lending market (GET /api/v3/project/list).
struct InterestRateData {
  // Identifies the entry; the list is a sequence and not a map, so finding one currency means
  // searching it.
  std::string currency;
  // The three switches are independent fields, and nothing here infers one from another. They
  // start as false, so a record built in code offers nothing until it is filled.
  bool purchase_enable = false;
  bool redeem_enable = false;
  bool auto_purchase_enable = false;
  double increment = 0.0;
  // The size and rate bounds are only data: no code here checks that a minimum lies below its
  // maximum or that the market rate falls between the two rate bounds.
  double min_purchase_size = 0.0;
  double min_interest_rate = 0.0;
  double max_interest_rate = 0.0;
  double interest_increment = 0.0;
  double max_purchase_size = 0.0;
  double market_interest_rate = 0.0;
};

using LendingList = lx_core::serde::SkippingList<InterestRateData>;

// The margin cancellation by exchange identifier: the cancelled identifiers.
struct OrderIdCancelOrderResult {
  // The same shape as the spot cancellation answer but a distinct type, so the two cannot be
  // passed for one another. An empty list names no cancelled order.
  std::vector<std::string> order_id;
};

// The margin cancellation by client identifier.
struct ClientOrderIdCancelOrderResult {
  // A single identifier, where the cancellation by exchange identifier returns a list.
  std::string order_id;
  std::string client_order_id;
};

// The margin client's own cancellation record, written as
// {"client_order_id": "...", "order_id": "..."}.
struct MarginCancelOrderResult {
  // Brings the outcome of a cancellation down to one pair of identifiers, whereas the two answer
  // records above differ in shape.
  std::string order_id;
  std::string client_order_id;
  friend bool operator==(const MarginCancelOrderResult&, const MarginCancelOrderResult&) = default;
};

}  // namespace lx_exchanges::kucoin::spot::rest::models

// ---------------------------------------------------------------- field tables

namespace lx_exchanges::kucoin::spot::rest::models::detail {
// A borrowed size as a JSON string of its plain decimal text; absent: null.
struct optional_number_text {
  // The writing half for an optional size; string_or_float_opt is the reading half. There is no
  // read function here, so it fits write_with only.
  static void serialize(lx_core::serde::Writer& w, const std::optional<double>& v);
};
using lx_core::utils::deserializer::string_or_float;
using lx_core::utils::deserializer::string_or_float_opt;
using lx_core::utils::deserializer::string_or_u64;
}  // namespace lx_exchanges::kucoin::spot::rest::models::detail

// Maps KuCoin's camel-case keys through alias while the snake_case name stays the primary one. The
// sizes and increments accept a JSON string or a number, so "0.001" and 0.001 give the same
// double, and they are written back as strings, a form the same reader accepts.
template <>
struct lx_core::serde::Describe<lx_exchanges::kucoin::spot::rest::models::SymbolInfoResult> {
  using T = lx_exchanges::kucoin::spot::rest::models::SymbolInfoResult;
  using F = lx_exchanges::kucoin::spot::rest::models::detail::string_or_float;
  using S = lx_exchanges::common::serialize_as_string;
  static constexpr std::string_view name = "SymbolInfoResult";
  // The order of the entries matters: the array form has no keys, so each value is matched by
  // position. Inserting a field in the middle shifts all that follow.
  static constexpr auto fields = std::make_tuple(
      field<&T::symbol>("symbol"), field<&T::name>("name"),
      field<&T::base_currency>("base_currency").alias("baseCurrency"),
      field<&T::quote_currency>("quote_currency").alias("quoteCurrency"), field<&T::market>("market"),
      field<&T::base_min_size>("base_min_size").alias("baseMinSize").read_with<F>().write_with<S>(),
      field<&T::quote_min_size>("quote_min_size").alias("quoteMinSize").read_with<F>().write_with<S>(),
      field<&T::base_max_size>("base_max_size").alias("baseMaxSize").read_with<F>().write_with<S>(),
      field<&T::quote_max_size>("quote_max_size").alias("quoteMaxSize").read_with<F>().write_with<S>(),
      field<&T::base_increment>("base_increment").alias("baseIncrement").read_with<F>().write_with<S>(),
      field<&T::quote_increment>("quote_increment").alias("quoteIncrement").read_with<F>().write_with<S>(),
      field<&T::price_increment>("price_increment").alias("priceIncrement").read_with<F>().write_with<S>(),
      field<&T::fee_currency>("fee_currency").alias("feeCurrency"),
      field<&T::enable_trading>("enable_trading").alias("enableTrading"),
      field<&T::is_margin_enabled>("is_margin_enabled").alias("isMarginEnabled"),
      field<&T::price_limit_rate>("price_limit_rate").alias("priceLimitRate"),
      field<&T::min_funds>("min_funds").alias("minFunds"));
};

// The account kind arrives under the key "type", hence the alias. The amounts have a special
// reader but no special writer, unlike the symbol sizes, so writing them as strings would need a
// write_with as well.
template <>
struct lx_core::serde::Describe<lx_exchanges::kucoin::spot::rest::models::GetBalanceResult> {
  using T = lx_exchanges::kucoin::spot::rest::models::GetBalanceResult;
  using F = lx_exchanges::kucoin::spot::rest::models::detail::string_or_float;
  static constexpr std::string_view name = "GetBalanceResult";
  static constexpr auto fields = std::make_tuple(
      field<&T::id>("id"), field<&T::currency>("currency"), field<&T::account_type>("account_type").alias("type"),
      field<&T::balance>("balance").read_with<F>(), field<&T::available>("available").read_with<F>(),
      field<&T::holds>("holds").read_with<F>());
};

// borrow_size needs its own reader and writer because it is both optional and sent as text or
// number. default_() covers the case where the key is missing altogether and leaves the optional
// empty.
template <>
struct lx_core::serde::Describe<lx_exchanges::kucoin::spot::rest::models::CreateOrderResult> {
  using T = lx_exchanges::kucoin::spot::rest::models::CreateOrderResult;
  static constexpr std::string_view name = "CreateOrderResult";
  static constexpr auto fields = std::make_tuple(
      field<&T::order_id>("order_id").alias("orderId"),
      field<&T::borrow_size>("borrow_size")
          .alias("borrowSize")
          .read_with<lx_exchanges::kucoin::spot::rest::models::detail::string_or_float_opt>()
          .write_with<lx_exchanges::kucoin::spot::rest::models::detail::optional_number_text>()
          .default_(),
      field<&T::loan_apply_id>("loan_apply_id").alias("loanApplyId"));
};

// Two aliases are more than a change of case: order_type reads "type" and client_order_id reads
// "clientOid". Only price and size go through the number conversion; visible_size goes through
// text_or_number, which ends in a string.
template <>
struct lx_core::serde::Describe<lx_exchanges::kucoin::spot::rest::models::GetOrderResult> {
  using T = lx_exchanges::kucoin::spot::rest::models::GetOrderResult;
  using F = lx_exchanges::kucoin::spot::rest::models::detail::string_or_float;
  static constexpr std::string_view name = "GetOrderResult";
  static constexpr auto fields = std::make_tuple(
      field<&T::id>("id"), field<&T::symbol>("symbol"), field<&T::op_type>("op_type").alias("opType"),
      field<&T::order_type>("order_type").alias("type"), field<&T::side>("side"),
      field<&T::price>("price").read_with<F>(), field<&T::size>("size").read_with<F>(), field<&T::funds>("funds"),
      field<&T::deal_funds>("deal_funds").alias("dealFunds"), field<&T::deal_size>("deal_size").alias("dealSize"),
      field<&T::fee>("fee"), field<&T::fee_currency>("fee_currency").alias("feeCurrency"), field<&T::stp>("stp"),
      field<&T::stop>("stop"), field<&T::stop_triggered>("stop_triggered").alias("stopTriggered"),
      field<&T::stop_price>("stop_price").alias("stopPrice"),
      field<&T::time_in_force>("time_in_force").alias("timeInForce"),
      field<&T::post_only>("post_only").alias("postOnly"), field<&T::hidden>("hidden"), field<&T::iceberg>("iceberg"),
      field<&T::visible_size>("visible_size").alias("visibleSize").read_with<lx_exchanges::kucoin::models::text_or_number>(),
      field<&T::cancel_after>("cancel_after").alias("cancelAfter"), field<&T::channel>("channel"),
      field<&T::client_order_id>("client_order_id").alias("clientOid"), field<&T::remark>("remark"),
      field<&T::tags>("tags"), field<&T::is_active>("is_active").alias("isActive"),
      field<&T::cancel_exist>("cancel_exist").alias("cancelExist"),
      field<&T::created_at>("created_at").alias("createdAt"), field<&T::trade_type>("trade_type").alias("tradeType"));
};

// The skipping applies to items alone. The four counters use ordinary integer reading, so they are
// not covered by the tolerance given to a bad order.
template <>
struct lx_core::serde::Describe<lx_exchanges::kucoin::spot::rest::models::GetOrderResultData> {
  using T = lx_exchanges::kucoin::spot::rest::models::GetOrderResultData;
  static constexpr std::string_view name = "GetOrderResultData";
  static constexpr auto fields = std::make_tuple(
      field<&T::current_page>("current_page").alias("currentPage"),
      field<&T::page_size>("page_size").alias("pageSize"), field<&T::total_num>("total_num").alias("totalNum"),
      field<&T::total_page>("total_page").alias("totalPage"), field<&T::items>("items"));
};

// The alias is the plural key of the answer, which is why a field with a singular name is a
// vector.
template <>
struct lx_core::serde::Describe<lx_exchanges::kucoin::spot::rest::models::CancelOrderResult> {
  using T = lx_exchanges::kucoin::spot::rest::models::CancelOrderResult;
  static constexpr std::string_view name = "CancelOrderResult";
  static constexpr auto fields = std::make_tuple(field<&T::order_id>("order_id").alias("cancelledOrderIds"));
};

// Price and size are read from text or number and written as strings, unlike those of
// GetOrderResult, which have no special writer. The remaining amounts and flags are plain strings;
// only visible_size also takes a number.
template <>
struct lx_core::serde::Describe<lx_exchanges::kucoin::spot::rest::models::CreateBatchOrderResult> {
  using T = lx_exchanges::kucoin::spot::rest::models::CreateBatchOrderResult;
  using F = lx_exchanges::kucoin::spot::rest::models::detail::string_or_float;
  using S = lx_exchanges::common::serialize_as_string;
  static constexpr std::string_view name = "CreateBatchOrderResult";
  static constexpr auto fields = std::make_tuple(
      field<&T::symbol>("symbol"), field<&T::order_type>("order_type").alias("type"), field<&T::side>("side"),
      field<&T::price>("price").read_with<F>().write_with<S>(), field<&T::size>("size").read_with<F>().write_with<S>(),
      field<&T::funds>("funds"), field<&T::stp>("stp"), field<&T::stop>("stop"),
      field<&T::stop_price>("stop_price").alias("stopPrice"),
      field<&T::time_in_force>("time_in_force").alias("timeInForce"),
      field<&T::cancel_after>("cancel_after").alias("cancelAfter"),
      field<&T::post_only>("post_only").alias("postOnly"), field<&T::hidden>("hidden"),
      field<&T::iceberge>("iceberge"), field<&T::iceberg>("iceberg"),
      field<&T::visible_size>("visible_size").alias("visibleSize").read_with<lx_exchanges::kucoin::models::text_or_number>(),
      field<&T::channel>("channel"),
      field<&T::id>("id"), field<&T::status>("status"), field<&T::fail_msg>("fail_msg").alias("failMsg"),
      field<&T::client_order_id>("client_order_id").alias("clientOid"));
};

// A level is a bare two-element array without keys, so it has a reader of its own instead of a
// field table. The specialization must be declared before anything instantiates the reading of a
// Level, or the program is ill-formed. It offers no write.
template <>
struct lx_core::serde::Codec<lx_exchanges::kucoin::spot::rest::models::Level> {
  static bool read(Reader& r, lx_exchanges::kucoin::spot::rest::models::Level& out);
};

// sequence may arrive as a string or a number, hence its reader, while time has none and uses
// plain integer reading. The elements of both sides go through the Codec declared above.
template <>
struct lx_core::serde::Describe<lx_exchanges::kucoin::spot::rest::models::OrderBookSnapshot> {
  using T = lx_exchanges::kucoin::spot::rest::models::OrderBookSnapshot;
  static constexpr std::string_view name = "OrderBookSnapshot";
  static constexpr auto fields = std::make_tuple(
      field<&T::sequence>("sequence").read_with<lx_exchanges::kucoin::spot::rest::models::detail::string_or_u64>(),
      field<&T::time>("time"), field<&T::bids>("bids"), field<&T::asks>("asks"));
};

// Each amount uses the string-or-number reader, and currency is the one plain field. A new amount
// needs read_with as well, or a quoted number would meet the ordinary double reading.
template <>
struct lx_core::serde::Describe<lx_exchanges::kucoin::spot::rest::models::MarginInfo> {
  using T = lx_exchanges::kucoin::spot::rest::models::MarginInfo;
  using F = lx_exchanges::kucoin::spot::rest::models::detail::string_or_float;
  static constexpr std::string_view name = "MarginInfo";
  static constexpr auto fields = std::make_tuple(
      field<&T::currency>("currency"), field<&T::total_balance>("total_balance").alias("totalBalance").read_with<F>(),
      field<&T::available_balance>("available_balance").alias("availableBalance").read_with<F>(),
      field<&T::hold_balance>("hold_balance").alias("holdBalance").read_with<F>(),
      field<&T::liability>("liability").read_with<F>(),
      field<&T::max_borrow_size>("max_borrow_size").alias("maxBorrowSize").read_with<F>());
};

// accounts needs no converter, since its SkippingList type already brings the tolerant reading of
// entries. debt_ratio stays a string from JSON to struct.
template <>
struct lx_core::serde::Describe<lx_exchanges::kucoin::spot::rest::models::MarginAccountInfo> {
  using T = lx_exchanges::kucoin::spot::rest::models::MarginAccountInfo;
  static constexpr std::string_view name = "MarginAccountInfo";
  static constexpr auto fields =
      std::make_tuple(field<&T::debt_ratio>("debt_ratio").alias("debtRatio"), field<&T::accounts>("accounts"));
};

// The switches are read as plain booleans, and the sizes and rates accept text or number. Nothing
// has a special writer.
template <>
struct lx_core::serde::Describe<lx_exchanges::kucoin::spot::rest::models::InterestRateData> {
  using T = lx_exchanges::kucoin::spot::rest::models::InterestRateData;
  using F = lx_exchanges::kucoin::spot::rest::models::detail::string_or_float;
  static constexpr std::string_view name = "InterestRateData";
  static constexpr auto fields = std::make_tuple(
      field<&T::currency>("currency"), field<&T::purchase_enable>("purchase_enable").alias("purchaseEnable"),
      field<&T::redeem_enable>("redeem_enable").alias("redeemEnable"),
      field<&T::auto_purchase_enable>("auto_purchase_enable").alias("autoPurchaseEnable"),
      field<&T::increment>("increment").read_with<F>(),
      field<&T::min_purchase_size>("min_purchase_size").alias("minPurchaseSize").read_with<F>(),
      field<&T::min_interest_rate>("min_interest_rate").alias("minInterestRate").read_with<F>(),
      field<&T::max_interest_rate>("max_interest_rate").alias("maxInterestRate").read_with<F>(),
      field<&T::interest_increment>("interest_increment").alias("interestIncrement").read_with<F>(),
      field<&T::max_purchase_size>("max_purchase_size").alias("maxPurchaseSize").read_with<F>(),
      field<&T::market_interest_rate>("market_interest_rate").alias("marketInterestRate").read_with<F>());
};

// Shares the key "cancelledOrderIds" with the spot cancellation; the struct differs, not the JSON.
template <>
struct lx_core::serde::Describe<lx_exchanges::kucoin::spot::rest::models::OrderIdCancelOrderResult> {
  using T = lx_exchanges::kucoin::spot::rest::models::OrderIdCancelOrderResult;
  static constexpr std::string_view name = "OrderIdCancelOrderResult";
  static constexpr auto fields = std::make_tuple(field<&T::order_id>("order_id").alias("cancelledOrderIds"));
};

// The key here is the singular "cancelledOrderId", one letter away from the plural used for the
// lists. Swapping them would leave the field unmatched, because unknown keys are skipped.
template <>
struct lx_core::serde::Describe<lx_exchanges::kucoin::spot::rest::models::ClientOrderIdCancelOrderResult> {
  using T = lx_exchanges::kucoin::spot::rest::models::ClientOrderIdCancelOrderResult;
  static constexpr std::string_view name = "ClientOrderIdCancelOrderResult";
  static constexpr auto fields = std::make_tuple(field<&T::order_id>("order_id").alias("cancelledOrderId"),
                                                 field<&T::client_order_id>("client_order_id").alias("clientOid"));
};

// No aliases: this record is the client's own and not an answer of KuCoin, so only the snake_case
// keys are recognized.
template <>
struct lx_core::serde::Describe<lx_exchanges::kucoin::spot::rest::models::MarginCancelOrderResult> {
  using T = lx_exchanges::kucoin::spot::rest::models::MarginCancelOrderResult;
  static constexpr std::string_view name = "CancelOrderResult";
  static constexpr auto fields =
      std::make_tuple(field<&T::order_id>("order_id"), field<&T::client_order_id>("client_order_id"));
};
