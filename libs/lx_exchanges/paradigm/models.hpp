/*
 * Holds plain value records for strategies, orders and books, followed by a Describe
 * specialization for each that maps its members to JSON keys. Strategy text enters through
 * Strategies::parse, is reduced to symbol information by into_unified and symbol_info_of, and goes
 * back to text through to_cache_text. A member and its entry in the field tuple have to be changed
 * together, since the compiler does not notice a member that the tuple leaves out.
 */
#pragma once
// Paradigm future-spread dashboard records: the strategy list (pages of
// strategies, each made of legs), the order replies (placement, listing,
// replacement) and the order book of a strategy. A strategy or an order of a
// listing page that does not read is skipped with a warning.
//
// Strategies and legs are read under their camel-case keys or their
// snake-case aliases and written under the camel-case keys (the cached text
// reads back into an equal list). Numbers the exchange sends as strings
// ("price", "amount_decimal") are read from strings only.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "lx_core/domain/exchanges/entities/market.hpp"
#include "lx_core/domain/exchanges/entities/order.hpp"
#include "lx_core/domain/exchanges/entities/order_serde.hpp"
#include "lx_core/domain/exchanges/entities/unified.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_core/serde/skipping_list.hpp"
#include "lx_core/serde/json_error.hpp"
#include "lx_core/serde/deserializer.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/common/serialize_as_string.hpp"

namespace lx_exchanges::paradigm::models {

using lx_core::domain::exchanges::entities::LevelAction;
using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderStatus;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::SymbolInfoMap;
using lx_core::domain::exchanges::entities::TimeInForce;
using lx_core::domain::exchanges::entities::UnifiedSymbolInfo;

// One leg of a strategy: texts as the exchange writes them.
struct Leg {
  std::string instrument_id;
  std::string instrument_name;
  std::string venue_instrument_name;
  std::string kind;
  // On the first leg of a strategy this and quote_currency form the symbol of the unified record;
  // on later legs they do not affect it.
  std::string base_currency;
  std::string clearing_currency;
  std::string quote_currency;
  std::string settlement_currency;
  // This and the two sizes below stay text, unlike the doubles of the same names on the strategy.
  // They pass through unparsed, and into_unified takes its precisions from the strategy, not from
  // here.
  std::string min_tick_size;
  std::string min_order_size_decimal;
  std::string min_block_size_decimal;
  std::string margin_type;
  std::string state;
  // Signed, while created_at is unsigned: a negative expiry can be held here, a negative creation
  // time cannot.
  std::int64_t expires_at = 0;
  std::uint64_t created_at = 0;
  std::string ratio;
  std::string side;
  // A whole number read and written without a converter, unlike the text sizes above, so a
  // fractional contract size has no place in this type.
  std::uint64_t contract_size = 0;
  std::string product_code;

  // Compares texts as written, so legs with ratios "1" and "1.0" are unequal.
  friend bool operator==(const Leg&, const Leg&) = default;
};

// One strategy: a spread instrument made of legs.
struct StrategiesResult {
  std::string id;
  std::string venue;
  // Becomes the key in the map built by symbol_info_of, so it, not the id, is what must be unique
  // for a strategy to keep its own entry.
  std::string name;
  std::string state;
  std::string kind;
  // Not the source of the unified symbol, which is built from the first leg. A change here alone
  // leaves the symbol information as it was.
  std::string base_currency;
  std::string clearing_currency;
  std::string quote_currency;
  std::string settlement_currency;
  // Feeds the unified record twice: the value becomes tick_size, and its number of decimal places
  // becomes price_precision. A tick of 0.05, for instance, has two places.
  double min_tick_size = 0;
  // Only the number of decimal places is used, as quantity_precision; the value itself is not the
  // smallest quantity.
  double min_order_size_decimal = 0;
  // Copied unchanged into min_qty of the unified record.
  double min_block_size_decimal = 0;
  std::uint64_t created_at = 0;
  std::int64_t expires_at = 0;
  std::uint64_t last_updated = 0;
  std::string margin_type;
  // May be empty, so front() needs a check first. The order matters, because the first leg decides
  // the symbol. This is a plain vector, not a skipping list, so legs are not dropped one by one
  // when they fail to read.
  std::vector<Leg> legs;

