#pragma once
// Bitget's private stream of USDT-margined futures orders: a login signed
// with the account's secret and passphrase, the fixed "orders" subscription,
// "ping" as heartbeat. Bitget has no test network: such accounts are refused
// before anything is connected.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "exchanges_ws/bitget/models.hpp"
#include "exchanges_ws/stream/connector.hpp"

namespace exchanges_ws::bitget::client {

using connector::ConnectionOptions;

inline constexpr std::string_view kTarget = "exchanges_ws::bitget::client";
inline constexpr std::string_view kMainAddress = "wss://ws.bitget.com/v2/ws/private";

struct BitgetClient {
  ConnectionOptions options;
  std::string debug() const { return "BitgetClient { options: " + options.debug() + " }"; }
};

// The login for a given clock reading (whole seconds since the epoch):
// {"args":[{"apiKey":..,"passphrase":..,"sign":..,"timestamp":..}],"op":"login"}
// signed (Base64 HMAC-SHA256) over timestamp + "GET/user/verify".
std::string login_message(const ConnectionOptions& options, std::int64_t unix_seconds);
// The login at the current time.
std::string make_authentication_message(const ConnectionOptions& options);
// {"args":[{"channel":"orders","instId":"default","instType":"USDT-FUTURES"}],"op":"subscribe"}
std::string make_subscription_message();

// The private stream's address: $ORVANE_BITGET_WS_URL (with the stream's path
// appended) when set, else Bitget's host; refused for the test network.
lx_core::Result<std::string, connector::Error> endpoint(bool testnet);

// Why a message refuses the connection: an error event, or a login whose
// code is not 0.
std::optional<std::string> refusal(const models::Message& message);
// Whether a message confirms the subscription.
bool subscribed(const models::Message& message);
// Whether a message accepts the login (code 0).
bool logged_in(const models::Message& message);

// What the connector needs of Bitget.
std::shared_ptr<const connector::ClientSpec> spec(const BitgetClient& client);

}  // namespace exchanges_ws::bitget::client
