/*
 * Reads Binance's user-data frames into typed messages and turns an order's change into the update
 * shared by all exchanges. The tables in the first half tie JSON keys and tag texts to members and
 * variant alternatives, and the reading functions only start the JSON toolkit on them. A frame is
 * resolved from the outside in: reply or event, then which event, then its fields. An order read
 * this way goes on to the conversion at the end together with the time of the event that carried
 * it.
 */
#include "exchanges_ws/binance/models.hpp"

#include "exchanges_ws/common/conversion.hpp"
#include "exchanges_ws/common/entries_read.hpp"
#include "lx_core/fmt/debug.hpp"
#include "lx_core/serde/read.hpp"
#include "lx_core/utils/decimal.hpp"
#include "lx_core/serde/deserializer.hpp"
#include "lx_exchanges/binance/order_status.hpp"
#include "lx_exchanges/common/order_price.hpp"

namespace lx_core::serde {

using lx_core::utils::deserializer::de_str;

// Keys differ by case alone in places: "s" is the symbol and "S" the side. Quantities and prices
// go through a reader for numbers sent as text, while the times and the order id are read as plain
// integers.
template <>
struct Describe<exchanges_ws::binance::models::OrderChangesPayload> {
  using T = exchanges_ws::binance::models::OrderChangesPayload;
  static constexpr std::string_view name = "OrderChangesPayload";
  static constexpr auto fields = std::make_tuple(
      field<&T::symbol>("symbol").key("s"),
      field<&T::side>("side").key("S"),
      field<&T::order_type>("order_type").key("o"),
      field<&T::timestamp>("timestamp").key("T"),
      field<&T::time_in_force>("time_in_force").key("f"),
      field<&T::position_side>("position_side").key("ps"),
      field<&T::exchange_order_id>("exchange_order_id").key("i"),
      field<&T::client_order_id>("client_order_id").key("c"),
      field<&T::original_quantity>("original_quantity").key("q").read_with<&de_str<double>>(),
      field<&T::original_price>("original_price").key("p").read_with<&de_str<double>>(),
      field<&T::avg_price>("avg_price").key("ap").read_with<&de_str<double>>().default_(),
      field<&T::last_filled_price>("last_filled_price").key("L").read_with<&de_str<double>>().default_(),
      field<&T::order_status>("order_status").key("X").read_with<lx_exchanges::binance::order_status>(),
      field<&T::filled_size>("filled_size").key("z").read_with<&de_str<double>>(),
      field<&T::is_reduce_only>("is_reduce_only").key("R"));
};

template <>
struct Describe<exchanges_ws::binance::models::UserDataSubscription> {
  using T = exchanges_ws::binance::models::UserDataSubscription;
  static constexpr std::string_view name = "UserDataSubscription";
  static constexpr auto fields = std::make_tuple(field<&T::msg>("msg"), field<&T::code>("code"));
};

// Both texts lead to alternative 0, the only one the variant has, so {"id":"subscribe"} reads as a
// UserDataSubscription.
template <>
struct Describe<exchanges_ws::binance::models::Operation> {
  static constexpr std::string_view name = "Operation";
  static constexpr auto choice =
      internally_tagged("id", tag_texts({{"subscribe", 0}, {"UserDataSubscription", 0}}));
};

template <>
struct Describe<exchanges_ws::binance::models::Expiration> {
  using T = exchanges_ws::binance::models::Expiration;
  static constexpr std::string_view name = "Expiration";
  static constexpr auto fields =
      std::make_tuple(field<&T::event_time>("event_time").key("E"), field<&T::listen_key>("listen_key").key("listenKey"));
};

// The same letters mean other things one level down: here "T" is the event's transaction time and
// "o" the order object, while inside that object "T" is the order's own time and "o" its type.
template <>
struct Describe<exchanges_ws::binance::models::Order> {
  using T = exchanges_ws::binance::models::Order;
  static constexpr std::string_view name = "Order";
  static constexpr auto fields = std::make_tuple(field<&T::transaction_time>("transaction_time").key("T"),
                                                 field<&T::event_time>("event_time").key("E"),
                                                 field<&T::order>("order").key("o"));
};

// The numbers are positions in the Response variant, 0 for Expiration and 1 for Order, so
// reordering the variant means changing them here too. {"e":"ORDER_TRADE_UPDATE"} picks 1.
template <>
struct Describe<exchanges_ws::binance::models::Response> {
  static constexpr std::string_view name = "Response";
  static constexpr auto choice = internally_tagged(
      "e", tag_texts({{"listenKeyExpired", 0}, {"Expiration", 0}, {"ORDER_TRADE_UPDATE", 1}, {"Order", 1}}));
};

// No tag is common to replies and events, so the alternatives are tried in the variant's order.
template <>
struct Describe<exchanges_ws::binance::models::Message> {
  static constexpr std::string_view name = "Message";
  static constexpr auto choice = untagged();
};

}  // namespace lx_core::serde