  // Doubles are compared exactly, so the text written for the cache must keep enough digits to
  // give back the same value.
  friend bool operator==(const StrategiesResult&, const StrategiesResult&) = default;
};

// One page of the strategy list, and the gathered list (all pages, no "next").
struct Strategies {
  // Paging cursors are optional: a null reads as no value, and an absent value is written as null
  // again.
  std::optional<std::string> prev;
  std::optional<std::string> next;
  // The skipping list keeps one malformed strategy from failing its whole page. The count here can
  // therefore be lower than the number of entries in the text.
  lx_core::serde::SkippingList<StrategiesResult> results;

  // A page or cached list; only white space may follow the value.
  static lx_core::Result<Strategies, lx_core::serde::JsonError> parse(std::string_view text);
  // Compact JSON: "prev", "next", "results" (absent cursors as null).
  std::string to_cache_text() const;

  // The cursors take part in the comparison, so two lists with the same strategies but different
  // "prev" values are unequal.
  friend bool operator==(const Strategies&, const Strategies&) = default;
};

// The unified record of a strategy: its first leg's currencies, the
// precisions of its tick and order size, its block size as the smallest
// quantity. A strategy without legs has none; a tick or size with no
// decimal form is an error naming it.
lx_core::Res<std::optional<UnifiedSymbolInfo>> into_unified(const StrategiesResult& strategy);

// Every strategy with legs, keyed by name (a later strategy of the same
// name replaces the earlier); a strategy without legs is skipped with a
// warning under `log_target`.
lx_core::Res<SymbolInfoMap> symbol_info_of(const Strategies& strategies, std::string_view log_target);

// The reply to a placement.
struct CreateOrderResult {
  std::string id;
  std::string strategy_id;
  OrderSide side = OrderSide::Buy;
  // Sent as a quoted number and converted on reading: "101.5" becomes 101.5. The same holds for
  // amount_decimal.
  double price = 0;
  double amount_decimal = 0;
  TimeInForce time_in_force = TimeInForce::GTC;
  std::uint64_t created_at = 0;
  // Filled from "order_type" or from "type", whichever key the reply uses.
  OrderType order_type;
  std::optional<std::string> label;
  std::string account_name;
  // Read into the shared status enumeration, whereas the replacement reply keeps its state as
  // text. Code handling both replies cannot compare the two directly.
  OrderStatus state = OrderStatus::Created;
  bool post_only = false;

  friend bool operator==(const CreateOrderResult&, const CreateOrderResult&) = default;
};

// One entry of an order's history.
struct OrderEvent {
  std::uint64_t datetime = 0;
  OrderStatus state = OrderStatus::Created;
  // Optional, so an event without a reason stays distinct from one whose reason is an empty text.
  std::optional<std::string> reason;
  std::string description;

  friend bool operator==(const OrderEvent&, const OrderEvent&) = default;
};

// One order of the open-orders listing.
struct OrderResult {
  std::string id;
  std::string strategy_id;
  OrderStatus state = OrderStatus::Created;
  OrderSide side = OrderSide::Buy;
  OrderType order_type;
  TimeInForce time_in_force = TimeInForce::GTC;
  std::uint64_t created_at = 0;
  std::string venue;
  // This amount, the price and the three amounts below are all read from quoted numbers into
  // doubles. Sums and differences of them carry binary rounding, so exact comparison with zero is
  // unreliable: 0.3 - 0.1 - 0.2 is not 0.
  double amount_decimal = 0;
  double price = 0;
  std::optional<std::string> label;
  double pending_fill_amount_decimal = 0;
  double filled_amount_decimal = 0;
  double canceled_amount_decimal = 0;
  std::string account_name;
  bool post_only = false;
  // A plain vector inside an order that itself sits in a skipping list: events have no skipping of
  // their own, only whole orders do.
  std::vector<OrderEvent> events;

  friend bool operator==(const OrderResult&, const OrderResult&) = default;
};

// One page of the open-orders listing.
struct GetOrderResult {
  std::optional<std::string> prev;
  std::optional<std::string> next;
  // A skipped order is missing from this list, so an order's absence here does not prove that it
  // is closed.
  lx_core::serde::SkippingList<OrderResult> results;
};

// The reply to a replacement: order type and state as the exchange wrote them.
struct ReplaceOrderResult {
  std::string id;
  std::string strategy_id;
  OrderSide side = OrderSide::Buy;
  double price = 0;
  double amount_decimal = 0;
  TimeInForce time_in_force = TimeInForce::GTC;
  std::uint64_t created_at = 0;
  // Kept as text together with state, so a word that has no constant in OrderType or OrderStatus
  // is still carried through.
  std::string order_type;
  std::string state;
  std::optional<std::string> label;
  std::string account_name;
  bool post_only = false;

