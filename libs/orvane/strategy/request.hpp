/*
 * Defines three parallel sets of types: plain request structs, reply aliases, and Describe
 * specialisations that list the request fields for the text form. The two variants close the sets,
 * so code can visit a message and reach its `id` without knowing the kind. A request is filled in
 * by its maker, given an id if it needs one, and answered by the reply kind of the same name;
 * Shutdown alone has no such reply. A new kind needs its struct, a place in StrategyRequest, a
 * reply with its tag, and a Describe entry.
 */
#pragma once
// The messages between the strategy runtime and its engine: one
// StrategyRequest per strategy call or runtime event, answered by one
// StrategyResponse carrying the same id.

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "lx_core/domain/exchanges/entities/balance.hpp"
#include "lx_core/domain/exchanges/entities/currency_pair.hpp"
#include "lx_core/domain/exchanges/entities/entity_debug.hpp"
#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/domain/exchanges/entities/market.hpp"
#include "lx_core/domain/exchanges/entities/order.hpp"
#include "lx_core/domain/exchanges/entities/order_update.hpp"
#include "lx_core/domain/exchanges/entities/unified.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_core/utils/result.hpp"
#include "orvane/strategy/order_params.hpp"
#include "orvane/strategy/trader_types.hpp"
#include "orvane/strategy/uuid_debug.hpp"

