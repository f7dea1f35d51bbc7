/*
 * Holds plain structs for GMEX spot JSON and, at the end, the Describe specialisations that tie
 * their members to JSON keys. MarketList has no description of its own, as its text is the bare
 * array of markets. Market data goes from the reply through its groups to a MarketList, and from
 * there to the cache text or the unified map; open orders go from the page, record by record, to
 * unified orders. A member added to a struct takes no part in JSON until its description names it,
 * and a cached market member needs a reader that accepts the form its writer produces.
 */
#pragma once
// GMEX spot records: the market list (a reply of market groups, of which the
// first group's markets are used and cached as a plain list), the order and
// cancellation bodies, the reply envelope of orders and cancellations, and
// the open-orders page. In every list (groups, markets, open orders) a record
// that does not read is skipped with a warning.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/json/value.hpp>

#include "lx_core/domain/exchanges/entities/order_request.hpp"
#include "lx_core/domain/exchanges/entities/unified.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_core/serde/skipping_list.hpp"
#include "lx_core/serde/json_error.hpp"
#include "lx_core/serde/deserializer.hpp"
#include "lx_core/utils/error.hpp"
#include "lx_exchanges/common/serialize_as_string.hpp"

namespace lx_exchanges::gmex::spot::rest::models {

using lx_core::domain::exchanges::entities::SymbolInfoMap;
using lx_core::domain::exchanges::entities::UnifiedOrder;
using lx_core::domain::exchanges::entities::UnifiedSymbolInfo;

// One spot market.
struct SymbolInfoResult {
  // The prices are doubles although the description also takes them as JSON text; a freshly made
  // record holds zeros, which do not mark a missing value.
  double open = 0;
  double high = 0;
  double low = 0;
  double close = 0;
  std::string amount;
  std::string vol;
  // The optional members keep "no value" apart from an empty text.
  std::optional<std::string> bid;
  std::optional<std::string> bid_size;
  std::optional<std::string> ask;
  std::optional<std::string> ask_size;
  // Multiplied by min_qty in into_unified to give the smallest order amount, so a price of zero
  // makes that amount zero too.
  double last_price = 0;
  double last_size = 0;
  double increase = 0;
  std::string increase_str;
  std::vector<std::string> prices;
  double price = 0;
  // Held at full width as read; the unified record has one byte for it, so 8 stays 8.
  std::uint64_t qty_decimals = 0;
  std::uint64_t price_decimals = 0;
  double min_qty = 0;
  double min_total = 0;
  std::string coin_name;
  std::string coin_icon;
  std::uint64_t pair_id = 0;
  // A text such as "BTC/USDT" is both what into_unified splits into base and quote and the key of
  // the unified map, so it has to stay exactly as received.
  std::string pair_name;
  std::string symbol;
  std::uint64_t base_vol = 0;
  double tick_size = 0;

  // Compares every member, the doubles by exact value: two records of one market that differ only
  // in a price are unequal, and a NaN makes a record unequal to itself.
  friend bool operator==(const SymbolInfoResult&, const SymbolInfoResult&) = default;
};

// One group of markets.
struct SymbolInfoData {
  std::string coin_name;
  std::string full_name;
  std::optional<std::string> coin_icon;
  std::optional<std::string> coin_content;
  // Skipping works at two levels: an unreadable market drops out of its group here, while an
  // unreadable group drops out of the reply's list together with its markets.
  lx_core::serde::SkippingList<SymbolInfoResult> market_info_list;
  std::uint64_t qty_decimals = 0;
  std::uint64_t price_decimals = 0;
};

// The market-list reply.
struct SymbolInfoResponse {
  std::uint64_t code = 0;
  std::string message;
  // Only the first entry feeds the market list, so the order in which the groups arrive matters.
  lx_core::serde::SkippingList<SymbolInfoData> data;
};

// The markets of the reply's first group, as cached: a JSON array of markets.
struct MarketList {
  lx_core::serde::SkippingList<SymbolInfoResult> markets;

