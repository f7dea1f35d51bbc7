/*
 * Reads frames of Bitget's order stream into typed messages and turns single orders into the
 * unified order update. The Describe tables drive the reading: from_str, called by read_message
 * and read_order, looks up there which JSON key fills which member and which tag selects which
 * shape. into_unified then checks the texts that reading left as they came, such as side and
 * status, so an order can read well and still be refused there.
 */
#include "exchanges_ws/bitget/models.hpp"

#include <chrono>

#include "exchanges_ws/common/conversion.hpp"
#include "lx_core/utils/decimal.hpp"
#include "lx_exchanges/common/order_price.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/serde/deserializer.hpp"

namespace lx_core::serde {

using lx_core::utils::deserializer::de_str;
using lx_core::utils::deserializer::de_str_accept_blank;

// The name given to field is the member's own; key gives the JSON spelling where the two differ,
// as with inst_type and "instType". A member without key, such as channel, uses one spelling for
// both.
template <>
struct Describe<exchanges_ws::bitget::models::SubscriptionArg> {
  using T = exchanges_ws::bitget::models::SubscriptionArg;
  static constexpr std::string_view name = "SubscriptionArg";
  static constexpr auto fields =
      std::make_tuple(field<&T::inst_type>("inst_type").key("instType"), field<&T::channel>("channel"),
                      field<&T::inst_id>("inst_id").key("instId"));
};

template <>
struct Describe<exchanges_ws::bitget::models::Authentication> {
  using T = exchanges_ws::bitget::models::Authentication;
  static constexpr std::string_view name = "Authentication";
  static constexpr auto fields = std::make_tuple(field<&T::code>("code"));
};

template <>
struct Describe<exchanges_ws::bitget::models::Subscription> {
  using T = exchanges_ws::bitget::models::Subscription;
  static constexpr std::string_view name = "Subscription";
  static constexpr auto fields = std::make_tuple(field<&T::arg>("arg"));
};

// Both members have defaults, so an error event that lacks its code or message still reads as an
// error and reaches the caller as one.
template <>
struct Describe<exchanges_ws::bitget::models::ErrorEvent> {
  using T = exchanges_ws::bitget::models::ErrorEvent;
  static constexpr std::string_view name = "Error";
  static constexpr auto fields = std::make_tuple(field<&T::code>("code").default_(), field<&T::msg>("msg").default_());
};

template <>
struct Describe<exchanges_ws::bitget::models::Operation> {
  static constexpr std::string_view name = "Operation";
  // The tags follow the order of the alternatives in Operation: "login" picks Authentication,
  // "subscribe" Subscription, "error" ErrorEvent. Reordering either list alone would read replies
  // into the wrong type.
  static constexpr auto choice = internally_tagged("event", tags("login", "subscribe", "error"));
};

template <>
struct Describe<exchanges_ws::bitget::models::FeeDetail> {
  using T = exchanges_ws::bitget::models::FeeDetail;
  static constexpr std::string_view name = "FeeDetail";
  static constexpr auto fields =
      std::make_tuple(field<&T::fee_coin>("fee_coin").key("feeCoin"), field<&T::fee>("fee"));
};

template <>
struct Describe<exchanges_ws::bitget::models::BitgetOrder> {
  using T = exchanges_ws::bitget::models::BitgetOrder;
  static constexpr std::string_view name = "BitgetOrder";
  // Members with a read_with reader are sent as texts and parsed into numbers here, so "0.5"
  // becomes 0.5. Others, such as leverage and notional_usd, stay texts because their members are
  // strings. A blank "uTime" leaves u_time empty, which into_unified covers with the current time.
  static constexpr auto fields = std::make_tuple(
      field<&T::acc_base_volume>("acc_base_volume").key("accBaseVolume").read_with<&de_str<double>>(),
      field<&T::base_volume>("base_volume").key("baseVolume").read_with<&de_str_accept_blank<double>>().default_(),
      field<&T::c_time>("c_time").key("cTime").read_with<&de_str<std::int64_t>>(),
      field<&T::client_oid>("client_oid").key("clientOid"),
      field<&T::enter_point_source>("enter_point_source").key("enterPointSource"),
      field<&T::fee_detail>("fee_detail").key("feeDetail"),
      field<&T::force>("force"),
      field<&T::inst_id>("inst_id").key("instId"),
      field<&T::leverage>("leverage"),
      field<&T::margin_coin>("margin_coin").key("marginCoin"),
      field<&T::margin_mode>("margin_mode").key("marginMode"),
      field<&T::notional_usd>("notional_usd").key("notionalUsd"),
      field<&T::order_id>("order_id").key("orderId"),
      field<&T::order_type>("order_type").key("orderType"),
      field<&T::pos_mode>("pos_mode").key("posMode"),
      field<&T::pos_side>("pos_side").key("posSide"),
      field<&T::price>("price").read_with<&de_str<double>>().default_(),
      field<&T::price_avg>("price_avg").key("priceAvg").read_with<&de_str<double>>().default_(),
      field<&T::reduce_only>("reduce_only").key("reduceOnly"),
      field<&T::side>("side"),
      field<&T::size>("size").read_with<&de_str<double>>(),
      field<&T::status>("status"),
      field<&T::trade_side>("trade_side").key("tradeSide"),
      field<&T::u_time>("u_time").key("uTime").read_with<&de_str_accept_blank<std::int64_t>>().default_());
};

template <>
struct Describe<exchanges_ws::bitget::models::Order> {
  using T = exchanges_ws::bitget::models::Order;
  static constexpr std::string_view name = "Order";
  // ts has no text reader, unlike the times inside an order.
  static constexpr auto fields = std::make_tuple(field<&T::arg>("arg"), field<&T::data>("data"), field<&T::ts>("ts"));
};

template <>
struct Describe<exchanges_ws::bitget::models::Response> {
  static constexpr std::string_view name = "Response";
  // "snapshot" is the one action listed, and it picks Order, the one alternative of Response.
  static constexpr auto choice = internally_tagged("action", tags("snapshot"));
};

template <>
struct Describe<exchanges_ws::bitget::models::Message> {
  static constexpr std::string_view name = "Message";
  // The two shapes have different tag keys, "event" for a reply and "action" for a push, so the
  // choice rests on which shape reads.
  static constexpr auto choice = untagged();
};

}  // namespace lx_core::serde