namespace orvane::strategy {

// One row of market data: field name to value.
using DataRow = std::map<std::string, std::string>;

// The request variants, each led by the request's id.
namespace request {

// Carries one market row together with the market and pair it belongs to, since the row itself is
// only text keyed by field name.
struct Update {
  // The braces make a fresh request's id nil, which ensure_request_id takes as not yet drawn.
  // Every request struct needs a member of this name, because the visitors read `id` from
  // whichever alternative is held.
  Uuid id{};
  // Values stay text here, so whoever reads a number parses it. The map holds one value per field
  // name and iterates in name order, not in the order of arrival.
  DataRow update;
  entities::Exchange exchange = entities::Exchange::BybitLinear;
  entities::CurrencyPair symbol;
};
// Has no exchange or symbol of its own: both the order's id and its market are read from inside
// `update`, as request_subject does.
struct HandleOrderUpdate {
  Uuid id{};
  entities::UnifiedOrderUpdate update;
};
// An order given as flat fields, with optional take-profit and stop-loss prices. It has no stop
// trigger or reduce-only flag; request::Order carries those through OrderParams.
struct Open {
  Uuid id{};
  entities::OrderSide side = entities::OrderSide::Buy;
  double quantity = 0.0;
  std::optional<double> limit;
  // Absent means that no such price was given, which differs from a price of 0.0. The same holds
  // for `limit` and `stop_loss`.
  std::optional<double> take_profit;
  std::optional<double> stop_loss;
  entities::CurrencyPair symbol;
  entities::Exchange exchange = entities::Exchange::BybitLinear;
  // May be absent. While it is absent or empty, request_subject names the order by pair and market
  // instead.
  std::optional<std::string> client_order_id;
  entities::TimeInForce time_in_force = entities::TimeInForce::GTC;
  bool is_hedge_mode = false;
  bool is_post_only = false;
};
// Wraps a whole OrderParams, so the pair, market and client order id are found under `params`, not
// beside `id` as in Open.
struct Order {
  Uuid id{};
  OrderParams params;
};
// Names the order by the id its client chose; the pair and market travel along to say where it was
// placed.
struct Cancel {
  Uuid id{};
  // The client order id of the order to cancel.
  std::string order_id;
  entities::Exchange exchange = entities::Exchange::BybitLinear;
  entities::CurrencyPair symbol;
};
// Describes a position to reduce, not an order to send. With `order_side` Buy the position is
// long, and the order that closes it is a Sell, the side `opposite` returns for Buy.
struct Close {
  Uuid id{};
  // The side of the position to close.
  entities::OrderSide order_side = entities::OrderSide::Buy;
  double quantity = 0.0;
  entities::Exchange exchange = entities::Exchange::BybitLinear;
  entities::CurrencyPair symbol;
  entities::TimeInForce time_in_force = entities::TimeInForce::GTC;
  // When long and short are kept apart, one pair can have both open at once, and `order_side`
  // tells which of them is meant.
  bool is_hedge_mode = false;
};
// The queries about one pair on one market share their shape.
#define ORVANE_PAIR_QUERY(Name)                                 \
  struct Name {                                                 \
    Uuid id{};                                                  \
    entities::Exchange exchange = entities::Exchange::BybitLinear; \
    entities::CurrencyPair symbol;                              \
  };
// Each line makes a distinct type although the fields are the same. Aliases of one struct would
// repeat a type in StrategyRequest, and std::holds_alternative does not compile for a repeated
// type. request::Position is the query; the Position inside PositionReply is the answer's data, a
// different type in the outer namespace.
ORVANE_PAIR_QUERY(GetCurrentAvailableBalance)
ORVANE_PAIR_QUERY(GetBalanceData)
ORVANE_PAIR_QUERY(GetCurrentPrice)
ORVANE_PAIR_QUERY(GetOpenOrders)
ORVANE_PAIR_QUERY(GetOrderBook)
ORVANE_PAIR_QUERY(Position)
ORVANE_PAIR_QUERY(SymbolInfo)
#undef ORVANE_PAIR_QUERY
struct AllPosition {
  // With no symbol beside it, the query covers every pair, but on the one market named by
  // `exchange`.
  Uuid id{};
  entities::Exchange exchange = entities::Exchange::BybitLinear;
};
// Needs nothing but an id; the result itself comes back in the reply, as a Performance.
struct WriteBacktestResult {
  Uuid id{};
};
// The set-up data travels as unparsed text, so malformed JSON is not noticed when the request is
// made.
struct InitializeSymbolInfo {
  Uuid id{};
  // JSON array of [pair, symbol information] pairs.
  std::string symbol_info;
};
// Keeps an id although no reply kind exists for it, since request_id reads one from every
// alternative. A refused shutdown is reported through GetConfigReply.
struct Shutdown {
  Uuid id{};
};
// Asks about one order by client order id. The answer has the type that HandleOrderUpdate carries,
// so a queried state and a pushed one can be read alike.
struct OrderDetail {
  Uuid id{};
  entities::Exchange exchange = entities::Exchange::BybitLinear;
  entities::CurrencyPair symbol;
  std::string client_order_id;
};
// Names no market, as the answer is the strategy's own configuration, given as a JSON value.
struct GetConfig {
  Uuid id{};
};
// Identified by topic alone, with no separate exchange or pair field; the reply reports just
// success or an error text.
struct ResyncDataMap {
  Uuid id{};
  std::string topic;
};

}  // namespace request

using StrategyRequest =
    std::variant<request::Update, request::HandleOrderUpdate, request::Open, request::Order, request::Cancel,
                 request::Close, request::GetCurrentAvailableBalance, request::GetBalanceData,
                 request::GetCurrentPrice, request::GetOpenOrders, request::GetOrderBook, request::Position,
                 request::AllPosition, request::SymbolInfo, request::WriteBacktestResult,
                 request::InitializeSymbolInfo, request::Shutdown, request::OrderDetail, request::GetConfig,
                 request::ResyncDataMap>;

// The id of any request.
const Uuid& request_id(const StrategyRequest& request) noexcept;

// Gives `request` a new id unless it has one. Drawing an id costs a share of
// a random refill; a request answered in place never needs one, so a caller
// that may be answered so leaves it nil and the id is drawn only where the
// request goes on: into a queue, over a round trip, or into a log.
void ensure_request_id(StrategyRequest& request);

// "Open { id: 67e55044-.., side: Buy, quantity: 1.0, limit: None, .. }".
std::string debug_string(const StrategyRequest& request, bool pretty = false);

// ---------------------------------------------------------------- answers

// The outcome of one answered request: the value, or the display text of the
// engine's error.
template <class T>
using Outcome = lx_core::Result<T, std::string>;

// One answer: the id of the request it answers and the outcome.
template <class Tag, class T>
struct Reply {
  // Has to stay the first member: `refusal` fills replies by position, the id and then the
  // outcome.
  Uuid id{};
  // Holds either the value or the error text, so check which one it is before reading the value.
  Outcome<T> outcome;
};

namespace reply_tag {
// The tags are declared and never defined, as they only tell reply types apart. UpdateReply and
// HandleOrderUpdateReply both carry a Unit; without the tag they would be one type, and
// StrategyResponse could not say which request was answered.
struct Update;
struct HandleOrderUpdate;
struct Open;
struct Order;
struct Cancel;
struct Close;
// This tag and the next keep two replies apart that both carry a double: a price and a balance.
struct GetCurrentPrice;
struct GetCurrentAvailableBalance;
struct GetBalanceData;
struct GetOpenOrders;
struct GetOrderBook;
struct Position;
struct AllPosition;
struct InitializeSymbolInfo;
struct WriteBacktestResult;
struct OrderDetail;
struct SymbolInfo;
struct GetConfig;
struct ResyncDataMap;
}  // namespace reply_tag

using UpdateReply = Reply<reply_tag::Update, lx_core::Unit>;
using HandleOrderUpdateReply = Reply<reply_tag::HandleOrderUpdate, lx_core::Unit>;
using OpenReply = Reply<reply_tag::Open, OrderResponse>;
using OrderReply = Reply<reply_tag::Order, OrderResponse>;
using CancelReply = Reply<reply_tag::Cancel, OrderResponse>;
using CloseReply = Reply<reply_tag::Close, lx_core::Unit>;
using GetCurrentPriceReply = Reply<reply_tag::GetCurrentPrice, double>;
using GetCurrentAvailableBalanceReply = Reply<reply_tag::GetCurrentAvailableBalance, double>;
using GetBalanceDataReply = Reply<reply_tag::GetBalanceData, entities::UnifiedBalance>;
using GetOpenOrdersReply = Reply<reply_tag::GetOpenOrders, std::vector<ActiveOrder>>;
using GetOrderBookReply = Reply<reply_tag::GetOrderBook, entities::UnifiedOrderBook>;
using PositionReply = Reply<reply_tag::Position, Position>;
using AllPositionReply = Reply<reply_tag::AllPosition, std::vector<Position>>;
using InitializeSymbolInfoReply = Reply<reply_tag::InitializeSymbolInfo, lx_core::Unit>;
using WriteBacktestResultReply = Reply<reply_tag::WriteBacktestResult, Performance>;
using OrderDetailReply = Reply<reply_tag::OrderDetail, entities::UnifiedOrderUpdate>;
using SymbolInfoReply = Reply<reply_tag::SymbolInfo, entities::UnifiedSymbolInfo>;
using GetConfigReply = Reply<reply_tag::GetConfig, boost::json::value>;
using ResyncDataMapReply = Reply<reply_tag::ResyncDataMap, lx_core::Unit>;

using StrategyResponse =
    std::variant<UpdateReply, HandleOrderUpdateReply, OpenReply, OrderReply, CancelReply, CloseReply,
                 GetCurrentPriceReply, GetCurrentAvailableBalanceReply, GetBalanceDataReply, GetOpenOrdersReply,
                 GetOrderBookReply, PositionReply, AllPositionReply, InitializeSymbolInfoReply,
                 WriteBacktestResultReply, OrderDetailReply, SymbolInfoReply, GetConfigReply, ResyncDataMapReply>;

// The id of the request an answer belongs to.
const Uuid& response_id(const StrategyResponse& response) noexcept;

}  // namespace orvane::strategy

