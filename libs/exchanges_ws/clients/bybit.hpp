#pragma once
// Bybit's private order stream: login and subscription messages, the stream's
// address, its connector spec and the conversion of pushed orders. Zoomex
// speaks the same protocol on its own hosts and path; what differs is a
// `Venue`.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "exchanges_ws/bybit/models.hpp"
#include "exchanges_ws/stream/connector.hpp"
#include "lx_core/domain/exchanges/entities/exchange.hpp"
#include "lx_core/domain/exchanges/entities/order_update.hpp"

namespace exchanges_ws::bybit::client {

using connector::ConnectionOptions;
using lx_core::domain::exchanges::entities::Exchange;
using lx_core::domain::exchanges::entities::UnifiedOrderUpdate;

inline constexpr std::string_view kTarget = "exchanges_ws::bybit::client";

// One exchange speaking Bybit's private stream protocol.
struct Venue {
  std::string_view name;        // "Bybit": in the log texts
  std::string_view log_target;  // "exchanges_ws::bybit::client"
  std::string_view market;      // "BybitLinear": the market of its order stream
  std::string_view env_name;    // "bybit": ORVANE_BYBIT_WS_URL overrides the host
  std::string_view path;        // "/v5/private"
  std::string_view main_host;   // "wss://..." without the path
  std::string_view test_host;
  // The venue's member of the connector's message, and back (nothing for
  // another member).
  UnifiedMessage (*wrap)(models::Message);
  const models::Message* (*unwrap)(const UnifiedMessage&);
};

extern const Venue kBybit;

struct BybitClient {
  ConnectionOptions options;
  std::string debug() const { return "BybitClient { options: " + options.debug() + " }"; }
};

// The login for a clock reading in milliseconds since the epoch:
// {"args":[<key>,<expiry>,<signature>],"op":"auth"}, the expiry 10 s after
// the reading, the signature hex HMAC-SHA256 (secret) of "GET/realtime" +
// expiry.
std::string login_message(const ConnectionOptions& options, std::int64_t unix_millis);
// The login at the current time.
std::string make_authentication_message(const ConnectionOptions& options);
// {"args":[<topics>...],"op":"subscribe"}
std::string make_subscription_message(const ConnectionOptions& options);

// The stream's address: $ORVANE_<VENUE>_WS_URL followed by the venue's path
// when set, else the venue's main or test host (test also for demo).
lx_core::Result<std::string, connector::Error> endpoint(const Venue& venue, bool testnet);

// Why a reply refuses the connection: an "auth" or "subscribe" reply whose
// "success" is false.
std::optional<std::string> refusal(const models::Message& message);
// Whether a message confirms the subscription.
bool subscribed(const models::Message& message);
// Whether a message accepts the login (an "auth" reply with "success").
bool logged_in(const models::Message& message);
// Whether a message answers the heartbeat ("op":"pong").
bool heartbeat_reply(const models::Message& message);

// What the connector needs of a venue's stream for one account.
std::shared_ptr<const connector::ClientSpec> venue_spec(const Venue& venue, const ConnectionOptions& options);
std::shared_ptr<const connector::ClientSpec> spec(const BybitClient& client);

// One pushed order as an update of `exchange`'s linear market. Errors: a
// symbol without "USDT", a category other than "linear" (the non-linear
// ones with "Receive unsupported category data (Non-Linear)"), a position
// index above 2 and times outside the calendar.
lx_core::Result<UnifiedOrderUpdate, connector::Error> into_unified(models::BybitOrder order, Exchange exchange);

}  // namespace exchanges_ws::bybit::client