  friend bool operator==(const ReplaceOrderResult&, const ReplaceOrderResult&) = default;
};

// The record kept for a cancellation: the cancelled order and an empty link id.
struct CancelRecord {
  std::string order_id;
  // Kept beside the order id under its own key, so the written record has both keys even when this
  // text is empty.
  std::string order_link_id;

  friend bool operator==(const CancelRecord&, const CancelRecord&) = default;
};

// One level of a strategy's book.
struct Level {
  // Update is also the value used when a level arrives without an action, through default_() in
  // its description. Changing this initializer alters how such levels are understood.
  LevelAction action = LevelAction::Update;
  double amount_decimal = 0;
  double price = 0;
};

// A strategy's order book.
struct OrderBookSnapshot {
  // Arrives as a quoted number and is parsed to an unsigned integer, so a negative or fractional
  // id has no valid reading.
  std::uint64_t id = 0;
  // Also filled from the key "timestamp". The value may therefore be a time, not a counter, and
  // consecutive books need not differ by one.
  std::uint64_t seq_id = 0;
  std::vector<Level> bids;
  std::vector<Level> asks;
};

}  // namespace lx_exchanges::paradigm::models

namespace lx_exchanges::paradigm::models::detail {
using DeStrF64 = lx_core::utils::deserializer::string_or_float;
// Named function pointers that read_with takes as template arguments; being constexpr, they can be
// fixed at compile time. Each converts a JSON string to the number type in its template argument.
inline constexpr auto de_f64 = &lx_core::utils::deserializer::de_str<double>;
inline constexpr auto de_u64 = &lx_core::utils::deserializer::de_str<std::uint64_t>;
}  // namespace lx_exchanges::paradigm::models::detail

// Multi-word members give the camel-case key for output and the snake-case alias for input, while
// "kind", "state", "ratio" and "side" are the same in both styles and need neither. An explicit
// specialization like this has to be declared before anything instantiates it, so it stays in the
// header with its record.
template <>
struct lx_core::serde::Describe<lx_exchanges::paradigm::models::Leg> {
  using T = lx_exchanges::paradigm::models::Leg;
  static constexpr std::string_view name = "Leg";
  static constexpr auto fields = std::make_tuple(
      field<&T::instrument_id>("instrument_id").key("instrumentId").alias("instrument_id"),
      field<&T::instrument_name>("instrument_name").key("instrumentName").alias("instrument_name"),
      field<&T::venue_instrument_name>("venue_instrument_name")
          .key("venueInstrumentName")
          .alias("venue_instrument_name"),
      field<&T::kind>("kind"),
      field<&T::base_currency>("base_currency").key("baseCurrency").alias("base_currency"),
      field<&T::clearing_currency>("clearing_currency").key("clearingCurrency").alias("clearing_currency"),
      field<&T::quote_currency>("quote_currency").key("quoteCurrency").alias("quote_currency"),
      field<&T::settlement_currency>("settlement_currency").key("settlementCurrency").alias("settlement_currency"),
      field<&T::min_tick_size>("min_tick_size").key("minTickSize").alias("min_tick_size"),
      field<&T::min_order_size_decimal>("min_order_size_decimal")
          .key("minOrderSizeDecimal")
          .alias("min_order_size_decimal"),
      field<&T::min_block_size_decimal>("min_block_size_decimal")
          .key("minBlockSizeDecimal")
          .alias("min_block_size_decimal"),
      field<&T::margin_type>("margin_type").key("marginType").alias("margin_type"),
      field<&T::state>("state"), field<&T::expires_at>("expires_at").key("expiresAt").alias("expires_at"),
      field<&T::created_at>("created_at").key("createdAt").alias("created_at"), field<&T::ratio>("ratio"),
      field<&T::side>("side"), field<&T::contract_size>("contract_size").key("contractSize").alias("contract_size"),
      field<&T::product_code>("product_code").key("productCode").alias("product_code"));
};