  // Takes the bare array that to_cache_text writes, not the reply with its code and groups; text
  // that does not read as such a list is returned as a JsonError.
  static lx_core::Result<MarketList, lx_core::serde::JsonError> parse(std::string_view text);
  // Numbers marked with Txt in the description are written as JSON text, and the readers paired
  // with them accept that form again in parse.
  std::string to_cache_text() const;
};

// The unified record of a market: the pair from "pair_name" split at "/"
// (an error when it holds none), precisions from the low eight bits of the
// decimals, the smallest amount as last price times smallest quantity.
lx_core::Res<UnifiedSymbolInfo> into_unified(const SymbolInfoResult& market);
// Every market by "pair_name"; a later market of the same name replaces the earlier.
lx_core::Res<SymbolInfoMap> into_unified(const MarketList& list);

// The body of a placement, members in this order.
struct CreateOrderReq {
  // Prices and amounts are text, so whoever fills the body decides the digits that are sent and no
  // formatting of doubles takes part here.
  std::string trigger_price;
  std::string entrust_price;
  std::string amount;
  std::string direction;
  std::string total;
  std::string symbol;
  // The one number in this body. 0 is only the initial value; the types into_unified knows for an
  // open order run from 1 to 4.
  std::uint8_t type = 0;
  std::string client_order_id;
};

// The body of a cancellation by GMEX order number.
struct CancelOrderReq {
  // Text here, while an open order carries its number as an integer; into_unified turns 123 into
  // "123", the form this member takes.
  std::string entrust_id;
  std::uint8_t entrust_type = 1;
  std::string symbol;
};

// The body of a cancellation by client order identifier.
struct CancelOrderReqClientOrderId {
  std::string client_order_id;
};

// The "code" and "message" of any reply, whatever its "data".
struct ReplyCode {
  // With only these two members described, a reply can be checked for a refusal without its "data"
  // having to fit any type.
  std::uint64_t code = 0;
  std::string message;
};

// The reply envelope of a placement or a cancellation, "data" kept as it came.
struct CreateOrderResult {
  std::uint64_t code = 0;
  std::string message;
  // Any JSON kind can stand here, such as an object, a text or null, so the kind has to be tested
  // before a value is taken out.
  boost::json::value data;

  // CancelOrderResult below is an alias and not a type of its own: a change to this struct touches
  // both operations, and overloads on the two names would collide.
  friend bool operator==(const CreateOrderResult&, const CreateOrderResult&) = default;
};
using CancelOrderResult = CreateOrderResult;

// One open order.
struct OpenOrderDataResult {
  std::uint64_t id = 0;
  std::string order_no;
  std::uint64_t user_id = 0;
  // Decides the side in into_unified, where the initial 0 is refused just like a number above 2.
  std::uint8_t entrust_type = 0;
  std::string symbol;
  std::uint8_t type = 0;
  // Taken as the unified price as it stands, for limit and market orders alike.
  double entrust_price = 0;
  std::optional<double> trigger_price;
  std::uint8_t quote_coin_id = 0;
  std::uint64_t base_coin_id = 0;
  // Becomes the unified quantity without the traded part being subtracted: an order of 2 with 0.5
  // traded still reports 2, and traded_amount has to be read from the kept record.
  double amount = 0;
  double traded_amount = 0;
  double money = 0;
  double traded_money = 0;
  std::uint8_t status = 0;
  // Optional, so that an order without a value is told apart from one whose value is 0.
  std::optional<std::uint64_t> hang_status;
  std::optional<std::uint64_t> cancel_time;
  std::string created_at;
  std::string updated_at;
  std::string order_type;
  std::string handle_status;
  // Not optional: an empty text is wrapped as a client order identifier like any other.
  std::string client_order_id;
  std::uint8_t is_traded = 0;
  double surplus_amount = 0;
  std::string status_text;
  std::string entrust_type_text;

  friend bool operator==(const OpenOrderDataResult&, const OpenOrderDataResult&) = default;
};

// One page of open orders. The reply nests two members called "data": the outer one is this
// object, the inner one the list of orders.
struct OpenOrderData {
  // The struct holds no page total, so it cannot tell by itself whether more pages follow.
  std::uint64_t current_page = 0;
  lx_core::serde::SkippingList<OpenOrderDataResult> data;
};

// The open-orders reply.
struct OpenOrderResult {
  std::uint64_t code = 0;
  std::string message;
  OpenOrderData data;
};

// The unified order of an open order: side from "entrust_type" (1 buy, 2
// sell), order type from "type" (1, 3, 4 limit; 2 market); any other number
// is "Invalid order side from gmex-wsserver: <n>" or
// "Invalid order type from gmex-wsserver: <n>".
lx_core::Res<UnifiedOrder<OpenOrderDataResult>> into_unified(const OpenOrderDataResult& order);

}  // namespace lx_exchanges::gmex::spot::rest::models