namespace exchanges_ws::bitget::models {

namespace serde = lx_core::serde;
using lx_core::domain::exchanges::entities::Exchange;
using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderStatus;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::TimeInForce;

lx_core::Result<Message, serde::JsonError> read_message(std::string_view text) {
  return serde::from_str<Message>(text);
}

lx_core::Result<BitgetOrder, serde::JsonError> read_order(std::string_view text) {
  return serde::from_str<BitgetOrder>(text);
}

std::string debug_string(const BitgetOrder& order) { return lx_core::fmt::debug_string(order); }

namespace {

// One row of a lookup table. text is only a view, so it must point at something that lasts, as the
// string literals below do.
template <class T>
struct Text {
  std::string_view text;
  T value;
};

// The member a documented text names; an error naming the field otherwise.
template <class T, std::size_t N>
lx_core::Result<T, error::Error> lookup(const Text<T> (&table)[N], std::string_view text, std::string_view field) {
  // The match is exact, case included: "gtc" gives TimeInForce::GTC, while "GTC" runs off the
  // table and gives an error that quotes it. Tables have a handful of rows, so a plain scan is
  // enough.
  for (const auto& t : table) {
    if (t.text == text) return t.value;
  }
  return lx_core::Err<error::Error>{
      error::Error::exchange_response("Bitget order with unknown " + std::string(field) + " `" + std::string(text) + "`")};
}

// A new value from the exchange needs a row in its table; until then into_unified refuses each
// order that carries it.
constexpr Text<OrderType::Kind> kOrderTypes[] = {{"limit", OrderType::Kind::Limit}, {"market", OrderType::Kind::Market}};
constexpr Text<OrderSide> kSides[] = {{"buy", OrderSide::Buy}, {"sell", OrderSide::Sell}};
constexpr Text<TimeInForce> kForces[] = {
    {"gtc", TimeInForce::GTC}, {"ioc", TimeInForce::IOC}, {"fok", TimeInForce::FOK}, {"post_only", TimeInForce::PostOnly}};
constexpr Text<bool> kReduceOnly[] = {{"yes", true}, {"no", false}};
// "canceled" is refined below by whether anything was filled.
constexpr Text<OrderStatus> kStatuses[] = {{"live", OrderStatus::Created},
                                           {"partially_filled", OrderStatus::PartiallyFilled},
                                           {"filled", OrderStatus::Filled},
                                           {"canceled", OrderStatus::Cancelled}};

}  // namespace

// Everything that can be refused is checked first and the first failure is returned, so no
// half-filled update leaves this function. The order is taken by value because its id texts are
// moved into the result.
lx_core::Result<UnifiedOrderUpdate, error::Error> into_unified(BitgetOrder order) {
  auto pair = linear_pair(order.inst_id);
  if (!pair) return lx_core::Err<error::Error>{pair.error()};
  auto order_type = lookup(kOrderTypes, order.order_type, "orderType");
  if (!order_type) return lx_core::Err<error::Error>{order_type.error()};
  auto side = lookup(kSides, order.side, "side");
  if (!side) return lx_core::Err<error::Error>{side.error()};
  auto force = lookup(kForces, order.force, "force");
  if (!force) return lx_core::Err<error::Error>{force.error()};
  auto order_time = time_of_millis(order.c_time, "order time");
  if (!order_time) return lx_core::Err<error::Error>{order_time.error()};
  // Stands in when the order has no update time. The clock is cut to whole milliseconds, the unit
  // the exchange's own times use.
  lx_core::utils::time::UtcDateTime updated_time =
      std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  if (order.u_time) {
    auto t = time_of_millis(*order.u_time, "update time");
    // A time that is present but out of range is an error; it does not fall back to the current
    // time.
    if (!t) return lx_core::Err<error::Error>{t.error()};
    updated_time = *t;
  }
  auto status = lookup(kStatuses, order.status, "status");
  if (!status) return lx_core::Err<error::Error>{status.error()};
  auto reduce_only = lookup(kReduceOnly, order.reduce_only, "reduceOnly");
  if (!reduce_only) return lx_core::Err<error::Error>{reduce_only.error()};

  // From here on no step returns an error.
  UnifiedOrderUpdate u;
  u.symbol = std::move(pair).value();
  u.order_type = *order_type;
  u.side = *side;
  u.time_in_force = *force;
  // order_id is empty or unspecified after this move, as is client_oid below, so neither may be
  // read again.
  u.exchange_order_id = std::move(order.order_id);
  u.order_time = *order_time;
  u.updated_time = updated_time;
  u.price = lx_exchanges::common::reported_price(order.price_avg, order.acc_base_volume, order.price);
  u.client_order_id = std::move(order.client_oid);
  // The exchange sends "canceled" with or without fills. With 0.5 of 2 filled the update says
  // PartiallyFilledCancelled; with 0 filled it stays Cancelled. Other statuses pass through
  // unchanged, whatever the filled amount.
  u.status = *status == OrderStatus::Cancelled && order.acc_base_volume > 0.0 ? OrderStatus::PartiallyFilledCancelled
                                                                              : *status;
  u.is_reduce_only = *reduce_only;
  u.size = order.size;
  u.filled_size = order.acc_base_volume;
  // Worked out here, since the amount left is not taken from the push: size 2 with 0.5 filled
  // leaves 1.5.
  u.remain_size = lx_core::utils::decimal::difference(order.size, order.acc_base_volume);
  // Compared directly and not through a table, so a text other than "hedge_mode" gives false and
  // no error.
  u.is_hedge_mode = order.pos_mode == "hedge_mode";
  u.exchange = Exchange::BitgetLinear;
  return u;
}

}  // namespace exchanges_ws::bitget::models
