#pragma once
// OKX's private order stream: login and subscription messages, the stream's
// address, its connector spec and the conversion of pushed orders.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "exchanges_ws/stream/connector.hpp"
#include "exchanges_ws/okx/models.hpp"
#include "lx_core/domain/exchanges/entities/order_update.hpp"
#include "lx_core/domain/exchanges/entities/unified.hpp"

namespace exchanges_ws {

using lx_core::domain::exchanges::entities::CurrencyPair;
using lx_core::domain::exchanges::entities::UnifiedOrderUpdate;
using lx_core::domain::exchanges::entities::UnifiedSymbolInfo;

// A market's symbol information by pair, shared read-only.
using PairSymbolInfo = std::unordered_map<CurrencyPair, UnifiedSymbolInfo>;
using SymbolInfoHandle = std::shared_ptr<const PairSymbolInfo>;

}  // namespace exchanges_ws

namespace exchanges_ws::okx::client {

using connector::ConnectionOptions;

inline constexpr std::string_view kTarget = "exchanges_ws::okx::client";
inline constexpr std::string_view kMainAddress = "wss://wsaws.okx.com:8443/ws/v5/private";
inline constexpr std::string_view kDemoAddress = "wss://wspap.okx.com:8443/ws/v5/private?brokerId=9999";

struct OkxClient {
  ConnectionOptions options;
  std::string debug() const { return "OkxClient { options: " + options.debug() + " }"; }
};

// The login for a given clock reading (whole seconds since the epoch):
// {"args":[{"apiKey":..,"passphrase":..,"sign":..,"timestamp":..}],"op":"login"}
// signed over timestamp + "GET/users/self/verify".
std::string login_message(const ConnectionOptions& options, std::int64_t unix_seconds);
// The login at the current time.
std::string make_authentication_message(const ConnectionOptions& options);
// {"args":[{"channel":<first topic>,"instType":"SWAP"}],"op":"subscribe"}
std::string make_subscription_message(const ConnectionOptions& options);

// The private stream's address: $ORVANE_OKX_WS_URL (with the stream's path
// and query appended) when set, else OKX's main or demo host.
lx_core::Result<std::string, connector::Error> endpoint(bool testnet);

// Why an event reply refuses the connection: an error event, or a login
// whose code is not "0".
std::optional<std::string> refusal(const models::Message& message);
// Whether a message confirms the subscription.
bool subscribed(const models::Message& message);
// Whether a message accepts the login (code "0").
bool logged_in(const models::Message& message);

// What the connector needs of OKX.
std::shared_ptr<const connector::ClientSpec> spec(const OkxClient& client);

// One pushed order as an update of the OKX linear market: sizes in base
// currency (contracts times the market's contract size, cut to its quantity
// precision). The pair comes from the order's instrument (the push's when the
// order names none).
lx_core::Result<UnifiedOrderUpdate, connector::Error> into_unified(models::OkxOrder order,
                                                                  const models::SubscribeResponseArguments& arg,
                                                                  const PairSymbolInfo& symbols);

}  // namespace exchanges_ws::okx::client
