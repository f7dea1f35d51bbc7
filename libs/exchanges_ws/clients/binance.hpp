#pragma once
// Binance's USD-M futures user-data stream: addressed by a listen key (asked
// for before each connection episode, kept alive while the stream lives), one
// subscription message per connection, Ping frames as heartbeat.

#include <memory>
#include <optional>
#include <string>

#include "exchanges_ws/binance/listen_key.hpp"
#include "exchanges_ws/binance/models.hpp"
#include "exchanges_ws/stream/connector.hpp"
#include "lx_core/client/rest/http.hpp"

namespace exchanges_ws::binance::client {

using connector::ConnectionOptions;

struct BinanceClient {
  ConnectionOptions options;
  std::shared_ptr<lx_core::client::rest::HttpSender> http;
  ListenKeyTimings listen_key;
  std::string debug() const { return "BinanceClient { options: " + options.debug() + " }"; }
};

// {"id":"subscribe","method":"SUBSCRIBE","params":[<topics>]}
std::string make_subscription_message(const ConnectionOptions& options);

// Why a message ends the connection: the subscription was refused (its reply
// carries "code"), or the listen key expired (a new one is asked for).
std::optional<std::string> refusal(const models::Message& message);
// Whether a message is the subscription's reply without an error.
bool accepted(const models::Message& message);

// What the connector needs of Binance.
std::shared_ptr<const connector::ClientSpec> spec(const BinanceClient& client);

}  // namespace exchanges_ws::binance::client
