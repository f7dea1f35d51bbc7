// What the refresh makes of the exchange's listings and answers: the
// updates of listed orders, the record of an order the trader follows, and
// the creation still to be told of an open order.

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "lx_core/log/log.hpp"
#include "lx_core/utils/time.hpp"
#include "orvane/trader/exchange/order_refresh_shared.hpp"

namespace orvane::trader::exchange_trader {

using namespace refresh;

namespace {

// Converts active orders, exchange listings and query answers into the records and updates the
// refresh passes on. The conversions only build new values; the shared reports in the handles are
// consulted by untold_creation and written to by tell_creation. A take-over builds its creation
// through listed_order and creation_of, then sends it with tell_creation.
constexpr const char* kTarget = "orvane::trader::exchange_trader";

}  // namespace

TrackedOrder listed_order(const ActiveOrder& o) {
  TrackedOrder t;
  t.client_order_id = o.client_order_id;
  t.exchange_order_id = o.exchange_order_id;
  t.exchange = o.exchange;
  t.symbol = o.symbol;
  // The kind is judged by price alone, so a stop order comes out as Limit or Market;
  // taken_over_order replaces it where the listing names a kind.
  t.order_type = OrderType(o.params.price > 0.0 ? Kind::Limit : Kind::Market);
  t.side = o.params.side;
  t.size = o.params.quantity;
  t.price = o.params.price;
  t.reduce_only = o.params.reduce_only;
  t.placed_ms = o.created_time;
  return t;
}

namespace refresh {

// Leaves the status and client order id to the caller: open_order_update sets both,
// take_over_closing only the status.
entities::UnifiedOrderUpdate listed_update(const entities::UnifiedGetOrder& o, const CurrencyPair& symbol,
                                           Exchange exchange, entities::OrderSide side, OrderType fallback) {
  entities::UnifiedOrderUpdate u;
  u.symbol = symbol;
  u.exchange = exchange;
  u.order_type = o.order_type.value_or(fallback);
  u.side = side;
  u.time_in_force = o.time_in_force.value_or(entities::TimeInForce::GTC);
  u.exchange_order_id = o.exchange_order_id.str();
  u.order_time = lx_core::utils::time::UtcDateTime(std::chrono::milliseconds(now_ms()));
  u.updated_time = u.order_time;
  u.size = o.quantity;
  u.remain_size = o.quantity;
  u.price = o.price;
  return u;
}

entities::UnifiedOrderUpdate open_order_update(const entities::UnifiedGetOrder& o, const ActiveOrder& kept) {
  entities::UnifiedOrderUpdate u =
      listed_update(o, kept.symbol, kept.exchange, o.side.value_or(kept.params.side), OrderType(Kind::Limit));
  u.client_order_id = kept.client_order_id;
  u.status = OrderStatus::Created;
  u.is_reduce_only = o.reduce_only.value_or(kept.params.reduce_only);
  return u;
}

// An answer of size 10 with 4 filled at an average of 99.5, for an order priced 100, becomes size
// 10, filled 0, remaining 10, price 100.
entities::UnifiedOrderUpdate creation_of(const entities::UnifiedOrderUpdate& found, const TrackedOrder& order) {
  entities::UnifiedOrderUpdate u = found;
  u.status = found.status == OrderStatus::Untriggered ? OrderStatus::Untriggered : OrderStatus::Created;
  if (!(u.size > 0.0)) u.size = order.size;
  u.filled_size = 0.0;
  // Must follow the size fallback above, or an answer without a size would leave nothing
  // remaining.
  u.remain_size = u.size;
  // Once the order has fills, the answer's price is their average.
  if (found.filled_size > 0.0 && order.price > 0.0) u.price = order.price;
  // Drops the time of any later fill, so the creation is dated when the order was placed.
  u.updated_time = u.order_time;
  return u;
}

std::optional<entities::UnifiedOrderUpdate> untold_creation(const Handles& h,
                                                            const entities::UnifiedOrderUpdate& found) {
  if (over(found.status)) return std::nullopt;
  const auto order = h.reports->awaiting_creation(key_ref(found));
  if (!order) return std::nullopt;
  return creation_of(found, *order);
}

asio::awaitable<std::optional<OrderStatus>> tell_creation(const Handles& h, entities::UnifiedOrderUpdate creation) {
  // Status and log text are taken before the update is moved into the report below.
  const OrderStatus status = creation.status;
  const std::string line = "[REFRESH] Order " + creation.client_order_id + " on " + market_text(creation.exchange) +
                           " is open; reporting its creation, which no push carried";
  // An empty result makes tell_taken_over stop before it sends a trigger.
  if (!co_await h.reports->report_creation(*h.order_update_tx, std::move(creation))) co_return std::nullopt;
  LX_INFO(kTarget, line);
  co_return status;
}

}  // namespace refresh

}  // namespace orvane::trader::exchange_trader