// The first argument names the member, and .key gives the JSON key where it differs, as "bidSize"
// for bid_size. F and U read a number or its text, and Txt writes text. Reader and writer form a
// pair across the cache: 0.5 or "0.5" becomes the double 0.5, is written as "0.5" and has to read
// back as 0.5. Dropping a reader while keeping its Txt would make cached markets unreadable, and
// each of them would then be skipped.
template <>
struct lx_core::serde::Describe<lx_exchanges::gmex::spot::rest::models::SymbolInfoResult> {
  using T = lx_exchanges::gmex::spot::rest::models::SymbolInfoResult;
  using F = lx_core::utils::deserializer::string_or_float;
  using U = lx_core::utils::deserializer::string_or_u64;
  using Txt = lx_exchanges::common::serialize_as_string;
  static constexpr std::string_view name = "SymbolInfoResult";
  static constexpr auto fields = std::make_tuple(
      field<&T::open>("open").read_with<F>().write_with<Txt>(),
      field<&T::high>("high").read_with<F>().write_with<Txt>(),
      field<&T::low>("low").read_with<F>().write_with<Txt>(),
      field<&T::close>("close").read_with<F>().write_with<Txt>(), field<&T::amount>("amount"),
      field<&T::vol>("vol"), field<&T::bid>("bid"), field<&T::bid_size>("bid_size").key("bidSize"),
      field<&T::ask>("ask"), field<&T::ask_size>("ask_size").key("askSize"),
      field<&T::last_price>("last_price").key("lastPrice").read_with<F>().write_with<Txt>(),
      field<&T::last_size>("last_size").key("lastSize").read_with<F>().write_with<Txt>(),
      field<&T::increase>("increase"), field<&T::increase_str>("increase_str").key("increaseStr"),
      field<&T::prices>("prices"), field<&T::price>("price").read_with<F>().write_with<Txt>(),
      field<&T::qty_decimals>("qty_decimals").read_with<U>().write_with<Txt>(),
      field<&T::price_decimals>("price_decimals").read_with<U>().write_with<Txt>(),
      field<&T::min_qty>("min_qty").read_with<F>().write_with<Txt>(),
      field<&T::min_total>("min_total").read_with<F>().write_with<Txt>(), field<&T::coin_name>("coin_name"),
      field<&T::coin_icon>("coin_icon"), field<&T::pair_id>("pair_id").read_with<U>().write_with<Txt>(),
      field<&T::pair_name>("pair_name"), field<&T::symbol>("symbol"),
      field<&T::base_vol>("base_vol").read_with<U>().write_with<Txt>(),
      field<&T::tick_size>("tick_size").key("tickSize").read_with<F>().write_with<Txt>());
};

// Has readers for number or text on the decimals but no Txt writers, since a group is not cached;
// only the markets inside it are written out.
template <>
struct lx_core::serde::Describe<lx_exchanges::gmex::spot::rest::models::SymbolInfoData> {
  using T = lx_exchanges::gmex::spot::rest::models::SymbolInfoData;
  using U = lx_core::utils::deserializer::string_or_u64;
  static constexpr std::string_view name = "SymbolInfoData";
  static constexpr auto fields = std::make_tuple(
      field<&T::coin_name>("coin_name"), field<&T::full_name>("full_name"), field<&T::coin_icon>("coin_icon"),
      field<&T::coin_content>("coin_content"), field<&T::market_info_list>("market_info_list").key("marketInfoList"),
      field<&T::qty_decimals>("qty_decimals").read_with<U>(),
      field<&T::price_decimals>("price_decimals").read_with<U>());
};

template <>
struct lx_core::serde::Describe<lx_exchanges::gmex::spot::rest::models::SymbolInfoResponse> {
  using T = lx_exchanges::gmex::spot::rest::models::SymbolInfoResponse;
  static constexpr std::string_view name = "SymbolInfoResponse";
  static constexpr auto fields =
      std::make_tuple(field<&T::code>("code"), field<&T::message>("message"), field<&T::data>("data"));
};

