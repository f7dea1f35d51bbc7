#pragma once
// Messages of Binance's USD-M futures user-data stream: the reply to the
// subscription and the "listenKeyExpired" and "ORDER_TRADE_UPDATE" events,
// read through the JSON toolkit's field tables.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "exchanges_ws/common/error.hpp"
#include "exchanges_ws/common/entries.hpp"
#include "lx_core/domain/exchanges/entities/order.hpp"
#include "lx_core/domain/exchanges/entities/order_serde.hpp"
#include "lx_core/domain/exchanges/entities/order_update.hpp"
#include "lx_core/describe/describe.hpp"
#include "lx_core/serde/json_error.hpp"
#include "lx_core/utils/result.hpp"

namespace exchanges_ws::binance::models {

using lx_core::domain::exchanges::entities::OrderSide;
using lx_core::domain::exchanges::entities::OrderStatus;
using lx_core::domain::exchanges::entities::OrderType;
using lx_core::domain::exchanges::entities::TimeInForce;
using lx_core::domain::exchanges::entities::UnifiedOrderUpdate;

// The position an order works on: BOTH in one-way mode, LONG or SHORT in
// hedge mode.
enum class EventPositionSide : std::uint8_t { Both, Long, Short };

// One order's change, the "o" object of an ORDER_TRADE_UPDATE event.
struct OrderChangesPayload {
  std::string symbol;
  OrderSide side = OrderSide::Buy;
  OrderType order_type;
  std::uint64_t timestamp = 0;  // ms
  TimeInForce time_in_force = TimeInForce::GTC;
  EventPositionSide position_side = EventPositionSide::Both;
  std::uint64_t exchange_order_id = 0;
  std::string client_order_id;
  double original_quantity = 0.0;
  double original_price = 0.0;
  std::optional<double> avg_price;          // "0" before a fill
  std::optional<double> last_filled_price;  // "0" before a fill
  OrderStatus order_status = OrderStatus::Created;  // "EXPIRED_IN_MATCH" reads as Cancelled
  double filled_size = 0.0;
  bool is_reduce_only = false;
  friend bool operator==(const OrderChangesPayload&, const OrderChangesPayload&) = default;
};

// The answer to the subscription; "code" and "msg" only when refused.
struct UserDataSubscription {
  std::optional<std::string> msg;
  std::optional<std::int32_t> code;
  friend bool operator==(const UserDataSubscription&, const UserDataSubscription&) = default;
};
// A reply, tagged by the request's "id".
using Operation = std::variant<UserDataSubscription>;

// The listen key the stream is addressed by has expired.
struct Expiration {
  std::string event_time;  // "E", sent as a string in this event
  std::string listen_key;
  friend bool operator==(const Expiration&, const Expiration&) = default;
};

// An order changed. An "o" that does not read is kept as its error.
struct Order {
  std::uint64_t transaction_time = 0;  // "T", ms
  std::uint64_t event_time = 0;        // "E", ms
  Lenient<OrderChangesPayload> order;
};
// An event, tagged by "e".
using Response = std::variant<Expiration, Order>;

// A reply, tried first, or an event.
using Message = std::variant<Operation, Response>;

// Reads one frame's text (or binary payload) as a message.
lx_core::Result<Message, lx_core::serde::JsonError> read_message(std::string_view text);
// Reads one "o" object on its own (the object or the array form).
lx_core::Result<OrderChangesPayload, lx_core::serde::JsonError> read_order(std::string_view text);

// "OrderChangesPayload { symbol: \"BTCUSDT\", .. }"
std::string debug_string(const OrderChangesPayload& order);

// The order's change as an update of the Binance linear market; its update
// time is the carrying event's time. A symbol without "USDT" or a time out of
// range is an error.
lx_core::Result<UnifiedOrderUpdate, error::Error> into_unified(OrderChangesPayload order, std::uint64_t event_time);

}  // namespace exchanges_ws::binance::models

namespace lx_core::serde {

template <>
struct EnumInfo<exchanges_ws::binance::models::EventPositionSide> {
  using E = exchanges_ws::binance::models::EventPositionSide;
  static constexpr std::string_view type_name = "EventPositionSide";
  static constexpr std::array<std::pair<E, std::string_view>, 3> names{{
      {E::Both, "Both"},
      {E::Long, "Long"},
      {E::Short, "Short"},
  }};
  static constexpr std::array<std::pair<E, std::string_view>, 3> texts{{
      {E::Both, "BOTH"},
      {E::Long, "LONG"},
      {E::Short, "SHORT"},
  }};
  static constexpr std::array<std::pair<std::string_view, E>, 3> accepted{{
      {"BOTH", E::Both},
      {"LONG", E::Long},
      {"SHORT", E::Short},
  }};
};

}  // namespace lx_core::serde
