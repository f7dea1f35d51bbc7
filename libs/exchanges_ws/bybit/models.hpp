#pragma once
// Messages of Bybit's private order stream, which Zoomex speaks as well:
// replies to the client's own operations (tagged by "op") and order pushes
// (tagged by "topic"), read through the JSON toolkit's field tables. Every
// key is required and exact; unknown keys are skipped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lx_core/domain/exchanges/entities/order.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_core/serde/json_error.hpp"
#include "lx_core/serde/skipping_list.hpp"
#include "lx_core/utils/result.hpp"

namespace exchanges_ws::bybit::models {

using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderStatus;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::TimeInForce;

// The replies to "auth", "subscribe" and "unsubscribe", with one shape.
struct Authentication {
  bool success = false;
  std::string ret_msg;
  std::string conn_id;
  friend bool operator==(const Authentication&, const Authentication&) = default;
};
struct Subscription {
  bool success = false;
  std::string ret_msg;
  std::string conn_id;
  friend bool operator==(const Subscription&, const Subscription&) = default;
};
struct Unsubscription {
  bool success = false;
  std::string ret_msg;
  std::string conn_id;
  friend bool operator==(const Unsubscription&, const Unsubscription&) = default;
};
struct Heartbeat {
  std::vector<std::string> args;
  std::string conn_id;
  friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};
// "op": "auth", "pong", "subscribe", "unsubscribe".
using Operation = std::variant<Authentication, Heartbeat, Subscription, Unsubscription>;

// One order of a push. Numbers arrive as texts (the 8-bit ones as JSON
// integers); the optional numbers may be the empty text.
struct BybitOrder {
  std::string category;
  std::string order_id;
  std::string order_link_id;
  std::optional<std::string> is_leverage;
  std::string block_trade_id;
  std::string symbol;
  double price = 0.0;
  double quantity = 0.0;
  OrderSide side = OrderSide::Buy;
  std::uint8_t position_index = 0;
  OrderStatus order_status = OrderStatus::Created;
  std::string cancel_type;
  std::string reject_reason;
  std::optional<double> average_price;
  std::optional<double> leaves_quantity;
  std::optional<double> leaves_value;
  double cumulative_executed_quantity = 0.0;
  double cumulative_executed_value = 0.0;
  std::optional<double> cumulative_executed_fee;
  TimeInForce time_in_force = TimeInForce::GTC;
  OrderType::Kind order_type = OrderType::Kind::Limit;
  std::string stop_order_type;
  std::string order_volatility;
  std::optional<double> trigger_price;
  std::optional<double> take_profit;
  std::optional<double> stop_loss;
  std::string take_profit_trigger_by;
  std::string stop_loss_trigger_by;
  std::uint8_t trigger_direction = 0;
  std::string trigger_by;
  std::optional<double> last_price_on_created;
  bool reduce_only = false;
  bool close_on_trigger = false;
  std::string smp_type;
  std::uint8_t smp_group = 0;
  std::string smp_order_id;
  std::uint64_t created_time = 0;
  std::optional<std::uint64_t> updated_time;
  friend bool operator==(const BybitOrder&, const BybitOrder&) = default;
};

// An order push. Records of "data" that do not read are skipped (counted,
// with one warning for the push); the others are delivered.
struct Order {
  std::string id;
  std::uint64_t creation_time = 0;
  lx_core::serde::SkippingList<BybitOrder> data;
};
// "topic": "Order", "order", "order.spot", "order.linear", "order.option",
// "order.inverse".
using Response = std::variant<Order>;

// A reply, tried first, or a push.
using Message = std::variant<Operation, Response>;

// Reads one frame's text (or binary payload) as a message.
lx_core::Result<Message, lx_core::serde::JsonError> read_message(std::string_view text);
// The same, each shape tried in turn whatever the text: read_message's
// result for every text, found the long way.
lx_core::Result<Message, lx_core::serde::JsonError> read_message_in_full(std::string_view text);
// Reads one order record on its own (the object or the array form).
lx_core::Result<BybitOrder, lx_core::serde::JsonError> read_order(std::string_view text);

// "BybitOrder { category: \"linear\", order_id: .. }"
std::string debug_string(const BybitOrder& order);

}  // namespace exchanges_ws::bybit::models

namespace exchanges_ws::bybit::models::detail {
// The fields of the three operation replies.
template <class T>
struct ReplyFields {
  static constexpr auto fields = std::make_tuple(lx_core::serde::field<&T::success>("success"),
                                                 lx_core::serde::field<&T::ret_msg>("ret_msg"),
                                                 lx_core::serde::field<&T::conn_id>("conn_id"));
};
}  // namespace exchanges_ws::bybit::models::detail

namespace lx_core::serde {

template <>
struct Describe<exchanges_ws::bybit::models::Authentication>
    : exchanges_ws::bybit::models::detail::ReplyFields<exchanges_ws::bybit::models::Authentication> {
  static constexpr std::string_view name = "Authentication";
};
template <>
struct Describe<exchanges_ws::bybit::models::Subscription>
    : exchanges_ws::bybit::models::detail::ReplyFields<exchanges_ws::bybit::models::Subscription> {
  static constexpr std::string_view name = "Subscription";
};
template <>
struct Describe<exchanges_ws::bybit::models::Unsubscription>
    : exchanges_ws::bybit::models::detail::ReplyFields<exchanges_ws::bybit::models::Unsubscription> {
  static constexpr std::string_view name = "Unsubscription";
};
template <>
struct Describe<exchanges_ws::bybit::models::Heartbeat> {
  using T = exchanges_ws::bybit::models::Heartbeat;
  static constexpr std::string_view name = "Heartbeat";
  static constexpr auto fields = std::make_tuple(field<&T::args>("args"), field<&T::conn_id>("conn_id"));
};
template <>
struct Describe<exchanges_ws::bybit::models::Operation> {
  static constexpr std::string_view name = "Operation";
  static constexpr auto choice = internally_tagged("op", tags("auth", "pong", "subscribe", "unsubscribe"));
};

}  // namespace lx_core::serde