// The tuple order sets the order of the members in the JSON body, so it has to follow the struct.
template <>
struct lx_core::serde::Describe<lx_exchanges::gmex::spot::rest::models::CreateOrderReq> {
  using T = lx_exchanges::gmex::spot::rest::models::CreateOrderReq;
  static constexpr std::string_view name = "CreateOrderReq";
  static constexpr auto fields = std::make_tuple(
      field<&T::trigger_price>("trigger_price"), field<&T::entrust_price>("entrust_price"),
      field<&T::amount>("amount"), field<&T::direction>("direction"), field<&T::total>("total"),
      field<&T::symbol>("symbol"), field<&T::type>("type"), field<&T::client_order_id>("client_order_id"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::gmex::spot::rest::models::CancelOrderReq> {
  using T = lx_exchanges::gmex::spot::rest::models::CancelOrderReq;
  static constexpr std::string_view name = "CancelOrderReq";
  static constexpr auto fields = std::make_tuple(field<&T::entrust_id>("entrust_id"),
                                                 field<&T::entrust_type>("entrust_type"), field<&T::symbol>("symbol"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::gmex::spot::rest::models::CancelOrderReqClientOrderId> {
  using T = lx_exchanges::gmex::spot::rest::models::CancelOrderReqClientOrderId;
  static constexpr std::string_view name = "CancelOrderReqClientOrderId";
  static constexpr auto fields = std::make_tuple(field<&T::client_order_id>("client_order_id"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::gmex::spot::rest::models::ReplyCode> {
  using T = lx_exchanges::gmex::spot::rest::models::ReplyCode;
  static constexpr std::string_view name = "ReplyCode";
  static constexpr auto fields = std::make_tuple(field<&T::code>("code"), field<&T::message>("message"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::gmex::spot::rest::models::CreateOrderResult> {
  using T = lx_exchanges::gmex::spot::rest::models::CreateOrderResult;
  static constexpr std::string_view name = "CreateOrderResult";
  static constexpr auto fields =
      std::make_tuple(field<&T::code>("code"), field<&T::message>("message"), field<&T::data>("data"));
};

// The trigger price, hang status, cancel time and surplus amount go through readers that also take
// text; the other members have to arrive in the JSON form of their own type. A mismatch in one
// member costs the whole order: the list skips it, so the order is missing from the result while
// the call still succeeds.
template <>
struct lx_core::serde::Describe<lx_exchanges::gmex::spot::rest::models::OpenOrderDataResult> {
  using T = lx_exchanges::gmex::spot::rest::models::OpenOrderDataResult;
  using Fo = lx_core::utils::deserializer::string_or_float_opt;
  using F = lx_core::utils::deserializer::string_or_float;
  using Uo = lx_core::utils::deserializer::string_or_u64_opt;
  static constexpr std::string_view name = "OpenOrderDataResult";
  static constexpr auto fields = std::make_tuple(
      field<&T::id>("id"), field<&T::order_no>("order_no"), field<&T::user_id>("user_id"),
      field<&T::entrust_type>("entrust_type"), field<&T::symbol>("symbol"), field<&T::type>("type"),
      field<&T::entrust_price>("entrust_price"), field<&T::trigger_price>("trigger_price").read_with<Fo>(),
      field<&T::quote_coin_id>("quote_coin_id"), field<&T::base_coin_id>("base_coin_id"),
      field<&T::amount>("amount"), field<&T::traded_amount>("traded_amount"), field<&T::money>("money"),
      field<&T::traded_money>("traded_money"), field<&T::status>("status"),
      field<&T::hang_status>("hang_status").read_with<Uo>(), field<&T::cancel_time>("cancel_time").read_with<Uo>(),
      field<&T::created_at>("created_at"), field<&T::updated_at>("updated_at"), field<&T::order_type>("order_type"),
      field<&T::handle_status>("handle_status"), field<&T::client_order_id>("client_order_id"),
      field<&T::is_traded>("is_traded"), field<&T::surplus_amount>("surplus_amount").read_with<F>(),
      field<&T::status_text>("status_text"), field<&T::entrust_type_text>("entrust_type_text"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::gmex::spot::rest::models::OpenOrderData> {
  using T = lx_exchanges::gmex::spot::rest::models::OpenOrderData;
  static constexpr std::string_view name = "OpenOrderData";
  static constexpr auto fields = std::make_tuple(field<&T::current_page>("current_page"), field<&T::data>("data"));
};

template <>
struct lx_core::serde::Describe<lx_exchanges::gmex::spot::rest::models::OpenOrderResult> {
  using T = lx_exchanges::gmex::spot::rest::models::OpenOrderResult;
  static constexpr std::string_view name = "OpenOrderResult";
  static constexpr auto fields =
      std::make_tuple(field<&T::code>("code"), field<&T::message>("message"), field<&T::data>("data"));
};