namespace exchanges_ws::binance::models {

namespace serde = lx_core::serde;
using lx_core::domain::exchanges::entities::Exchange;

lx_core::Result<Message, serde::JsonError> read_message(std::string_view text) {
  return serde::from_str<Message>(text);
}

lx_core::Result<OrderChangesPayload, serde::JsonError> read_order(std::string_view text) {
  return serde::from_str<OrderChangesPayload>(text);
}

std::string debug_string(const OrderChangesPayload& order) { return lx_core::fmt::debug_string(order); }

// Everything that can fail comes first, and the first failure is returned, so no half-filled
// update gets out. The order is taken by value, which lets its texts be moved.
lx_core::Result<UnifiedOrderUpdate, error::Error> into_unified(OrderChangesPayload order, std::uint64_t event_time) {
  auto pair = linear_pair(order.symbol);
  if (!pair) return lx_core::Err<error::Error>{pair.error()};
  // The label passed along names which of the two times was out of range.
  auto order_time = time_of_millis(order.timestamp, "order time");
  if (!order_time) return lx_core::Err<error::Error>{order_time.error()};
  auto updated_time = time_of_millis(event_time, "event time");
  if (!updated_time) return lx_core::Err<error::Error>{updated_time.error()};

  UnifiedOrderUpdate u;
  u.symbol = std::move(pair).value();
  u.order_type = order.order_type;
  u.side = order.side;
  u.time_in_force = order.time_in_force;
  u.exchange_order_id = std::to_string(order.exchange_order_id);
  u.order_time = *order_time;
  u.updated_time = *updated_time;
  u.size = order.original_quantity;
  u.filled_size = order.filled_size;
  // Plain doubles would leave a residue here: 0.3 - 0.1 gives 0.19999999999999998, not 0.2.
  u.remain_size = lx_core::utils::decimal::difference(order.original_quantity, order.filled_size);
  u.price = lx_exchanges::common::reported_price(order.avg_price, order.filled_size, order.original_price);
  // Moved out, so the order's client id must not be read below this line.
  u.client_order_id = std::move(order.client_order_id);
  // A cancelled order that had fills gets a status of its own: with quantity 10 and 4 filled it
  // becomes PartiallyFilledCancelled with 6 remaining, while with 0 filled it stays Cancelled.
  // Orders expired in a match read as Cancelled, so they take the same path.
  u.status = order.order_status == OrderStatus::Cancelled && order.filled_size > 0.0
                 ? OrderStatus::PartiallyFilledCancelled
                 : order.order_status;
  u.exchange = Exchange::BinanceLinear;
  // A hedge account's order that closes its side is reduce-only, though
  // Binance says false (it refuses "reduceOnly" beside a position side).
  u.is_reduce_only = order.is_reduce_only ||
                     (order.side == OrderSide::Sell && order.position_side == EventPositionSide::Long) ||
                     (order.side == OrderSide::Buy && order.position_side == EventPositionSide::Short);
  // One-way orders carry BOTH, so either other side means hedge mode. SELL on LONG with "R" false
  // thus ends as reduce-only and hedge, BUY on LONG as hedge only.
  u.is_hedge_mode = order.position_side != EventPositionSide::Both;
  return u;
}

}  // namespace exchanges_ws::binance::models
