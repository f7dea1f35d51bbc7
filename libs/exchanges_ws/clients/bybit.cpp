/*
 * Speaks Bybit's private order protocol for whichever Venue it is given and turns pushed orders
 * into the shared update type. venue_spec() builds the ClientSpec from the venue's names, hosts
 * and two conversion functions: decode wraps a parsed message into UnifiedMessage, and the
 * predicates unwrap it before they test it, so a message of another exchange matches none of them.
 * spec() is the same with kBybit. The login goes ahead of the subscription in the connect
 * messages. into_unified() stands apart from the connection and makes its checks before it fills
 * the update.
 */
#include "exchanges_ws/clients/bybit.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "exchanges_ws/common/conversion.hpp"
#include "exchanges_ws/clients/operation.hpp"
#include "lx_core/utils/decimal.hpp"
#include "lx_core/utils/time.hpp"
#include "lx_exchanges/bybit/models/convert.hpp"
#include "lx_exchanges/common/order_price.hpp"
#include "lx_exchanges/common/rest_url.hpp"
#include "lx_exchanges/common/signing.hpp"

namespace exchanges_ws::bybit::client {

namespace json = boost::json;
using connector::Error;
using lx_core::domain::exchanges::entities::OrderStatus;

namespace {

json::string_view sv(std::string_view s) { return json::string_view(s.data(), s.size()); }

UnifiedMessage wrap_bybit(models::Message m) { return UnifiedMessage(std::move(m)); }
// Returns a pointer into the caller's message, valid only while that message lives, or null when
// the variant holds another type.
const models::Message* unwrap_bybit(const UnifiedMessage& m) { return std::get_if<models::Message>(&m); }

}  // namespace

// The fields are positional and must keep the order of Venue's declaration. The hosts carry no
// path, since endpoint() appends it to a host and to an override alike.
const Venue kBybit{"Bybit",
                   kTarget,
                   "BybitLinear",
                   "bybit",
                   "/v5/private",
                   "wss://stream.bybit.com",
                   "wss://stream-testnet.bybit.com",
                   &wrap_bybit,
                   &unwrap_bybit};

std::string login_message(const ConnectionOptions& options, std::int64_t unix_millis) {
  // The same expiry goes into the signed text and into the arguments, so the receiver can
  // recompute the signature. A reading of 1700000000000 gives 1700000010000 and signs
  // GET/realtime1700000010000.
  const std::int64_t expires = unix_millis + 10000;
  const lx_exchanges::common::HmacSha256Key key(options.api_secret);
  json::array args;
  args.emplace_back(sv(options.api_key));
  args.emplace_back(expires);
  args.emplace_back(sv(key.sign_hex("GET/realtime" + std::to_string(expires))));
  return operation_message(std::move(args), "auth");
}

std::string make_authentication_message(const ConnectionOptions& options) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  // A clock set before 1970 gives a negative count, which is raised to 0; the expiry is then
  // 10000.
  return login_message(options, std::max<std::int64_t>(millis, 0));
}

std::string make_subscription_message(const ConnectionOptions& options) {
  json::array args;
  for (const auto& topic : options.topics) args.emplace_back(sv(topic));
  return operation_message(std::move(args), "subscribe");
}

lx_core::Result<std::string, Error> endpoint(const Venue& venue, bool testnet) {
  // A failed lookup is an error, a set override replaces the host for main and test accounts
  // alike, and an unset one leaves the choice to testnet.
  auto base = lx_exchanges::common::ws_url_override(venue.env_name);
  if (!base) return lx_core::Err<Error>{Error::websocket(base.error().to_string())};
  if (*base) return **base + std::string(venue.path);
  return std::string(testnet ? venue.test_host : venue.main_host) + std::string(venue.path);
}

std::optional<std::string> refusal(const models::Message& message) {
  const auto* op = std::get_if<models::Operation>(&message);
  if (op == nullptr) return std::nullopt;
  // The success flag decides: with true the reply satisfies logged_in() or subscribed(), with
  // false it gives a reason here, so no reply counts as both.
  if (const auto* a = std::get_if<models::Authentication>(op); a != nullptr && !a->success) {
    return "login refused: " + a->ret_msg;
  }
  if (const auto* s = std::get_if<models::Subscription>(op); s != nullptr && !s->success) {
    return "subscription refused: " + s->ret_msg;
  }
  return std::nullopt;
}

bool subscribed(const models::Message& message) {
  const auto* op = std::get_if<models::Operation>(&message);
  const auto* s = op != nullptr ? std::get_if<models::Subscription>(op) : nullptr;
  return s != nullptr && s->success;
}

bool logged_in(const models::Message& message) {
  const auto* op = std::get_if<models::Operation>(&message);
  const auto* a = op != nullptr ? std::get_if<models::Authentication>(op) : nullptr;
  return a != nullptr && a->success;
}

bool heartbeat_reply(const models::Message& message) {
  const auto* op = std::get_if<models::Operation>(&message);
  return op != nullptr && std::holds_alternative<models::Heartbeat>(*op);
}

namespace {
// A test of the venue's member of UnifiedMessage (false for any other).
template <auto Holds>
std::function<bool(const UnifiedMessage&)> venue_predicate(const Venue& venue) {
  // Captures the function pointer and not the Venue, so the predicate does not depend on the
  // venue's lifetime.
  return [unwrap = venue.unwrap](const UnifiedMessage& m) {
    const auto* message = unwrap(m);
    return message != nullptr && Holds(*message);
  };
}
}  // namespace