// The three decimals read and write through different converters. Dec accepts a string or a
// number, and Txt writes a string: a tick sent as 0.5 is cached as "0.5" and read back as 0.5.
// Replacing Dec with a number-only reader would make the cached list unreadable.
template <>
struct lx_core::serde::Describe<lx_exchanges::paradigm::models::StrategiesResult> {
  using T = lx_exchanges::paradigm::models::StrategiesResult;
  using Dec = lx_exchanges::paradigm::models::detail::DeStrF64;
  using Txt = lx_exchanges::common::serialize_as_string;
  static constexpr std::string_view name = "StrategiesResult";
  static constexpr auto fields = std::make_tuple(
      field<&T::id>("id"), field<&T::venue>("venue"), field<&T::name>("name"), field<&T::state>("state"),
      field<&T::kind>("kind"), field<&T::base_currency>("base_currency").key("baseCurrency").alias("base_currency"),
      field<&T::clearing_currency>("clearing_currency").key("clearingCurrency").alias("clearing_currency"),
      field<&T::quote_currency>("quote_currency").key("quoteCurrency").alias("quote_currency"),
      field<&T::settlement_currency>("settlement_currency").key("settlementCurrency").alias("settlement_currency"),
      field<&T::min_tick_size>("min_tick_size")
          .key("minTickSize")
          .alias("min_tick_size")
          .read_with<Dec>()
          .write_with<Txt>(),
      field<&T::min_order_size_decimal>("min_order_size_decimal")
          .key("minOrderSizeDecimal")
          .alias("min_order_size_decimal")
          .read_with<Dec>()
          .write_with<Txt>(),
      field<&T::min_block_size_decimal>("min_block_size_decimal")
          .key("minBlockSizeDecimal")
          .alias("min_block_size_decimal")
          .read_with<Dec>()
          .write_with<Txt>(),
      field<&T::created_at>("created_at").key("createdAt").alias("created_at"),
      field<&T::expires_at>("expires_at").key("expiresAt").alias("expires_at"),
      field<&T::last_updated>("last_updated").key("lastUpdated").alias("last_updated"),
      field<&T::margin_type>("margin_type").key("marginType").alias("margin_type"), field<&T::legs>("legs"));
};

// Serves single pages and the cached list alike, so a renamed key here affects both the exchange's
// replies and the texts already in the cache. Each entry of "results" is read through the
// StrategiesResult description above.
template <>
struct lx_core::serde::Describe<lx_exchanges::paradigm::models::Strategies> {
  using T = lx_exchanges::paradigm::models::Strategies;
  static constexpr std::string_view name = "Strategies";
  static constexpr auto fields =
      std::make_tuple(field<&T::prev>("prev"), field<&T::next>("next"), field<&T::results>("results"));
};

// Keys are snake case here, unlike those of the strategies, so no separate output key is given.
// The two numbers use de_f64, not the string-or-number reader, and created_at is taken as a plain
// number.
template <>
struct lx_core::serde::Describe<lx_exchanges::paradigm::models::CreateOrderResult> {
  using T = lx_exchanges::paradigm::models::CreateOrderResult;
  static constexpr std::string_view name = "CreateOrderResult";
  static constexpr auto fields = std::make_tuple(
      field<&T::id>("id"), field<&T::strategy_id>("strategy_id"), field<&T::side>("side"),
      field<&T::price>("price").read_with<lx_exchanges::paradigm::models::detail::de_f64>(),
      field<&T::amount_decimal>("amount_decimal").read_with<lx_exchanges::paradigm::models::detail::de_f64>(),
      field<&T::time_in_force>("time_in_force"), field<&T::created_at>("created_at"),
      field<&T::order_type>("order_type").alias("type"), field<&T::label>("label"),
      field<&T::account_name>("account_name"), field<&T::state>("state"), field<&T::post_only>("post_only"));
};

// No converters are needed: the time is a plain number and the state uses the enumeration's own
// texts.
template <>
struct lx_core::serde::Describe<lx_exchanges::paradigm::models::OrderEvent> {
  using T = lx_exchanges::paradigm::models::OrderEvent;
  static constexpr std::string_view name = "OrderEvent";
  static constexpr auto fields = std::make_tuple(field<&T::datetime>("datetime"), field<&T::state>("state"),
                                                 field<&T::reason>("reason"), field<&T::description>("description"));
};