// ---------------------------------------------------------------- text forms

#define ORVANE_PAIR_QUERY_DESCRIBE(Name)                                                                    \
  template <>                                                                                               \
  struct lx_core::serde::Describe<orvane::strategy::request::Name> {                                        \
    using T = orvane::strategy::request::Name;                                                              \
    static constexpr std::string_view name = #Name;                                                         \
    static constexpr auto fields =                                                                          \
        std::make_tuple(field<&T::id>("id"), field<&T::exchange>("exchange"), field<&T::symbol>("symbol")); \
  };

// These specialisations stand at global scope because a template in lx_core::serde cannot be
// specialised from inside orvane::strategy. The printed name is the macro argument as text, so
// GetOrderBook prints as "GetOrderBook". A pair query added above needs its line here too.
ORVANE_PAIR_QUERY_DESCRIBE(GetCurrentAvailableBalance)
ORVANE_PAIR_QUERY_DESCRIBE(GetBalanceData)
ORVANE_PAIR_QUERY_DESCRIBE(GetCurrentPrice)
ORVANE_PAIR_QUERY_DESCRIBE(GetOpenOrders)
ORVANE_PAIR_QUERY_DESCRIBE(GetOrderBook)
ORVANE_PAIR_QUERY_DESCRIBE(Position)
ORVANE_PAIR_QUERY_DESCRIBE(SymbolInfo)
#undef ORVANE_PAIR_QUERY_DESCRIBE

#define ORVANE_ID_ONLY_DESCRIBE(Name)                                              \
  template <>                                                                      \
  struct lx_core::serde::Describe<orvane::strategy::request::Name> {               \
    using T = orvane::strategy::request::Name;                                     \
    static constexpr std::string_view name = #Name;                                \
    static constexpr auto fields = std::make_tuple(field<&T::id>("id"));           \
  };

ORVANE_ID_ONLY_DESCRIBE(WriteBacktestResult)
ORVANE_ID_ONLY_DESCRIBE(Shutdown)
ORVANE_ID_ONLY_DESCRIBE(GetConfig)
#undef ORVANE_ID_ONLY_DESCRIBE