std::shared_ptr<const connector::ClientSpec> venue_spec(const Venue& venue, const ConnectionOptions& options) {
  auto s = std::make_shared<connector::ClientSpec>();
  const std::string name(venue.name);
  s->name = name;
  s->log_target = std::string(venue.log_target);
  s->market = std::string(venue.market);
  s->disconnected_text = name + " WS has been disconnected, reconnecting...";
  s->failure_level = lx_core::log::Level::Error;
  s->announce_prefix = "Attempting reconnection in ";
  s->reconnected_text = "Reconnected to " + name + " WS";
  s->delay_start = 1;
  s->delay_doubles = true;
  s->heartbeat_period = std::chrono::seconds(5);
  s->heartbeat_message = connector::Outgoing::text(R"({"op":"ping"})");
  s->log_heartbeat = true;
  s->liveness_check = true;
  s->decode = [wrap = venue.wrap](std::string_view payload) -> lx_core::Result<UnifiedMessage, std::string> {
    auto m = models::read_message(payload);
    if (!m) return lx_core::Err<std::string>{m.error().debug()};
    return wrap(std::move(m).value());
  };
  s->refusal = [unwrap = venue.unwrap](const UnifiedMessage& m) -> std::optional<std::string> {
    const auto* message = unwrap(m);
    return message != nullptr ? refusal(*message) : std::nullopt;
  };
  s->subscribed = venue_predicate<&subscribed>(venue);
  s->logged_in = venue_predicate<&logged_in>(venue);
  // {"op":"pong",..}
  s->heartbeat_reply = [pong = venue_predicate<&heartbeat_reply>(venue)](std::string_view, const Item& item) {
    // The item is tested before it is read, so one without a message is never taken for a pong.
    return item && pong(*item);
  };
  // The options are copied and the login is built on each call, because its expiry is only 10
  // seconds ahead: one prepared together with the spec would be stale by a later reconnection.
  s->connect_messages = [options] {
    return std::vector<connector::QueueEntry>{
        {connector::Outgoing::text(make_authentication_message(options)), true, true},
        {connector::Outgoing::text(make_subscription_message(options)), false, false},
    };
  };
  // Holds the venue by reference, so the Venue passed in must outlive the spec. kBybit does, being
  // a namespace-scope constant.
  s->address = [&venue, testnet = options.testnet]() -> boost::asio::awaitable<lx_core::Result<std::string, Error>> {
    co_return endpoint(venue, testnet);
  };
  return s;
}

std::shared_ptr<const connector::ClientSpec> spec(const BybitClient& client) {
  return venue_spec(kBybit, client.options);
}

lx_core::Result<UnifiedOrderUpdate, Error> into_unified(models::BybitOrder order, Exchange exchange) {
  // The symbol is checked before the category, so an order whose symbol yields no pair fails with
  // the pair's error whatever its category.
  auto pair = linear_pair(order.symbol);
  if (!pair) return lx_core::Err<Error>{pair.error()};
  // The fills' average; before a fill the order's price, or its trigger's
  // for one without a price (a stop-market, a take-profit's or stop-loss's
  // closing order), waiting or fired.
  const double price = lx_exchanges::common::reported_price(order.average_price, order.cumulative_executed_quantity,
                                                            order.price, order.trigger_price);
  auto order_time = time_of_millis(order.created_time, "order time");
  if (!order_time) return lx_core::Err<Error>{order_time.error()};
  lx_core::utils::time::UtcDateTime updated_time{};
  if (order.updated_time) {
    auto t = time_of_millis(*order.updated_time, "order time");
    if (!t) return lx_core::Err<Error>{t.error()};
    updated_time = *t;
  } else {
    // Without an update time in the push the local clock stands in, cut to whole milliseconds.
    updated_time = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  }
  OrderStatus status = order.order_status;
  // A cancelled order with quantity 2 and 0.5 executed becomes PartiallyFilledCancelled; with
  // nothing executed it stays Cancelled.
  if (status == OrderStatus::Cancelled && order.cumulative_executed_quantity > 0) {
    status = OrderStatus::PartiallyFilledCancelled;
  }
  if (order.category == "spot" || order.category == "inverse" || order.category == "option") {
    return lx_core::Err<Error>{Error::exchange_response("Receive unsupported category data (Non-Linear)")};
  }
  if (order.category != "linear") {
    return lx_core::Err<Error>{Error::exchange_response("Unknown category: \"" + order.category + "\"")};
  }
  // Only 0, 1 and 2 pass: 0 means one-way mode and the other two the buy and sell sides of hedge
  // mode, which is what the is_hedge_mode test below relies on.
  if (order.position_index > 2) {
    return lx_core::Err<Error>{
        Error::exchange_response("Unknown position index: " + std::to_string(order.position_index))};
  }

  UnifiedOrderUpdate u;
  u.symbol = std::move(pair).value();
  u.order_type = lx_exchanges::bybit::models::reported_order_type(order.order_type, order.stop_order_type,
                                                                  order.trigger_price, order.trigger_direction,
                                                                  order.side);
  u.side = order.side;
  u.time_in_force = order.time_in_force;
  u.exchange_order_id = std::move(order.order_id);
  u.order_time = *order_time;
  u.updated_time = updated_time;
  u.size = order.quantity;
  u.filled_size = order.cumulative_executed_quantity;
  // Goes through the decimal helper and not a plain double subtraction, which for 0.3 and 0.1
  // gives 0.19999999999999998.
  u.remain_size = lx_core::utils::decimal::difference(order.quantity, order.cumulative_executed_quantity);
  u.price = price;
  u.client_order_id = std::move(order.order_link_id);
  u.status = status;
  u.exchange = exchange;
  u.is_reduce_only = order.reduce_only;
  u.is_hedge_mode = order.position_index != 0;
  return u;
}

}  // namespace exchanges_ws::bybit::client