// Each of the five decimals needs its own read_with; one added without it would expect a bare
// number and miss the quoted form.
template <>
struct lx_core::serde::Describe<lx_exchanges::paradigm::models::OrderResult> {
  using T = lx_exchanges::paradigm::models::OrderResult;
  static constexpr auto de_f64 = lx_exchanges::paradigm::models::detail::de_f64;
  static constexpr std::string_view name = "OrderResult";
  static constexpr auto fields = std::make_tuple(
      field<&T::id>("id"), field<&T::strategy_id>("strategy_id"), field<&T::state>("state"),
      field<&T::side>("side"), field<&T::order_type>("order_type").alias("type"),
      field<&T::time_in_force>("time_in_force"), field<&T::created_at>("created_at"), field<&T::venue>("venue"),
      field<&T::amount_decimal>("amount_decimal").read_with<de_f64>(),
      field<&T::price>("price").read_with<de_f64>(), field<&T::label>("label"),
      field<&T::pending_fill_amount_decimal>("pending_fill_amount_decimal").read_with<de_f64>(),
      field<&T::filled_amount_decimal>("filled_amount_decimal").read_with<de_f64>(),
      field<&T::canceled_amount_decimal>("canceled_amount_decimal").read_with<de_f64>(),
      field<&T::account_name>("account_name"), field<&T::post_only>("post_only"), field<&T::events>("events"));
};

// Has the same three keys as a strategy page, so both listings can be followed by the same cursor
// steps; only the entry type differs.
template <>
struct lx_core::serde::Describe<lx_exchanges::paradigm::models::GetOrderResult> {
  using T = lx_exchanges::paradigm::models::GetOrderResult;
  static constexpr std::string_view name = "GetOrderResult";
  static constexpr auto fields =
      std::make_tuple(field<&T::prev>("prev"), field<&T::next>("next"), field<&T::results>("results"));
};

// Keys match those of the placement reply, including the "type" alias. The difference lies in the
// member types: order_type and state are strings here, so their texts are not matched against an
// enumeration.
template <>
struct lx_core::serde::Describe<lx_exchanges::paradigm::models::ReplaceOrderResult> {
  using T = lx_exchanges::paradigm::models::ReplaceOrderResult;
  static constexpr auto de_f64 = lx_exchanges::paradigm::models::detail::de_f64;
  static constexpr std::string_view name = "ReplaceOrderResult";
  static constexpr auto fields = std::make_tuple(
      field<&T::id>("id"), field<&T::strategy_id>("strategy_id"), field<&T::side>("side"),
      field<&T::price>("price").read_with<de_f64>(), field<&T::amount_decimal>("amount_decimal").read_with<de_f64>(),
      field<&T::time_in_force>("time_in_force"), field<&T::created_at>("created_at"),
      field<&T::order_type>("order_type").alias("type"), field<&T::state>("state"), field<&T::label>("label"),
      field<&T::account_name>("account_name"), field<&T::post_only>("post_only"));
};

// The camel-case keys have no snake-case alias, so "order_id" is not a key for this record.
template <>
struct lx_core::serde::Describe<lx_exchanges::paradigm::models::CancelRecord> {
  using T = lx_exchanges::paradigm::models::CancelRecord;
  static constexpr std::string_view name = "CancelRecord";
  static constexpr auto fields = std::make_tuple(field<&T::order_id>("order_id").key("orderId"),
                                                 field<&T::order_link_id>("order_link_id").key("orderLinkId"));
};

// Of the three keys only "action" may be missing. A level {"price":"10","amount_decimal":"2"}
// reads as an Update of 2 at 10.
template <>
struct lx_core::serde::Describe<lx_exchanges::paradigm::models::Level> {
  using T = lx_exchanges::paradigm::models::Level;
  static constexpr auto de_f64 = lx_exchanges::paradigm::models::detail::de_f64;
  static constexpr std::string_view name = "Level";
  static constexpr auto fields =
      std::make_tuple(field<&T::action>("action").default_(),
                      field<&T::amount_decimal>("amount_decimal").read_with<de_f64>(),
                      field<&T::price>("price").read_with<de_f64>());
};

// The id goes through de_u64 because it is quoted, while seq_id is read as a bare number under
// either of its two keys. Bids and asks keep the order of the reply, as nothing here sorts them.
template <>
struct lx_core::serde::Describe<lx_exchanges::paradigm::models::OrderBookSnapshot> {
  using T = lx_exchanges::paradigm::models::OrderBookSnapshot;
  static constexpr std::string_view name = "OrderBookSnapshot";
  static constexpr auto fields =
      std::make_tuple(field<&T::id>("id").read_with<lx_exchanges::paradigm::models::detail::de_u64>(),
                      field<&T::seq_id>("seq_id").alias("timestamp"), field<&T::bids>("bids"),
                      field<&T::asks>("asks"));
};