template <>
struct lx_core::serde::Describe<orvane::strategy::request::Update> {
  using T = orvane::strategy::request::Update;
  static constexpr std::string_view name = "Update";
  // Fields are listed by hand, here and below. Renaming a member breaks the build at its pointer,
  // but the quoted label does not follow, and a new member stays out of the text until it is
  // listed.
  static constexpr auto fields = std::make_tuple(field<&T::id>("id"), field<&T::update>("update"),
                                                 field<&T::exchange>("exchange"), field<&T::symbol>("symbol"));
};
template <>
struct lx_core::serde::Describe<orvane::strategy::request::HandleOrderUpdate> {
  using T = orvane::strategy::request::HandleOrderUpdate;
  static constexpr std::string_view name = "HandleOrderUpdate";
  // `update` is a structure of its own, so its text nests inside this one.
  static constexpr auto fields = std::make_tuple(field<&T::id>("id"), field<&T::update>("update"));
};
template <>
struct lx_core::serde::Describe<orvane::strategy::request::Open> {
  using T = orvane::strategy::request::Open;
  static constexpr std::string_view name = "Open";
  // The order matches the struct's declaration, and the text follows it: id, side, quantity, limit
  // and so on.
  static constexpr auto fields = std::make_tuple(
      field<&T::id>("id"), field<&T::side>("side"), field<&T::quantity>("quantity"), field<&T::limit>("limit"),
      field<&T::take_profit>("take_profit"), field<&T::stop_loss>("stop_loss"), field<&T::symbol>("symbol"),
      field<&T::exchange>("exchange"), field<&T::client_order_id>("client_order_id"),
      field<&T::time_in_force>("time_in_force"), field<&T::is_hedge_mode>("is_hedge_mode"),
      field<&T::is_post_only>("is_post_only"));
};
template <>
struct lx_core::serde::Describe<orvane::strategy::request::Order> {
  using T = orvane::strategy::request::Order;
  static constexpr std::string_view name = "Order";
  // The order's fields appear one level down, inside the "OrderParams { .. }" text that its own
  // Describe gives.
  static constexpr auto fields = std::make_tuple(field<&T::id>("id"), field<&T::params>("params"));
};
template <>
struct lx_core::serde::Describe<orvane::strategy::request::Cancel> {
  using T = orvane::strategy::request::Cancel;
  static constexpr std::string_view name = "Cancel";
  // The label says order_id, but the value shown is the client order id.
  static constexpr auto fields = std::make_tuple(field<&T::id>("id"), field<&T::order_id>("order_id"),
                                                 field<&T::exchange>("exchange"), field<&T::symbol>("symbol"));
};
template <>
struct lx_core::serde::Describe<orvane::strategy::request::Close> {
  using T = orvane::strategy::request::Close;
  static constexpr std::string_view name = "Close";
  // In a log, "order_side: Buy" on a Close therefore means that a long position is being closed,
  // not that something is bought.
  static constexpr auto fields = std::make_tuple(
      field<&T::id>("id"), field<&T::order_side>("order_side"), field<&T::quantity>("quantity"),
      field<&T::exchange>("exchange"), field<&T::symbol>("symbol"), field<&T::time_in_force>("time_in_force"),
      field<&T::is_hedge_mode>("is_hedge_mode"));
};
template <>
struct lx_core::serde::Describe<orvane::strategy::request::AllPosition> {
  using T = orvane::strategy::request::AllPosition;
  static constexpr std::string_view name = "AllPosition";
  static constexpr auto fields = std::make_tuple(field<&T::id>("id"), field<&T::exchange>("exchange"));
};
template <>
struct lx_core::serde::Describe<orvane::strategy::request::InitializeSymbolInfo> {
  using T = orvane::strategy::request::InitializeSymbolInfo;
  static constexpr std::string_view name = "InitializeSymbolInfo";
  // The whole JSON text is listed as an ordinary field, and nothing here shortens it, so the debug
  // text grows with the number of symbols.
  static constexpr auto fields = std::make_tuple(field<&T::id>("id"), field<&T::symbol_info>("symbol_info"));
};
template <>
struct lx_core::serde::Describe<orvane::strategy::request::OrderDetail> {
  using T = orvane::strategy::request::OrderDetail;
  static constexpr std::string_view name = "OrderDetail";
  // Written out because the pair-query macro lists exactly three fields, and this request has a
  // fourth, the client order id.
  static constexpr auto fields =
      std::make_tuple(field<&T::id>("id"), field<&T::exchange>("exchange"), field<&T::symbol>("symbol"),
                      field<&T::client_order_id>("client_order_id"));
};
template <>
struct lx_core::serde::Describe<orvane::strategy::request::ResyncDataMap> {
  using T = orvane::strategy::request::ResyncDataMap;
  static constexpr std::string_view name = "ResyncDataMap";
  // The topic is the only thing besides the id that tells one resynchronisation from another in
  // the text.
  static constexpr auto fields = std::make_tuple(field<&T::id>("id"), field<&T::topic>("topic"));
};
